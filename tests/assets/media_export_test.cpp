// Exports and reads of stored media, at the module.
#include <gtest/gtest.h>

#include <fcntl.h>

#include "assets/media_export.hpp"
#include "support/media_files.hpp"

namespace kd::assets {
namespace {

using namespace kd::media_test;

constexpr const char* kPng = "0b8f4d55-2f0a-4c0e-9d4e-2b7a1f3c9e10.png";
// The extension is in upper case on purpose, so that exports can be seen to lower it.
constexpr const char* kJpg = "5c7e2f4a-8b1d-4e3f-a6c9-0d2e4f6a8b1c.JPG";

TEST(ExportNames, Stems) {
  struct Row {
    std::string title, stem;
  };
  // The rows fit this order: replace each reserved or control character with one underscore, trim
  // white space and then dots at the ends, cut the last extension, and use the default name if
  // nothing but white space is left. For "a .b" the trimming finds nothing to remove, and cutting
  // ".b" then leaves "a " with its space.
  const std::vector<Row> rows = {
      {"Photo", "Photo"},
      {"a/b:c", "a_b_c"},
      {"<>:\"/\\|?*", "_________"},
      {"tab\there\x01" "and\x7f" "del", "tab_here_and_del"},
      {"c1\xc2\x85" "c1", "c1_c1"},                 // U+0085 is a control character
      {". . .", "KelpDawn"},
      {"...", "KelpDawn"},
      {"", "KelpDawn"},
      {"   ", "KelpDawn"},
      {"Report.final.PDF", "Report.final"},
      {"archive.tar.gz", "archive.tar"},
      {".hidden", "hidden"},
      {"  spaced  ", "spaced"},
      {"x. ", "x"},
      {"a .b", "a "},                               // kept as it is, space included
      {"\xe3\x80\x80名前\xe3\x80\x80", "名前"},       // ideographic spaces trimmed
      {"\xc2\xa0.b", "b"},                          // a no-break space is white space
      {". .x", "KelpDawn"},                          // the stem left is one space
      {"日本語のタイトル", "日本語のタイトル"},
  };
  for (const auto& row : rows) EXPECT_EQ(export_stem(row.title), row.stem) << row.title;
}

// The text after the last dot is returned in lower case without the dot. A missing dot and a
// trailing one both give an empty string, not an error.
TEST(ExportNames, Extensions) {
  EXPECT_EQ(export_extension("abc.PNG"), "png");
  EXPECT_EQ(export_extension("a.b.WebP"), "webp");
  EXPECT_EQ(export_extension("noextension"), "");
  EXPECT_EQ(export_extension("trailing."), "");
}

// The asset folder holds two media, a file without an extension and a directory with a media-like
// name; exports go to a separate folder. dir is declared first because the two paths are built
// from it.
class Exports : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(assets);
    fs::create_directory(out);
    write_file(assets / kPng, "png bytes");
    write_file(assets / kJpg, "jpeg bytes");
    write_file(assets / "plain", "no extension");
    fs::create_directory(assets / "folder.png");
  }
  std::string saved_json(const std::vector<std::pair<std::string, std::string>>& entries) {
    return saved_originals_to_json(export_originals(assets, entries, out));
  }
  TempDir dir;
  fs::path assets = dir / "assets";
  fs::path out = dir / "out";
};

TEST_F(Exports, SameTitleGetsNumberedNames) {
  EXPECT_EQ(saved_json({{kPng, "Photo"}, {kPng, "Photo"}, {kPng, "Photo"}}),
            R"([{"name":"Photo","saved":"Photo.png"},{"name":"Photo","saved":"Photo (2).png"},)"
            R"({"name":"Photo","saved":"Photo (3).png"}])");
  // The numbered file must hold the medium's bytes, not just reserve the name.
  EXPECT_EQ(read_file(out / "Photo (2).png"), "png bytes");
  // A later call starts over and finds the next free name.
  EXPECT_EQ(saved_json({{kPng, "Photo"}}), R"([{"name":"Photo","saved":"Photo (4).png"}])");
}

TEST_F(Exports, ExistingFilesAreNeverReplaced) {
  write_file(out / "Photo.png", "someone else's");
  EXPECT_EQ(saved_json({{kPng, "Photo"}}), R"([{"name":"Photo","saved":"Photo (2).png"}])");
  EXPECT_EQ(read_file(out / "Photo.png"), "someone else's");
}

// A failing entry is reported in its place and the rest still run, so results keep the order of
// the request. A directory counts as missing media. The saved extension comes from the asset id
// and not from the title, which turns "Report.final.PDF" into "Report.final.jpg".
TEST_F(Exports, EntriesFailOnTheirOwn) {
  EXPECT_EQ(saved_json({{"../escape.png", "Bad"},
                        {"gone.png", "Gone"},
                        {"folder.png", "Folder"},
                        {kJpg, "Report.final.PDF"},
                        {"plain", "Plain"},
                        {kPng, ". . ."}}),
            R"([{"name":"Bad","error":"invalid"},{"name":"Gone","error":"missing"},)"
            R"({"name":"Folder","error":"missing"},{"name":"Report.final.PDF","saved":"Report.final.jpg"},)"
            R"({"name":"Plain","saved":"Plain"},{"name":". . .","saved":"KelpDawn.png"}])");
}

TEST_F(Exports, NoFreeName) {
  write_file(out / "X.png", "");
  // Together with X.png this takes all the names tried, up to "X (9999).png". Running out is an
  // error for that title alone, and "Y" is still saved.
  for (int n = 2; n <= 9999; ++n) write_file(out / ("X (" + std::to_string(n) + ").png"), "");
  EXPECT_EQ(saved_json({{kPng, "X"}, {kPng, "X"}, {kPng, "Y"}}),
            R"([{"name":"X","error":"no free name"},{"name":"X","error":"no free name"},)"
            R"({"name":"Y","saved":"Y.png"}])");
}

TEST_F(Exports, FailedCopyLeavesNoPartialFile) {
  write_file(assets / "big.png", std::string(3 << 20, 'b'));
  // The size limit applies to a whole process, so it is set in a child to spare the other tests.
  // The distinct return values tell the parent which check failed.
  const int status = in_child([&] {
    limit_file_size(1 << 20);
    auto results = export_originals(assets, {{"big.png", "Big"}, {kPng, "Small"}}, out);
    if (results.size() != 2) return 1;
    // Copying 3 MiB under a limit of 1 MiB fails partway, after data has been written. The small
    // file that follows must still be saved.
    if (results[0].error != "File too large" || results[0].saved) return 2;
    if (results[1].saved != "Small.png") return 3;
    return 0;
  });
  EXPECT_EQ(status, 0);
  // The child wrote to the same folder, so the parent can see that the partial copy is gone.
  EXPECT_EQ(names_in(out), std::vector<std::string>{"Small.png"});
}

// Unlike the export of originals, which picks a free name, this call overwrites the exact path it
// is given. The new file also takes the medium's permissions, here 0640.
TEST_F(Exports, ExportAssetReplacesTheTarget) {
  write_file(out / "chosen name.bin", "old content");
  fs::permissions(assets / kPng, fs::perms(0640));
  ASSERT_TRUE(export_asset(assets, kPng, out / "chosen name.bin"));
  EXPECT_EQ(read_file(out / "chosen name.bin"), "png bytes");
  EXPECT_EQ(fs::status(out / "chosen name.bin").permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_EQ(names_in(out), std::vector<std::string>{"chosen name.bin"});  // no temporary left
}

TEST_F(Exports, ExportAssetRefusals) {
  EXPECT_EQ(export_asset(assets, "a/b.png", out / "x").error(), "Invalid asset");
  EXPECT_EQ(export_asset(assets, "folder.png", out / "x").error(), "Media file is missing");
  EXPECT_EQ(export_asset(assets, "gone.png", out / "x").error(), "Media file is missing");
  // Into the asset folder (also through another spelling of it), or onto the medium itself.
  EXPECT_EQ(export_asset(assets, kPng, assets / "copy.png").error(), "Invalid export target");
  EXPECT_EQ(export_asset(assets, kPng, out / ".." / "assets" / "copy.png").error(), "Invalid export target");
  // A hard link is the stored medium under another name outside the asset folder, so comparing
  // paths would not reveal it.
  fs::create_hard_link(assets / kPng, out / "same.png");
  EXPECT_EQ(export_asset(assets, kPng, out / "same.png").error(), "Invalid export target");
  // Appending an empty component leaves a path that ends in a separator and has no file name.
  EXPECT_EQ(export_asset(assets, kPng, out / "").error(), "Invalid export target");
  // A target whose folder does not exist: the system's text, nothing left behind.
  EXPECT_EQ(export_asset(assets, kPng, out / "no such folder" / "x.png").error(), "No such file or directory");
  // The four entries are those made in SetUp, so none of the refused exports added a file.
  EXPECT_EQ(names_in(assets).size(), 4u);
  EXPECT_EQ(names_in(out), std::vector<std::string>{"same.png"});
}

TEST_F(Exports, ReadAssetBytesUpTo64MiB) {
  // Extending an empty file with ftruncate gives it the wanted length without writing the data,
  // which keeps the 64 MiB cases cheap.
  auto sparse = [&](const std::string& name, off_t size) {
    int fd = ::open((assets / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  };
  // 64 × 1024² is 67108864: that size is still read in full, and one byte more is refused.
  sparse("exact.png", 67'108'864);
  sparse("over.png", 67'108'865);
  auto exact = read_asset_bytes(assets, "exact.png");
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->size(), 67'108'864u);
  EXPECT_EQ(read_asset_bytes(assets, "over.png").error(), "Media too large to copy");
  EXPECT_EQ(*read_asset_bytes(assets, kPng), "png bytes");
  EXPECT_EQ(read_asset_bytes(assets, ".hidden").error(), "Invalid asset");
  EXPECT_EQ(read_asset_bytes(assets, "gone.png").error(), "No such file or directory");
  // Reading reports the system's text for a directory or an absent file, whereas exporting the
  // same ids gives "Media file is missing".
  EXPECT_EQ(read_asset_bytes(assets, "folder.png").error(), "Is a directory");
}

}  // namespace
}  // namespace kd::assets
