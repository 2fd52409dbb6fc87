// Media usage and cleanup against a real local repository, with a fixed clock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>

#include "core/clock.hpp"
#include "support/media_files.hpp"
#include "media_usage/media_usage.hpp"
#include "storage/repository.hpp"

namespace kd::media {
namespace {

using namespace kd::media_test;

// One day in milliseconds, 24 * 60 * 60 * 1000, the unit of the fixture's now and of the offsets
// given to modified_at.
constexpr std::int64_t kDay = 86'400'000;

// Gives a test its own data folder, a repository opened on it, a raw SQLite connection to the same
// database and a time it controls. Helpers place media files and stored texts; scan_now then reads
// them together.
class MediaUsageTest : public ::testing::Test {
 protected:
  // The repository has to be opened first: the raw connection is opened without
  // SQLITE_OPEN_CREATE, so it fails if the database file does not exist yet.
  void SetUp() override {
    auto opened = storage::Repository::open(dir.path());
    ASSERT_TRUE(opened) << opened.error();
    repo.emplace(std::move(*opened));
    // A second connection of the test's own writes rows and breaks tables under the repository.
    ASSERT_EQ(sqlite3_open_v2((dir / storage::kDatabaseFile).c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // Two connections share one database file, so a lock held by the other is waited for up to ten
    // seconds instead of failing at once with SQLITE_BUSY.
    sqlite3_busy_timeout(raw, 10'000);
    // Files made now are 30 days old for the scan.
    now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count() +
          30 * kDay;
    // The hook captures this and reads now on each call, so it must not outlive the fixture;
    // TearDown takes it out again.
    clock::set_for_tests([this] { return now; });
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp. raw may still be null then, which sqlite3_close_v2
    // accepts as a no-op.
    sqlite3_close_v2(raw);
    clock::set_for_tests({});
  }

  // The file gets the real current time as its modification time, so it counts as 30 days old
  // unless modified_at changes it.
  fs::path asset(const std::string& name, std::size_t size) {
    fs::path p = dir / "assets" / name;
    write_file(p, std::string(size, 'm'));
    return p;
  }
  // Sets the modification time to `ms` after the fixed now (negative: before).
  void modified_at(const fs::path& p, std::int64_t offset_ms) {
    const std::int64_t t = now + offset_ms;
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = t / 1000;
    // The remainder of whole seconds becomes nanoseconds: t = 1,700,000,000,123 gives tv_sec
    // 1,700,000,000 and tv_nsec 123,000,000.
    times[0].tv_nsec = times[1].tv_nsec = (t % 1000) * 1'000'000;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  // Runs one statement with a single text parameter. The text is bound by its length in bytes, so
  // content that is not valid UTF-8 reaches the table unchanged. A failed assertion leaves only
  // this helper, not the test that called it.
  void store(const char* sql, const std::string& text) {
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, sql, -1, &stmt, nullptr), SQLITE_OK);
    sqlite3_bind_text(stmt, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
  }
  // The workspace is the single row with id 1, so a second call replaces the text, while
  // snapshot_text adds a row per call.
  void workspace_text(const std::string& text) {
    store("INSERT INTO workspace(id,data,updated_at) VALUES(1,?1,'t') ON CONFLICT(id) DO UPDATE SET data=excluded.data",
          text);
  }
  void snapshot_text(const std::string& text) { store("INSERT INTO snapshots(data,created_at) VALUES(?1,'t')", text); }

  // Passes now explicitly. remove_unused_media and media_usage take no time argument and depend on
  // the clock hook from SetUp.
  Result<ScanResult> scan_now(const KeepSet& keep = {}) { return scan(dir.path(), &*repo, keep, now); }

  // Sorted so that the expectations do not depend on the order in which the scan lists files.
  std::vector<std::string> unused_names(const ScanResult& r) {
    std::vector<std::string> out;
    for (const auto& [id, size] : r.unused) out.push_back(id);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared first and therefore destroyed last, after the repository that works inside this
  // folder.
  TempDir dir;
  std::optional<storage::Repository> repo;
  sqlite3* raw = nullptr;
  std::int64_t now = 0;
};

TEST_F(MediaUsageTest, FileRules) {
  asset("old.png", 10);
  asset("kept.png", 20);
  asset(".hidden.png", 30);
  asset("notes.txt", 40);
  // Seven days are 604,800,000 ms. This file is one second younger and is spared; week.png below
  // is exactly that old and counts as unused, so the limit is inclusive.
  modified_at(asset("recent.png", 50), -604'799'000);
  modified_at(asset("week.png", 60), -604'800'000);
  modified_at(asset("future.png", 70), 3'600'000);
  // A link and a directory with media names are left out of both the totals and the unused list.
  fs::create_symlink(dir / "assets" / "old.png", dir / "assets" / "link.png");
  fs::create_directory(dir / "assets" / "dir.png");
  // unknown.png matches no file, which shows that a stale name in the keep set does no harm.
  auto r = scan_now({"kept.png", "unknown.png"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->usage.total_files, 7u);
  // 10+20+30+40+50+60+70: the hidden file and notes.txt count towards the totals although neither
  // is ever listed as unused.
  EXPECT_EQ(r->usage.total_bytes, 280u);
  EXPECT_EQ(unused_names(*r), (std::vector<std::string>{"old.png", "week.png"}));
  EXPECT_EQ(r->usage.unused_files, 2u);
  EXPECT_EQ(r->usage.unused_bytes, 70u);
}

TEST_F(MediaUsageTest, ReferencesInEveryStoredText) {
  for (auto name : {"in-workspace.png", "in-snapshot.png", "in-recovery.png", "inside.png", "after-slash.png",
                    "after-colon.png", "case.png", "non-ascii.png", "free.png"})
    asset(name, 1);
  // A name counts only as a whole run of name characters: the slash ends the run before
  // after-slash.png, but xinside.png and inside.png5 are longer runs, so inside.png stays unused.
  workspace_text(R"({"items":[{"assetId":"in-workspace.png"}],"src":"assets/after-slash.png","x":"xinside.png inside.png5"})");
  // A colon also separates names, and the comparison is case-sensitive: CASE.png does not protect
  // case.png.
  snapshot_text(R"({"assetId":"in-snapshot.png","u":"asset:after-colon.png","c":"CASE.png"})");
  // Bytes outside ASCII separate names too, even where they are not valid UTF-8, so non-ascii.png
  // is found between them.
  snapshot_text("é\xffnon-ascii.png\xc3");
  // This is not valid JSON, yet the name in it counts, since texts are searched for names and not
  // parsed.
  write_file(dir / "recovered-original-1700000000000.json", "damaged [in-recovery.png");
  write_file(dir / "recovered-original-x.txt", "free.png");  // not a recovery copy
  auto r = scan_now();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(unused_names(*r), (std::vector<std::string>{"case.png", "free.png", "inside.png"}));
}

TEST_F(MediaUsageTest, NoStoredTextsMeansEveryOldMediumIsUnused) {
  asset("a.png", 3);
  asset("b.mp4", 4);
  auto r = scan_now();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->usage.to_json(), R"({"totalBytes":7,"totalFiles":2,"unusedBytes":7,"unusedFiles":2})");
}

TEST_F(MediaUsageTest, RemoveUnusedMedia) {
  asset("gone.png", 5);
  asset("also-gone.webm", 6);
  asset("kept.png", 7);
  asset("used.png", 8);
  // One day old, so it survives without being referenced or kept.
  modified_at(asset("young.png", 9), -kDay);
  workspace_text(R"(["used.png"])");
  auto cleanup = remove_unused_media(*repo, {"kept.png"});
  ASSERT_TRUE(cleanup) << cleanup.error();
  // Removed are 5 + 6 = 11 bytes. The usage describes the folder after the removal: 7 + 8 + 9 = 24
  // bytes in three files.
  EXPECT_EQ(cleanup->to_json(),
            R"({"removedFiles":2,"removedBytes":11,"failedFiles":0,)"
            R"("usage":{"totalBytes":24,"totalFiles":3,"unusedBytes":0,"unusedFiles":0}})");
  EXPECT_EQ(names_in(dir / "assets"), (std::vector<std::string>{"kept.png", "used.png", "young.png"}));
  auto usage = media_usage(*repo, {});
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->unused_files, 1u);  // kept.png, no longer kept
}

TEST_F(MediaUsageTest, ScanFailures) {
  asset("a.png", 1);
  // A directory with the name of a recovery copy is picked up by the scan and then fails when it
  // is read.
  fs::create_directory(dir / "recovered-original-5.json");
  EXPECT_EQ(scan_now().error(), "无法读取恢复副本：Is a directory");
  fs::remove(dir / "recovered-original-5.json");
  ASSERT_EQ(sqlite3_exec(raw, "DROP TABLE snapshots", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(scan_now().error(), "无法读写本地数据库，请保留数据目录并检查磁盘空间：no such table: snapshots");
  // The snapshots table is still missing here, so the expected text also shows that an unreadable
  // assets folder is reported ahead of the database error.
  fs::remove_all(dir / "assets");
  EXPECT_EQ(scan_now().error(), "无法读取素材目录：No such file or directory");
  EXPECT_EQ(remove_unused_media(*repo, {}).error(), "无法读取素材目录：No such file or directory");
}

// The tokenizer works on the caller's map and erases each name it finds, so the entries left at
// the end are those without a reference.
TEST(Tokens, RunsAcrossPiecesAndLongRuns) {
  SizeByName candidates = {{"abc.png", 1}, {"x.png", 2}, {"y.png", 3}, {"z.png", 4}, {"w.png", 5}};
  Tokenizer t(candidates);
  // abc.png is split between two pieces; the run goes on across the border and ends at the space.
  t.feed("see abc.p");
  t.feed("ng and ");
  t.feed(std::string(500, 'q') + "x.png");  // part of one long run: no reference
  // The space ends the long run. finish then closes "y." as a token of its own, so the "png" that
  // follows cannot complete y.png.
  t.feed(" y.");
  t.finish();
  t.feed("png");  // after finish, a new token
  t.finish();
  t.feed("z.");   // a run across three pieces
  t.feed("p");
  // The comma ends z.png, while w.png has nothing after it and is only recognised by the finish
  // below.
  t.feed("ng,w.png");
  t.finish();
  EXPECT_EQ(candidates.size(), 2u);
  EXPECT_TRUE(candidates.contains("x.png"));
  EXPECT_TRUE(candidates.contains("y.png"));
}

}  // namespace
}  // namespace kd::media
