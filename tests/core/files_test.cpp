/*
 * Checks the file helpers on a real file system, inside a temporary folder. The tests cover
 * creating, opening, reading with a limit, atomic replacement, folder creation, descriptor
 * ownership and path handling. Many of them set up an obstacle, such as a link, a folder or a
 * pipe, then check both the error text and that nothing else on disk changed. Error texts are the
 * system's wording for errno values, except for the size limit messages.
 */
#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/temp_files.hpp"

namespace kd::files {
namespace {

// Googletest builds a new fixture object for each test, so tests do not share a TempDir object.
// The entry counts depend on the folder holding nothing but what the test itself made.
class FilesTest : public ::testing::Test {
 protected:
  // The stream is a temporary, so it is flushed and closed when the statement ends and the text
  // can be read straight afterwards.
  static void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  // Gives an empty string for a missing file as well as for an empty one, so a test that expects
  // "" needs another check that the file exists.
  static std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Counts direct children, hidden files included, which is how a leftover temporary file would
  // show up.
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }

  // Must stay above dir_: members are initialised in declaration order and dir_ reads its path
  // from here.
  test_support::TempDir temp_;
  const fs::path dir_ = temp_.path();
};

TEST_F(FilesTest, CreateNewWritesAndRefusesExistingFileAndLink) {
  auto fd = create_new(dir_ / "a", 0600);
  ASSERT_TRUE(fd) << fd.error();
  ASSERT_TRUE(write_all(fd->get(), std::string_view("hello")));
  fd->reset();
  EXPECT_EQ(read_text(dir_ / "a"), "hello");
  // 0600 has no group or other bits, so a usual umask such as 022 takes nothing away from it.
  EXPECT_EQ(fs::status(dir_ / "a").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  auto again = create_new(dir_ / "a");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "File exists");

  // Neither a link to an existing file nor a dangling link is followed.
  fs::create_symlink(dir_ / "a", dir_ / "link");
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  EXPECT_FALSE(create_new(dir_ / "link"));
  EXPECT_FALSE(create_new(dir_ / "dangling"));
  // Following the dangling link would have created this file.
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  EXPECT_EQ(read_text(dir_ / "a"), "hello");

  auto missing_folder = create_new(dir_ / "no" / "file");
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error(), "No such file or directory");
}

TEST_F(FilesTest, OpenRegularNoFollowRefusesLinkDirectoryAndFifo) {
  write_text(dir_ / "f", "content");
  auto fd = open_regular_no_follow(dir_ / "f");
  ASSERT_TRUE(fd) << fd.error();
  auto text = read_all(fd->get(), 100, "too big");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "content");

  fs::create_symlink(dir_ / "f", dir_ / "link");
  auto link = open_regular_no_follow(dir_ / "link");
  ASSERT_FALSE(link);
  // The wording for ELOOP, which open() reports when O_NOFOLLOW meets a link.
  EXPECT_EQ(link.error(), "Too many levels of symbolic links");

  fs::create_directory(dir_ / "d");
  auto d = open_regular_no_follow(dir_ / "d");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "Is a directory");

  // Opening a FIFO for reading normally blocks until a writer appears, and here none ever does.
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  EXPECT_FALSE(open_regular_no_follow(dir_ / "pipe"));  // and does not hang

  auto missing = open_regular_no_follow(dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST_F(FilesTest, ReadAllHonoursTheLimit) {
  write_text(dir_ / "f", std::string(100, 'x'));
  // The limit is inclusive: 100 bytes pass with 100 and fail with 99.
  EXPECT_EQ(read_file_no_follow(dir_ / "f", 100)->size(), 100u);
  auto over = read_file_no_follow(dir_ / "f", 99, "payload too large");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "payload too large");
  // Without a message argument the default text is used.
  EXPECT_EQ(read_file_no_follow(dir_ / "f", 99).error(), "file too large");

  // A pipe has no size up front: the limit applies while reading.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // 50 bytes fit in the pipe's buffer, so the write returns although nobody is reading yet.
  ASSERT_TRUE(write_all(p[1], std::string(50, 'y')));
  ::close(p[1]);
  // Takes over the read end; the write end is closed by now, so a reader would see the end of the
  // data.
  Fd reader(p[0]);
  auto r = read_all(reader.get(), 49, "pipe too large");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "pipe too large");
}

TEST_F(FilesTest, AtomicReplaceReplacesAndLeavesNoTemporaryFile) {
  const fs::path target = dir_ / "state.json";
  ASSERT_TRUE(atomic_replace(target, "first"));
  EXPECT_EQ(read_text(target), "first");
  ASSERT_TRUE(atomic_replace(target, "second, longer", {.mode = 0640, .sync_folder = false}));
  EXPECT_EQ(read_text(target), "second, longer");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(atomic_replace(target, ""));
  EXPECT_EQ(read_text(target), "");
  // One entry means that three replacements left no temporary file. It also shows that the target
  // still exists after the empty write, which read_text alone cannot tell.
  EXPECT_EQ(entries(), 1u);
}

TEST_F(FilesTest, AtomicReplaceReplacesALinkInsteadOfFollowingIt) {
  write_text(dir_ / "elsewhere", "untouched");
  fs::create_symlink(dir_ / "elsewhere", dir_ / "target");
  ASSERT_TRUE(atomic_replace(dir_ / "target", "new"));
  // The link's own name is replaced, and the file it pointed to keeps its content.
  EXPECT_FALSE(fs::is_symlink(dir_ / "target"));
  EXPECT_EQ(read_text(dir_ / "target"), "new");
  EXPECT_EQ(read_text(dir_ / "elsewhere"), "untouched");
}

TEST_F(FilesTest, AtomicReplaceFailuresLeaveNothingBehind) {
  auto missing = atomic_replace(dir_ / "missing" / "file", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");

  // Renaming over a folder fails after the temporary file was written: it must be removed.
  fs::create_directory(dir_ / "folder");
  auto over_folder = atomic_replace(dir_ / "folder", "x");
  ASSERT_FALSE(over_folder);
  EXPECT_EQ(over_folder.error(), "Is a directory");
  // The one entry is the folder itself.
  EXPECT_EQ(entries(), 1u);
  EXPECT_TRUE(fs::is_directory(dir_ / "folder"));
}

TEST_F(FilesTest, TempPathBesideTarget) {
  auto a = temp_path_beside(dir_ / "name.json");
  auto b = temp_path_beside(dir_ / "name.json");
  // The temporary file has to share the target's folder because rename() cannot move a file
  // between file systems.
  EXPECT_EQ(a.parent_path(), dir_);
  // Two calls for one target must differ, or two writers could use the same temporary file.
  EXPECT_NE(a, b);
  std::string file = a.filename().string();
  // Searching backwards from position 0 can match at the start alone, so this tests for a prefix.
  EXPECT_EQ(file.rfind(".name.json.", 0), 0u) << file;
  EXPECT_TRUE(file.ends_with(".tmp")) << file;
}

TEST_F(FilesTest, CreateDirsMakesParentsWithModeAndRefusesAFileInTheWay) {
  const fs::path deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(create_dirs(deep, 0700));
  EXPECT_TRUE(fs::is_directory(deep));
  // Looks at the topmost new folder, as the mode has to reach the parents and not just the last
  // one.
  EXPECT_EQ(fs::status(dir_ / "a").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(create_dirs(deep));  // already there
  write_text(dir_ / "file", "x");
  // A regular file stands where a parent folder is needed, which gives ENOTDIR.
  auto blocked = create_dirs(dir_ / "file" / "sub");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Not a directory");
}

TEST_F(FilesTest, FdOwnsItsDescriptor) {
  // The raw number is kept so that it can be probed after its owner is gone.
  int raw = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    Fd a(raw);
    Fd b;
    b = std::move(a);
    EXPECT_FALSE(a.valid());  // NOLINT: moved-from is empty
    EXPECT_TRUE(b.valid());
    EXPECT_TRUE(stat_fd(b.get()));
    EXPECT_TRUE(sync_fd(b.get()));
  }
  // Cleared first so that EBADF must come from the fcntl() call. Nothing may open a descriptor
  // between the scope's end and that call, since the number could be reused.
  errno = 0;
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(stat_fd(-1));
  EXPECT_EQ(describe_errno(ENOENT), "No such file or directory");
}

TEST(LastComponent, SkipsEmptyAndDotComponentsAndRefusesDotDot) {
  // Just the final component decides. "x/.." is refused and does not fall back to "x", while
  // "../a" gives "a" because its ".." comes earlier. A name such as ".hidden" is not a dot
  // component.
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"a.png", "a.png"},         {"/x/y/a.png", "a.png"}, {"x//a.png/", "a.png"},
      {"x/a.png/./.", "a.png"},   {"x/.hidden", ".hidden"}, {"", std::nullopt},
      {"/", std::nullopt},        {".", std::nullopt},      {"./", std::nullopt},
      {"x/..", std::nullopt},     {"x/../", std::nullopt},  {"../a", "a"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(last_component(path), want) << path;
}

}  // namespace
}  // namespace kd::files
