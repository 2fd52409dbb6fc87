/*
 * Tests the asset library from its name, type and size rules up to complete imports. Small
 * builders assemble image headers byte by byte, and these are read directly, described from disk
 * or passed to import_bytes. An import takes its type from the extension, writes under a temporary
 * name and renames the result to a fresh id. Image dimensions are optional extras: an unreadable
 * header leaves them out and the import still succeeds. The import tests therefore check the
 * directory contents as well as the returned record.
 */
#include "assets/asset_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "assets/image_header.hpp"
#include "core/random.hpp"
#include "storage/test_support.hpp"

namespace {

using namespace kd::assets;
using kd::testing_support::TempDir;
namespace fs = std::filesystem;

// Takes ints so that values above 0x7F can be written without a cast at each use.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}
std::string le16(unsigned v) { return bytes({static_cast<int>(v & 0xFF), static_cast<int>((v >> 8) & 0xFF)}); }
std::string le24(unsigned v) { return le16(v) + bytes({static_cast<int>((v >> 16) & 0xFF)}); }
// Split into two 16-bit halves with the low half first; be32 does the same with the high half
// first.
std::string le32(unsigned v) { return le16(v & 0xFFFF) + le16(v >> 16); }
std::string be16(unsigned v) { return bytes({static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 0xFF)}); }
std::string be32(unsigned v) { return be16(v >> 16) + be16(v & 0xFFFF); }

// The IHDR length 13 covers two 4-byte sizes and five single bytes. The checksum is a fixed value,
// not a computed one, so the reader has to accept a header without verifying it. The result is 53
// bytes long: 8 + 4 + 4 + 13 + 4 + 20.
std::string png(unsigned w, unsigned h, int depth = 8, int colour = 6) {
  return bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}) + be32(13) + "IHDR" + be32(w) + be32(h) +
         bytes({depth, colour, 0, 0, 0}) + be32(0xDEADBEEF) + std::string(20, '\0');
}
// Puts two segments ahead of the frame so that the reader must skip by length to find it. A
// segment's length counts its own two bytes: 16 is 2 + 5 + 9 for APP0, and 6 is 2 + 4 for the
// table.
std::string jpeg(unsigned w, unsigned h, int sof = 0xC0) {
  std::string app0 = bytes({0xFF, 0xE0}) + be16(16) + std::string("JFIF\0", 5) + std::string(9, '\1');
  std::string dht = bytes({0xFF, 0xC4}) + be16(6) + std::string(4, '\2');
  // The two extra 0xFF bytes are legal fill before a marker. Height comes before width in a JPEG
  // frame, the reverse of the other builders.
  std::string frame = bytes({0xFF, 0xFF, 0xFF, sof}) + be16(17) + bytes({8}) + be16(h) + be16(w) + std::string(10, '\3');
  return bytes({0xFF, 0xD8}) + app0 + dht + frame + bytes({0xFF, 0xD9});
}
std::string gif(unsigned w, unsigned h) { return std::string("GIF89a") + le16(w) + le16(h) + std::string(8, '\0'); }
// The chunk's 10 bytes are a 3-byte frame tag, the 3-byte start code 9D 01 2A, and two 16-bit
// sizes.
std::string webp_lossy(unsigned w, unsigned h) {
  return std::string("RIFF") + le32(30) + "WEBPVP8 " + le32(10) + bytes({0x10, 0x02, 0x00, 0x9D, 0x01, 0x2A}) +
         le16(w) + le16(h);
}
// Both sizes are stored less one, in 14 bits each, with the height starting at bit 14. Width 16383
// and height 1 thus pack as 16382 with zero above it. Neither size may be 0, since the subtraction
// would wrap.
std::string webp_lossless(unsigned w, unsigned h) {
  return std::string("RIFF") + le32(30) + "WEBPVP8L" + le32(5) + bytes({0x2F}) + le32((w - 1) | ((h - 1) << 14)) +
         std::string(4, '\0');
}
// Sizes are stored less one in 24 bits, which leaves room for widths a 16-bit field cannot hold:
// 70000 is written as 69999.
std::string webp_extended(unsigned w, unsigned h) {
  return std::string("RIFF") + le32(30) + "WEBPVP8X" + le32(10) + le32(0) + le24(w - 1) + le24(h - 1);
}
// The sizes are signed so that a negative height can mark a top-down image; the cast keeps its
// two's complement bits. Offset 54 is the 14-byte file header plus the 40-byte info header.
std::string bmp(int w, int h) {
  return std::string("BM") + le32(100) + le32(0) + le32(54) + le32(40) + le32(static_cast<unsigned>(w)) +
         le32(static_cast<unsigned>(h)) + le16(1) + le16(24) + std::string(24, '\0');
}
// The older 12-byte header keeps its sizes in 16 bits, and the pixel offset is then 14 + 12 = 26.
std::string bmp_core(unsigned w, unsigned h) {
  return std::string("BM") + le32(100) + le32(0) + le32(26) + le32(12) + le16(w) + le16(h) + le16(1) + le16(24);
}

fs::path write(const fs::path& dir, const std::string& name, const std::string& content) {
  kd::testing_support::write_file(dir / name, content);
  return dir / name;
}

// Directory order is unspecified, so callers compare the whole list when one entry is expected and
// otherwise check its size or emptiness.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// A lower-case version 4 UUID with an extension: the 4 is the version digit and [89ab] the
// variant. Group 1 captures the extension for the tests below.
const std::regex kAssetId("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.([a-z0-9]+)");

// The last extension decides, whatever its case, and dots in folder names do not count. Some
// spellings are folded, such as jpeg to jpg and oga to ogg, while m4v and opus keep their own
// extension under a shared type. A name that is nothing but a dot and letters has no extension,
// yet "..png" does, as a dot is left in front.
TEST(MediaType, Table) {
  struct Row {
    std::string path;
    std::optional<MediaType> expected;
  };
  const std::vector<Row> rows = {
      {"Holiday.PNG", MediaType{"png", "image/png"}},
      {"a.jpg", MediaType{"jpg", "image/jpeg"}},
      {"a.JpEg", MediaType{"jpg", "image/jpeg"}},
      {"a.gif", MediaType{"gif", "image/gif"}},
      {"a.webp", MediaType{"webp", "image/webp"}},
      {"a.avif", MediaType{"avif", "image/avif"}},
      {"a.bmp", MediaType{"bmp", "image/bmp"}},
      {"a.mp4", MediaType{"mp4", "video/mp4"}},
      {"a.m4v", MediaType{"m4v", "video/mp4"}},
      {"a.mov", MediaType{"mov", "video/quicktime"}},
      {"a.webm", MediaType{"webm", "video/webm"}},
      {"a.ogv", MediaType{"ogv", "video/ogg"}},
      {"a.mp3", MediaType{"mp3", "audio/mpeg"}},
      {"a.wav", MediaType{"wav", "audio/wav"}},
      {"a.m4a", MediaType{"m4a", "audio/mp4"}},
      {"a.aac", MediaType{"aac", "audio/aac"}},
      {"a.ogg", MediaType{"ogg", "audio/ogg"}},
      {"a.oga", MediaType{"ogg", "audio/ogg"}},
      {"a.opus", MediaType{"opus", "audio/ogg"}},
      {"a.flac", MediaType{"flac", "audio/flac"}},
      {"dir.mp3/clip.tar.gz", std::nullopt},
      {"/x/y/song.flac", MediaType{"flac", "audio/flac"}},
      {"..png", MediaType{"png", "image/png"}},
      {".png", std::nullopt},
      {"notes.txt", std::nullopt},
      {"trailing.", std::nullopt},
      {"movie.mkv", std::nullopt},
      {"png", std::nullopt},
      {"a.p\xffg", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(media_type(r.path), r.expected) << r.path;
}

// The last real path component is the name, so "folder/./" gives "folder", while "a/.." has none
// to offer. The limit of 1000 includes the extension: 996 letters plus ".png" just fit.
TEST(CleanName, Rules) {
  struct Row {
    std::string path;
    std::string expected;  // the name, or the message
  };
  const std::vector<Row> rows = {
      {"Holiday.PNG", "Holiday.PNG"},
      {"/Users/me/Pictures/My Photo (1).jpg", "My Photo (1).jpg"},
      {"folder/name/", "name"},
      {"folder/./", "folder"},
      {"", "文件名称无效"},
      {"/", "文件名称无效"},
      {".", "文件名称无效"},
      {"a/..", "文件名称无效"},
      {"bad\xff.png", "文件名称无效"},
      {std::string(1000, 'n'), std::string(1000, 'n')},
      {std::string(1001, 'n'), "文件名称太长"},
      {"x/" + std::string(996, 'n') + ".png", std::string(996, 'n') + ".png"},
  };
  for (const auto& r : rows) {
    auto got = clean_name(r.path);
    EXPECT_EQ(got ? *got : got.error(), r.expected) << r.path.substr(0, 40);
  }
}

// Both ends of the range are checked: 1 byte is the smallest size, and 8 × 1024³ = 8589934592 the
// largest, with one byte more refused.
TEST(EnsureSize, Bounds) {
  EXPECT_EQ(ensure_size(0).error(), "无法导入空文件");
  EXPECT_TRUE(ensure_size(1));
  EXPECT_TRUE(ensure_size(8'589'934'592));
  EXPECT_EQ(ensure_size(8'589'934'593).error(), "单个素材不能超过 8 GB");
}

TEST(ImageHeader, ReadersByFormat) {
  TempDir tmp;
  struct Row {
    const char* name;
    std::string content;
    ImageFormat format;
    std::optional<ImageSize> expected;
  };
  // The failing rows each break one thing. The PNG cut to 20 bytes ends right after the width, at
  // 8 + 4 + 4 + 4. The JPEG cut to 30 ends in the fill bytes before the frame marker, after 2 + 18
  // + 8 bytes of earlier data. A negative BMP height is read as its absolute value, but a negative
  // width is refused.
  const std::vector<Row> rows = {
      {"png", png(640, 480), ImageFormat::png, ImageSize{640, 480}},
      {"png palette 4-bit", png(3, 5, 4, 3), ImageFormat::png, ImageSize{3, 5}},
      {"png bad signature", "\x89PNX" + png(1, 1).substr(4), ImageFormat::png, std::nullopt},
      {"png bad depth", png(1, 1, 3, 6), ImageFormat::png, std::nullopt},
      {"png zero width", png(0, 1), ImageFormat::png, std::nullopt},
      {"png truncated", png(1, 1).substr(0, 20), ImageFormat::png, std::nullopt},
      {"jpeg baseline", jpeg(1920, 1080), ImageFormat::jpeg, ImageSize{1920, 1080}},
      {"jpeg progressive", jpeg(7, 9, 0xC2), ImageFormat::jpeg, ImageSize{7, 9}},
      {"jpeg zero height", jpeg(7, 0), ImageFormat::jpeg, std::nullopt},
      {"jpeg no frame", bytes({0xFF, 0xD8, 0xFF, 0xD9}), ImageFormat::jpeg, std::nullopt},
      {"jpeg truncated", jpeg(7, 9).substr(0, 30), ImageFormat::jpeg, std::nullopt},
      {"gif", gif(320, 200), ImageFormat::gif, ImageSize{320, 200}},
      {"gif87a", "GIF87a" + gif(2, 3).substr(6), ImageFormat::gif, ImageSize{2, 3}},
      {"gif bad", "GIF90a" + gif(2, 3).substr(6), ImageFormat::gif, std::nullopt},
      {"webp lossy", webp_lossy(400, 300), ImageFormat::webp, ImageSize{400, 300}},
      {"webp lossless", webp_lossless(16383, 1), ImageFormat::webp, ImageSize{16383, 1}},
      {"webp extended", webp_extended(70000, 2), ImageFormat::webp, ImageSize{70000, 2}},
      {"webp unknown chunk", std::string("RIFF") + le32(30) + "WEBPABCD" + le32(10) + std::string(10, '\0'),
       ImageFormat::webp, std::nullopt},
      {"bmp", bmp(12, 34), ImageFormat::bmp, ImageSize{12, 34}},
      {"bmp top-down", bmp(12, -34), ImageFormat::bmp, ImageSize{12, 34}},
      {"bmp core header", bmp_core(5, 6), ImageFormat::bmp, ImageSize{5, 6}},
      {"bmp negative width", bmp(-12, 34), ImageFormat::bmp, std::nullopt},
      {"bmp bad header size", std::string("BM") + le32(100) + le32(0) + le32(54) + le32(41) + std::string(20, '\1'),
       ImageFormat::bmp, std::nullopt},
      {"png read as gif", png(1, 1), ImageFormat::gif, std::nullopt},
      {"empty", "", ImageFormat::png, std::nullopt},
  };
  for (const auto& r : rows) {
    // The same file name is reused by each row, so the content must be written before the file is
    // opened.
    fs::path file = write(tmp.path(), "f", r.content);
    int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The format is passed in and not detected, hence a valid PNG read as GIF yields no size. The
    // descriptor remains the test's to close.
    EXPECT_EQ(read_image_size(fd, r.format), r.expected) << r.name;
    ::close(fd);
  }
  EXPECT_EQ(header_format_for_extension("JPG"), ImageFormat::jpeg);
  // AVIF is an accepted media type without a header reader, so its dimensions stay unknown.
  EXPECT_EQ(header_format_for_extension("avif"), std::nullopt);
  EXPECT_EQ(header_format_for_extension("tiff"), std::nullopt);
}

// Finding the frame must not depend on it lying near the start of the file, but the search has an
// upper bound as well.
TEST(ImageHeader, JpegFillBytesAndLongSegments) {
  TempDir tmp;
  const std::string soi = bytes({0xFF, 0xD8});
  const std::string frame = bytes({0xFF, 0xC0}) + be16(17) + bytes({8}) + be16(9) + be16(7) + std::string(10, '\3');
  // An APP1 segment of the largest length, so later markers fall across the reader's window edges.
  const std::string app1 = bytes({0xFF, 0xE1}) + be16(65535) + std::string(65533, '\0');
  struct Row {
    const char* name;
    std::string content;
    std::optional<ImageSize> expected;
  };
  // One MiB of fill is still searched and 17 MiB is not, so the scan limit lies between them. The
  // three long segments come to about 192 KiB and must be skipped by their lengths.
  const std::vector<Row> rows = {
      {"a MiB of fill bytes", soi + std::string(1 << 20, '\xFF') + frame, ImageSize{7, 9}},
      {"long segments", soi + app1 + app1 + app1 + frame, ImageSize{7, 9}},
      {"fill bytes past the scanned length", soi + std::string(17 << 20, '\xFF') + frame, std::nullopt},
  };
  for (const auto& r : rows) {
    fs::path file = write(tmp.path(), "f", r.content);
    int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_image_size(fd, ImageFormat::jpeg), r.expected) << r.name;
    ::close(fd);
  }
}

TEST(Describe, ImagesVideosAndFailures) {
  TempDir tmp;
  // The id supplies the stored extension, the second argument the display name, and the path the
  // bytes. The size of 53 is the full length of the built PNG.
  auto d = describe("a.png", "Shot.PNG", write(tmp.path(), "a.png", png(3, 4)));
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->to_json(), "{\"id\":\"a.png\",\"name\":\"Shot.PNG\",\"mime\":\"image/png\",\"size\":53,\"width\":3,"
                          "\"height\":4}");

  // The reader follows the stored extension, not the bytes or the display name.
  d = describe("b.gif", "b.png", write(tmp.path(), "b.gif", png(3, 4)));
  // The mime type follows the display name b.png, but the stored name ends in .gif, so the GIF
  // reader is used. It rejects the PNG bytes and both dimensions are left out without an error.
  ASSERT_TRUE(d);
  EXPECT_EQ(d->mime, "image/png");
  EXPECT_FALSE(d->width.has_value());
  EXPECT_FALSE(d->height.has_value());

  d = describe("c.avif", "c.avif", write(tmp.path(), "c.avif", "avif bytes"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->to_json(), "{\"id\":\"c.avif\",\"name\":\"c.avif\",\"mime\":\"image/avif\",\"size\":10}");

  // Videos are not read at all.
  d = describe("v.mp4", "v.mp4", write(tmp.path(), "v.mp4", png(3, 4)));
  ASSERT_TRUE(d);
  // The file holds a valid PNG header, so an absent width shows that the bytes were not consulted
  // for a video.
  EXPECT_FALSE(d->width.has_value());

  EXPECT_EQ(describe("x.txt", "x.txt", write(tmp.path(), "x.txt", "t")).error(), "不支持的素材格式：x.txt");
  // The system's own error text is appended, here the one for a file that does not exist.
  EXPECT_EQ(describe("gone.png", "gone.png", tmp.path() / "gone.png").error(), "无法读取素材：No such file or directory");
}

// Members are built in declaration order, so the directory has to come before the library that
// takes its path.
class ImportBytes : public ::testing::Test {
 protected:
  // The id source is global. Resetting it after each test keeps fixed ids from leaking into the
  // next one.
  void TearDown() override { kd::set_uuid_source_for_tests({}); }
  TempDir tmp;
  AssetLibrary library{tmp.path()};
};

TEST_F(ImportBytes, StoresUnderAFreshId) {
  auto a = library.import_bytes("clip/board/Holiday.PNG", png(30, 20));
  ASSERT_TRUE(a) << a.error();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(a->id, m, kAssetId)) << a->id;
  EXPECT_EQ(m[1], "png");
  EXPECT_EQ(a->name, "Holiday.PNG");
  EXPECT_EQ(a->mime, "image/png");
  EXPECT_EQ(a->size, png(30, 20).size());
  EXPECT_EQ(a->width, 30u);
  EXPECT_EQ(a->height, 20u);
  EXPECT_EQ(kd::testing_support::read_file(tmp.path() / a->id), png(30, 20));
  // The stored file is the sole entry, so no temporary file outlived the rename.
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{a->id});

  struct Row {
    const char* name;
    const char* extension;
    const char* mime;
  };
  // These rows pair a display name with the extension its id should carry: photo.jpeg is stored as
  // .jpg but still shown under its given name.
  for (const Row& r : {Row{"photo.jpeg", "jpg", "image/jpeg"}, Row{"voice.oga", "ogg", "audio/ogg"},
                       Row{"talk.opus", "opus", "audio/ogg"}, Row{"clip.m4v", "m4v", "video/mp4"}}) {
    // A JPEG with zero sizes and the plain text "data" both lack readable dimensions, so one check
    // for an absent width fits all four rows.
    auto b = library.import_bytes(r.name, std::string_view(r.extension) == "jpg" ? jpeg(0, 0) : "data");
    ASSERT_TRUE(b) << b.error();
    ASSERT_TRUE(std::regex_match(b->id, m, kAssetId));
    EXPECT_EQ(m[1], r.extension);
    EXPECT_EQ(b->mime, r.mime);
    EXPECT_EQ(b->name, r.name);
    EXPECT_FALSE(b->width.has_value());
  }
}

TEST_F(ImportBytes, UnreadableHeadersStillImport) {
  // The box length 28 counts itself: 4 + 8 + 16 bytes.
  auto a = library.import_bytes("x.avif", le32(28) + "ftypavif" + std::string(16, '\0'));
  ASSERT_TRUE(a) << a.error();
  EXPECT_FALSE(a->width.has_value());
  // Keeps the 8-byte signature and damages what follows, so the failure comes from the header's
  // content and not from an unrecognised file.
  auto b = library.import_bytes("x.png", png(30, 20).substr(0, 8) + "IHDR damaged");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->to_json().find("width"), std::string::npos);
}

// The type is the extension's: the bytes are stored as they are whatever they hold, and a header
// that the extension's reader cannot read only leaves width and height out.
TEST_F(ImportBytes, TheExtensionNamesTheTypeWhateverTheBytesHold) {
  struct Row {
    std::string name;
    std::string content;
    std::string mime;
    std::optional<std::uint32_t> width;
  };
  // Most contents here belong to another format or are too short for a header. The last two rows
  // match their extension, the first of them in upper case, and do report a width.
  const std::vector<Row> rows = {
      {"photo.jpg", png(4, 3), "image/jpeg", std::nullopt},
      {"photo.png", jpeg(4, 3), "image/png", std::nullopt},
      {"still.png", webp_lossy(4, 4), "image/png", std::nullopt},
      {"x.avif", "not really avif", "image/avif", std::nullopt},
      {"notes.png", "just some text, renamed", "image/png", std::nullopt},
      {"anim.gif", "GIF8", "image/gif", std::nullopt},
      {"scan.bmp", "BA", "image/bmp", std::nullopt},
      {"movie.mp4", png(2, 2), "video/mp4", std::nullopt},
      {"a.PNG", png(5, 6), "image/png", 5u},
      {"d.webp", webp_lossy(7, 8), "image/webp", 7u},
  };
  for (const auto& r : rows) {
    auto a = library.import_bytes(r.name, r.content);
    ASSERT_TRUE(a) << r.name << ": " << a.error();
    EXPECT_EQ(a->mime, r.mime) << r.name;
    EXPECT_EQ(a->size, r.content.size()) << r.name;
    EXPECT_EQ(a->width, r.width) << r.name;
    // Width and height are present together or absent together; a half-known size must not appear.
    EXPECT_EQ(a->width.has_value(), a->height.has_value()) << r.name;
    EXPECT_EQ(kd::testing_support::read_file(tmp.path() / a->id), r.content) << r.name;
  }
  // One entry per row means that the ids did not collide and that no temporary files remain.
  EXPECT_EQ(entries(tmp.path()).size(), rows.size());
}

// Bad names, unsupported types and empty content must all be refused before anything is created in
// the folder. The message names the last path component: "dir/end." is reported as "end.".
TEST_F(ImportBytes, RefusalsTouchNoFile) {
  struct Row {
    std::string name;
    std::string content;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {".png", "x", "不支持的素材格式：.png"},
      {"notes.txt", "x", "不支持的素材格式：notes.txt"},
      {"dir/end.", "x", "不支持的素材格式：end."},
      {"movie.mkv", "x", "不支持的素材格式：movie.mkv"},
      {"a.png", "", "无法导入空文件"},
      {"", "x", "文件名称无效"},
      {std::string(1001, 'n'), "x", "文件名称太长"},
  };
  for (const auto& r : rows) EXPECT_EQ(library.import_bytes(r.name, r.content).error(), r.expected) << r.name;
  EXPECT_TRUE(entries(tmp.path()).empty());
}

// 128 × 1024² is 134217728. One byte more is refused and the exact limit is accepted, with the
// same buffer shortened by one to avoid building a second one.
TEST_F(ImportBytes, SizeLimitIs128MiB) {
  std::string big(134'217'729, 'b');
  EXPECT_EQ(library.import_bytes("big.mp4", big).error(), "粘贴素材超过 128 MB，请改用导入文件");
  EXPECT_TRUE(entries(tmp.path()).empty());
  big.pop_back();
  auto a = library.import_bytes("big.mp4", big);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->size, 134'217'728u);
}

TEST_F(ImportBytes, FailuresLeaveNoPendingFile) {
  const std::string id_uuid = "11111111-1111-4111-8111-111111111111";
  const std::string temp_uuid = "22222222-2222-4222-8222-222222222222";
  // An import draws two ids, first for the final name and then for the temporary file, so even
  // calls return one and odd calls the other. The counter is copied into the source, so calling
  // fixed() again restarts the sequence at the final id whatever the previous attempt used up.
  auto fixed = [&] {
    int calls = 0;
    kd::set_uuid_source_for_tests([=]() mutable { return calls++ % 2 == 0 ? id_uuid : temp_uuid; });
  };

  // The temporary name is taken by a link: refused, and the link's target is not written.
  fixed();
  fs::path target = tmp.path() / "target";
  kd::testing_support::write_file(target, "keep");
  // The link sits exactly where the temporary file would be created. Opening the name without
  // insisting on a new file would follow the link and overwrite the target.
  fs::create_symlink(target, tmp.path() / (temp_uuid + ".pending"));
  auto r = library.import_bytes("a.png", png(1, 1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("无法创建素材：")) << r.error();
  EXPECT_EQ(kd::testing_support::read_file(target), "keep");
  // The leftovers are removed so that the next step can create its temporary file and check the
  // folder for a single entry.
  fs::remove(tmp.path() / (temp_uuid + ".pending"));
  fs::remove(target);

  // The final name is a folder: the rename fails and the temporary file goes.
  fixed();
  // A file cannot be renamed onto a directory, so the write succeeds and the last step fails. The
  // nested folder lets the test confirm that the existing tree was left alone.
  fs::create_directories(tmp.path() / (id_uuid + ".png") / "inside");
  r = library.import_bytes("a.png", png(1, 1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("无法完成素材保存：")) << r.error();
  // The folder being the one entry shows that the temporary file was deleted after the failed
  // rename.
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{id_uuid + ".png"});
  EXPECT_TRUE(fs::is_directory(tmp.path() / (id_uuid + ".png") / "inside"));

  // The folder itself is missing.
  AssetLibrary missing(tmp.path() / "nope");
  r = missing.import_bytes("a.png", png(1, 1));
  ASSERT_FALSE(r);
  // The library does not create its own folder on import, so the failure appears when the
  // temporary file is created.
  EXPECT_EQ(r.error(), "无法创建素材：No such file or directory");
}

}  // namespace
