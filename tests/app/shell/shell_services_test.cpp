// The page-facing shell services through the command channel, on fake platform services: argument
// texts, permissions, asynchronous dialog replies, clipboard replies, updater progress events and
// the window state service.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "app/channel/channel.hpp"
#include "app/channel/dispatcher.hpp"
#include "app/state/services.hpp"
#include "app/shell/shell_platform_services.hpp"
#include "config/app_config.hpp"
#include "core/json.hpp"
#include "platform/fake/fake_platform.hpp"
#include "platform/fake/fake_services.hpp"
#include "support/temp_files.hpp"

namespace kd {
namespace {

using namespace std::chrono_literals;
using platform::fake::FakeDialogs;

// Fixture for one shell with every platform service faked. The fakes come first in the struct
// because members are destroyed in reverse order: `services` keeps pointers to them and
// `dispatcher` is built on `*services`, so both must go before what they use. A test starts a
// call, answers the fake dialog or scripts the fake updater, then waits for the reply.
struct Shell {
  platform::fake::FakeShell shell;
  platform::fake::FakeSystem system;
  platform::fake::FakeLoginItem login_item;
  platform::fake::FakeOpener opener;
  platform::fake::FakeDeepLinks deep_links;
  platform::fake::FakeReleaseUpdater updater;
  platform::fake::FakeDialogs dialogs;
  platform::fake::FakePageClipboard clipboard;
  platform::fake::FakeWindowStates window_states;
  std::unique_ptr<app::Services> services;
  std::unique_ptr<app::Dispatcher> dispatcher;

  // Passing false leaves dialogs, page clipboard and window states null and clears the updater,
  // while the shell, system, login item, opener and deep links stay. That is how a platform
  // without these services is played.
  explicit Shell(bool with_services = true) {
    shell.add_window("main");
    shell.add_window("collector");
    // The initializer is positional, so its order has to follow the members of `PlatformServices`;
    // the optional services are set by name below.
    app::PlatformServices platform{&shell, &system, &login_item, &opener, &deep_links, &updater, nullptr};
    if (with_services) {
      platform.dialogs = &dialogs;
      platform.page_clipboard = &clipboard;
      platform.window_states = &window_states;
    } else {
      platform.updater = nullptr;
    }
    services = std::make_unique<app::Services>(config::built_in(), platform);
    dispatcher = std::make_unique<app::Dispatcher>(app::CommandTable{}, *services);
  }

  // Starts a call; the reply arrives later.
  std::future<app::Reply> start(std::string name, std::string args = "{}", std::string window = "main") {
    // The promise is shared because the callback outlives this function: a dialog may reply long
    // after `start` has returned. A `std::promise` cannot be copied, so capturing it directly
    // would also make the lambda move-only.
    auto promise = std::make_shared<std::promise<app::Reply>>();
    auto future = promise->get_future();
    app::Call c;
    c.name = std::move(name);
    // `args` must be valid JSON, since the parse result is dereferenced directly. Tests of bad
    // arguments therefore pass well-formed JSON with wrong keys or types.
    c.args = *json::parse(args);
    c.window = std::move(window);
    // Each call may be answered once: a second `set_value` on the same promise throws
    // `std::future_error`.
    app::invoke(*dispatcher, std::move(c), [promise](app::Reply r) { promise->set_value(std::move(r)); });
    return future;
  }

  // Waits for a reply, running main-loop jobs meanwhile.
  app::Reply wait(std::future<app::Reply>& f) {
    // The deadline turns a lost reply into the error text "(no reply)", so the comparison in the
    // test fails instead of the run hanging.
    auto end = std::chrono::steady_clock::now() + 10s;
    // Waiting and running jobs alternate on this thread. A plain `f.get()` would block for good
    // whenever the reply depends on a job queued for the main loop.
    while (f.wait_for(1ms) != std::future_status::ready) {
      shell.run_pending();
      if (std::chrono::steady_clock::now() > end) return app::Reply::error("(no reply)");
    }
    return f.get();
  }

  // Suits calls that finish without a user. A dialog opened this way has nobody to answer it and
  // ends as "(no reply)" after ten seconds, so dialog tests use `start` and `wait` around the
  // answer.
  app::Reply call(std::string name, std::string args = "{}", std::string window = "main") {
    auto f = start(std::move(name), std::move(args), std::move(window));
    return wait(f);
  }
};

// The prefix keeps an error apart from a success with the same data. Successful data is JSON text,
// so a returned string shows its quotes, as in ok:"/a", and a missing value reads ok:null.
std::string text(const app::Reply& r) { return (r.is_error() ? "err:" : "ok:") + r.data; }

// Names without the `shell:` prefix, which the permission test adds. An operation left out of this
// list is not covered by that test.
const char* const kServices[] = {
    "dialog:open",         "dialog:save",          "dialog:message",       "dialog:confirm",
    "clipboard:read_text", "clipboard:write_text", "clipboard:read_image", "updater:check",
    "updater:download",    "updater:install",      "window_state:filename", "window_state:save",
    "window_state:restore",
};

// The arguments are "{}", which `dialog:message` would reject for its missing `message`. Getting
// the permission text instead shows that the window is checked before the arguments.
TEST(PageServices, OnlyTheMainWindowIsGranted) {
  Shell s;
  for (const char* service : kServices) {
    // "collector" is a window the fixture registers, "other" is not registered, and the empty
    // label stands for a call with no window name; all three get the same refusal.
    for (const char* window : {"collector", "", "other"}) {
      auto r = s.call(std::string("shell:") + service, "{}", window);
      EXPECT_EQ(text(r), std::string("err:shell service `") + service + "` is not allowed for window `" + window + "`");
    }
  }
  // A refused call must not reach the platform either: no dialog appeared and the updater was not
  // asked.
  EXPECT_TRUE(s.dialogs.shown().empty());
  EXPECT_TRUE(s.updater.timeouts().empty());
}

// The calls come from the main window, so permission is not the cause. Names have to match
// exactly: a capital letter, a trailing space or a missing operation part is enough to be unknown.
TEST(PageServices, UnknownOperationsAreNotFound) {
  Shell s;
  for (const char* name : {"shell:dialog:ask", "shell:dialog:Open", "shell:clipboard:read_html", "shell:updater:close",
                           "shell:updater:download_and_install", "shell:window_state:save ", "shell:dialog"}) {
    EXPECT_EQ(text(s.call(name)), std::string("err:Command ") + name + " not found");
  }
}

TEST(PageServices, MissingPlatformServicesAnswerUnavailable) {
  Shell s(false);
  // A valid message is passed so that a missing argument cannot be what fails here.
  EXPECT_EQ(text(s.call("shell:dialog:message", R"({"message":"m"})")), "err:Dialogs are unavailable");
  EXPECT_EQ(text(s.call("shell:clipboard:read_text")), "err:Clipboard is unavailable");
  EXPECT_EQ(text(s.call("shell:updater:check")), "err:The updater is not available");
  EXPECT_EQ(text(s.call("shell:window_state:filename")), "err:Window state is unavailable");
}

// Follows one open dialog from the page's JSON to the platform request and back: the title,
// filters and parent window arrive, and the two flags the page left out are false.
TEST(DialogService, OpenRepliesWhenTheUserCloses) {
  Shell s;
  auto pending = s.start("shell:dialog:open",
                         R"({"title":"导入画布","filters":[{"name":"岚苇画布","extensions":["kdawn","orvel"]}]})");
  ASSERT_TRUE(s.dialogs.wait_open(1));
  EXPECT_NE(pending.wait_for(50ms), std::future_status::ready);  // no reply while the dialog is open
  auto shown = s.dialogs.shown().at(0);
  EXPECT_EQ(shown.kind, FakeDialogs::Kind::open);
  EXPECT_EQ(shown.parent, "main");
  EXPECT_EQ(shown.open.title, "导入画布");
  EXPECT_FALSE(shown.open.multiple);
  EXPECT_FALSE(shown.open.directory);
  ASSERT_EQ(shown.open.filters.size(), 1u);
  EXPECT_EQ(shown.open.filters[0].name, "岚苇画布");
  EXPECT_EQ(shown.open.filters[0].extensions, (std::vector<std::string>{"kdawn", "orvel"}));
  // The fake answers with a list, yet the page receives a plain string because `multiple` was not
  // asked for.
  ASSERT_TRUE(s.dialogs.answer_open(std::vector<std::string>{"/home/u/a.kdawn"}));
  EXPECT_EQ(text(s.wait(pending)), R"(ok:"/home/u/a.kdawn")");
}

TEST(DialogService, OpenAnswers) {
  struct Row {
    const char* args;
    // No value means the user cancelled; an empty list means the dialog closed with nothing
    // chosen. Both reach the page as null.
    std::optional<std::vector<std::string>> answer;
    const char* reply;
  };
  // Only `multiple` decides the shape of the reply: with it "/a" and "/b c" come back as an array,
  // without it the single path comes back as a string, for folders too.
  const Row rows[] = {
      {"{}", std::nullopt, "ok:null"},
      {R"({"multiple":true})", std::vector<std::string>{"/a", "/b c"}, R"(ok:["/a","/b c"])"},
      {R"({"multiple":true})", std::nullopt, "ok:null"},
      {R"({"directory":true})", std::vector<std::string>{"/folder"}, R"(ok:"/folder")"},
      {R"({"directory":true,"multiple":false})", std::vector<std::string>{}, "ok:null"},
  };
  for (const auto& row : rows) {
    // A new fixture per row keeps dialogs of earlier rows out of the count and out of `shown()`.
    Shell s;
    auto pending = s.start("shell:dialog:open", row.args);
    ASSERT_TRUE(s.dialogs.wait_open(1)) << row.args;
    ASSERT_TRUE(s.dialogs.answer_open(row.answer));
    EXPECT_EQ(text(s.wait(pending)), row.reply) << row.args;
  }
  Shell s;
  auto pending = s.start("shell:dialog:open", R"({"directory":true})");
  ASSERT_TRUE(s.dialogs.wait_open(1));
  EXPECT_TRUE(s.dialogs.shown()[0].open.directory);
  // A dialog that fails is different from a cancelled one: the platform's text becomes an error
  // reply, not null.
  ASSERT_TRUE(s.dialogs.fail_file_dialog("The chosen path is not valid UTF-8 and cannot be passed on"));
  EXPECT_EQ(text(s.wait(pending)), "err:The chosen path is not valid UTF-8 and cannot be passed on");
}

TEST(DialogService, SaveWithDefaultNameAndFilter) {
  Shell s;
  auto pending = s.start("shell:dialog:save",
                         R"({"defaultPath":"a_b_c.kdawn","filters":[{"name":"岚苇画布","extensions":["kdawn"]}]})");
  ASSERT_TRUE(s.dialogs.wait_open(1));
  auto shown = s.dialogs.shown().at(0);
  EXPECT_EQ(shown.kind, FakeDialogs::Kind::save);
  EXPECT_EQ(shown.save.default_path, "a_b_c.kdawn");
  ASSERT_TRUE(s.dialogs.answer_save(std::string("/home/u/a_b_c.kdawn")));
  EXPECT_EQ(text(s.wait(pending)), R"(ok:"/home/u/a_b_c.kdawn")");

  // Cancelling gives null, as for the open dialog, so the page can treat both alike.
  auto cancelled = s.start("shell:dialog:save", "{}");
  ASSERT_TRUE(s.dialogs.wait_open(1));
  ASSERT_TRUE(s.dialogs.answer_save(std::nullopt));
  EXPECT_EQ(text(s.wait(cancelled)), "ok:null");
}

// The service appends the wanted extension after the user has chosen, so the final name may be one
// the system dialog never asked about. Only then does the service put its own replace question,
// and a refusal replies null as if the dialog had been cancelled.
TEST(DialogService, SaveCompletesTheExtensionAndAsksBeforeReplacing) {
  const test_support::TempDir temp;
  const std::filesystem::path& folder = temp.path();
  { std::ofstream(folder / "taken.kdawn") << "x"; }
  // `{name}` in the message is filled with the completed file name without its folder, here
  // taken.kdawn.
  const std::string args =
      R"({"extension":"kdawn","replace":{"message":"「{name}」已存在，要替换它吗？","okLabel":"替换","cancelLabel":"取消"}})";
  struct Row {
    std::string chosen;
    std::optional<bool> confirm;  // the answer to the replace question, when one is asked
    std::string reply;
  };
  const std::string base = folder.string() + "/";
  // "free" becomes free.kdawn, "Free.KDAWN" is kept because the extension is compared without
  // case, and "a.kdawn.zip" gains .kdawn because only the last extension counts. "taken" becomes
  // taken.kdawn, which exists, so it is the name that leads to the question.
  const Row rows[] = {
      {base + "free", std::nullopt, "ok:\"" + base + "free.kdawn\""},
      {base + "Free.KDAWN", std::nullopt, "ok:\"" + base + "Free.KDAWN\""},
      {base + "taken.kdawn", std::nullopt, "ok:\"" + base + "taken.kdawn\""},  // the dialog's own question covered it
      {base + "taken", true, "ok:\"" + base + "taken.kdawn\""},
      {base + "taken", false, "ok:null"},
      {base + "a.kdawn.zip", std::nullopt, "ok:\"" + base + "a.kdawn.zip.kdawn\""},
  };
  for (const auto& row : rows) {
    Shell s;
    auto pending = s.start("shell:dialog:save", args);
    ASSERT_TRUE(s.dialogs.wait_open(1));
    s.shell.run_pending();
    ASSERT_TRUE(s.dialogs.answer_save(row.chosen));
    // The question opens only after the save dialog was answered, so it needs a second wait and is
    // the last entry in `shown()`.
    if (row.confirm) {
      ASSERT_TRUE(s.dialogs.wait_open(1)) << row.chosen;
      auto question = s.dialogs.shown().back();
      EXPECT_EQ(question.kind, FakeDialogs::Kind::confirm);
      EXPECT_EQ(question.message.message, "「taken.kdawn」已存在，要替换它吗？");
      EXPECT_EQ(question.message.ok_label, "替换");
      ASSERT_TRUE(s.dialogs.answer_confirm(*row.confirm));
    }
    EXPECT_EQ(text(s.wait(pending)), row.reply) << row.chosen;
    // Two dialogs with a question and one without: this catches a needless question, which the
    // reply text alone would not show.
    EXPECT_EQ(s.dialogs.shown().size(), row.confirm ? 2u : 1u) << row.chosen;
  }
}

// A message only tells the page that it was closed, by null, while a confirmation replies with the
// choice as a JSON boolean.
TEST(DialogService, MessageAndConfirm) {
  Shell s;
  auto message = s.start("shell:dialog:message", R"({"message":"最近的修改无法保存","title":"保存失败","kind":"error"})");
  ASSERT_TRUE(s.dialogs.wait_open(1));
  auto shown = s.dialogs.shown().at(0);
  EXPECT_EQ(shown.kind, FakeDialogs::Kind::message);
  EXPECT_EQ(shown.message.title, "保存失败");
  EXPECT_EQ(shown.message.message, "最近的修改无法保存");
  EXPECT_EQ(shown.message.kind, platform::MessageKind::error);
  ASSERT_TRUE(s.dialogs.close_message());
  EXPECT_EQ(text(s.wait(message)), "ok:null");

  for (bool choice : {true, false}) {
    auto ask = s.start("shell:dialog:confirm",
                       R"({"message":"已暂存到应急日志","title":"保存失败","kind":"warning","okLabel":"仍然关闭","cancelLabel":"返回"})");
    ASSERT_TRUE(s.dialogs.wait_open(1));
    // `shown()` keeps the dialogs that are already closed, the message among them, so the current
    // one is at the back.
    auto q = s.dialogs.shown().back();
    EXPECT_EQ(q.kind, FakeDialogs::Kind::confirm);
    EXPECT_EQ(q.message.kind, platform::MessageKind::warning);
    EXPECT_EQ(q.message.ok_label, "仍然关闭");
    EXPECT_EQ(q.message.cancel_label, "返回");
    ASSERT_TRUE(s.dialogs.answer_confirm(choice));
    EXPECT_EQ(text(s.wait(ask)), choice ? "ok:true" : "ok:false");
  }
}

// Wrong arguments are answered at once with a text naming the key and the command, and no dialog
// opens. The page sees these texts word for word, so a changed wording has to be changed here too.
TEST(DialogService, ArgumentTexts) {
  struct Row {
    const char* name;
    const char* args;
    const char* error;
  };
  // The wildcard is refused for `extension` although `valid_filter_extension` accepts "*" for a
  // filter: `extension` is appended to a file name, where a pattern makes no sense. The leading
  // dot is refused in both places, since .kdawn would give two dots when appended.
  const Row rows[] = {
      {"shell:dialog:message", "{}",
       "invalid args `message` for command `shell:dialog:message`: command shell:dialog:message missing required key message"},
      {"shell:dialog:message", R"({"message":1})",
       "invalid args `message` for command `shell:dialog:message`: invalid type: integer `1`, expected a string"},
      {"shell:dialog:confirm", R"({"message":"m","kind":"question"})",
       "invalid args `kind` for command `shell:dialog:confirm`: unknown kind `question`, expected info, warning or error"},
      {"shell:dialog:confirm", R"({"message":"m","cancelLabel":false})",
       "invalid args `cancelLabel` for command `shell:dialog:confirm`: invalid type: boolean `false`, expected a string"},
      {"shell:dialog:open", R"({"multiple":"yes"})",
       "invalid args `multiple` for command `shell:dialog:open`: invalid type: string \"yes\", expected a boolean"},
      {"shell:dialog:open", R"({"filters":{}})",
       "invalid args `filters` for command `shell:dialog:open`: expected a sequence of filters"},
      {"shell:dialog:open", R"({"filters":[{"name":"x"}]})",
       "invalid args `filters` for command `shell:dialog:open`: a filter needs a sequence of extensions"},
      {"shell:dialog:open", R"({"filters":[{"name":"x","extensions":[]}]})",
       "invalid args `filters` for command `shell:dialog:open`: a filter needs at least one extension"},
      {"shell:dialog:save", R"({"filters":[{"name":"x","extensions":["*.png"]}]})",
       "invalid args `filters` for command `shell:dialog:save`: invalid extension `*.png`"},
      {"shell:dialog:save", R"({"filters":[{"name":"x","extensions":["[pP]ng"]}]})",
       "invalid args `filters` for command `shell:dialog:save`: invalid extension `[pP]ng`"},
      {"shell:dialog:save", R"({"filters":[{"name":"x","extensions":[".png"]}]})",
       "invalid args `filters` for command `shell:dialog:save`: invalid extension `.png`"},
      {"shell:dialog:save", R"({"extension":".kdawn"})",
       "invalid args `extension` for command `shell:dialog:save`: invalid extension `.kdawn`"},
      {"shell:dialog:save", R"({"extension":"*"})",
       "invalid args `extension` for command `shell:dialog:save`: invalid extension `*`"},
      {"shell:dialog:save", R"({"replace":{"okLabel":"替换"}})",
       "invalid args `replace` for command `shell:dialog:save`: a question needs a message string"},
      {"shell:dialog:save", R"({"defaultPath":7})",
       "invalid args `defaultPath` for command `shell:dialog:save`: invalid type: integer `7`, expected a string"},
  };
  for (const auto& row : rows) {
    Shell s;
    EXPECT_EQ(text(s.call(row.name, row.args)), std::string("err:") + row.error) << row.args;
    EXPECT_TRUE(s.dialogs.shown().empty()) << row.args;
  }
}

// A dialog the page gives no folder starts in the user's folders, never the working directory.
TEST(DialogService, StartFolderWithoutOne) {
  // The folders are pictures, documents and home, in that order. An empty string marks a folder
  // the user does not have.
  const platform::UserFolders all{"/home/u/Pictures", "/home/u/Documents", "/home/u"};
  const platform::UserFolders no_pictures{"", "/home/u/Documents", "/home/u"};
  const platform::UserFolders none{"", "", "/home/u"};
  struct Row {
    const char* name;
    bool folder;
    // A reference, so the folder sets above must outlive the rows; they are locals of the test and
    // do.
    const platform::UserFolders& folders;
    const char* start;
  };
  // Image names and folder pickers start in the pictures, other names in the documents, and .JPG
  // counts as an image in capitals as well. A missing folder falls through to the next: photo.png
  // goes from the pictures to the documents, and with neither to the home folder.
  for (const Row& r : {Row{"Moodboard.kdawn", false, all, "/home/u/Documents"}, Row{"photo.JPG", false, all, "/home/u/Pictures"},
                       Row{"scan.webp", false, all, "/home/u/Pictures"}, Row{"clip.mp4", false, all, "/home/u/Documents"},
                       Row{"", true, all, "/home/u/Pictures"}, Row{"", false, all, "/home/u/Documents"},
                       Row{"photo.png", false, no_pictures, "/home/u/Documents"}, Row{"", true, no_pictures, "/home/u/Documents"},
                       Row{"photo.png", false, none, "/home/u"}, Row{"Moodboard.kdawn", false, none, "/home/u"}}) {
    EXPECT_EQ(platform::start_folder(r.name, r.folder, r.folders), r.start) << r.name << " " << r.folder;
  }
}

TEST(DialogService, FilterExtensions) {
  // A dot may join two parts, as in tar.gz, and "*" is accepted only when it stands alone.
  for (const char* ok : {"png", "PNG", "tar.gz", "c++", "x_y-z", "*", "7z"}) EXPECT_TRUE(platform::valid_filter_extension(ok)) << ok;
  const std::string too_long(33, 'a');  // named: the list below must not point into a destroyed temporary
  // Refused are the empty text, a dot at either end or doubled, a wildcard inside a name, a slash,
  // a space, a letter outside ASCII and a text of 33 characters.
  for (const char* bad : {"", ".png", "png.", "a..b", "p?g", "p*g", "a/b", "a b", "é", "**", too_long.c_str()}) {
    EXPECT_FALSE(platform::valid_filter_extension(bad)) << bad;
  }
}

TEST(ClipboardService, TextAndImage) {
  Shell s;
  // A clipboard without text gives null, which the page can tell apart from an empty string.
  EXPECT_EQ(text(s.call("shell:clipboard:read_text")), "ok:null");
  // The raw string holds JSON escapes, so the clipboard receives a real line break and real
  // quotes; reading encodes them again.
  EXPECT_EQ(text(s.call("shell:clipboard:write_text", R"({"text":"复制诊断信息\n\"x\""})")), "ok:null");
  EXPECT_EQ(s.clipboard.text(), "复制诊断信息\n\"x\"");
  EXPECT_EQ(text(s.call("shell:clipboard:read_text")), R"(ok:"复制诊断信息\n\"x\"")");
  EXPECT_EQ(text(s.call("shell:clipboard:read_image")), "ok:null");

  // Two pixels by one with four bytes each, so exactly 8 bytes of pixel data.
  platform::RgbaImage image{2, 1, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)};
  s.clipboard.set_image(image);
  auto r = s.call("shell:clipboard:read_image");
  // Images come back as bytes, not JSON. `text` does not show the kind, so it is checked on its
  // own.
  ASSERT_EQ(r.kind, app::Reply::Kind::bytes);
  // The reply is width and height as 4-byte big-endian numbers, then the pixels: 00 00 00 02, 00
  // 00 00 01 and 8 bytes, 16 in all. The explicit length 8 is needed because a C string would end
  // at the first zero byte.
  EXPECT_EQ(r.data, std::string("\0\0\0\x02\0\0\0\x01", 8) + image.rgba);

  // A 3 by 3 image needs 36 bytes and this one has 5. The size is checked against the data, so the
  // page never gets a header that promises more pixels than follow.
  s.clipboard.set_image(platform::RgbaImage{3, 3, "short"});
  EXPECT_EQ(text(s.call("shell:clipboard:read_image")), "err:The clipboard image could not be read");

  s.clipboard.set_unreachable("Clipboard is unavailable: no display");
  for (const char* op : {"read_text", "read_image"}) {
    EXPECT_EQ(text(s.call(std::string("shell:clipboard:") + op)), "err:Clipboard is unavailable: no display");
  }
  EXPECT_EQ(text(s.call("shell:clipboard:write_text", R"({"text":"x"})")), "err:Clipboard is unavailable: no display");
  // The clipboard is still unreachable here, yet the missing key is reported: arguments are
  // checked before the platform is used.
  EXPECT_EQ(text(s.call("shell:clipboard:write_text", "{}")),
            "err:invalid args `text` for command `shell:clipboard:write_text`: command shell:clipboard:write_text missing "
            "required key text");
}

// A release as the fake feed delivers it. The date stays unset so that the reply has to show it as
// null.
platform::UpdateRelease release() {
  platform::UpdateRelease r;
  r.version = "1.2.0";
  r.current_version = "1.1.2";
  r.notes = "更快的画布";
  r.raw_json = R"({"notes_by_language":{"en":"Faster"},"version":"1.2.0"})";
  r.url = "https://dl.example/k";
  r.signature = "s";
  return r;
}

TEST(UpdaterService, CheckRepliesWithTheRelease) {
  Shell s;
  // With nothing scripted there is no update, which is a successful null and not an error.
  EXPECT_EQ(text(s.call("shell:updater:check")), "ok:null");
  s.updater.set_script({.release = release()});
  // `rawJson` is embedded as an object, not as a quoted string. The download address and the
  // signature stay out of what the page receives.
  EXPECT_EQ(text(s.call("shell:updater:check", R"({"timeout":15000})")),
            R"(ok:{"currentVersion":"1.1.2","date":null,"notes":"更快的画布","rawJson":{"notes_by_language":{"en":"Faster"},"version":"1.2.0"},"version":"1.2.0"})");
  s.updater.set_script({.check_failure = "The update feed could not be read: timed out"});
  EXPECT_EQ(text(s.call("shell:updater:check", R"({"timeout":1})")), "err:The update feed could not be read: timed out");
  // The first check gave no timeout and was passed on as 15000 ms, the default; the other two
  // values are the page's own.
  EXPECT_EQ(s.updater.timeouts(), (std::vector<std::chrono::milliseconds>{15000ms, 15000ms, 1ms}));
}

// The order is check, download, install, and progress goes as events to the window that called
// while the reply comes at the end.
TEST(UpdaterService, DownloadSendsProgressToTheCallingWindow) {
  Shell s;
  s.updater.set_script({.release = release(), .content_length = 300, .chunks = {100, 100, 100}});
  ASSERT_EQ(text(s.call("shell:updater:check")), text(s.call("shell:updater:check")));
  // Drops whatever was sent before, so that the first event below is the start of the download.
  s.shell.clear_events();
  EXPECT_EQ(text(s.call("shell:updater:download", R"({"timeout":300000})")), "ok:null");
  auto events = s.shell.events();
  // Started, at least one Progress and Finished. The number of Progress events is left open; their
  // lengths have to add up to 300 instead.
  ASSERT_GE(events.size(), 3u);
  std::uint64_t total = 0;
  for (const auto& e : events) {
    EXPECT_EQ(e.window, "main");
    EXPECT_EQ(e.event, app::kUpdaterProgressEvent);
  }
  EXPECT_EQ(events.front().payload, R"({"data":{"contentLength":300},"event":"Started"})");
  EXPECT_EQ(events.back().payload, R"({"event":"Finished"})");
  // Skips the first and the last event, which were compared above; writing `i + 1 < size` avoids
  // subtracting from an unsigned size.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    auto p = json::parse(events[i].payload);
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)["event"], "Progress");
    total += (*p)["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(total, 300u);
  EXPECT_EQ(text(s.call("shell:updater:install")), "ok:null");
  EXPECT_EQ(s.updater.installs(), 1);
}

TEST(UpdaterService, FailedDownloadsSendNoFinishedEvent) {
  Shell s;
  s.updater.set_script({.release = release(), .chunks = {10}, .download_failure = "The update signature is invalid: x"});
  // Each step depends on the one before: installing needs a verified download, and downloading
  // needs a check that found a release.
  EXPECT_EQ(text(s.call("shell:updater:install")), "err:No verified update");
  EXPECT_EQ(text(s.call("shell:updater:download")), "err:No checked update");
  s.call("shell:updater:check");
  s.shell.clear_events();
  EXPECT_EQ(text(s.call("shell:updater:download")), "err:The update signature is invalid: x");
  auto events = s.shell.events();
  // Started and one Progress of 10 bytes, then nothing: Finished would tell the page that the
  // update is ready. Without a scripted length `contentLength` is null.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload, R"({"data":{"contentLength":null},"event":"Started"})");
  EXPECT_EQ(events[1].payload, R"({"data":{"chunkLength":10},"event":"Progress"})");
  // The failed download leaves nothing to install, so the answer is the same as before the check.
  EXPECT_EQ(text(s.call("shell:updater:install")), "err:No verified update");
  EXPECT_EQ(s.updater.installs(), 0);
}

TEST(UpdaterService, TimeoutTexts) {
  Shell s;
  // The two values lie just outside the range of 1 to 3600000 ms, one hour at most.
  for (const char* args : {R"({"timeout":0})", R"({"timeout":3600001})"}) {
    EXPECT_EQ(text(s.call("shell:updater:check", args)),
              "err:invalid args `timeout` for command `shell:updater:check`: expected 1 to 3600000 milliseconds");
  }
  // A negative number fails earlier, when it is read as an unsigned integer, and so gets the type
  // text and not the range text.
  EXPECT_EQ(text(s.call("shell:updater:download", R"({"timeout":-5})")),
            "err:invalid args `timeout` for command `shell:updater:download`: invalid value: integer `-5`, expected u64");
  EXPECT_TRUE(s.updater.timeouts().empty());
}

TEST(WindowStateService, FileNameSaveAndRestore) {
  Shell s;
  EXPECT_EQ(text(s.call("shell:window_state:filename")), R"(ok:".window-state.json")");
  EXPECT_EQ(text(s.call("shell:window_state:save")), "ok:null");
  EXPECT_EQ(s.window_states.saves(), 1);
  EXPECT_EQ(text(s.call("shell:window_state:restore")), "ok:null");
  EXPECT_EQ(text(s.call("shell:window_state:restore", R"({"label":"main","flags":3})")), "ok:null");
  // Without arguments the main window is restored with flags 39; given flags replace that default,
  // as the 3 shows.
  EXPECT_EQ(s.window_states.restores(), (std::vector<std::string>{"main:39", "main:3"}));
  EXPECT_EQ(text(s.call("shell:window_state:restore", R"({"flags":"all"})")),
            "err:invalid args `flags` for command `shell:window_state:restore`: invalid type: string \"all\", expected u64");
  // A platform failure is passed to the page in its own words.
  s.window_states.set_failure("No data directory");
  EXPECT_EQ(text(s.call("shell:window_state:save")), "err:No data directory");
}

}  // namespace
}  // namespace kd
