// copy_selection and read_clipboard_selection through the real command table, frame and setup
// hook, on the in-memory clipboard.
#include <gtest/gtest.h>

#include "app/harness.hpp"
#include "clipboard/clipboard.hpp"
#include "clipboard/support.hpp"
#include "cloud_auth/runtime.hpp"
#include "cloud_auth/vault.hpp"
#include "core/encoding.hpp"
#include "imaging/fixtures.hpp"
#include "platform/fake/fake_pasteboard.hpp"

namespace {

using namespace kd::clipboard_test;
using kd::json::Value;
using kd::platform::fake::FakePasteboard;
namespace fx = kd::imaging::testing;

using kd::test::text;

// Gives the text form that the `png` argument of copy_selection takes. The encoder's result is
// dereferenced without a test, so pass only pictures that encode; one that is too wide for the
// command, such as 8193 by 1, still does.
std::string base64_png(const kd::imaging::Image& image) {
  auto png = kd::imaging::encode_png(image.width, image.height, image.rgba);
  return kd::base64_encode(std::span<const std::uint8_t>(*png));
}

// Two things decide what a paste gives: what `board` holds, and the items remembered in
// `h.state->clipboard` together with the session generation they were copied under. The remembered
// items come back only while the board still carries the command's own copy and that generation is
// still current, so the tests change one side at a time.
class ClipboardCommands : public ::testing::Test {
 protected:
  // The order matters: the services take pointers to the fakes, the dispatcher takes the services,
  // and run_setup needs both. The data directory is set first so that the asset store ends up in
  // the temporary folder.
  void SetUp() override {
    h.system.data = dir.path();
    h.services = std::make_unique<kd::app::Services>(
        kd::config::built_in(), kd::app::PlatformServices{&h.shell, &h.system, &h.login_item, &h.opener,
                                                          &h.deep_links, &h.updater, &board});
    h.dispatcher = std::make_unique<kd::app::Dispatcher>(kd::app::build_command_table(), *h.services);
    kd::app::OpenerInputs inputs;
    // Reads `h.services` when it is called, not when it is built, so the services have to outlive
    // the opener that keeps this lambda.
    inputs.allow_asset_folder = [this](const fs::path& d) { return h.services->asset_scope().allow_directory(d); };
    inputs.vault = std::make_shared<kd::cloud_auth::MemoryVault>();
    auto state = kd::app::run_setup(*h.services, *h.dispatcher, kd::app::default_openers(inputs),
                                    {.start_refresh_thread = false});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a
    // half-built state, and the dereference below is reached only with a value.
    ASSERT_TRUE(state) << state.error();
    h.state = std::move(*state);
    ASSERT_TRUE(h.state->clipboard);
    assets = dir.path() / "assets";
  }

  // The reply comes back as one string: "null" for success, or the failure text behind "err:". The
  // tests compare that whole string.
  std::string copy(Value args) { return text(h.call("copy_selection", std::move(args))); }
  // Without an argument the key is left out. Such a call is accepted while the session is at
  // generation 0 and refused as stale once it has moved on.
  std::string paste(std::optional<std::uint64_t> generation = std::nullopt) {
    Value args = Value::object();
    if (generation) args["expectedGeneration"] = *generation;
    return text(h.call("read_clipboard_selection", args));
  }
  // Fills in every required key. An empty `png` is accepted for text and files, but the key itself
  // must be there, as the table test shows.
  static Value copy_args(const std::string& kind, const Value& items, const std::string& png = "") {
    return {{"kind", kind}, {"items", items}, {"text", "plain"}, {"html", "<p>x</p>"}, {"png", png}};
  }
  // Moves the session generation on, as a sign-in or workspace switch would.
  void advance_generation() {
    auto& runtime = **h.state->scope_runtime;
    auto lock = runtime.lock();
    // An assertion in a helper leaves only the helper; the calling test would go on with the old
    // generation.
    ASSERT_TRUE(lock);
    (**lock).generation += 1;
  }
  // Takes a snapshot under the lock, so tests compare a copy and hold no lock while they call the
  // next command. It reads past a poisoned lock.
  kd::clipboard::ScopedClipboard memory_now() {
    auto held = h.state->clipboard->lock_ignoring_poison();
    kd::clipboard::ScopedClipboard copy;
    copy.memory = held->memory;
    copy.generation = held->generation;
    return copy;
  }
  std::size_t stored_assets() {
    std::size_t n = 0;
    std::error_code ec;
    // With the error_code overload a missing folder gives an end iterator, so the count is 0
    // instead of an exception.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(assets, ec)) ++n;
    return n;
  }

  // Members are destroyed in reverse order: the harness with its services goes before the board
  // they point to, and the temporary folder goes last.
  TempDir dir;
  FakePasteboard board;
  kd::test::Harness h;
  fs::path assets;
  const Value items = array_of({text_item("t1"), text_item("t2", "second")});
};

TEST_F(ClipboardCommands, CopyTextThenPasteGivesTheItems) {
  EXPECT_EQ(copy(copy_args("text", items)), "null");
  EXPECT_EQ(board.content().plain, "plain");
  // Pasted twice on purpose: reading does not use up the remembered items.
  EXPECT_EQ(paste(), R"({"kind":"items","items":)" + kd::json::to_compact(items) + "}");
  EXPECT_EQ(paste(), R"({"kind":"items","items":)" + kd::json::to_compact(items) + "}");
  // These are the same plain and HTML strings that were passed to the copy, yet the paste below
  // gives null. Equal arguments are therefore not enough for a clipboard to count as the command's
  // own.
  board.set_foreign_text("plain", "<p>x</p>");  // another application, other HTML
  EXPECT_EQ(paste(), "null");
}

// All rows run against one fixture, which works because a refused copy must leave nothing behind.
// A row that did change the clipboard or the memory would also fail the checks after it.
TEST_F(ClipboardCommands, ArgumentTable) {
  // The file exists but is no picture, so rows that only need an existing file get past that check
  // and the row that decodes it fails there.
  write_file(assets / "pic.png", "not really a png");
  const Value media = array_of({media_item("m", "image", "pic.png")});
  Value missing_kind = copy_args("text", items);
  missing_kind.erase("kind");
  Value missing_png = copy_args("text", items);
  missing_png.erase("png");
  Value with_asset_text = copy_args("text", items);
  with_asset_text["asset"] = "pic.png";
  Value with_asset_files = copy_args("files", media);
  with_asset_files["asset"] = "pic.png";
  Value asset_gone = copy_args("image", items);
  asset_gone["asset"] = "gone.png";
  Value asset_bad = copy_args("image", items);
  // A name that leads out of the asset folder is refused as invalid, not reported as missing like
  // `gone.png`.
  asset_bad["asset"] = "../pic.png";
  Value asset_not_image = copy_args("image", items, "!!!");  // png is not looked at with an asset
  asset_not_image["asset"] = "pic.png";
  Value stale = copy_args("text", items);
  // The session is at 0, so a number ahead of it is stale as well: the two must be equal.
  stale["expectedGeneration"] = 3u;
  Value empty = copy_args("text", Value::array());
  struct Row {
    Value args;
    std::string expected;
  };
  // Some rows also fix the order of checks. The run of 89,478,489 letters is no multiple of four
  // and so no valid base64, yet the answer is "too large": the length is tested before decoding.
  // "@@@@" fails for kind text too, so `png` is decoded even where no picture is wanted. One text
  // item among media refuses the whole files copy.
  const std::vector<Row> rows = {
      {missing_kind, "err:invalid args `kind` for command `copy_selection`: command copy_selection missing required key kind"},
      {missing_png, "err:invalid args `png` for command `copy_selection`: command copy_selection missing required key png"},
      {empty, "err:Invalid clipboard selection"},
      {copy_args("text", array_of({text_item("")})), "err:素材标识为空或重复"},
      {with_asset_text, "err:Invalid clipboard format"},
      {with_asset_files, "err:Invalid clipboard format"},
      {asset_gone, "err:Media file is missing"},
      {asset_bad, "err:Invalid asset"},
      {asset_not_image, "err:PNG decoding failed: not a PNG signature"},
      {copy_args("text", items, "@@@@"), "err:Invalid binary data"},
      {copy_args("image", items, std::string(89'478'489, 'A')), "err:Clipboard image too large"},
      {copy_args("files", array_of({media_item("m", "image", "pic.png"), text_item("t")})),
       "err:Only media can be copied as files"},
      {copy_args("files", array_of({media_item("m", "image", "gone.png")})), "err:Media file is missing"},
      {copy_args("image", items, base64_png(fx::gradient(8'193, 1))), "err:Image size exceeds limit"},
      {copy_args("movie", items), "err:Invalid clipboard format"},
      {stale, "err:cloud_stale_session"},
  };
  for (const auto& row : rows) {
    // The dump is cut to 200 characters because one row carries tens of millions of them.
    EXPECT_EQ(copy(row.args), row.expected) << row.args.dump().substr(0, 200);
    EXPECT_EQ(board.program_changes(), 0) << row.args.dump().substr(0, 200);
  }
  EXPECT_TRUE(memory_now().memory.empty());
}

TEST_F(ClipboardCommands, FilesCopyIsRememberedAndPastedAsItems) {
  write_file(assets / "pic.png", "png");
  write_file(assets / "clip.mp4", "mp4");
  // Two items name the same file under different ids. Both must reach the clipboard, in item
  // order, so the path list holds `pic.png` twice.
  const Value media = array_of({media_item("m1", "image", "pic.png"), media_item("m2", "video", "clip.mp4"),
                                media_item("m3", "image", "pic.png")});
  ASSERT_EQ(copy(copy_args("files", media)), "null");
  // The clipboard gets resolved paths. The temporary folder may itself lie behind a symbolic link,
  // so the expected value is resolved too.
  const std::string real = fs::canonical(assets / "pic.png").string();
  EXPECT_EQ(board.content().files,
            (std::vector<std::string>{real, fs::canonical(assets / "clip.mp4").string(), real}));
  // The board holds files, but they are the command's own, so the reply is the remembered items
  // and not a "files" import.
  EXPECT_EQ(paste(), R"({"kind":"items","items":)" + kd::json::to_compact(media) + "}");
  EXPECT_EQ(stored_assets(), 2u);  // nothing imported
}

TEST_F(ClipboardCommands, FailedFilesCopyLeavesClipboardAndMemory) {
  ASSERT_EQ(copy(copy_args("text", items)), "null");
  // Taken after the first copy, which itself counts as a change; only the failed copy is measured.
  const int changes = board.program_changes();
  EXPECT_EQ(copy(copy_args("files", array_of({text_item("x")}))), "err:Only media can be copied as files");
  EXPECT_EQ(board.program_changes(), changes);
  EXPECT_EQ(board.content().plain, "plain");
  EXPECT_EQ(paste(), R"({"kind":"items","items":)" + kd::json::to_compact(items) + "}");
}

TEST_F(ClipboardCommands, ImageFromTheArgumentAndFromAStoredFile) {
  const auto image = fx::gradient(6, 5);
  ASSERT_EQ(copy(copy_args("image", items, base64_png(image))), "null");
  ASSERT_TRUE(board.content().image);
  // PNG is lossless, so the pixels must match exactly. The JPEG below can only be checked by
  // thresholds.
  EXPECT_EQ(board.content().image->rgba, image.rgba);
  EXPECT_EQ(paste(), R"({"kind":"items","items":)" + kd::json::to_compact(items) + "}");

  // A stored JPEG whose metadata says "rotate 90° clockwise" goes on the clipboard upright.
  const auto stored = fx::blocks(2, 1, 8, {{255, 0, 0, 255}, {0, 0, 255, 255}});
  // The stored picture is 16 by 8, red on the left and blue on the right. Turned clockwise, the
  // left side becomes the top, which gives 8 by 16 with red above blue.
  const auto jpeg = fx::jpeg_bytes(stored, fx::exif_block(6));
  write_file(assets / "photo.jpg", std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()));
  Value args = copy_args("image", items, "not base64 and not looked at");
  args["asset"] = "photo.jpg";
  ASSERT_EQ(copy(args), "null");
  auto content = board.content();
  ASSERT_TRUE(content.image);
  EXPECT_EQ(content.image->width, 8u);
  EXPECT_EQ(content.image->height, 16u);
  // The index is (row * width + column) * 4 + channel: row 2, column 4 gives byte 80, the red
  // channel. Rows 2 and 13 lie well away from the colour edge at row 8, where JPEG blurs.
  EXPECT_GT(content.image->rgba[(2 * 8 + 4) * 4 + 0], 200);   // top: red
  EXPECT_GT(content.image->rgba[(13 * 8 + 4) * 4 + 2], 200);  // bottom: blue
  EXPECT_EQ(paste(), R"({"kind":"items","items":)" + kd::json::to_compact(items) + "}");
  board.set_foreign_png(std::string());  // replaced by something that is no image
  EXPECT_EQ(paste(), "null");
}

TEST_F(ClipboardCommands, GenerationChangesEmptyTheMemory) {
  ASSERT_EQ(copy(copy_args("text", items)), "null");
  EXPECT_EQ(memory_now().generation, 0u);
  advance_generation();
  // The interface's old generation is stale now, for copies and pastes alike.
  EXPECT_EQ(paste(), "err:cloud_stale_session");
  // The stale paste was refused before it touched the memory; only a call with the current
  // generation empties it.
  EXPECT_FALSE(memory_now().memory.empty());
  // A paste under the new generation finds no memory: it belonged to generation 0.
  EXPECT_EQ(paste(1), "null");
  EXPECT_TRUE(memory_now().memory.empty());
  EXPECT_EQ(memory_now().generation, 1u);

  // A copy under a new generation first empties the old memory, even when the copy then fails.
  Value at_one = copy_args("text", items);
  at_one["expectedGeneration"] = 1u;
  ASSERT_EQ(copy(at_one), "null");
  advance_generation();
  // The picture decodes and fails only on its width, so the call gets past the generation check,
  // where the old memory is dropped.
  Value bad = copy_args("image", items, base64_png(fx::gradient(8'193, 1)));
  bad["expectedGeneration"] = 2u;
  EXPECT_EQ(copy(bad), "err:Image size exceeds limit");
  EXPECT_TRUE(memory_now().memory.empty());
  EXPECT_EQ(memory_now().generation, 2u);
}

TEST_F(ClipboardCommands, SignOutEmptiesTheMemory) {
  ASSERT_EQ(copy(copy_args("text", items)), "null");
  ASSERT_FALSE(memory_now().memory.empty());
  auto status = text(h.call("cloud_auth_logout", kd::json::Value{{"expectedGeneration", 0u}}));
  // Tests for a leading brace: a JSON object came back, not an "err:" text.
  ASSERT_EQ(status.rfind("{", 0), 0u) << status;
  EXPECT_TRUE(memory_now().memory.empty());
  // Signing out empties the memory but leaves its generation stamp at 0. The session itself has
  // moved on, since the paste below is accepted with generation 1.
  EXPECT_EQ(memory_now().generation, 0u);
  EXPECT_EQ(paste(1), "null");
}

TEST_F(ClipboardCommands, PoisonedClipboardMutex) {
  ASSERT_EQ(copy(copy_args("text", items)), "null");
  h.state->clipboard->poison_for_tests();
  EXPECT_EQ(copy(copy_args("text", items)), "err:poisoned lock: another task failed inside");
  EXPECT_EQ(paste(), "err:poisoned lock: another task failed inside");
  // The sign-out happens, but its reply reports the memory that could not be emptied.
  EXPECT_EQ(text(h.call("cloud_auth_logout", kd::json::Value{{"expectedGeneration", 0u}})), "err:cloud_state_failed");
  // The lock is still poisoned, but the answer is now the stale session: the generation is
  // compared before the clipboard lock is taken.
  EXPECT_EQ(paste(), "err:cloud_stale_session");
}

TEST_F(ClipboardCommands, FailedReadBackStillCopies) {
  // The write succeeds, but the plain text cannot be read back afterwards. The copy still counts,
  // only nothing is remembered, so the later paste gives null even with the fault gone.
  board.set_faults({.hide_plain_text = true});
  EXPECT_EQ(copy(copy_args("text", items)), "null");
  EXPECT_EQ(board.content().plain, "plain");
  EXPECT_TRUE(memory_now().memory.empty());
  board.set_faults({});
  EXPECT_EQ(paste(), "null");
}

TEST_F(ClipboardCommands, PasteStates) {
  TempDir source;
  // Not a picture of its type inside: imported all the same, the extension decides.
  write_file(source / "one.png", "png bytes");
  write_file(source / "two.mp3", "mp3 bytes");
  write_file(source / "three.txt", "text");
  // The unsupported file stands in the middle, which shows that the import goes on after it and
  // keeps the order of the others.
  std::vector<std::string> files = {(source / "one.png").string(), (source / "three.txt").string(),
                                    (source / "two.mp3").string()};

  // Plain text from another application: nothing for the native side.
  board.set_foreign_text("from elsewhere");
  EXPECT_EQ(paste(), "null");

  // Files from another application are imported; the unsupported one is skipped.
  board.set_foreign_files(files);
  auto reply = paste();
  auto value = kd::json::parse(reply);
  ASSERT_TRUE(value) << reply;
  EXPECT_EQ(reply.rfind(R"({"kind":"files","assets":[)", 0), 0u) << reply;
  ASSERT_EQ((*value)["assets"].size(), 2u);
  EXPECT_EQ((*value)["assets"][0]["name"], "one.png");
  EXPECT_EQ((*value)["assets"][1]["name"], "two.mp3");
  EXPECT_EQ((*value)["skipped"], 1);
  EXPECT_EQ(stored_assets(), 2u);
  // Pasting again imports them anew.
  ASSERT_NE(paste().find("\"skipped\":1"), std::string::npos);
  // Two more files for the same two sources: imports are not matched against what is already
  // stored.
  EXPECT_EQ(stored_assets(), 4u);

  // None importable: the first file's failure.
  board.set_foreign_files({(source / "three.txt").string()});
  // With nothing imported the reply is an error that names the file, not an empty list with a
  // skipped count.
  EXPECT_EQ(paste(), "err:不支持的素材格式：three.txt");

  // 501 files: refused, nothing imported.
  board.set_foreign_files(std::vector<std::string>(501, (source / "one.png").string()));
  EXPECT_EQ(paste(), "err:一次请选择 1 至 500 个文件");
  // The count is checked before the first import. It counts list entries: all 501 name the same
  // file.
  EXPECT_EQ(stored_assets(), 4u);

  // Own text, then replaced by another application.
  ASSERT_EQ(copy(copy_args("text", items)), "null");
  EXPECT_EQ(paste(), R"({"kind":"items","items":)" + kd::json::to_compact(items) + "}");
  board.set_foreign_text("other");
  EXPECT_EQ(paste(), "null");

  // A clipboard that cannot be read.
  board.set_faults({.file_read_failure = "broken list"});
  EXPECT_EQ(paste(), "err:broken list");
  // The read fault is still set, yet the stale session is reported: the generation is checked
  // before the clipboard is read.
  EXPECT_EQ(text(h.call("read_clipboard_selection", Value{{"expectedGeneration", 9u}})), "err:cloud_stale_session");
}

}  // namespace
