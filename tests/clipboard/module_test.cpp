// The clipboard module on the in-memory clipboard: selection checks, asset files, signatures,
// writing and remembering, the paste decision, images and the import of pasted files.
#include <gtest/gtest.h>

#include <bit>

#include "clipboard/clipboard.hpp"
#include "clipboard/support.hpp"
#include "core/digest.hpp"
#include "imaging/fixtures.hpp"
#include "platform/fake/fake_pasteboard.hpp"

namespace {

using namespace kd::clipboard_test;
using kd::json::Value;
using kd::platform::fake::FakePasteboard;
namespace cb = kd::clipboard;
namespace img = kd::imaging;
namespace fx = kd::imaging::testing;

// Runs kd::clipboard against a FakePasteboard and temporary directories, comparing each result
// with a literal text or an independently computed hash. Most tests are tables of rows: err()
// turns a Status or Result into "ok" or its error text, so that success and failure share one
// expected column. Signatures are the link between the parts: a successful write stores the items
// together with the signature of what the clipboard then holds, and a later paste returns those
// items only while the clipboard still gives that signature. The Memory fixture shares one board
// and one memory within a test, so steps there build on what earlier steps left behind.
std::string err(const kd::Status& s) { return s ? "ok" : s.error(); }
template <class T>
std::string err(const kd::Result<T>& r) {
  return r ? "ok" : r.error();
}

// Holds the PNG bytes in a std::string so that one value can serve as foreign clipboard content,
// as file content or, through bytes_of, as input to a write.
std::string png_of(const img::Image& image) {
  auto png = img::encode_png(image.width, image.height, image.rgba);
  return std::string(png->begin(), png->end());
}

// A view, not a copy: the string must outlive every use of the span. Passing a temporary is fine
// only within the same full expression.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---- Selection checks -----------------------------------------------------------------------

TEST(ValidateItems, CountAndCanvasChecks) {
  // Exactly 10,000 items is the largest selection accepted here. The ids run from t0 to t9999
  // because a repeated id would be refused for a different reason.
  Value ten_thousand = Value::array();
  for (int i = 0; i < 10'000; ++i) ten_thousand.push_back(text_item("t" + std::to_string(i)));
  EXPECT_EQ(err(cb::validate_items(ten_thousand)), "ok");
  // One more item makes 10,001, with a fresh id so that only the count can be at fault.
  Value too_many = ten_thousand;
  too_many.push_back(text_item("extra"));

  Value no_title = text_item("a");
  no_title.erase("title");
  Value link = text_item("l");
  link["type"] = "link";
  link["url"] = "ftp://example.com";
  Value bad_asset = media_item("m", "image", ".hidden");
  struct Row {
    Value items;
    std::string expected;
  };
  // The first four rows share one text: too many items, none at all, and two values that are not
  // arrays. The rows after them have a valid shape and fail on the content of an item, except the
  // last, which shows that text and media may be mixed.
  const std::vector<Row> rows = {
      {too_many, "Invalid clipboard selection"},
      {Value::array(), "Invalid clipboard selection"},
      {Value::object(), "Invalid clipboard selection"},
      {"text", "Invalid clipboard selection"},
      {array_of({no_title}), "数据缺少文字字段 title"},
      {array_of({text_item("a"), text_item("a")}), "素材标识为空或重复"},
      {array_of({link}), "网页仅支持 http 或 https 链接"},
      {array_of({bad_asset}), "素材文件标识不安全"},
      {array_of({text_item("a"), media_item("b", "video", "clip.mp4")}), "ok"},
  };
  for (const auto& row : rows) EXPECT_EQ(err(cb::validate_items(row.items)), row.expected) << row.items.dump();
}

// The checks run in a fixed order for each item: type first, then the presence of assetId, then
// its form, then the file on disk. A row that breaks one rule therefore has to satisfy the ones
// before it.
TEST(AssetPaths, EveryItemMustNameAStoredMedium) {
  TempDir dir;
  write_file(dir / "a.png", "png");
  write_file(dir / "b.mp3", "mp3");
  // A directory with an image's name shows that existing under the right name is not enough to
  // count as a medium.
  std::filesystem::create_directory(dir / "folder.png");
  Value no_type = media_item("x", "image", "a.png");
  no_type.erase("type");
  // An assetId that is not a string is reported just like an absent one.
  Value number_asset = media_item("x", "image", "a.png");
  number_asset["assetId"] = 7;
  Value no_asset = media_item("x", "audio", "a.png");
  no_asset.erase("assetId");
  struct Row {
    Value items;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {array_of({media_item("1", "image", "a.png"), text_item("2")}), "Only media can be copied as files"},
      {array_of({media_item("1", "shape", "a.png")}), "Only media can be copied as files"},
      {array_of({no_type}), "Only media can be copied as files"},
      {array_of({number_asset}), "Missing asset"},
      {array_of({no_asset}), "Missing asset"},
      {array_of({media_item("1", "image", "../a.png")}), "Invalid asset"},
      {array_of({media_item("1", "image", "gone.png")}), "Media file is missing"},
      {array_of({media_item("1", "image", "folder.png")}), "Media file is missing"},
      // The first failing item decides.
      {array_of({media_item("1", "image", "gone.png"), text_item("2")}), "Media file is missing"},
  };
  for (const auto& row : rows) EXPECT_EQ(err(cb::asset_paths(row.items, dir.path())), row.expected) << row.items.dump();

  // The paths keep the order of the items, and a file named twice is listed twice. The third item
  // is a video stored as a.png, so the item's type is not compared with the file extension.
  auto paths = cb::asset_paths(array_of({media_item("1", "image", "a.png"), media_item("2", "audio", "b.mp3"),
                                         media_item("3", "video", "a.png")}),
                               dir.path());
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(*paths, (std::vector<std::filesystem::path>{dir / "a.png", dir / "b.mp3", dir / "a.png"}));
}

TEST(FileUrlPaths, ResolvedWithoutLinksAndUnresolvableLeftOut) {
  TempDir dir;
  write_file(dir / "a.png", "png");
  // The directory has to exist, because the first path below goes through sub/.. and is resolved
  // on disk.
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::create_symlink(dir / "a.png", dir / "link.png");
  // The expected path is made canonical too, so the comparison also holds when the temporary
  // directory is itself reached through a link.
  const std::string real = std::filesystem::canonical(dir / "a.png").string();
  // Three paths give two results: the first and the third both resolve to a.png and are both kept,
  // while gone.png is dropped without an error.
  auto urls = cb::file_url_paths({dir / "sub" / ".." / "a.png", dir / "gone.png", dir / "link.png"});
  EXPECT_EQ(urls, (std::vector<std::string>{real, real}));
}

// ---- Signatures ---------------------------------------------------------------------------------

TEST(Signature, SipHashAgreesWithOpenSsl) {
  std::string data;
  // The comparison comes before the push, so n is the length being hashed. SipHash reads 8-byte
  // words and folds the remaining 0 to 7 bytes into a last word; lengths 0 to 64 meet each
  // remainder several times.
  for (int n = 0; n <= 64; ++n) {
    EXPECT_EQ(kd::siphash13_zero_key(data), openssl_siphash13(data)) << "length " << n;
    data.push_back(static_cast<char>(n * 37 + 11));
  }
  // 100,003 is 12,500 words of 8 bytes plus 3 left over. It also exceeds 255, so the length byte
  // in SipHash's last word has wrapped around.
  const std::string long_text(100'003, '\x5a');
  EXPECT_EQ(kd::siphash13_zero_key(long_text), openssl_siphash13(long_text));
}

TEST(Signature, FileSignatureIsTheHashOfItsByteString) {
  // Recomputes the number that closes each path: add the length of a component, rotate right by 2,
  // and repeat. For lengths 3 and 5, 3 becomes 0xC000000000000000, adding 5 gives
  // 0xC000000000000005, and the second rotation gives 0x7000000000000001.
  const auto m = [](std::initializer_list<std::uint64_t> pieces) {
    std::uint64_t v = 0;
    for (auto p : pieces) v = std::rotr(v + p, 2);
    return v;
  };
  EXPECT_EQ(cb::file_signature({}), openssl_siphash13(u64le(0)));
  // The hashed bytes are the number of paths, then for each path its components without slashes,
  // followed by the mixed lengths. An empty list is just the count 0.
  EXPECT_EQ(cb::file_signature({"/tmp/a.png"}), openssl_siphash13(u64le(1) + "tmp" + "a.png" + u64le(m({3, 5}))));
  EXPECT_EQ(cb::file_signature({"/x", "/yz"}),
            openssl_siphash13(u64le(2) + "x" + u64le(m({1})) + "yz" + u64le(m({2}))));
}

TEST(Signature, FilePathNormalisation) {
  struct Row {
    std::vector<std::string> a, b;
    bool same;
  };
  // Repeated slashes, inner or trailing dot components and the leading slash do not count, but
  // ".." is not resolved and a leading "./" does count. "/a/b" and "/ab" both contribute the bytes
  // "ab"; only the mixed lengths separate them, 0x5000000000000000 for 1 and 1 against
  // 0x8000000000000000 for 2. The number and order of the paths matter as well.
  const std::vector<Row> rows = {
      {{"/a/b"}, {"/a//b"}, true},
      {{"/a/b"}, {"/a/./b"}, true},
      {{"/a/b"}, {"/a/b/"}, true},
      {{"/a/b"}, {"/a/b/."}, true},
      {{"/a/b"}, {"//a/./././b//"}, true},
      {{"/a/b"}, {"a/b"}, true},
      {{"/a/b"}, {"/ab"}, false},
      {{"/a/b"}, {"/b/a"}, false},
      {{"/a/b"}, {"/a/../a/b"}, false},
      {{"/a/b"}, {"/a/.b"}, false},
      {{"a"}, {"./a"}, false},
      {{"/a/b"}, {"/a/b", "/a/b"}, false},
      {{"/a", "/b"}, {"/b", "/a"}, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(cb::file_signature(row.a) == cb::file_signature(row.b), row.same) << row.a[0] << " vs " << row.b[0];
  }
}

TEST(Signature, TextIsPlainThenHtmlWhenPresent) {
  FakePasteboard board;
  // Each text is closed by a 0xFF byte, which is why the explicit lengths are 5 + 1 = 6 and 12 + 1
  // = 13. The number between them is 1 when HTML follows and 0 when there is none.
  board.set_foreign_text("hello", "<b>hello</b>");
  EXPECT_EQ(*cb::signature(board, "text"),
            openssl_siphash13(std::string("hello\xFF", 6) + u64le(1) + std::string("<b>hello</b>\xFF", 13)));
  board.set_foreign_text("hello");
  EXPECT_EQ(*cb::signature(board, "text"), openssl_siphash13(std::string("hello\xFF", 6) + u64le(0)));
  // Plain text is required: HTML alone gives no signature, so such a clipboard can never match a
  // remembered copy.
  board.set_foreign_text(std::nullopt, "<b>only html</b>");
  EXPECT_FALSE(cb::signature(board, "text"));
}

TEST(Signature, ImageIsItsDecodedPixels) {
  FakePasteboard board;
  const img::Image image = fx::gradient(3, 2);
  board.set_foreign_png(png_of(image));
  const std::string pixels(image.rgba.begin(), image.rgba.end());
  // Width 3, height 2, then the byte count 3 × 2 × 4 = 24 and the RGBA bytes. The PNG file itself
  // is not hashed, so the same picture encoded differently keeps its signature.
  EXPECT_EQ(*cb::signature(board, "image"), openssl_siphash13(u64le(3) + u64le(2) + u64le(24) + pixels));
  // Any kind other than files and text reads the image.
  EXPECT_EQ(*cb::signature(board, "image"), *cb::signature(board, "other"));
  board.set_foreign_png("not an image");
  EXPECT_FALSE(cb::signature(board, "image"));
  // Setting foreign text replaces the image, so neither an image nor a file list is left to sign.
  board.set_foreign_text("x");
  EXPECT_FALSE(cb::signature(board, "image"));
  EXPECT_FALSE(cb::signature(board, "files"));
}

// ---- Writing and remembering --------------------------------------------------------------------

class Memory : public ::testing::Test {
 protected:
  // The files must really exist, because a files copy resolves its paths on disk and fails when
  // none can be resolved.
  void SetUp() override {
    write_file(dir / "a.png", "png bytes");
    write_file(dir / "b.mp4", "mp4 bytes");
  }
  // The defaults let each test name only the arguments its kind uses; the kind decides which of
  // them reach the clipboard.
  kd::Status write(std::string_view kind, const Value& items, std::string_view text = "", std::string_view html = "",
                   const std::string& png = "", std::vector<std::filesystem::path> paths = {}) {
    return memory.write(board, kind, items, text, html, bytes_of(png), paths);
  }
  // Flattens the four outcomes of a paste into one comparable string: "err:" with the error,
  // "null" when there is nothing to paste, "items:" when the clipboard is recognised as the
  // remembered copy, and "files:" with each path followed by a semicolon.
  std::string paste() {
    auto selection = memory.read_selection(board);
    if (!selection) return "err:" + selection.error();
    if (!*selection) return "null";
    if (auto* items = std::get_if<cb::RememberedItems>(&**selection))
      return "items:" + std::string(items->items.dump());
    std::string out = "files:";
    for (const auto& p : std::get<cb::ClipboardFiles>(**selection).paths) out += p + ";";
    return out;
  }

  TempDir dir;
  FakePasteboard board;
  cb::ClipboardMemory memory;
  // The same text item accompanies text and image copies alike. Getting it back from paste() shows
  // that the memory answered, since the clipboard itself does not hold the item.
  const Value items = array_of({text_item("t1")});
};

TEST_F(Memory, KindsAndWhatTheClipboardHolds) {
  ASSERT_EQ(err(write("text", items, "plain", "<i>x</i>")), "ok");
  auto content = board.content();
  EXPECT_EQ(content.plain, "plain");
  EXPECT_EQ(content.html, std::string(cb::kHtmlPrefix) + "<i>x</i>" + std::string(cb::kHtmlSuffix));
  // The wrapper is spelled out here, all 92 bytes of it, because the comparison above uses the
  // constants themselves and would still pass if they changed.
  EXPECT_EQ(content.html->substr(0, 92),
            "<html><head><meta http-equiv=\"content-type\" content=\"text/html; charset=utf-8\"></head><body>");
  ASSERT_TRUE(memory.selection());
  EXPECT_EQ(memory.selection()->kind, "text");
  // The signature covers what the clipboard holds after the copy, wrapper included, not the bare
  // HTML passed to write.
  EXPECT_EQ(memory.selection()->signature, *cb::signature(board, "text"));

  // Empty text and HTML are written too (the wrapper alone).
  ASSERT_EQ(err(write("text", items)), "ok");
  EXPECT_EQ(board.content().plain, "");
  EXPECT_EQ(board.content().html, "<html><head><meta http-equiv=\"content-type\" content=\"text/html; charset=utf-8\"></head><body></body></html>");

  const Value media = array_of({media_item("m1", "image", "a.png"), media_item("m2", "video", "b.mp4")});
  ASSERT_EQ(err(write("files", media, "", "", "", {dir / "a.png", dir / "b.mp4"})), "ok");
  // The clipboard receives canonical paths, and the remembered signature is taken over those
  // rather than over the paths as passed in.
  const std::vector<std::string> real = {std::filesystem::canonical(dir / "a.png").string(),
                                         std::filesystem::canonical(dir / "b.mp4").string()};
  EXPECT_EQ(board.content().files, real);
  EXPECT_EQ(memory.selection()->kind, "files");
  EXPECT_EQ(memory.selection()->signature, cb::file_signature(real));
  EXPECT_EQ(memory.selection()->items, media);

  const img::Image image = fx::gradient(5, 4);
  ASSERT_EQ(err(write("image", items, "ignored", "ignored", png_of(image))), "ok");
  ASSERT_TRUE(board.content().image);
  EXPECT_EQ(board.content().image->rgba, image.rgba);
  EXPECT_EQ(memory.selection()->kind, "image");
}

TEST_F(Memory, RefusedWritesAndTheirTexts) {
  struct Row {
    std::string kind;
    FakePasteboard::Faults faults;
    std::vector<std::filesystem::path> paths;
    std::string png;
    std::string expected;
  };
  const std::string png = png_of(fx::gradient(2, 2));
  // A refused write has one text for text and files and another for images. A path that cannot be
  // resolved fails as a conversion even with no fault set, and an empty PNG fails with the
  // decoder's own message.
  const std::vector<Row> rows = {
      {"text", {.refuse_writes = true}, {}, "", std::string(cb::text::write_refused)},
      {"files", {.refuse_writes = true}, {dir / "a.png"}, "", std::string(cb::text::write_refused)},
      {"files", {}, {dir / "gone.png"}, "", std::string(cb::text::conversion_failed)},
      {"image", {.refuse_writes = true}, {}, png, std::string(cb::text::image_refused)},
      {"image", {.unconvertible_images = true}, {}, png, std::string(cb::text::conversion_failed)},
      {"text", {.unreachable = "no clipboard"}, {}, "", "no clipboard"},
      {"bogus", {}, {}, "", "Invalid clipboard format"},
      {"image", {}, {}, "", "PNG decoding failed: not a PNG signature"},
  };
  for (const auto& row : rows) {
    board.set_foreign_text("before");
    board.set_faults(row.faults);
    // A new memory for each row, so that empty() afterwards proves the failed write remembered
    // nothing.
    cb::ClipboardMemory fresh;
    const Value media = array_of({media_item("m1", "image", "a.png")});
    auto done = fresh.write(board, row.kind, row.kind == "files" ? media : items, "t", "h", bytes_of(row.png), row.paths);
    EXPECT_EQ(err(done), row.expected) << row.kind;
    EXPECT_TRUE(fresh.empty());
  }
  // An unknown kind leaves the clipboard untouched.
  board.set_faults({});
  // Counts the program's own changes to the clipboard; an equal count shows that the kind is
  // checked before anything is cleared.
  const int before = board.program_changes();
  EXPECT_EQ(err(write("bogus", items)), "Invalid clipboard format");
  EXPECT_EQ(board.program_changes(), before);
  // A files copy of paths that give no file URL has cleared the clipboard.
  board.set_foreign_text("before");
  EXPECT_EQ(err(write("files", array_of({media_item("m1", "image", "a.png")}), "", "", "", {dir / "gone.png"})),
            std::string(cb::text::conversion_failed));
  EXPECT_FALSE(board.content().plain);
}

TEST_F(Memory, FailedReadBackLeavesTheCopySuccessfulAndTheMemoryEmpty) {
  ASSERT_EQ(err(write("text", items, "a", "b")), "ok");
  ASSERT_FALSE(memory.empty());
  // The write still goes through, but reading plain text back fails, and without plain text there
  // is no signature. The copy from the first write is forgotten too, since the clipboard no longer
  // holds it.
  board.set_faults({.hide_plain_text = true});
  EXPECT_EQ(err(write("text", items, "c", "d")), "ok");
  EXPECT_TRUE(memory.empty());
  EXPECT_EQ(board.content().plain, "c");
  EXPECT_EQ(paste(), "null");
}

TEST_F(Memory, AFailedCopyKeepsTheMemory) {
  ASSERT_EQ(err(write("text", items, "a", "b")), "ok");
  const auto before = memory.selection();
  // Both failures happen before the clipboard is touched. That is why paste() still yields the
  // items at the end: the text from the first write is still there and still matches the kept
  // signature.
  EXPECT_EQ(err(write("image", items, "", "", "garbage")), "PNG decoding failed: not a PNG signature");
  EXPECT_EQ(err(write("text", array_of({}))), "Invalid clipboard selection");
  EXPECT_EQ(memory.selection()->signature, before->signature);
  EXPECT_EQ(paste(), "items:" + std::string(items.dump()));
}

TEST_F(Memory, PngLimits) {
  struct Row {
    std::string png;
    std::string expected;
  };
  // Either side may be 8,192 pixels but not 8,193. The last row is all zero bytes and no PNG at
  // all, yet it gets the size message, so the byte count is checked before the signature.
  const std::vector<Row> rows = {
      {png_of(fx::gradient(8'192, 1)), "ok"},
      {png_of(fx::gradient(8'193, 1)), "Image size exceeds limit"},
      {png_of(fx::gradient(1, 8'193)), "Image size exceeds limit"},
      {std::string(cb::kMaxPngBytes + 1, '\0'), "Clipboard image too large"},
  };
  for (const auto& row : rows) EXPECT_EQ(err(cb::decode_png(bytes_of(row.png))), row.expected);
  // 8,192 × 8,192 pixels need 256 MiB, over the 128 MiB allowance; the header alone says so.
  const auto big = fx::png_from_chunks({{"IHDR", fx::png_ihdr(8'192, 8'192)}, {"IDAT", fx::png_idat({0, 0, 0, 0, 0})}, {"IEND", {}}});
  EXPECT_EQ(err(cb::decode_png(big)), "Memory limit exceeded");
}

TEST_F(Memory, PasteDecisions) {
  struct Step {
    std::string what;
    // Returns void because ASSERT_* needs that. A failed ASSERT leaves only the lambda, so the
    // paste comparison for the step still runs.
    std::function<void()> act;
    std::string expected;
  };
  const img::Image image = fx::gradient(4, 3);
  // The same size as the first image, so the two signatures can differ only through the pixels.
  const img::Image other = fx::gradient(4, 3, /*opaque=*/true);
  const Value media = array_of({media_item("m1", "image", "a.png")});
  const std::string real_a = std::filesystem::canonical(dir / "a.png").string();
  const std::string real_dir = std::filesystem::canonical(dir.path()).string();
  // The steps are cumulative: each starts from the clipboard and memory left by the one before, so
  // they cannot be reordered freely. A foreign change does not erase the memory; "image replaced"
  // gives null, and putting the same pixels back brings the items again. Foreign files are
  // returned as paths whatever kind is remembered, unless their signature matches a remembered
  // files copy.
  const std::vector<Step> steps = {
      {"empty clipboard, empty memory", [] {}, "null"},
      {"own text", [&] { ASSERT_EQ(err(write("text", items, "hi", "<b>hi</b>")), "ok"); },
       "items:" + std::string(items.dump())},
      {"pasted twice", [] {}, "items:" + std::string(items.dump())},
      {"text replaced", [&] { board.set_foreign_text("hi", "<b>hi</b> "); }, "null"},
      {"plain text only", [&] { board.set_foreign_text("hi"); }, "null"},
      {"own files", [&] { ASSERT_EQ(err(write("files", media, "", "", "", {dir / "a.png"})), "ok"); },
       "items:" + std::string(media.dump())},
      {"same file listed by another application", [&] { board.set_foreign_files({real_a}); },
       "items:" + std::string(media.dump())},
      {"same file spelt with a dot component", [&] { board.set_foreign_files({real_dir + "/./a.png"}); },
       "items:" + std::string(media.dump())},
      {"other files",
       [&] {
         // Neither path exists, which shows that a paste passes on the listed paths without
         // looking at the disk.
         board.set_foreign_files({"/x/y.png", "/x/z.txt"});
       },
       "files:/x/y.png;/x/z.txt;"},
      {"own image", [&] { ASSERT_EQ(err(write("image", items, "", "", png_of(image))), "ok"); },
       "items:" + std::string(items.dump())},
      {"image replaced", [&] { board.set_foreign_png(png_of(other)); }, "null"},
      {"same pixels from another application", [&] { board.set_foreign_png(png_of(image)); },
       "items:" + std::string(items.dump())},
      {"files listed over a remembered image", [&] { board.set_foreign_files({real_a}); }, "files:" + real_a + ";"},
      {"emptied", [&] { board.set_foreign_empty(); }, "null"},
      {"file list unreadable", [&] { board.set_faults({.file_read_failure = "list broken"}); }, "err:list broken"},
      {"clipboard unreachable", [&] { board.set_faults({.unreachable = "gone"}); }, "err:gone"},
  };
  for (const auto& step : steps) {
    step.act();
    EXPECT_EQ(paste(), step.expected) << step.what;
  }
}

// ---- Stored images ------------------------------------------------------------------------------

TEST(StoredImage, ExifRotationIsApplied) {
  TempDir dir;
  // 16 × 8: red on the left, blue on the right; the file says "rotate 90° clockwise".
  const img::Image stored = fx::blocks(2, 1, 8, {{255, 0, 0, 255}, {0, 0, 255, 255}});
  const auto jpeg = fx::jpeg_bytes(stored, fx::exif_block(6));
  write_file(dir / "photo.jpg", std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()));
  auto image = cb::decode_stored_image(dir.path(), "photo.jpg");
  ASSERT_TRUE(image) << image.error();
  // The 16 × 8 picture comes out as 8 × 16, so the turn is made in the pixels and not merely
  // noted. Clockwise, the left edge becomes the top, hence red above blue.
  EXPECT_EQ(image->width, 8u);
  EXPECT_EQ(image->height, 16u);
  // Both points lie well away from the colour edge at y = 8, and the checks use thresholds,
  // because JPEG is lossy and blurs such edges.
  const auto top = fx::pixel(*image, 4, 2), bottom = fx::pixel(*image, 4, 13);
  EXPECT_GT(top.r, 200);
  EXPECT_LT(top.b, 60);
  EXPECT_GT(bottom.b, 200);
  EXPECT_LT(bottom.r, 60);
}

TEST(StoredImage, Failures) {
  TempDir dir;
  const auto png = fx::png_bytes(fx::gradient(3, 3));
  const std::string png_text(png.begin(), png.end());
  write_file(dir / "named.bin", png_text);  // recognised by its bytes, whatever the name
  // The same bytes under two names: with .png the name selects a decoder, which then fails in its
  // own words, while .dat gives no hint and the format stays undetermined.
  write_file(dir / "junk.png", "not an image at all");
  write_file(dir / "junk.dat", "not an image at all");
  std::filesystem::create_directory(dir / "folder.png");
  // One side of 65,536 pixels in a tiny file: the refusal comes from the declared size, not from
  // the amount of data.
  const auto huge = fx::png_from_chunks({{"IHDR", fx::png_ihdr(65'536, 1)}, {"IDAT", fx::png_idat({0, 0, 0, 0, 0})}, {"IEND", {}}});
  write_file(dir / "wide.png", std::string_view(reinterpret_cast<const char*>(huge.data()), huge.size()));
  // 65,535 × 65,535 pixels at 4 bytes each would need 17,179,344,900 bytes, about 17 GB, and gets
  // a different text from the side limit.
  const auto heavy = fx::png_from_chunks({{"IHDR", fx::png_ihdr(65'535, 65'535)}, {"IDAT", fx::png_idat({0, 0, 0, 0, 0})}, {"IEND", {}}});
  write_file(dir / "heavy.png", std::string_view(reinterpret_cast<const char*>(heavy.data()), heavy.size()));
  struct Row {
    std::string id;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"named.bin", "ok"},
      {".hidden.png", "Invalid asset"},
      {"a/b.png", "Invalid asset"},
      {"gone.png", "Media file is missing"},
      {"folder.png", "Media file is missing"},
      {"junk.dat", "The image format could not be determined"},
      {"wide.png", "Image size exceeds limit"},
      {"heavy.png", "Image too large to copy"},
  };
  for (const auto& row : rows) EXPECT_EQ(err(cb::decode_stored_image(dir.path(), row.id)), row.expected) << row.id;
  // A file named as a PNG but holding something else gives the decoder's own description.
  auto junk = cb::decode_stored_image(dir.path(), "junk.png");
  ASSERT_FALSE(junk);
  EXPECT_FALSE(junk.error().empty());
}

// ---- Pasted files -------------------------------------------------------------------------------

TEST(PastedFiles, ImportedOneByOne) {
  TempDir source, library_dir;
  write_file(source / "one.png", png_of(fx::gradient(2, 2)));
  write_file(source / "notes.txt", "text");
  write_file(source / "two.mp3", "sound");
  const kd::assets::AssetLibrary library(library_dir.path());

  // An unsupported file among good ones is counted as skipped and does not stop the import; the
  // assets keep the order of the paths.
  auto some = cb::import_pasted_files(
      library, {(source / "one.png").string(), (source / "notes.txt").string(), (source / "two.mp3").string()});
  ASSERT_TRUE(some) << some.error();
  ASSERT_EQ(some->assets.size(), 2u);
  EXPECT_EQ(some->skipped, 1u);
  EXPECT_EQ(some->assets[0].name, "one.png");
  EXPECT_EQ(some->assets[1].name, "two.mp3");
  // Counts directory entries, so an extra file left beside the two assets would fail the test.
  std::size_t stored = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(library_dir.path())) ++stored;
  EXPECT_EQ(stored, 2u);

  // When nothing can be imported the result is an error and not an empty list, and it is the first
  // file's error that is reported.
  auto none = cb::import_pasted_files(library, {(source / "notes.txt").string(), (source / "gone.png").string()});
  EXPECT_EQ(err(none), "不支持的素材格式：notes.txt");

  // One more than the limit of 500. Each path is importable by itself, so the unchanged count of 2
  // below shows that the number is checked before any file is stored.
  std::vector<std::string> many(501, (source / "one.png").string());
  EXPECT_EQ(err(cb::import_pasted_files(library, many)), "一次请选择 1 至 500 个文件");
  stored = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(library_dir.path())) ++stored;
  EXPECT_EQ(stored, 2u);
}

}  // namespace
