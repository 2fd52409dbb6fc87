/*
 * Follows a drag and drop from the dragged URI list to the JSON message. parse_uri_list splits the
 * list into local paths and refused names, examine_drop checks those paths on disk and adds its
 * own refusals, and file_drop_payload writes the outcome with the drop point. names_local_files
 * answers beforehand whether a list is worth taking over. Each step is called directly with
 * made-up input, so the tests need no display.
 */
#include "platform/file_drop.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/temp_files.hpp"

namespace kd::platform {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// The expected vectors are compared whole, so order and duplicates count.
struct UriListCase {
  const char* list;
  Strings paths;
  Strings refused;
};

// Escapes become raw bytes: %E5%9B%BE must give the three bytes of one UTF-8 character. An escape
// that yields NUL (%00), is not UTF-8 (%FF) or is cut short (%2) refuses the entry, which is then
// named by its last segment as written, not decoded.
TEST(FileDrop, UriListGivesLocalPathsAndRefusesTheRest) {
  const UriListCase cases[] = {
      {"file:///tmp/a.png\r\nfile:///tmp/b%20c.jpg\r\n", {"/tmp/a.png", "/tmp/b c.jpg"}, {}},
      {"# dragged from a file manager\r\nfile://localhost/x/%E5%9B%BE.png", {"/x/\xE5\x9B\xBE.png"}, {}},
      {"FILE:/x.png\n  file:///y.mp4  \n\n", {"/x.png", "/y.mp4"}, {}},
      {"file://LocalHost/z.gif", {"/z.gif"}, {}},
      {"file://otherhost/x.png", {}, {"x.png"}},
      {"https://example.com/pictures/a.png", {}, {"a.png"}},
      {"file:///x%00y.png", {}, {"x%00y.png"}},
      {"file:///x%FF.png", {}, {"x%FF.png"}},
      {"file:///x.png#part", {}, {"x.png#part"}},
      {"file:///x.png?size=2", {}, {"x.png?size=2"}},
      {"file:///bad%2", {}, {"bad%2"}},
      {"file://", {}, {"file:"}},
      {"file:relative/a.png", {}, {"a.png"}},
      {"file:///folder/\r\nfile:///b.webp", {"/folder/", "/b.webp"}, {}},
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    UriListEntries entries = parse_uri_list(c.list);
    EXPECT_EQ(entries.paths, c.paths) << c.list;
    EXPECT_EQ(entries.refused, c.refused) << c.list;
  }
}

TEST(FileDrop, OnlyListsNamingLocalFilesAreTakenOver) {
  EXPECT_TRUE(names_local_files("file:///tmp/a.png"));
  // One local file among other addresses is enough.
  EXPECT_TRUE(names_local_files("https://example.com/\r\nfile:///tmp/a.png\r\n"));
  EXPECT_FALSE(names_local_files("https://example.com/a.png\r\n"));
  EXPECT_FALSE(names_local_files("# file:///tmp/a.png\r\n"));
  EXPECT_FALSE(names_local_files("file://server/share/a.png"));
  EXPECT_FALSE(names_local_files(""));
}

TEST(FileDrop, KeepsRegularFilesWithTheirSizesAndRefusesEverythingElse) {
  test_support::TempDir dir;
  test_support::write_file(dir / "a.png", "12345");
  test_support::write_file(dir / "empty.mp3", "");
  fs::create_directory(dir / "folder.png");
  // Links are followed: this one is kept under its own name with its target's size, 5, while the
  // dangling one is refused.
  fs::create_symlink(dir / "a.png", dir / "link.png");
  fs::create_symlink(dir / "gone.png", dir / "dangling.png");
  ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);

  UriListEntries entries;
  for (const char* name : {"a.png", "folder.png", "link.png", "missing.jpg", "dangling.png", "pipe.wav", "empty.mp3"}) {
    entries.paths.push_back((dir / name).string());
  }
  // Names refused while parsing come after those refused on disk, so b.png is expected last.
  entries.refused = {"b.png"};
  FileDrop drop = examine_drop(entries);
  ASSERT_EQ(drop.files.size(), 3u);
  EXPECT_EQ(drop.files[0].path, (dir / "a.png").string());
  EXPECT_EQ(drop.files[0].name, "a.png");
  EXPECT_EQ(drop.files[0].size, 5u);
  EXPECT_EQ(drop.files[1].name, "link.png");
  EXPECT_EQ(drop.files[1].size, 5u);
  EXPECT_EQ(drop.files[2].name, "empty.mp3");
  EXPECT_EQ(drop.files[2].size, 0u);
  EXPECT_EQ(drop.refused, (Strings{"folder.png", "missing.jpg", "dangling.png", "pipe.wav", "b.png"}));

  // A folder given with its trailing slash is refused under its own name.
  UriListEntries folder;
  folder.paths = {(dir / "folder.png").string() + "/"};
  EXPECT_EQ(examine_drop(folder).refused, Strings{"folder.png"});
}

TEST(FileDrop, PayloadCarriesThePointFilesAndRefusedNames) {
  FileDrop drop;
  drop.files.push_back({"/tmp/\"q\"/\xE5\x9B\xBE.png", "\xE5\x9B\xBE.png", 67108864});
  drop.refused = {"notes.txt"};
  // The point is rounded, not cut: 33.6 becomes 34.
  auto payload = json::parse(file_drop_payload(drop, 120.4, 33.6));
  ASSERT_TRUE(payload) << payload.error();
  EXPECT_EQ(*payload, json::parse(R"({"x":120,"y":34,"files":[{"path":"/tmp/\"q\"/图.png","name":"图.png",)"
                                  R"("size":67108864}],"refused":["notes.txt"]})")
                          .value());
  // Compared as text: an empty drop still carries both arrays, and the keys are in alphabetical
  // order.
  EXPECT_EQ(file_drop_payload({}, 0, 0), R"({"files":[],"refused":[],"x":0,"y":0})");
}

}  // namespace
}  // namespace kd::platform
