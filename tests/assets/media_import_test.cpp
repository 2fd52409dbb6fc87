// Imports of files by path and of pasted pixels, at the asset library.
#include <gtest/gtest.h>

#include <regex>

#include "assets/asset_store.hpp"
#include "assets/media_import.hpp"
#include "core/clock.hpp"
#include "core/random.hpp"
#include "imaging/imaging.hpp"
#include "support/media_files.hpp"

namespace kd::assets {
namespace {

using namespace kd::media_test;

// Fills all four channels of a w × h picture with 0x7f and encodes it as a real PNG, so the import
// can read its width and height from the header.
std::string png_of(std::uint32_t w, std::uint32_t h) {
  // Starting the product with size_t keeps it from being computed in 32 bits.
  std::vector<std::uint8_t> pixels(std::size_t{w} * h * 4, 0x7f);
  auto png = imaging::encode_png(w, h, pixels);
  return std::string(png->begin(), png->end());
}

// The leading bytes of a PNG: enough for a file the import takes as a picture.
const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);

// Gives each test an empty asset folder with the sources beside it rather than in it, so whatever
// names_in(folder) lists was put there by the import or by the test itself.
class ImportFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(folder);
    fs::create_directory(sources);
  }
  fs::path source(const std::string& name, const std::string& bytes) {
    fs::path p = sources / name;
    write_file(p, bytes);
    return p;
  }
  // Passes the paths on as typed, unresolved, so that names such as ".." or a link's own name
  // reach the library. The library object is new for each call, so nothing held in it carries over
  // to the next.
  Result<std::vector<ImportedAsset>> import(const std::vector<fs::path>& paths) {
    std::vector<std::string> texts;
    for (const auto& p : paths) texts.push_back(p.string());
    return AssetLibrary(folder).import_files(texts);
  }

  // Must stay above folder and sources: members are initialised in declaration order, and both
  // paths are built from it.
  TempDir dir;
  fs::path folder = dir / "assets";
  fs::path sources = dir / "sources";
};

TEST_F(ImportFiles, RecordsInOrderWithImageSizes) {
  auto a = source("Holiday.PNG", png_of(7, 3));
  auto b = source("clip.mp4", "not really a video");
  auto records = import({a, b});
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), 2u);
  // A version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b. The
  // extension is matched in lower case, so "Holiday.PNG" has to be stored as .png.
  const std::regex id(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.(png|mp4))");
  EXPECT_TRUE(std::regex_match((*records)[0].id, id)) << (*records)[0].id;
  EXPECT_TRUE((*records)[0].id.ends_with(".png"));
  // The id is random, so the comparison starts at "name" and runs to the closing brace, which pins
  // the order of the keys as well as their values.
  EXPECT_EQ((*records)[0].to_json().substr((*records)[0].to_json().find("\"name\"")),
            "\"name\":\"Holiday.PNG\",\"mime\":\"image/png\",\"size\":" + std::to_string(fs::file_size(a)) +
                ",\"width\":7,\"height\":3}");
  EXPECT_TRUE((*records)[1].id.ends_with(".mp4"));
  EXPECT_EQ((*records)[1].mime, "video/mp4");
  EXPECT_FALSE((*records)[1].width);
  EXPECT_EQ(read_file(folder / (*records)[1].id), "not really a video");
  // Exactly one file per record: nothing temporary may stay behind.
  EXPECT_EQ(names_in(folder).size(), 2u);
}

TEST_F(ImportFiles, CountLimits) {
  EXPECT_EQ(import({}).error(), "一次请选择 1 至 500 个文件");
  auto one = source("a.png", kPngSignature);
  // The limit counts entries, not distinct files: the same path 501 times is already one too many.
  std::vector<fs::path> too_many(501, one);
  EXPECT_EQ(import(too_many).error(), "一次请选择 1 至 500 个文件");
  EXPECT_TRUE(names_in(folder).empty());
  std::vector<fs::path> most(500, one);
  auto records = import(most);
  ASSERT_TRUE(records) << records.error();
  EXPECT_EQ(records->size(), 500u);
  // Repeated paths are not merged. Each of the 500 entries gets its own id and its own copy.
  EXPECT_EQ(names_in(folder).size(), 500u);
}

// Puts each bad path third, after two good ones: a library that copied while still checking would
// leave the good files in the folder.
TEST_F(ImportFiles, ValidationFailsBeforeAnythingIsCopied) {
  auto good = source("a.png", kPngSignature);
  auto empty = source("empty.png", "");
  // A folder and a pipe with a picture's extension pass the format check, so only the check for a
  // regular file can refuse them. Opening a pipe that has no writer for reading would normally
  // block, so the refusal also has to come without such a wait.
  fs::create_directory(sources / "folder.png");
  ::mkfifo((sources / "pipe.png").c_str(), 0600);
  struct Row {
    fs::path third;
    std::string error;
  };
  // Some rows also fix the order of the checks. The ".." row is an existing folder and the
  // 1001-letter name does not exist, yet both are refused for their names, before the file itself
  // is looked at.
  const std::vector<Row> rows = {
      {sources / "folder.png", "请选择文件：folder.png"},
      {sources / "pipe.png", "请选择文件：pipe.png"},
      {source("notes.txt", "x"), "不支持的素材格式：notes.txt"},
      {source("film.mkv", "x"), "不支持的素材格式：film.mkv"},
      {sources / "gone.png", "无法读取 gone.png：No such file or directory"},
      {empty, "无法导入空文件"},
      {sources / "..", "文件名称无效"},
      {fs::path(std::string(1001, 'n') + ".png"), "文件名称太长"},
  };
  for (const auto& row : rows) {
    auto result = import({good, good, row.third});
    ASSERT_FALSE(result) << row.third;
    EXPECT_EQ(result.error(), row.error);
    EXPECT_TRUE(names_in(folder).empty()) << row.third;
  }
}

// What a picture's bytes hold never refuses it: the type is its extension's, and a header the
// extension's reader cannot read only leaves width and height out. One such file among fifty
// keeps none of the others out.
TEST_F(ImportFiles, PicturesOfAnotherTypeThanTheirNameSaysAreImported) {
  // The length 4 is needed because the size field holds zero bytes: built from the bare literal,
  // the string would end after \x1e.
  const std::string webp = std::string("RIFF") + std::string("\x1e\0\0\0", 4) + "WEBPVP8 " + std::string(18, '\0');
  struct Odd {
    std::size_t at;
    std::string name;
    std::string bytes;
    std::string mime;
  };
  const std::vector<Odd> odd = {
      {3, "saved-as.jpg", png_of(4, 4), "image/jpeg"},
      {17, "saved-as.png", webp, "image/png"},
      {29, "no-ftyp.avif", "not an ISO media file", "image/avif"},
      {41, "notes.png", "a text file, renamed", "image/png"},
  };
  std::vector<fs::path> paths;
  for (std::size_t i = 0; i < 50; ++i) paths.push_back(source("p" + std::to_string(i) + ".png", png_of(2, 3)));
  // Replaces the path at that position, so the call still has 50 entries. The ordinary file
  // written for it stays in sources, unused.
  for (const auto& o : odd) paths[o.at] = source(o.name, o.bytes);
  auto records = import(paths);
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), 50u);
  EXPECT_EQ(names_in(folder).size(), 50u);
  // Compares position by position: records keep the order of the paths, and the bytes are stored
  // unchanged even where they do not fit the extension.
  for (std::size_t i = 0; i < 50; ++i) {
    const ImportedAsset& record = (*records)[i];
    EXPECT_EQ(record.name, paths[i].filename().string());
    EXPECT_EQ(read_file(folder / record.id), read_file(paths[i])) << record.name;
  }
  // saved-as.jpg, for example, holds a valid 4 × 4 PNG, but its extension selects JPEG, so its
  // mime is image/jpeg and no size is recorded.
  for (const auto& o : odd) {
    const ImportedAsset& record = (*records)[o.at];
    EXPECT_EQ(record.mime, o.mime) << o.name;
    EXPECT_FALSE(record.width.has_value()) << o.name;
    EXPECT_FALSE(record.height.has_value()) << o.name;
  }
  EXPECT_EQ((*records)[0].width, 2u);
  EXPECT_EQ((*records)[0].height, 3u);
}

// The record's name comes from the link, while the stored bytes come from the file it points to.
TEST_F(ImportFiles, LinkImportsTargetUnderItsOwnName) {
  auto target = source("target.gif", "GIF89a....");
  fs::create_symlink(target, sources / "shown.gif");
  auto records = import({sources / "shown.gif"});
  ASSERT_TRUE(records) << records.error();
  EXPECT_EQ((*records)[0].name, "shown.gif");
  EXPECT_EQ(read_file(folder / (*records)[0].id), "GIF89a....");
}

TEST_F(ImportFiles, FailedCopyRemovesEveryFileOfTheCall) {
  // The third file is larger than the child may write: its copy fails midway.
  auto a = source("a.png", kPngSignature + "first");
  auto b = source("b.png", kPngSignature + "second");
  // 3 << 20 is 3,145,728 bytes against the child's limit of 1 << 20, or 1,048,576. The first two
  // files are far below it and are copied before this one fails.
  auto c = source("c.png", kPngSignature + std::string(3 << 20, 'c'));
  // The size limit holds for a whole process, so it is set in a child, after the sources are
  // written. The exit status tells the parent what went wrong: 1 for an import that succeeded, 2
  // for another error text.
  const int status = in_child([&] {
    limit_file_size(1 << 20);
    auto result = import({a, b, c});
    if (result) return 1;
    if (result.error() != "无法复制素材 c.png：File too large") return 2;
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(names_in(folder).empty());
}

TEST_F(ImportFiles, TargetThatAlreadyExistsIsNotTouched) {
  // The second new id is taken (by a folder): the copy fails, and only the call's own files go.
  int n = 0;
  // Yields ids ending in 1, 2 and so on. The last group keeps its twelve digits only while n has
  // one digit.
  set_uuid_source_for_tests([&n] { return "00000000-0000-4000-8000-00000000000" + std::to_string(++n); });
  fs::create_directory(folder / "00000000-0000-4000-8000-000000000002.png");
  auto result = import({source("a.png", kPngSignature + "1"), source("b.png", kPngSignature + "2")});
  // Reset before the first ASSERT, which would leave the function on failure: the lambda refers to
  // the local n and must not outlive it.
  set_uuid_source_for_tests({});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "无法复制素材 b.png：File exists");
  // The copy of a.png, stored under the id ending in 1, is gone, while the folder that held the
  // second id stays.
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"00000000-0000-4000-8000-000000000002.png"});
}

TEST_F(ImportFiles, ReadOnlySourceImportsForAnUnprivilegedUser) {
  // Everything the user needs is reachable: the folders are 0755, the asset folder belongs to
  // the user, the source is the other user's and read-only.
  fs::permissions(dir.path(), fs::perms(0755));
  fs::permissions(sources, fs::perms(0755));
  auto src = source("photo.png", png_of(2, 2));
  fs::permissions(src, fs::perms(0444));
  // Only root can give the folder away. In an ordinary run the current user already owns it.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  }
  // The status separates the failures: 3 no change of user, 4 a source that is still writable, 1 a
  // refused import, 2 a copy its owner cannot write.
  const int status = in_child([&] {
    if (!become_nobody()) return 3;
    if (::access(src.c_str(), W_OK) == 0) return 4;  // the source must really be read-only to us
    auto result = import({src});
    if (!result) {
      std::fprintf(stderr, "%s\n", result.error().c_str());
      return 1;
    }
    // The copy is an ordinary file its owner can write, not a copy of the source's bits.
    struct stat st {};
    if (::stat((folder / (*result)[0].id).c_str(), &st) != 0 || !(st.st_mode & S_IWUSR)) return 2;
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(names_in(folder).size(), 1u);
}

TEST(PastedImage, NameFromUtcTime) {
  EXPECT_EQ(pasted_image_name(0), "粘贴图片-19700101-000000.png");
  // One millisecond before 2026: the milliseconds are cut off, since rounding would give
  // 20260101-000000.
  EXPECT_EQ(pasted_image_name(1'767'225'599'999), "粘贴图片-20251231-235959.png");
  EXPECT_EQ(pasted_image_name(1'700'000'000'123), "粘贴图片-20231114-221320.png");
}

// Holds the clock at a fixed time, so that the name made from it is known in advance.
class ImportRgba : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(folder);
    clock::set_for_tests([] { return std::int64_t{1'700'000'000'123}; });
  }
  // The test clock outlives the fixture, so it is reset here, which also runs after a failed
  // ASSERT.
  void TearDown() override { clock::set_for_tests({}); }
  TempDir dir;
  fs::path folder = dir / "assets";
};

TEST_F(ImportRgba, StoresAPngOfThePixels) {
  std::string pixels;
  // Six pixels whose channels all differ, with alpha from 100 to 105: swapped channels, or colours
  // multiplied by alpha, would show in the exact comparison below.
  for (int i = 0; i < 3 * 2; ++i) pixels += std::string{char(i * 40), char(255 - i), char(i), char(100 + i)};
  auto record = import_rgba(AssetLibrary(folder), 3, 2, pixels);
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->name, "粘贴图片-20231114-221320.png");
  EXPECT_EQ(record->mime, "image/png");
  EXPECT_EQ(record->width, 3u);
  EXPECT_EQ(record->height, 2u);
  const std::string stored = read_file(folder / record->id);
  // The size is that of the encoded file, not of the 24 bytes of pixels.
  EXPECT_EQ(record->size, stored.size());
  imaging::MemorySource source(stored);
  auto decoded = imaging::decode(imaging::Format::png, source, {});
  ASSERT_TRUE(decoded) << decoded.error().text;
  EXPECT_EQ(std::string(decoded->rgba.begin(), decoded->rgba.end()), pixels);
}

TEST_F(ImportRgba, SizeRule) {
  const std::string text = "剪贴板图片尺寸无效或超过 3200 万像素，请改用文件导入";
  struct Row {
    std::uint32_t w, h;
    std::size_t body;
  };
  // Each row breaks one rule. A 2 × 2 image needs exactly 16 bytes, so 15 and 17 are refused.
  // 32,000,001 × 1 comes with its full 128,000,004 bytes and fails on the pixel count alone. 65536
  // × 65536 is 2^32, which a 32-bit product would turn into 0 and let under the limit.
  const std::vector<Row> refused = {
      {0, 1, 0}, {1, 0, 0}, {2, 2, 15}, {2, 2, 17}, {32'000'001, 1, 128'000'004}, {65536, 65536, 16},
  };
  for (const auto& r : refused) {
    auto record = import_rgba(AssetLibrary(folder), r.w, r.h, std::string(r.body, '\0'));
    ASSERT_FALSE(record) << r.w << "x" << r.h;
    EXPECT_EQ(record.error(), text);
  }
  EXPECT_TRUE(names_in(folder).empty());
  // The largest image: 1 × 32,000,000 pixels in exactly 128,000,000 bytes.
  auto largest = import_rgba(AssetLibrary(folder), 1, 32'000'000, std::string(128'000'000, '\x01'));
  ASSERT_TRUE(largest) << largest.error();
  EXPECT_EQ(largest->width, 1u);
  EXPECT_EQ(largest->height, 32'000'000u);
}

}  // namespace
}  // namespace kd::assets
