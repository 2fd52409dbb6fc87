// The package export: the exact archive layout as an independent reader sees it, the description
// text, and every refusal with the library and the target left as they were.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fcntl.h>

#include "core/files.hpp"
#include "core/json.hpp"
#include "package/package.hpp"
#include "package/zip_reader.hpp"
#include "package/zip_writer.hpp"
#include "support.hpp"

namespace {

using kd::json::Value;
using kd::test::listing;
using kd::test::parse;
using kd::test::read_file;
using kd::test::write_file;
namespace fs = std::filesystem;

// A canvas; `items` is the JSON text of its items array.
Value canvas(std::string_view items) {
  // The items text is pasted in unchanged, so it must be a complete JSON array, "[]" for none.
  return parse(std::string(R"({"id":"canvas-1","name":"Board","createdAt":"c","updatedAt":"u",)"
                           R"("viewport":{"x":0,"y":0,"zoom":1},"items":)") +
               std::string(items) + "}");
}

// Builds one item for an asset: media("a.png") has the id "i-a.png" and the assetId "a.png". The
// type is not derived from the extension, so callers name it for video and audio.
std::string media(std::string_view id, std::string_view type = "image") {
  return std::string(R"({"id":"i-)") + std::string(id) + R"(","type":")" + std::string(type) +
         R"(","title":"","createdAt":"c","x":0,"y":0,"width":1,"height":1,"assetId":")" + std::string(id) + "\"}";
}

// The text of one entry, read back with the package reader.
std::string entry_text(const fs::path& package, std::uint64_t index) {
  // The reader works on the raw descriptor, so fd must stay open until the last read; it is
  // declared first and closed last.
  kd::files::Fd fd(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
  auto reader = kd::package::ZipReader::open(fd.get());
  EXPECT_TRUE(reader) << reader.error();
  if (!reader) return {};
  auto stream = reader->open_entry(index);
  EXPECT_TRUE(stream) << stream.error();
  if (!stream) return {};
  std::string out;
  std::uint8_t piece[4096];
  // Reads until a length of 0 marks the end of the entry. On an error the test is marked failed
  // and the bytes read so far are returned, so the loop always ends.
  for (;;) {
    auto n = stream->read(piece);
    EXPECT_TRUE(n) << n.error();
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(piece), *n);
  }
}

// Keeps the media and the export folder apart, so listing(out) shows exactly what an export left
// behind, including any temporary file.
class PackageExport : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(assets);
    fs::create_directory(out);
  }
  kd::Status run(const Value& project, const std::string& target) {
    return kd::package::export_project(assets, project, target);
  }
  std::string target(std::string_view name = "board.kdawn") { return (out / name).string(); }

  // Must stay ahead of assets and out, whose initialisers call dir.path().
  kd::test::TempDir dir;
  fs::path assets = dir.path() / "assets";
  fs::path out = dir.path() / "out";
};

TEST_F(PackageExport, WritesTheFixedLayoutAndDescription) {
  write_file(assets / "B.png", "bee");
  write_file(assets / "a.png", std::string(20000, 'a'));  // more than one copy piece
  write_file(assets / "Z.jpg", "zed");
  write_file(assets / "unused.png", "not referenced");
  // Keys in any order, a shared asset, a text item with an asset, an unknown key, floats and
  // texts that need escaping.
  const Value project = parse(R"({"viewport":{"zoom":1.0,"y":0,"x":-12.5},"name":"Board / 画板 \"q\" \u0001\t","id":"canvas-1",
    "createdAt":"2026-01-02T03:04:05.006Z","updatedAt":"2026-01-02T03:04:05.006Z","items":[
    {"id":"i1","type":"image","title":"","createdAt":"c","x":10,"y":20.25,"width":100,"height":50,"assetId":"B.png"},
    {"type":"text","id":"i2","title":"note","createdAt":"c","x":0,"y":0,"width":0.5,"height":3,"content":"a\\b","assetId":"a.png","extra":{},"tags":[]},
    {"id":"i3","type":"image","title":"dup","createdAt":"c","x":0,"y":0,"width":1,"height":1,"assetId":"B.png"},
    {"id":"i4","type":"video","title":"v","createdAt":"c","x":0,"y":0,"width":1,"height":1,"assetId":"Z.jpg"}]})");
  ASSERT_TRUE(run(project, target())) << "export failed";

  // An archive reader other than the package's own checks the file, so a mistake shared by the
  // package's writer and reader would not go unnoticed.
  auto inspection = kd::test::inspect(out / "board.kdawn");
  ASSERT_EQ(inspection.status, 0) << inspection.output;
  const Value report = parse(inspection.output);
  // The description comes first, then each referenced asset once in byte order, where capitals
  // precede small letters: B, Z, a. The items use them in the order B, a, B, Z, so neither item
  // order nor the repeated B.png shows, and unused.png is left out.
  EXPECT_EQ(report["names"], parse(R"(["project.json","assets/B.png","assets/Z.jpg","assets/a.png"])"));
  // The exact text is fixed: two-space indentation, object keys sorted, array order kept. 1.0
  // stays a float and 10 an integer, unknown keys such as extra survive, control characters are
  // escaped, and Chinese text and slashes are written as they are.
  const std::string golden = R"({
  "format": "kelpdawn-canvas",
  "project": {
    "createdAt": "2026-01-02T03:04:05.006Z",
    "id": "canvas-1",
    "items": [
      {
        "assetId": "B.png",
        "createdAt": "c",
        "height": 50,
        "id": "i1",
        "title": "",
        "type": "image",
        "width": 100,
        "x": 10,
        "y": 20.25
      },
      {
        "assetId": "a.png",
        "content": "a\\b",
        "createdAt": "c",
        "extra": {},
        "height": 3,
        "id": "i2",
        "tags": [],
        "title": "note",
        "type": "text",
        "width": 0.5,
        "x": 0,
        "y": 0
      },
      {
        "assetId": "B.png",
        "createdAt": "c",
        "height": 1,
        "id": "i3",
        "title": "dup",
        "type": "image",
        "width": 1,
        "x": 0,
        "y": 0
      },
      {
        "assetId": "Z.jpg",
        "createdAt": "c",
        "height": 1,
        "id": "i4",
        "title": "v",
        "type": "video",
        "width": 1,
        "x": 0,
        "y": 0
      }
    ],
    "name": "Board / 画板 \"q\" \u0001\t",
    "updatedAt": "2026-01-02T03:04:05.006Z",
    "viewport": {
      "x": -12.5,
      "y": 0,
      "zoom": 1.0
    }
  },
  "version": 2
})";
  EXPECT_EQ(report["description"].get<std::string>(), golden);
  // The text stored in the archive and the one description() returns must be the same, byte for
  // byte.
  EXPECT_EQ(kd::package::description(project), golden);

  // The asset bytes are stored unchanged; nothing but the package is left in the folder.
  EXPECT_EQ(listing(out), std::set<std::string>{"board.kdawn"});
  // Entry 0 is the description, so the assets B.png, Z.jpg and a.png have the indexes 1, 2 and 3.
  EXPECT_EQ(entry_text(out / "board.kdawn", 3), std::string(20000, 'a'));
  EXPECT_EQ(entry_text(out / "board.kdawn", 1), "bee");
}

// The highest demand in the canvas decides: a path shape asks for 4 even beside audio, audio alone
// for 3, and anything else here gets 2.
TEST_F(PackageExport, VersionFollowsTheContent) {
  const std::string path_item =
      R"({"id":"p","type":"shape","shape":"path","points":[0,1],"title":"","createdAt":"c","x":0,"y":0,"width":1,"height":1})";
  // The audio file must exist, since an export with a missing asset is refused.
  write_file(assets / "s.mp3", "sound");
  const std::string audio_item = media("s.mp3", "audio");
  struct Case {
    std::string items;
    std::uint64_t version;
  } cases[] = {
      {"[" + path_item + "," + audio_item + "]", 4},
      {"[" + audio_item + "]", 3},
      {"[]", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.items);
    // The three rounds write to the same target, so the later ones also replace an existing
    // package.
    ASSERT_TRUE(run(canvas(c.items), target()));
    const Value description = parse(entry_text(out / "board.kdawn", 0));
    EXPECT_EQ(description["version"], c.version);
  }
}

TEST_F(PackageExport, CanvasWithoutMediaIsOneEntry) {
  // The extension is accepted in any letter case, and the file keeps the name as it was given.
  ASSERT_TRUE(run(canvas("[]"), target("Empty.KDawn")));
  auto inspection = kd::test::inspect(out / "Empty.KDawn");
  ASSERT_EQ(inspection.status, 0) << inspection.output;
  const Value report = parse(inspection.output);
  EXPECT_EQ(report["names"], parse(R"(["project.json"])"));
  // An empty array stays on one line as [] and is not spread over two; the four spaces are the
  // depth of the project's members.
  EXPECT_NE(report["description"].get<std::string>().find("\n    \"items\": [],\n"), std::string::npos);
}

TEST_F(PackageExport, RefusalsWriteNothing) {
  write_file(assets / "a.png", "a");
  write_file(assets / "empty.png", "");
  // One byte over 8 GiB, the limit for a single asset. The files are sparse, so their size is
  // declared without the data being written.
  kd::test::sparse_file(assets / "huge.mp4", 8'589'934'593);
  kd::test::sparse_file(assets / "big1.mp4", 8'589'934'592);
  // Both files are exactly 8 GiB, which is allowed. Together they reach 17,179,869,184 bytes,
  // exactly 16 GiB, and the one byte of a.png takes the total over the limit.
  kd::test::sparse_file(assets / "big2.mp4", 8'589'934'592);
  write_file(out / "old.kdawn", "previous package");
  const std::string ok_items = "[" + media("a.png") + "]";
  // One refusal with its target and exact text. The target rows cover a name that is only the
  // extension, extensions that are nearly right, a parent that is missing or is itself a file, and
  // a bare file name, which is refused because it names no folder.
  struct Case {
    Value project;
    std::string target;
    std::string text;
  } cases[] = {
      {parse(R"({"id":"x","name":" ","createdAt":"c","updatedAt":"u","viewport":{"x":0,"y":0,"zoom":1},"items":[]})"),
       target(), "画布名称或标识为空"},
      {canvas(ok_items), target(".kdawn"), "画布文件请使用 .kdawn 扩展名"},
      {canvas(ok_items), target("x.kdawn.zip"), "画布文件请使用 .kdawn 扩展名"},
      {canvas(ok_items), target("x.kdaw"), "画布文件请使用 .kdawn 扩展名"},
      {canvas(ok_items), target("x.kdawnn"), "画布文件请使用 .kdawn 扩展名"},
      {canvas(ok_items), "/", "画布文件请使用 .kdawn 扩展名"},
      {canvas(ok_items), (out / "missing" / "x.kdawn").string(), "导出目录不存在"},
      {canvas(ok_items), (out / "old.kdawn" / "x.kdawn").string(), "导出目录不存在"},
      {canvas(ok_items), "x.kdawn", "导出目录不存在"},
      {canvas("[" + media("a.png") + "," + media("gone.png") + "]"), target(), "素材 gone.png 丢失，无法完整导出画布"},
      {canvas("[" + media("empty.png") + "]"), target(), "无法导入空文件"},
      {canvas("[" + media("huge.mp4", "video") + "]"), target(), "单个素材不能超过 8 GB"},
      {canvas("[" + media("big1.mp4", "video") + "," + media("big2.mp4", "video") + "," + media("a.png") + "]"), target(),
       "单个画布导出不能超过 16 GB"},
      {canvas(ok_items), target("old.kdawn"), ""},  // a folder named like the target below
  };
  fs::create_directory(out / "dir.kdawn");
  // Fills in the last row of the table, so that row must stay last. Its target is an existing
  // directory, which a package cannot replace; this export gets past the checks on name and folder
  // and fails later.
  cases[std::size(cases) - 1].target = (out / "dir.kdawn").string();
  cases[std::size(cases) - 1].text = "无法完成画布导出：Is a directory";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.text);
    auto r = run(c.project, c.target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
    // The same two names after each refusal also prove that no half-written temporary file stays
    // behind.
    EXPECT_EQ(listing(out), (std::set<std::string>{"old.kdawn", "dir.kdawn"}));
    EXPECT_EQ(read_file(out / "old.kdawn"), "previous package");
  }
}

TEST_F(PackageExport, FailureWhileWritingKeepsThePreviousPackage) {
  write_file(assets / "a.png", "a");
  fs::create_directory(assets / "folder.png");  // passes the size check, fails when read
  write_file(out / "board.kdawn", "previous package");
  // a.png precedes folder.png in the archive, so part of the package has been written by the time
  // the read fails.
  auto r = run(canvas("[" + media("a.png") + "," + media("folder.png") + "]"), target());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "导出素材失败：Is a directory");
  // The partial output is gone and the old package is untouched, so the new content was not being
  // written into the target itself.
  EXPECT_EQ(listing(out), std::set<std::string>{"board.kdawn"});
  EXPECT_EQ(read_file(out / "board.kdawn"), "previous package");

  // A complete package replaces it in one step.
  struct stat before {};
  ::stat((out / "board.kdawn").c_str(), &before);
  ASSERT_TRUE(run(canvas("[" + media("a.png") + "]"), target()));
  struct stat after {};
  ::stat((out / "board.kdawn").c_str(), &after);
  // A different inode shows that a new file took the place of the old one. Writing into the
  // existing file would have kept the inode and exposed a half-written package to readers.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(listing(out), std::set<std::string>{"board.kdawn"});
  auto inspection = kd::test::inspect(out / "board.kdawn");
  EXPECT_EQ(inspection.status, 0) << inspection.output;
}

TEST_F(PackageExport, LinkAtTheTargetIsReplacedNotFollowed) {
  write_file(out / "elsewhere.bin", "keep me");
  fs::create_symlink(out / "elsewhere.bin", out / "board.kdawn");
  // Replacing the directory entry acts on the link itself; opening the target for writing would
  // have followed it and overwritten elsewhere.bin.
  ASSERT_TRUE(run(canvas("[]"), target()));
  EXPECT_FALSE(fs::is_symlink(out / "board.kdawn"));
  EXPECT_EQ(read_file(out / "elsewhere.bin"), "keep me");
}

// Entries marked large carry ZIP64 sizes and "version needed" 4.5; readers take their sizes
// from the extra field.
TEST(ZipWriter, LargeEntriesCarryZip64Sizes) {
  kd::test::TempDir dir;
  const fs::path file = dir.path() / "large.kdawn";
  {
    // The inner block closes the descriptor before the archive is inspected and opened again.
    auto fd = kd::files::create_new(file, 0644);
    ASSERT_TRUE(fd);
    kd::package::ZipWriter writer(fd->get());
    ASSERT_TRUE(writer.start_entry("project.json", false));
    ASSERT_TRUE(writer.write(std::string_view("{}")));
    // Whether an entry is large is stated when it starts, before its size is known. The 70,000
    // bytes would fit the ordinary fields, so it is the flag that selects ZIP64 here, and no file
    // over 4 GiB is needed.
    ASSERT_TRUE(writer.start_entry("assets/big.mp4", true));
    ASSERT_TRUE(writer.write(std::string(70000, 'v')));
    ASSERT_TRUE(writer.start_entry("assets/small.png", false));
    ASSERT_TRUE(writer.write(std::string_view("png")));
    ASSERT_TRUE(writer.finish());
    // finish can succeed only once; afterwards both write and finish report failure, so nothing
    // can be added behind the archive's directory.
    EXPECT_FALSE(writer.write(std::string_view("late")));
    EXPECT_FALSE(writer.finish());
  }
  auto inspection = kd::test::inspect(file);
  ASSERT_EQ(inspection.status, 0) << inspection.output;
  kd::files::Fd fd(::open(file.c_str(), O_RDONLY));
  auto reader = kd::package::ZipReader::open(fd.get());
  ASSERT_TRUE(reader) << reader.error();
  // Entries keep the order in which they were started, so index 1 below is the large one.
  ASSERT_EQ(reader->count(), 3u);
  auto info = reader->info(1);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "assets/big.mp4");
  EXPECT_EQ(info->size, 70000u);
}

}  // namespace
