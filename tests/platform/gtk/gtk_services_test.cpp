// Under a display (label "gui"): the GTK file choosers and message dialogs answered the way a user
// would, the web view's alert and confirm boxes as GTK dialogs, and the pages' clipboard.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "platform/gtk/gtk_dialogs.hpp"
#include "platform/gtk/gtk_page_clipboard.hpp"
#include "platform/gtk/gtk_pasteboard.hpp"
#include "platform/gtk/gtk_presentation.hpp"
#include "platform/gtk/page_settings.hpp"
#include "support/release_server.hpp"

namespace kd::platform::gtk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The static makes GTK start at the first call and keeps the answer for later ones. Without a
// display the fixture skips its tests.
bool display() {
  static const bool ok = gtk_init_check(nullptr, nullptr);
  return ok;
}

// Runs the main loop until `done` holds or `limit` passes.
template <class Pred>
bool iterate_until(Pred done, std::chrono::milliseconds limit = 10s) {
  // The steady clock keeps the limit right when the system time is changed.
  auto end = std::chrono::steady_clock::now() + limit;
  // `done` is checked before each turn of the loop, so a condition that already holds returns true
  // without handling any event. A predicate that is never true turns this into "run the loop for
  // `limit`", and the tests use it that way too.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // FALSE keeps the call from blocking when no event is pending, so that `done` and the limit
    // are looked at again.
    if (!gtk_main_iteration_do(FALSE)) std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The visible top-level window of `type`, if any.
GtkWidget* shown_toplevel(GType type) {
  GtkWidget* found = nullptr;
  GList* list = gtk_window_list_toplevels();
  for (GList* l = list; l != nullptr; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    // The type check also accepts derived types. With several matching windows the last in the
    // list is returned.
    if (G_TYPE_CHECK_INSTANCE_TYPE(w, type) && gtk_widget_get_visible(w)) found = w;
  }
  // The list belongs to the caller but the windows in it do not, so just the list is freed.
  g_list_free(list);
  return found;
}

// Gives nullptr when no such window appears within the default ten seconds, so callers check the
// result before using it.
GtkWidget* wait_for(GType type) {
  GtkWidget* found = nullptr;
  iterate_until([&] { return (found = shown_toplevel(type)) != nullptr; });
  return found;
}

// Owns a top-level window. GTK keeps such a window until it is destroyed, so the destructor has to
// do that; a test that destroys the window earlier must set `widget` to null.
struct Window {
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  Window() {
    gtk_window_set_title(GTK_WINDOW(widget), "岚苇");
    gtk_widget_show(widget);
  }
  ~Window() {
    if (widget) gtk_widget_destroy(widget);
  }
};

// `dialogs` is declared after `main` and so is destroyed before it. Its lambda looks the window up
// when it is called, which lets SetUp create the window after `dialogs` already exists.
struct GtkServices : ::testing::Test {
  void SetUp() override {
    if (!display()) GTEST_SKIP() << "no display";
    main = std::make_unique<Window>();
  }
  void TearDown() override {
    // Close what a failed test left open.
    for (GType t : {GTK_TYPE_FILE_CHOOSER_DIALOG, GTK_TYPE_MESSAGE_DIALOG}) {
      while (GtkWidget* w = shown_toplevel(t)) gtk_widget_destroy(w);
    }
    // The predicate is never true, so this runs the loop for 20 ms and lets what the destroyed
    // dialogs left pending finish before the fixture goes.
    iterate_until([] { return false; }, 20ms);
  }
  std::unique_ptr<Window> main;
  GtkDialogs dialogs{[this](std::string_view label) {
    // Another label, or a main window that is already gone, gives no parent.
    return label == "main" && main && main->widget ? GTK_WINDOW(main->widget) : nullptr;
  }};
};

using Paths = Result<std::optional<std::vector<std::string>>>;

void count_notify(GObject*, GParamSpec*, gpointer count) { ++*static_cast<int*>(count); }

// A window's appearance sets or resets the dark preference only when what is asked changes and
// the settings do not already hold it (each change reloads the theme of every window); the
// system's, asked first, is what the settings hold, and light or dark asked while the settings
// already hold that value leaves them alone.
TEST_F(GtkServices, WindowAppearanceTouchesTheDarkPreferenceOnlyWhenItChanges) {
  GtkSettings* settings = gtk_settings_get_default();
  // The preference is read before anything is asked, because it is the value that each "system"
  // step must bring back.
  gboolean system_dark = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &system_dark, nullptr);
  // The value alone cannot show whether the settings were touched, so change notifications are
  // counted as well.
  int notified = 0;
  gulong handler = g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(count_notify),
                                    &notified);
  struct Step {
    int appearance;  // -1 the system's, 0 light, 1 dark
    gboolean dark;
    bool touched;
  };
  // On a light system, step 5 asks for light while light is already held and must touch nothing.
  // The last step goes from light back to the system's, also light, and still counts as touched:
  // leaving a set value is a reset, even if the result is the same.
  const Step steps[] = {{-1, system_dark, false}, {1, TRUE, true},  {1, TRUE, false},  {-1, system_dark, true},
                        {-1, system_dark, false}, {0, FALSE, system_dark != FALSE}, {0, FALSE, false}, {1, TRUE, true},
                        {0, FALSE, true},         {-1, system_dark, true}};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const int before = notified;
    present_window(main->widget, false, steps[i].appearance, {});
    // Starts as the opposite of the expected value, so a read that fills in nothing cannot pass.
    gboolean dark = !steps[i].dark;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    EXPECT_EQ(dark, steps[i].dark) << "step " << i;
    EXPECT_EQ(notified > before, steps[i].touched) << "step " << i;
  }
  // The settings object outlives the test while `notified` is on its stack, so the handler must
  // not stay connected.
  g_signal_handler_disconnect(settings, handler);
}

TEST_F(GtkServices, OpenDialogFiltersAndAnswersTheChosenFile) {
  test::TempDir folder;
  // The ending is in upper case while the filter below lists it in lower case, to show that case
  // does not matter.
  std::ofstream(folder.path() / "Board.KDAWN") << "x";
  std::ofstream(folder.path() / "notes.txt") << "x";
  // The layers say different things: an empty outer optional means no answer yet, a failed result
  // means an error, and an empty inner optional means cancelled. The paths are therefore read as
  // ***answer.
  std::optional<Paths> answer;
  OpenDialogOptions options;
  options.title = "导入画布";
  options.default_path = folder.path() / "Board.KDAWN";
  options.filters = {{"岚苇画布", {"kdawn", "orvel"}}};
  dialogs.open("main", options, [&](Paths p) { answer = std::move(p); });

  GtkWidget* dialog = wait_for(GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_NE(dialog, nullptr);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "导入画布");
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(main->widget));
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
  GSList* filters = gtk_file_chooser_list_filters(chooser);
  ASSERT_EQ(g_slist_length(filters), 1u);
  auto* filter = GTK_FILE_FILTER(filters->data);
  // The list is the caller's to free, but the filter stays with the chooser, so `filter` is still
  // valid afterwards.
  g_slist_free(filters);
  EXPECT_STREQ(gtk_file_filter_get_name(filter), "岚苇画布");
  // Case is ignored, and the dot is needed: a file named just "kdawn" has no such ending and is
  // filtered out.
  for (auto [name, expected] : {std::pair{"Board.KDAWN", true}, {"old.Orvel", true}, {"notes.txt", false}, {"kdawn", false}}) {
    GtkFileFilterInfo info{};
    // `contains` tells the filter which fields are filled in; here it has to decide by the display
    // name alone.
    info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
    info.display_name = name;
    EXPECT_EQ(gtk_file_filter_filter(filter, &info) != FALSE, expected) << name;
  }
  // The chooser loads the folder and selects the default file while the loop runs. Accepting
  // before a file is selected would leave nothing to answer.
  ASSERT_TRUE(iterate_until([&] {
    gchar* f = gtk_file_chooser_get_filename(chooser);
    bool selected = f != nullptr;
    g_free(f);
    return selected;
  }));
  EXPECT_FALSE(answer);  // nothing before the user closes it
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(iterate_until([&] { return answer.has_value(); }));
  ASSERT_TRUE(*answer) << answer->error();
  ASSERT_TRUE(**answer);
  EXPECT_EQ(***answer, std::vector<std::string>{(folder.path() / "Board.KDAWN").string()});
  // The dialog must be gone once the answer has been given.
  EXPECT_EQ(shown_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG), nullptr);
}

TEST_F(GtkServices, CancelledAndOrphanedFileDialogsAnswerNothing) {
  std::optional<Paths> answer;
  OpenDialogOptions folders;
  folders.directory = true;
  folders.multiple = true;
  dialogs.open("main", folders, [&](Paths p) { answer = std::move(p); });
  GtkWidget* dialog = wait_for(GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  EXPECT_TRUE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(dialog)));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(iterate_until([&] { return answer.has_value(); }));
  // Cancelling is a success without a value, not an error.
  ASSERT_TRUE(*answer);
  EXPECT_FALSE(**answer);

  // The window goes while its dialog is open: the dialog goes too and counts as cancelled.
  answer.reset();
  dialogs.open("main", {}, [&](Paths p) { answer = std::move(p); });
  ASSERT_NE(wait_for(GTK_TYPE_FILE_CHOOSER_DIALOG), nullptr);
  gtk_widget_destroy(main->widget);
  // Cleared at once, so that neither the fixture's destructor nor the parent lookup touches the
  // destroyed window.
  main->widget = nullptr;
  ASSERT_TRUE(iterate_until([&] { return answer.has_value(); }));
  ASSERT_TRUE(*answer);
  EXPECT_FALSE(**answer);
}

TEST_F(GtkServices, SaveDialogProposesTheDefaultName) {
  test::TempDir folder;
  std::optional<Result<std::optional<std::string>>> answer;
  SaveDialogOptions options;
  options.default_path = (folder.path() / "a_b_c.kdawn").string();
  options.filters = {{"岚苇画布", {"kdawn"}}};
  dialogs.save("main", options, [&](Result<std::optional<std::string>> p) { answer = std::move(p); });
  GtkWidget* dialog = wait_for(GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_NE(dialog, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
  // The proposed file does not exist in the new folder, so accepting it brings up no question
  // about overwriting.
  EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(chooser));
  gchar* name = gtk_file_chooser_get_current_name(chooser);
  EXPECT_STREQ(name, "a_b_c.kdawn");
  g_free(name);
  // The full name is made from the current folder and the typed name. The chooser enters the
  // folder while the loop runs, so the test waits until the parent folder is the right one before
  // accepting.
  ASSERT_TRUE(iterate_until([&] {
    gchar* f = gtk_file_chooser_get_filename(chooser);
    bool ready = f != nullptr && fs::path(f).parent_path() == folder.path();
    g_free(f);
    return ready;
  }));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(iterate_until([&] { return answer.has_value(); }));
  ASSERT_TRUE(*answer && **answer);
  EXPECT_EQ(***answer, (folder.path() / "a_b_c.kdawn").string());
}

// A bare file name names no folder: the dialog starts in the user's documents (pictures for a
// picture), not in the program's working directory.
TEST_F(GtkServices, SaveDialogOfABareNameStartsInTheUsersFolder) {
  // The expected folder is worked out in steps: the special folder if it is set and exists, else
  // the documents folder on the same terms, else home. This lets the test hold on machines that
  // have no such folders.
  auto expected = [](GUserDirectory which) {
    const char* dir = g_get_user_special_dir(which);
    if (dir != nullptr && g_file_test(dir, G_FILE_TEST_IS_DIR)) return fs::path(dir);
    const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
    if (documents != nullptr && g_file_test(documents, G_FILE_TEST_IS_DIR)) return fs::path(documents);
    return fs::path(g_get_home_dir());
  };
  // Home is the last fallback. If it were also the working directory, a dialog wrongly starting in
  // the working directory would look right.
  ASSERT_NE(fs::current_path(), fs::path(g_get_home_dir())) << "the test needs a working directory other than home";
  for (const auto& [name, which] : {std::pair{"Moodboard.kdawn", G_USER_DIRECTORY_DOCUMENTS}, {"photo.png", G_USER_DIRECTORY_PICTURES}}) {
    std::optional<Result<std::optional<std::string>>> answer;
    SaveDialogOptions options;
    options.default_path = name;
    dialogs.save("main", options, [&](Result<std::optional<std::string>> p) { answer = std::move(p); });
    GtkWidget* dialog = wait_for(GTK_TYPE_FILE_CHOOSER_DIALOG);
    ASSERT_NE(dialog, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gchar* proposed = gtk_file_chooser_get_current_name(chooser);
    EXPECT_STREQ(proposed, name);
    g_free(proposed);
    // Kept outside the predicate so that a failure can print the last folder seen.
    fs::path folder;
    EXPECT_TRUE(iterate_until([&] {
      gchar* f = gtk_file_chooser_get_current_folder(chooser);
      folder = f != nullptr ? fs::path(f) : fs::path();
      g_free(f);
      return folder == expected(which);
    })) << name << ": " << folder;
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    // The callback holds a reference to this pass's `answer`, so it must have run before the loop
    // body ends.
    ASSERT_TRUE(iterate_until([&] { return answer.has_value(); }));
  }
}

TEST_F(GtkServices, MessageAndQuestionDialogs) {
  std::optional<bool> answer;
  MessageOptions options;
  options.title = "保存失败";
  options.message = "最近的修改暂时无法写入本地数据库";
  options.kind = MessageKind::warning;
  options.ok_label = "仍然关闭";
  options.cancel_label = "返回";

  struct Close {
    const char* how;
    std::function<void(GtkWidget*)> act;
    bool expected;
  };
  // Closing the window without a button counts as a refusal, the same as Cancel.
  const std::vector<Close> closes = {
      {"OK", [](GtkWidget* d) { gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK); }, true},
      {"Cancel", [](GtkWidget* d) { gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL); }, false},
      {"window closed", [](GtkWidget* d) { gtk_window_close(GTK_WINDOW(d)); }, false},
  };
  for (const auto& close : closes) {
    // Emptied on each pass, or the answer of the previous way of closing would end the wait below
    // at once.
    answer.reset();
    dialogs.confirm("main", options, [&](bool ok) { answer = ok; });
    GtkWidget* dialog = wait_for(GTK_TYPE_MESSAGE_DIALOG);
    ASSERT_NE(dialog, nullptr) << close.how;
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "保存失败");
    gchar* text = nullptr;
    GtkMessageType type{};
    // g_object_get hands out a copy of the text, which the test must free.
    g_object_get(dialog, "text", &text, "message-type", &type, nullptr);
    EXPECT_STREQ(text, "最近的修改暂时无法写入本地数据库");
    EXPECT_EQ(type, GTK_MESSAGE_WARNING);
    g_free(text);
    // The buttons are found by their response and not by their position, so this proves that each
    // label sits on the button with the matching meaning.
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK))),
                 "仍然关闭");
    EXPECT_STREQ(
        gtk_button_get_label(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL))),
        "返回");
    close.act(dialog);
    ASSERT_TRUE(iterate_until([&] { return answer.has_value(); })) << close.how;
    EXPECT_EQ(*answer, close.expected) << close.how;
  }

  bool closed = false;
  options.kind = MessageKind::error;
  // An empty label must still leave an OK button, and a plain message has no Cancel.
  options.ok_label.clear();
  dialogs.message("main", options, [&] { closed = true; });
  GtkWidget* dialog = wait_for(GTK_TYPE_MESSAGE_DIALOG);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL), nullptr);
  EXPECT_NE(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK), nullptr);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  ASSERT_TRUE(iterate_until([&] { return closed; }));
}

// A window with one web view. Destroying the window takes the view with it, so the destructor
// needs nothing more.
struct Page {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  explicit Page(bool native) {
    gtk_window_set_title(GTK_WINDOW(window), "岚苇");
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // Installed before any page is loaded, so that even a dialog opened by the page's first script
    // is caught.
    install_script_dialogs(view, native);
    gtk_widget_show_all(window);
  }
  ~Page() { gtk_widget_destroy(window); }
  void load(const char* script) {
    // The fixed first title replaces the one left by an earlier page, so a later wait cannot be
    // met by an old result.
    std::string html = std::string("<!doctype html><title>start</title><script>") + script + "</script>";
    webkit_web_view_load_html(view, html.c_str(), "http://127.0.0.1/");
  }
  std::string title() const {
    // The view may have no title yet, and a std::string must not be built from null.
    const char* t = webkit_web_view_get_title(view);
    return t ? t : "";
  }
};

TEST_F(GtkServices, ScriptAlertAndConfirmAreGtkDialogs) {
  Page page(true);
  // confirm() blocks the script, so the title changes after the dialog has been answered and shows
  // which answer the page received.
  page.load("document.title = confirm('Sure?') ? 'yes' : 'no';");
  GtkWidget* dialog = wait_for(GTK_TYPE_MESSAGE_DIALOG);
  ASSERT_NE(dialog, nullptr);
  gchar* text = nullptr;
  g_object_get(dialog, "text", &text, nullptr);
  EXPECT_STREQ(text, "Sure?");
  g_free(text);
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(page.window));
  EXPECT_NE(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL), nullptr);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  ASSERT_TRUE(iterate_until([&] { return page.title() == "yes"; })) << page.title();

  page.load("document.title = confirm('Again?') ? 'yes' : 'no';");
  dialog = wait_for(GTK_TYPE_MESSAGE_DIALOG);
  ASSERT_NE(dialog, nullptr);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(iterate_until([&] { return page.title() == "no"; })) << page.title();

  page.load("alert('Saved'); document.title = 'after alert';");
  dialog = wait_for(GTK_TYPE_MESSAGE_DIALOG);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL), nullptr);
  // Gives the page 100 ms in which it could wrongly run on, so that the next check means
  // something.
  iterate_until([] { return false; }, 100ms);
  EXPECT_NE(page.title(), "after alert");  // the page waits for the dialog
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  ASSERT_TRUE(iterate_until([&] { return page.title() == "after alert"; })) << page.title();
}

TEST_F(GtkServices, ScriptDialogsOfWindowsWithoutDialogsCloseAtOnce) {
  Page page(false);
  // The alert comes first, so reaching the title at all shows that it was closed without help. The
  // confirm then counts as declined, which gives "no".
  page.load("alert('x'); document.title = confirm('Sure?') ? 'yes' : 'no';");
  ASSERT_TRUE(iterate_until([&] { return page.title() == "no"; })) << page.title();
  EXPECT_EQ(shown_toplevel(GTK_TYPE_MESSAGE_DIALOG), nullptr);
}

TEST_F(GtkServices, PagesPaintedOnTheCpuAreShownWithoutLayersAndKnowIt) {
  for (bool on_cpu : {true, false}) {
    PagePainting painting;
    painting.on_cpu = on_cpu;
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The script goes into the content manager before the view exists, so it is in place for the
    // view's first page.
    add_page_painting_script(content, painting);
    WebKitSettings* settings = new_page_settings(painting);
    EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(settings),
              on_cpu ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER : WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS)
        << on_cpu;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // The content manager can be set only while the view is being constructed, so the view is made
    // with g_object_new. It takes its own references, and the two held here are released below.
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    // The page reads the flag with its first script.
    webkit_web_view_load_html(
        view, "<!doctype html><script>document.title = 'layers ' + (window.__kdPaintsWithoutLayers === true ? 'no' : 'yes');</script>",
        "http://127.0.0.1/");
    // The page compares the flag with true exactly, so a flag that was never defined reads as
    // "layers yes".
    const std::string expected = on_cpu ? "layers no" : "layers yes";
    EXPECT_TRUE(iterate_until([&] {
      const char* title = webkit_web_view_get_title(view);
      return title != nullptr && expected == title;
    })) << on_cpu;
    gtk_widget_destroy(window);
  }
}

// Runs `work` on a worker while this thread runs the main loop.
template <class F>
auto on_worker(F work) {
  // std::launch::async forces a real thread. With the default policy the work could be deferred
  // until get(), and the wait below would never see it ready.
  auto future = std::async(std::launch::async, std::move(work));
  // Waiting 0 ms just polls, so this thread goes on serving the clipboard requests on which the
  // worker depends.
  iterate_until([&] { return future.wait_for(0ms) == std::future_status::ready; }, 30s);
  return future.get();
}

TEST_F(GtkServices, PageClipboardTextAndImage) {
  GtkPasteboard pasteboard;
  GtkPageClipboard clipboard(pasteboard);

  // The newline at the end and the Chinese text must come back unchanged.
  auto written = on_worker([&] { return clipboard.write_text("复制诊断信息 v1.1.2\n"); });
  ASSERT_TRUE(written) << written.error();
  auto text = on_worker([&] { return clipboard.read_text(); });
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, std::optional<std::string>("复制诊断信息 v1.1.2\n"));
  // Plain text only: no other flavour is offered beside it.
  GtkClipboard* system = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  EXPECT_FALSE(gtk_clipboard_wait_is_target_available(system, gdk_atom_intern_static_string("text/html")));
  auto no_image = on_worker([&] { return clipboard.read_image(); });
  ASSERT_TRUE(no_image) << no_image.error();
  EXPECT_FALSE(*no_image);

  // Four RGBA pixels with alpha 255, 128, 0 and 255. The third is blue but fully transparent;
  // premultiplying by alpha 0 would wipe out its colour, so getting 255 back shows that the
  // channels are kept as given.
  const std::vector<std::uint8_t> rgba = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 9, 8, 7, 255};
  auto put = on_worker([&] { return pasteboard.write_image(2, 2, rgba); });
  ASSERT_TRUE(put && *put == PasteboardWrite::written);
  // The picture was put there by the pasteboard and is read through the page clipboard on top of
  // it, which returns pixels and not PNG bytes.
  auto image = on_worker([&] { return clipboard.read_image(); });
  ASSERT_TRUE(image) << image.error();
  ASSERT_TRUE(*image);
  EXPECT_EQ((*image)->width, 2u);
  EXPECT_EQ((*image)->height, 2u);
  EXPECT_EQ((*image)->rgba, std::string(rgba.begin(), rgba.end()));

  // From the main thread too.
  ASSERT_TRUE(clipboard.write_text("main"));
  auto back = on_worker([&] { return clipboard.read_text(); });
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std::optional<std::string>("main"));
}

}  // namespace
}  // namespace kd::platform::gtk
