// The package import: round trips through the export, hostile archives made at test time, and the
// removal of every copied file when a copy fails.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <map>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/random.hpp"
#include "package/package.hpp"
#include "support.hpp"

namespace {

using kd::json::Value;
using kd::test::build_zip;
using kd::test::listing;
using kd::test::parse;
using kd::test::RawArchive;
using kd::test::RawEntry;
using kd::test::read_file;
using kd::test::write_file;
namespace fs = std::filesystem;

// Builds one item. The ids are pasted in without escaping, so they must not contain quotes or
// backslashes. The groupId is there to show that an import carries other keys over unchanged.
std::string item(std::string_view id, std::string_view asset, std::string_view type = "image") {
  return std::string(R"({"id":")") + std::string(id) + R"(","type":")" + std::string(type) +
         R"(","title":"t","createdAt":"2026-01-01T00:00:00.000Z","x":1,"y":2,"width":3,"height":4,"groupId":"g","assetId":")" +
         std::string(asset) + "\"}";
}

// The timestamps differ from the fixed clock of the fixture, so a test can see whether updatedAt
// was renewed.
Value board_canvas(std::string_view items) {
  return parse(std::string(R"({"id":"canvas-1","name":"Board","createdAt":"2026-01-01T00:00:00.000Z",)"
                           R"("updatedAt":"2026-01-01T00:00:00.000Z","viewport":{"x":5,"y":6,"zoom":0.5},"items":)") +
               std::string(items) + "}");
}

// The version is pasted in as raw JSON and not as a number, so callers can pass 2.0 or a quoted
// "2" and test how strictly its type is checked.
std::string describe(const Value& project, std::string_view format = "kelpdawn-canvas", std::string_view version = "2") {
  return std::string(R"({"format":")") + std::string(format) + R"(","version":)" + std::string(version) +
         R"(,"project":)" + kd::json::to_compact(project) + "}";
}

// Sets only the name and content. Tests then change single fields, such as the declared size or
// the checksum, to make an entry that lies about itself.
RawEntry stored(std::string name, std::string content) {
  RawEntry e;
  e.name = std::move(name);
  e.content = std::move(content);
  return e;
}

bool is_uuid(std::string_view text) { return kd::canonical_id(text); }

// Imports go into assets, while source holds the media for a real export. Keeping them apart means
// listing(assets) shows only what an import copied.
class PackageImport : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(assets);
    fs::create_directory(source);
    kd::clock::set_for_tests([] { return std::int64_t{1'767'323'045'006}; });  // 2026-01-02T03:04:05.006Z
  }
  // The clock hook is shared by the whole process, so it is cleared for the tests that follow.
  void TearDown() override { kd::clock::set_for_tests({}); }

  // Writes to the same path each time, so a new archive replaces the previous one within a test.
  fs::path package(const RawArchive& archive) {
    const fs::path p = dir.path() / "in.kdawn";
    write_file(p, build_zip(archive));
    return p;
  }
  kd::Result<Value> run(const fs::path& p) { return kd::package::import_project(assets, p.string()); }

  kd::test::TempDir dir;
  fs::path assets = dir.path() / "assets";
  fs::path source = dir.path() / "source";
};

TEST_F(PackageImport, RoundTripGivesNewIdentities) {
  write_file(source / "photo.jpeg", "jpeg bytes");
  write_file(source / "b.png", std::string(50000, 'p'));
  write_file(source / "s.mp3", "audio");
  // i1 and i3 share photo.jpeg, and i5 has no asset, so five items lead to three copied files.
  const Value original = board_canvas("[" + item("i1", "photo.jpeg") + "," + item("i2", "b.png") + "," +
                                item("i3", "photo.jpeg") + "," + item("i4", "s.mp3", "audio") + "," +
                                R"({"id":"i5","type":"text","title":"","createdAt":"c","x":0,"y":0,"width":1,"height":1,"content":"hi"})" +
                                "]");
  const fs::path file = dir.path() / "board.kdawn";
  ASSERT_TRUE(kd::package::export_project(source, original, file.string()));

  auto imported = run(file);
  ASSERT_TRUE(imported) << imported.error();
  const Value& project = *imported;
  EXPECT_TRUE(is_uuid(project["id"].get<std::string>()));
  // updatedAt is taken from the clock; createdAt keeps its old value, as the comparison of the
  // remaining keys further down shows.
  EXPECT_EQ(project["updatedAt"], "2026-01-02T03:04:05.006Z");

  std::set<std::string> item_ids;
  std::map<std::string, std::string> renamed;  // old asset id -> new
  ASSERT_EQ(project["items"].size(), original["items"].size());
  for (std::size_t i = 0; i < project["items"].size(); ++i) {
    const Value& now = project["items"][i];
    const Value& before = original["items"][i];
    EXPECT_TRUE(is_uuid(now["id"].get<std::string>()));
    item_ids.insert(now["id"].get<std::string>());
    if (before.contains("assetId")) {
      // emplace stores only the first new name for an old one. For i3 the entry from i1 is kept,
      // so the next line compares the two and fails if the shared asset was copied twice.
      auto [it, fresh] = renamed.emplace(before["assetId"], now["assetId"]);
      EXPECT_EQ(it->second, now["assetId"]) << "a shared asset keeps one new id";
    }
    // Everything else is unchanged.
    Value a = now, b = before;
    // a and b are copies, so erasing the keys that must differ leaves project and original whole
    // for the later checks.
    for (auto* v : {&a, &b}) {
      v->erase("id");
      v->erase("assetId");
    }
    EXPECT_EQ(a, b);
  }
  // The set drops duplicates, so equal sizes mean that the new item ids are all different.
  EXPECT_EQ(item_ids.size(), project["items"].size());
  ASSERT_EQ(renamed.size(), 3u);
  const std::string jpg = renamed["photo.jpeg"], png = renamed["b.png"], mp3 = renamed["s.mp3"];
  // The new name is an id of 36 characters plus ".jpg", 40 in all; the extension .jpeg is
  // normalised to .jpg on the way.
  EXPECT_TRUE(jpg.ends_with(".jpg") && is_uuid(jpg.substr(0, 36)) && jpg.size() == 40) << jpg;
  EXPECT_TRUE(png.ends_with(".png") && is_uuid(png.substr(0, 36))) << png;
  EXPECT_TRUE(mp3.ends_with(".mp3")) << mp3;
  // The folder holds exactly the three files that the items refer to.
  EXPECT_EQ(listing(assets), (std::set<std::string>{jpg, png, mp3}));
  EXPECT_EQ(read_file(assets / jpg), "jpeg bytes");
  EXPECT_EQ(read_file(assets / png), std::string(50000, 'p'));

  Value rest = project, rest_before = original;
  for (auto* v : {&rest, &rest_before}) {
    v->erase("id");
    v->erase("updatedAt");
    v->erase("items");
  }
  EXPECT_EQ(rest, rest_before);

  // A second import is independent of the first.
  auto again = run(file);
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE((*again)["id"], project["id"]);
  EXPECT_NE((*again)["items"][0]["assetId"], project["items"][0]["assetId"]);
  // Three files from each import: the second reuses none from the first and leaves them in place.
  EXPECT_EQ(listing(assets).size(), 6u);
}

TEST_F(PackageImport, AcceptedFormatsAndUnreferencedEntries) {
  const Value project = board_canvas("[" + item("i1", "a.png") + "]");
  // A description with the expected error. The version must be an integer in the range of its
  // format: for kelpdawn-canvas 2 and 4 pass while 5 and -2 do not; for orvel-project 1 and 2 pass
  // and 3 does not. Format names are case-sensitive, and a leading byte order mark counts as a
  // parse error.
  struct Case {
    std::string description;
    std::string text;  // empty: accepted
  } cases[] = {
      {describe(project, "kelpdawn-canvas", "2"), ""},
      {describe(project, "kelpdawn-canvas", "4"), ""},
      {describe(project, "orvel-project", "1"), ""},
      {describe(project, "orvel-project", "2"), ""},
      {describe(project, "kelpdawn-canvas", "2.0"), "画布文件格式或版本不受支持"},
      {describe(project, "kelpdawn-canvas", "\"2\""), "画布文件格式或版本不受支持"},
      {describe(project, "kelpdawn-canvas", "5"), "画布文件格式或版本不受支持"},
      {describe(project, "kelpdawn-canvas", "-2"), "画布文件格式或版本不受支持"},
      {describe(project, "orvel-project", "3"), "画布文件格式或版本不受支持"},
      {describe(project, "KelpDawn-canvas", "2"), "画布文件格式或版本不受支持"},
      {R"({"format":"kelpdawn-canvas","version":2})", "画布文件缺少内容"},
      {R"([1,2])", "画布文件格式或版本不受支持"},
      {R"({"format":"kelpdawn-canvas","version":2,"project":)", "画布描述无法解析："},
      {"\xEF\xBB\xBF{}", "画布描述无法解析："},
      {"{\"a\":\"\xFF\"}", "project.json is not valid UTF-8 text"},
      {describe(board_canvas("[" + item("i1", "a.png") + "," + item("i1", "a.png") + "]")), "素材标识为空或重复"},
      {describe(board_canvas("[" + item("i1", "b.png") + "]")), "画布缺少素材或格式不支持：b.png"},
      {describe(board_canvas("[" + item("i1", "a.xyz") + "]")), "画布缺少素材或格式不支持：a.xyz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    RawArchive archive;
    // a.png is the only asset on offer for the items. The unused entry must be tolerated but not
    // copied, which the size check of 1 below confirms.
    archive.entries = {stored("project.json", c.description), stored("assets/a.png", "png"),
                       stored("assets/unused.png", "never copied")};
    auto r = run(package(archive));
    if (c.text.empty()) {
      ASSERT_TRUE(r) << r.error();
      ASSERT_EQ(listing(assets).size(), 1u);
      EXPECT_EQ(read_file(assets / *listing(assets).begin()), "png");
      // Empties the folder again, since the next round expects to find only its own file or none.
      fs::remove(assets / *listing(assets).begin());
    } else {
      ASSERT_FALSE(r);
      // A text that ends in the full-width colon is only a prefix: the parser's own message
      // follows, so the test asks that something comes after it and does not fix the wording.
      if (c.text.ends_with("：")) {
        EXPECT_TRUE(r.error().starts_with(c.text) && r.error().size() > c.text.size()) << r.error();
      } else {
        EXPECT_EQ(r.error(), c.text);
      }
      EXPECT_TRUE(listing(assets).empty());
    }
  }
}

// Every archive here is refused from what its directory declares, before any data is extracted;
// the assets folder stays empty.
TEST_F(PackageImport, HostileArchivesAreRefused) {
  const std::string good = describe(board_canvas("[" + item("i1", "a.png") + "]"));
  // Adds entries to an archive that would be accepted as it is, so a refusal can only come from
  // the extra ones. The description does not refer to them, except where they repeat one of its
  // names, so the rules cover unreferenced entries too.
  auto with = [&](std::vector<RawEntry> extra) {
    RawArchive a;
    a.entries = {stored("project.json", good), stored("assets/a.png", "png")};
    for (auto& e : extra) a.entries.push_back(std::move(e));
    return a;
  };
  auto link = stored("assets/l.png", "/etc/passwd");
  // For entries made on Unix the upper 16 bits of the external attributes hold the file mode:
  // 0120000 marks a symbolic link and 0777 its permissions.
  link.external = 0120777u << 16;
  auto dos_entry = stored("assets/d.png", "dos");
  dos_entry.made_by = 0x0014;  // MS-DOS: never a link
  // The upper half is 0xA000, the same value as octal 0120000. Read as a Unix mode it would be a
  // link, so only the check of made_by keeps this entry acceptable.
  dos_entry.external = 0xA0000020u;
  auto encrypted = stored("assets/e.png", "secret");
  // Bit 0 of the ZIP flags marks an encrypted entry.
  encrypted.flags = 1;
  auto unknown_method = stored("assets/m.png", "data");
  unknown_method.method = 77;
  auto bzip2 = stored("assets/z.png", "data");
  bzip2.method = 12;
  auto big_description = stored("project.json", good);
  // One byte over 32 MiB, 33,554,432, while the real content is short: the declared size alone
  // causes the refusal.
  big_description.declared_size = 33'554'433;
  auto big_entry = stored("assets/big.mp4", "x");
  // One byte over 8 GiB, again declared only, so no large file has to be made.
  big_entry.declared_size = 8'589'934'593;
  // Each such entry is below the limit of 8 GiB, and two together, 12 GiB, would still fit. Three
  // declare 18 GiB and break only the rule for the total.
  auto six = [](std::string name) {
    auto e = stored(std::move(name), "x");
    e.declared_size = 6'442'450'944;  // 6 GiB
    return e;
  };
  RawArchive no_description;
  no_description.entries = {stored("assets/a.png", "png")};

  // An archive with the exact text it must give. The forged count claims a thousand million
  // entries for an archive of one, and must be refused on that number and not after looking for
  // them all.
  struct Case {
    std::string name;
    RawArchive archive;
    std::string text;
  } cases[] = {
      {"traversal", with({stored("assets/../a.png", "x")}), "画布包含不安全或重复的文件路径"},
      {"absolute", with({stored("/etc/x", "x")}), "画布包含不安全或重复的文件路径"},
      {"nested", with({stored("assets/sub/a.png", "x")}), "画布包含不安全或重复的文件路径"},
      {"directory entry", with({stored("assets/", "")}), "画布包含不安全或重复的文件路径"},
      {"other case", with({stored("Project.json", "{}")}), "画布包含不安全或重复的文件路径"},
      {"dot prefix", with({stored("./project.json", "{}")}), "画布包含不安全或重复的文件路径"},
      {"no media type", with({stored("assets/a.txt", "x")}), "画布包含不安全或重复的文件路径"},
      {"hidden id", with({stored("assets/.a.png", "x")}), "画布包含不安全或重复的文件路径"},
      {"backslash", with({stored("assets\\a.png", "x")}), "画布包含不安全或重复的文件路径"},
      {"duplicate asset", with({stored("assets/a.png", "again")}), "画布包含不安全或重复的文件路径"},
      {"duplicate description", with({stored("project.json", good)}), "画布包含不安全或重复的文件路径"},
      {"symbolic link", with({link}), "画布包含不安全或重复的文件路径"},
      {"encrypted", with({encrypted}), "No password provided"},
      {"unknown method", with({unknown_method}), "Compression method not supported"},
      {"bzip2", with({bzip2}), "Compression method not supported"},
      {"description over 32 MiB", RawArchive{{big_description, stored("assets/a.png", "png")}, {}, {}}, "画布描述过大"},
      {"entry over 8 GiB", with({big_entry}), "画布中有超过 8 GB 的素材"},
      {"total over 16 GiB", with({six("assets/1.mp4"), six("assets/2.mp4"), six("assets/3.mp4")}), "画布解压后超过 16 GB"},
      {"forged entry count", RawArchive{{stored("project.json", good)}, 1'000'000'000, {}}, "画布压缩包文件过多"},
      {"no description", no_description, "画布缺少 project.json"},
      {"empty archive", RawArchive{}, "画布缺少 project.json"},
  };
  // An MS-DOS entry is never taken for a link.
  auto dos = run(package(with({dos_entry})));
  ASSERT_TRUE(dos) << dos.error();
  // The accepted archive copied a.png; it is removed because the loop below expects an empty
  // folder.
  for (const auto& f : listing(assets)) fs::remove(assets / f);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(package(c.archive));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
    EXPECT_TRUE(listing(assets).empty());
  }
}

// Errors from before the directory of the archive can be read: the first two carry the system's
// message, the third the reader's.
TEST_F(PackageImport, UnreadableFiles) {
  write_file(dir.path() / "text.kdawn", "not a zip at all");
  fs::create_directory(dir.path() / "folder.kdawn");
  struct Case {
    fs::path path;
    std::string text;
  } cases[] = {
      {dir.path() / "missing.kdawn", "无法读取画布文件：No such file or directory"},
      {dir.path() / "folder.kdawn", "无法读取画布文件：Is a directory"},
      {dir.path() / "text.kdawn", "画布文件不是有效的岚苇压缩包：Not a zip archive"},
  };
  for (const auto& c : cases) {
    auto r = run(c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
  }
}

TEST_F(PackageImport, EntryCountLimit) {
  // 20,001 entries are read: the description and 20,000 unreferenced media.
  RawArchive archive;
  // The canvas has no items, so the media below are never referenced and the test measures the
  // entry count alone.
  archive.entries.push_back(stored("project.json", describe(board_canvas("[]"))));
  for (int i = 0; i < 20'000; ++i) archive.entries.push_back(stored("assets/" + std::to_string(i) + ".png", "p"));
  auto r = run(package(archive));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(listing(assets).empty());

  // The 20,002nd entry is the first one too many.
  archive.entries.push_back(stored("assets/one-more.png", "p"));
  r = run(package(archive));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "画布压缩包文件过多");
}

TEST_F(PackageImport, DeclaredTotalOfExactly16GiBIsRead) {
  const std::string text = describe(board_canvas("[" + item("i1", "a.png") + "]"));
  auto declared = [](std::string name, std::uint64_t size) {
    auto e = stored(std::move(name), "x");
    e.declared_size = size;
    return e;
  };
  // What remains of 16 GiB after the 8 GiB entry, the description and the three bytes of "png". It
  // is a little under 8 GiB, so even with one more byte the limit for a single entry is not
  // reached and only the total can refuse the archive.
  const std::uint64_t rest = 17'179'869'184 - 8'589'934'592 - text.size() - 3;
  RawArchive archive;
  // The two large entries contain a single byte each. They are unreferenced and so never
  // extracted, and their false sizes matter only for the sum.
  archive.entries = {stored("project.json", text), stored("assets/a.png", "png"),
                     declared("assets/big.mp4", 8'589'934'592), declared("assets/rest.mp4", rest)};
  auto r = run(package(archive));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(listing(assets).size(), 1u);

  // The last entry is rest.mp4; one byte more takes the total to 16 GiB + 1.
  archive.entries.back().declared_size = rest + 1;
  r = run(package(archive));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "画布解压后超过 16 GB");
}

TEST_F(PackageImport, DescriptionLongerThanDeclaredIsCut) {
  // A Deflate description that declares a few bytes but inflates beyond 32 MiB.
  RawEntry bomb = stored("project.json", std::string(33'554'433, ' ') + describe(board_canvas("[]")));
  // Deflate shrinks the run of spaces to a small archive. Leading spaces are valid in JSON, so
  // nothing but the length can be the reason for the refusal.
  bomb.method = 8;
  // 100 passes the check of the declared size. The limit therefore also has to be applied to the
  // bytes that really come out, and it gives the same text as an oversized declaration.
  bomb.declared_size = 100;
  RawArchive archive;
  archive.entries = {bomb};
  auto r = run(package(archive));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "画布描述过大");
}

TEST_F(PackageImport, DamagedDescriptionGivesTheReadersText) {
  RawEntry e = stored("project.json", describe(board_canvas("[]")));
  // The content is intact and only the checksum is wrong, so a description that would parse is
  // still refused.
  e.crc = 0x12345678;
  RawArchive archive;
  archive.entries = {e};
  auto r = run(package(archive));
  ASSERT_FALSE(r);
  // The reader's text appears without a prefix here, unlike the checksum error of an asset in the
  // next test.
  EXPECT_EQ(r.error(), "CRC error");
}

// When the third of three copies fails, the two files already copied are removed.
TEST_F(PackageImport, FailedCopyRemovesEveryCopiedFile) {
  const std::string text =
      describe(board_canvas("[" + item("i1", "a.png") + "," + item("i2", "b.png") + "," + item("i3", "c.png") + "]"));
  // Was in the folder before the import. It must survive, so the clean-up may remove only the
  // files this import has made.
  write_file(assets / "existing.png", "stays");
  auto corrupt = stored("assets/c.png", std::string(30000, 'c'));
  // The size is right and only the checksum is wrong, so the mismatch is not known until the entry
  // has been read to its end.
  corrupt.crc = 0xDEADBEEF;
  auto deflated_short = stored("assets/c.png", std::string(30000, 'c'));
  // Compressed, because the stream then has an end of its own: it yields 30,000 bytes whatever the
  // entry declares, here one fewer and in the next entry one more.
  deflated_short.method = 8;
  deflated_short.declared_size = 29999;
  auto deflated_long = stored("assets/c.png", std::string(30000, 'c'));
  deflated_long.method = 8;
  deflated_long.declared_size = 30001;
  // Correct as a ZIP entry, but an asset without content is refused, with the same text as in the
  // export.
  auto empty = stored("assets/c.png", "");
  struct Case {
    std::string name;
    RawEntry third;
    std::string text;
  } cases[] = {
      {"CRC mismatch", corrupt, "素材解压失败：CRC error"},
      {"more data than declared", deflated_short, "画布素材大小不一致"},
      {"less data than declared", deflated_long, "画布素材大小不一致"},
      {"declared empty", empty, "无法导入空文件"},
  };
  // In each round a.png and b.png are intact and come first, so the failure falls on c.png with
  // two copies already made.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawArchive archive;
    archive.entries = {stored("project.json", text), stored("assets/a.png", "aaa"), stored("assets/b.png", "bbb"),
                       c.third};
    auto r = run(package(archive));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
    // Checked in each round, so a file left by one failure would also make the following rounds
    // fail.
    EXPECT_EQ(listing(assets), std::set<std::string>{"existing.png"});
  }
}

}  // namespace
