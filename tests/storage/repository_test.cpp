/*
 * Runs the document store against real SQLite files in temporary directories and checks both what
 * its calls return and what the tables hold afterwards. Most tests build a small document with
 * workspace(), store it through a repository, then read or damage the same file through Peek, a
 * second connection that sees what has been committed. Where the age of a snapshot or a timestamp
 * matters, a FixedClock is set up before the first save and moved by hand, so a limit can be met
 * to the millisecond. Stored texts are compared with to_compact of the expected document, because
 * that is the form in which a save writes them.
 */
#include "storage/repository.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "storage/canvas_memo.hpp"
#include "storage/fwd.hpp"
#include "storage/test_support.hpp"
#include "storage/validator.hpp"

namespace {

using kd::json::Value;
using kd::testing_support::FixedClock;
using kd::testing_support::TempDir;
using namespace kd::storage;
namespace fs = std::filesystem;

constexpr std::int64_t kStart = 1'780'000'000'000;  // a fixed instant in 2026

// A valid workspace whose canvas name tells documents apart.
Value workspace(const std::string& name, int items = 1) {
  Value list = Value::array();
  for (int i = 0; i < items; ++i) {
    // Ids n0, n1 and so on keep the items distinct, and each content repeats the name, so "note A"
    // can be searched for in a stored text. An empty name gives a document that fails the checks,
    // which one test relies on.
    list.push_back(Value{{"id", "n" + std::to_string(i)}, {"type", "text"}, {"title", ""}, {"createdAt", "c"},
                         {"x", i}, {"y", 0}, {"width", 10}, {"height", 10}, {"content", "note " + name}});
  }
  Value project{{"id", "p1"},
                {"name", name},
                {"createdAt", "2026-01-01T00:00:00.000Z"},
                {"updatedAt", "2026-01-01T00:00:00.000Z"},
                {"viewport", Value{{"x", 0}, {"y", 0}, {"zoom", 1}}},
                {"items", list}};
  return Value{{"schemaVersion", 2u}, {"activeProjectId", "p1"}, {"projects", Value::array({project})}};
}

// A second connection for looking at (and damaging) what the repository stored.
class Peek {
 public:
  // Must come after the repository has been opened: sqlite3_open creates a missing file, and the
  // first query would then abort for want of the tables.
  explicit Peek(const fs::path& dir) {
    if (sqlite3_open((dir / "orvel.sqlite3").c_str(), &db_) != SQLITE_OK) std::abort();
    // A statement that meets the repository's lock waits up to ten seconds instead of coming back
    // busy at once, which exec would turn into an abort.
    sqlite3_busy_timeout(db_, 10'000);
  }
  // sqlite3_close refuses a connection with unfinished statements, so column and exec each
  // finalize theirs before they return.
  ~Peek() { sqlite3_close(db_); }
  // Gives the first column of each row as text, whatever its type: SQLite converts a number, so a
  // count of three arrives as "3". A NULL becomes "<null>", to tell it from an empty text.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) std::abort();
    while (sqlite3_step(s) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(s, 0);
      // The pointer holds only until the next step, so the text is copied here.
      out.emplace_back(t ? reinterpret_cast<const char*>(t) : "<null>");
    }
    // Ends the read as well. A statement left open could keep this connection on an old view of
    // the database and hide later commits.
    sqlite3_finalize(s);
    return out;
  }
  std::string one(const std::string& sql) {
    auto c = column(sql);
    return c.empty() ? "<none>" : c.front();
  }
  // For one statement that returns no rows: anything but SQLITE_DONE aborts, a returned row
  // included. The trigger made further down counts as one statement, despite the semicolons in its
  // body.
  void exec(const std::string& sql, const std::string& bound = {}) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) std::abort();
    // The bound text goes in by its byte length, and SQLITE_TRANSIENT has SQLite take its own
    // copy.
    if (sql.find("?1") != std::string::npos)
      sqlite3_bind_text(s, 1, bound.data(), static_cast<int>(bound.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(s) != SQLITE_DONE) std::abort();
    sqlite3_finalize(s);
  }
  int snapshots() { return std::stoi(one("SELECT count(*) FROM snapshots")); }
  std::string row() { return one("SELECT data FROM workspace WHERE id=1"); }
  // Changes the text alone and leaves updated_at as it was. An UPDATE without a matching row does
  // nothing, so a save has to come first.
  void set_row(const std::string& text) { exec("UPDATE workspace SET data=?1 WHERE id=1", text); }
  // The date lies months before kStart. A snapshot added here is therefore old by the tests' fixed
  // clock, and being the newest by id it makes the next replacing save due for a snapshot.
  void add_snapshot(const std::string& text) {
    exec("INSERT INTO snapshots(data,created_at) VALUES(?1,'2026-01-01T00:00:00.000Z')", text);
  }

 private:
  sqlite3* db_ = nullptr;
};

// Directory order is unspecified, so callers check the count before they look at a single copy.
std::vector<fs::path> recovery_copies(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("recovered-original-")) out.push_back(e.path());
  }
  return out;
}

Repository open_ok(const fs::path& dir) {
  auto r = Repository::open(dir);
  // The ASSERT macros return from the function without a value and so cannot be used here;
  // ADD_FAILURE records the message instead.
  if (!r) ADD_FAILURE() << r.error();
  return std::move(*r);
}

TEST(Repository, FreshDirectory) {
  TempDir tmp;
  // Two levels that do not exist yet, so open has to create the parents as well.
  const fs::path dir = tmp.path() / "data" / "nested";
  auto repo = open_ok(dir);
  EXPECT_TRUE(fs::is_directory(dir / "assets"));
  EXPECT_TRUE(fs::is_regular_file(dir / "orvel.sqlite3"));
  auto loaded = repo.load();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_FALSE(loaded->workspace.has_value());
  EXPECT_FALSE(loaded->recovered);
  EXPECT_FALSE(loaded->backup_available);
  EXPECT_EQ(loaded->assets_dir, (dir / "assets").string());
  // to_json puts the workspace first and does not sort its keys, unlike serialize, which is
  // checked further down.
  EXPECT_EQ(loaded->to_json(), "{\"workspace\":null,\"assetsDir\":\"" + (dir / "assets").string() +
                                   "\",\"recovered\":false,\"backupAvailable\":false}");
  Peek peek(dir);
  // WAL mode is recorded in the database file, so a second connection reports it too.
  EXPECT_EQ(peek.one("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(peek.column("SELECT name FROM sqlite_master WHERE type='table' AND name IN ('workspace','snapshots') "
                        "ORDER BY name"),
            (std::vector<std::string>{"snapshots", "workspace"}));
  // With no document stored the catalog is an empty list, not an error.
  EXPECT_EQ(repo.canvas_catalog()->size(), 0u);
}

TEST(Repository, OpenFailuresAreStructural) {
  TempDir tmp;
  // "assets" is a file.
  fs::create_directories(tmp.path() / "a");
  // A plain file under the folder's name makes creating the assets folder fail.
  kd::testing_support::write_file(tmp.path() / "a" / "assets", "x");
  auto r = Repository::open(tmp.path() / "a");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("无法创建素材目录：")) << r.error();
  // The database is a folder.
  fs::create_directories(tmp.path() / "b" / "orvel.sqlite3");
  r = Repository::open(tmp.path() / "b");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("无法读写本地数据库，请保留数据目录并检查磁盘空间：")) << r.error();
  // The prefix alone would also satisfy starts_with; the greater length shows that a cause follows
  // the colon.
  EXPECT_GT(r.error().size(), std::string("无法读写本地数据库，请保留数据目录并检查磁盘空间：").size());
}

TEST(Repository, SchemaVersionIsRecordedAndANewerOneRefused) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  {
    // The block closes the repository, so each version set below is met by a new open.
    auto repo = open_ok(dir);
    ASSERT_TRUE(repo.save(workspace("kept"), false));
  }
  Peek peek(dir);
  EXPECT_EQ(peek.one("PRAGMA user_version"), "1");
  // A file from before the version was recorded has the same tables and reads 0.
  peek.exec("PRAGMA user_version=0");
  {
    auto repo = open_ok(dir);
    EXPECT_EQ(repo.load()->workspace->at("projects")[0]["name"], "kept");
  }
  EXPECT_EQ(peek.one("PRAGMA user_version"), "1");
  // A later program's file is left as it is.
  peek.exec("PRAGMA user_version=7");
  auto refused = Repository::open(dir);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "无法读写本地数据库，请保留数据目录并检查磁盘空间：the database has schema version 7, newer than this "
            "program's 1");
  // The refusal comes before any write: both the version number and the stored row are as they
  // were.
  EXPECT_EQ(peek.one("PRAGMA user_version"), "7");
  EXPECT_NE(peek.row().find("kept"), std::string::npos);
}

TEST(Repository, StoredTextsAreWalkedCurrentFirst) {
  TempDir tmp;
  auto repo = open_ok(tmp.path());
  std::vector<std::string> seen;
  ASSERT_TRUE(repo.for_each_stored_text([&](std::string_view text) { seen.emplace_back(text); }));
  EXPECT_TRUE(seen.empty());
  Peek peek(tmp.path());
  ASSERT_TRUE(repo.save(workspace("now"), false));
  // Neither text is a document, so the walk must hand texts over without parsing them. Both get
  // the same created_at, which leaves the ids to decide that "newer" comes first.
  peek.add_snapshot("older");
  peek.add_snapshot("newer");
  ASSERT_TRUE(repo.for_each_stored_text([&](std::string_view text) { seen.emplace_back(text); }));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NE(seen[0].find("note now"), std::string::npos);
  EXPECT_EQ(seen[1], "newer");
  EXPECT_EQ(seen[2], "older");
}

TEST(Repository, SnapshotRotationFollowsTheClock) {
  TempDir tmp;
  FixedClock clock(kStart);
  auto repo = open_ok(tmp.path());
  Peek peek(tmp.path());

  // Nothing is replaced by a first save, so there is no text to snapshot.
  ASSERT_TRUE(repo.save(workspace("A"), false));
  EXPECT_EQ(peek.snapshots(), 0) << "first save";
  EXPECT_EQ(peek.one("SELECT updated_at FROM workspace"), kd::clock::rfc3339_ms(kStart));

  clock.advance(1'000);
  ASSERT_TRUE(repo.save(workspace("B"), false));
  EXPECT_EQ(peek.snapshots(), 1) << "no snapshot yet, so the replaced text is kept";
  EXPECT_EQ(peek.one("SELECT data FROM snapshots ORDER BY id DESC"), kd::json::to_compact(workspace("A")));
  EXPECT_EQ(peek.one("SELECT created_at FROM snapshots ORDER BY id DESC"), kd::clock::rfc3339_ms(kStart + 1'000));

  // The newest snapshot was made at kStart + 1,000 ms. This save runs at kStart + 60,999 ms, which
  // makes it 59,999 ms old, one short of the limit.
  clock.advance(59'999);
  ASSERT_TRUE(repo.save(workspace("C"), false));
  EXPECT_EQ(peek.snapshots(), 1) << "+59.999 s";

  // One millisecond more makes the age exactly 60,000 ms, which already counts as due.
  clock.advance(1);
  ASSERT_TRUE(repo.save(workspace("D"), false));
  EXPECT_EQ(peek.snapshots(), 2) << "+60 s";
  // The snapshot holds C, the text that D replaces. B was overwritten while the newest snapshot
  // was still young, so it was never kept.
  EXPECT_EQ(peek.one("SELECT data FROM snapshots ORDER BY id DESC"), kd::json::to_compact(workspace("C")));

  // Identical text: nothing written, forced or not.
  const std::string updated = peek.one("SELECT updated_at FROM workspace");
  // Two minutes later a snapshot would be due by age, so it is the equal text alone that stops
  // both saves from writing.
  clock.advance(120'000);
  ASSERT_TRUE(repo.save(workspace("D"), false));
  ASSERT_TRUE(repo.save(workspace("D"), true));
  EXPECT_EQ(peek.snapshots(), 2);
  EXPECT_EQ(peek.one("SELECT updated_at FROM workspace"), updated);

  clock.advance(1);
  ASSERT_TRUE(repo.save(workspace("E"), false));
  EXPECT_EQ(peek.snapshots(), 3) << "120 s after the newest snapshot";
  // The save of E made a snapshot at this same instant, so only the force flag can bring about
  // another.
  ASSERT_TRUE(repo.save(workspace("F"), true));
  EXPECT_EQ(peek.snapshots(), 4) << "forced";

  // A newest snapshot dated in the future counts as young.
  clock.set(kStart - 3'600'000);
  // The newest snapshot is dated kStart + 181,001 ms and the clock now reads kStart - 3,600,000
  // ms. The age comes out negative, which is below 60 s, so none is made.
  ASSERT_TRUE(repo.save(workspace("G"), false));
  EXPECT_EQ(peek.snapshots(), 4) << "clock set back";
}

TEST(Repository, UnparsableSnapshotTimeCountsAsNone) {
  TempDir tmp;
  FixedClock clock(kStart);
  auto repo = open_ok(tmp.path());
  Peek peek(tmp.path());
  ASSERT_TRUE(repo.save(workspace("A"), false));
  ASSERT_TRUE(repo.save(workspace("B"), false));
  ASSERT_EQ(peek.snapshots(), 1);
  // The clock never moves in this test. With a readable time the snapshot would be 0 s old and the
  // save of C would add none.
  peek.exec("UPDATE snapshots SET created_at='yesterday'");
  ASSERT_TRUE(repo.save(workspace("C"), false));
  EXPECT_EQ(peek.snapshots(), 2);
}

TEST(Repository, InvalidCurrentTextIsOverwrittenWithoutSnapshot) {
  TempDir tmp;
  FixedClock clock(kStart);
  auto repo = open_ok(tmp.path());
  Peek peek(tmp.path());
  ASSERT_TRUE(repo.save(workspace("A"), false));
  peek.set_row("{not json");
  // Forced, and with no snapshot yet, this save would keep the text it replaces if that text were
  // valid. The count of 0 shows that damage outweighs both reasons.
  ASSERT_TRUE(repo.save(workspace("B"), true));
  EXPECT_EQ(peek.snapshots(), 0);
  EXPECT_EQ(peek.row(), kd::json::to_compact(workspace("B")));
}

// The repository remembers what it stored last; a text another connection put there meanwhile is
// what the next save compares with and snapshots.
TEST(Repository, ATextStoredByAnotherConnectionIsReadAgain) {
  TempDir tmp;
  FixedClock clock(kStart);
  auto repo = open_ok(tmp.path());
  Peek peek(tmp.path());
  ASSERT_TRUE(repo.save(workspace("A"), false));
  // Saving the same document twice leaves the repository remembering A as the stored text, the
  // state that the change underneath must get past.
  ASSERT_TRUE(repo.save(workspace("A"), false));
  peek.set_row(kd::json::to_compact(workspace("B")));
  // Compared with the remembered text alone, this would look unchanged and B would stay in the
  // row.
  ASSERT_TRUE(repo.save(workspace("A"), false));
  EXPECT_EQ(peek.row(), kd::json::to_compact(workspace("A"))) << "the same document as stored last, but not as stored now";

  peek.set_row(kd::json::to_compact(workspace("C")));
  // The save of A over B made a snapshot at kStart, so the clock has to pass 60 s before C can be
  // kept.
  clock.advance(61'000);
  ASSERT_TRUE(repo.save(workspace("D"), false));
  EXPECT_EQ(peek.one("SELECT data FROM snapshots ORDER BY id DESC"), kd::json::to_compact(workspace("C")));
  EXPECT_EQ(peek.row(), kd::json::to_compact(workspace("D")));
  // Its own snapshot is the text it stored last.
  clock.advance(61'000);
  ASSERT_TRUE(repo.save(workspace("E"), false));
  EXPECT_EQ(peek.one("SELECT data FROM snapshots ORDER BY id DESC"), kd::json::to_compact(workspace("D")));
}

// A save whose canvases are all kept from the last one still finds a text another connection
// wrote (or damaged) in the meantime: it is replaced, and a damaged one is never snapshotted.
TEST(Repository, KeptCanvasesStillMeetATextChangedUnderneath) {
  TempDir tmp;
  FixedClock clock(kStart);
  auto repo = open_ok(tmp.path());
  Peek peek(tmp.path());
  CanvasMemo memo;
  // Follows a save from its body: the memo reads it and supplies the known canvases, the
  // repository stores the document and fills fresh with newly checked ones, and the memo keeps
  // those only once the save has succeeded.
  auto save = [&](const Value& document) {
    const std::string body = "{\"workspace\":" + kd::json::to_compact(document) + "}";
    auto read = memo.read(body);
    if (!read) return std::string("not read");
    const auto places = read->places();
    std::vector<std::pair<std::size_t, KnownCanvas>> fresh;
    auto saved = repo.save(DocumentParts{read->args["workspace"], places}, false, &fresh);
    if (!saved) return saved.error();
    memo.keep(*read, std::move(fresh));
    return std::string("saved");
  };
  const Value a = workspace("A", 3);
  ASSERT_EQ(save(a), "saved");
  // workspace() makes a single canvas however many items it has, so one entry is kept.
  ASSERT_EQ(memo.size(), 1u);
  const std::string stored = kd::json::to_compact(a);
  ASSERT_EQ(peek.row(), stored);

  struct Row {
    const char* name;
    std::string underneath;
    int snapshots_after;  // a snapshot is due at each row
  };
  const std::vector<Row> rows = {
      {"damaged text", "{\"schemaVersion\":2,\"projects\":[", 0},
      {"another valid document", kd::json::to_compact(workspace("B")), 1},
      {"a canvas that fails its checks", kd::json::to_compact(workspace("")), 1},
  };
  // The rows run in order on one database, so their snapshot counts add up: 0, then 1 for the
  // valid document B, then still 1.
  for (const auto& row : rows) {
    peek.set_row(row.underneath);
    clock.advance(61'000);
    // The same document as before, so its canvas comes from the memo. The text underneath still
    // has to be read and checked before it may become a snapshot.
    ASSERT_EQ(save(a), "saved") << row.name;
    EXPECT_EQ(peek.row(), stored) << row.name;
    EXPECT_EQ(peek.snapshots(), row.snapshots_after) << row.name;
  }
  EXPECT_EQ(peek.one("SELECT data FROM snapshots ORDER BY id DESC"), kd::json::to_compact(workspace("B")));
}

// A snapshot holds the value it replaced, bytes and type, whether its row is made at the stored
// text's length from the new text, from the body's buffer the new text lies in, or copied by SQL.
TEST(Repository, ASnapshotHoldsTheReplacedValueAsStored) {
  TempDir tmp;
  FixedClock clock(kStart);
  auto repo = open_ok(tmp.path());
  Peek peek(tmp.path());
  CanvasMemo memo;
  const std::string small = kd::json::to_compact(workspace("A", 1));
  const std::string large = kd::json::to_compact(workspace("B", 40));
  // Makes sure the rows below really go from a short text to a long one and back.
  ASSERT_LT(small.size() * 4, large.size());
  // Longer than one piece of the copy.
  Value huge_document = workspace("I", 2);
  huge_document["projects"][0]["items"][1]["content"] = std::string(1'500'000, 'x');
  const std::string huge = kd::json::to_compact(huge_document);
  Value longer_document = huge_document;
  // "note I" has 6 bytes and this note 13, so the new text is just 7 bytes longer than the huge
  // one it replaces.
  longer_document["projects"][0]["items"][0]["content"] = "a longer note";
  struct Row {
    const char* name;
    std::string stored;   // set underneath before the save
    bool as_blob;         // stored as a blob rather than text
    Value document;       // then saved, with a snapshot
    std::size_t padding;  // spaces after the body the document comes in (none: no body)
  };
  const std::vector<Row> rows = {
      {"a shorter text replaced by a longer one", small, false, workspace("C", 40), 0},
      {"a longer text replaced by a shorter one", large, false, workspace("D", 1), 0},
      {"a longer text replaced from a body with room", large, false, workspace("E", 1), large.size()},
      {"a longer text replaced from a body without room", large, false, workspace("F", 1), 1},
      {"a stored blob", small, true, workspace("G", 2), large.size()},
      {"a text of several pieces replaced from a body with room", huge, false, workspace("J", 1), huge.size()},
      {"a text of several pieces replaced by a longer one", huge, false, longer_document, 0},
  };
  ASSERT_TRUE(repo.save(workspace("first"), false));
  for (const auto& row : rows) {
    // Text bound to ?1 is stored as text; the cast stores the same bytes as a blob, so the
    // snapshot's type can be checked as well as its bytes.
    peek.exec(row.as_blob ? "UPDATE workspace SET data=CAST(?1 AS BLOB) WHERE id=1"
                          : "UPDATE workspace SET data=?1 WHERE id=1",
              row.stored);
    const int before = peek.snapshots();
    // Without padding the document is saved as a tree. With it, the document arrives in a body
    // whose buffer is passed along to the save.
    if (row.padding == 0) {
      ASSERT_TRUE(repo.save(row.document, true)) << row.name;
    } else {
      // JSON allows white space after the document, so the added spaces change nothing in what is
      // read and merely make the buffer longer.
      auto body = std::make_shared<std::string>("{\"workspace\":" + kd::json::to_compact(row.document) + "}" +
                                                std::string(row.padding, ' '));
      auto read = memo.read(body);
      ASSERT_TRUE(read) << row.name;
      const auto places = read->places();
      std::vector<std::pair<std::size_t, KnownCanvas>> fresh;
      // Handing over body as the third part lets the save use that buffer. The force flag gives
      // each row its snapshot, although the clock stands still.
      ASSERT_TRUE(repo.save(DocumentParts{read->args["workspace"], places, body}, true, &fresh)) << row.name;
    }
    EXPECT_EQ(peek.snapshots(), before + 1) << row.name;
    EXPECT_EQ(peek.one("SELECT typeof(data) FROM snapshots ORDER BY id DESC"), row.as_blob ? "blob" : "text") << row.name;
    // Compared inside EXPECT_TRUE so that a failure does not print a text of 1.5 million
    // characters.
    EXPECT_TRUE(peek.one("SELECT data FROM snapshots ORDER BY id DESC") == row.stored) << row.name;
    EXPECT_TRUE(peek.row() == kd::json::to_compact(row.document)) << row.name;
    EXPECT_EQ(peek.one("SELECT typeof(data) FROM workspace"), "text") << row.name;
  }
  // A checkpoint snapshots the text it has just stored.
  ASSERT_TRUE(repo.checkpoint(workspace("H", 3)));
  EXPECT_EQ(peek.one("SELECT data FROM snapshots ORDER BY id DESC"), kd::json::to_compact(workspace("H", 3)));
  EXPECT_EQ(peek.one("SELECT typeof(data) FROM snapshots ORDER BY id DESC"), "text");
}

TEST(Repository, CheckpointsKeepTheNewest30) {
  TempDir tmp;
  FixedClock clock(kStart);
  auto repo = open_ok(tmp.path());
  Peek peek(tmp.path());
  ASSERT_TRUE(repo.save(workspace("A"), false));
  // The row already holds this text, so the save step has nothing to write and the one snapshot
  // comes from the checkpoint itself.
  ASSERT_TRUE(repo.checkpoint(workspace("A")));
  EXPECT_EQ(peek.snapshots(), 1) << "a checkpoint of the unchanged document still snapshots";
  EXPECT_EQ(peek.one("SELECT data FROM snapshots"), kd::json::to_compact(workspace("A")));

  for (int i = 0; i < 31; ++i) ASSERT_TRUE(repo.checkpoint(workspace("C" + std::to_string(i))));
  EXPECT_EQ(peek.snapshots(), 30);
  auto ids = peek.column("SELECT id FROM snapshots ORDER BY id");
  // Every save inside a checkpoint ran within 60 s of the previous snapshot, so only the
  // checkpoints' own snapshots were added: 32 in all, ids 1..32, the oldest two pruned.
  EXPECT_EQ(ids.front(), "3");
  EXPECT_EQ(ids.back(), "32");
  EXPECT_EQ(peek.one("SELECT data FROM snapshots ORDER BY id DESC"), kd::json::to_compact(workspace("C30")));

  // Ids keep rising after pruning.
  ASSERT_TRUE(repo.checkpoint(workspace("next")));
  // 33 snapshots have been made by now and 30 are kept, which leaves ids 4 to 33.
  EXPECT_EQ(peek.one("SELECT max(id) FROM snapshots"), "33");
  EXPECT_EQ(peek.one("SELECT min(id) FROM snapshots"), "4");
}

TEST(Repository, FailedSavesChangeNothing) {
  TempDir tmp;
  FixedClock clock(kStart);
  auto repo = open_ok(tmp.path());
  Peek peek(tmp.path());
  ASSERT_TRUE(repo.save(workspace("A"), false));
  const std::string before = peek.row();

  Value v1 = workspace("B");
  // Saving takes no version 1 document, although load and restore accept one and return it as
  // version 2.
  v1["schemaVersion"] = 1u;
  EXPECT_EQ(repo.save(v1, false).error(), "不支持的数据版本，请使用兼容的岚苇版本打开");
  EXPECT_EQ(repo.checkpoint(v1).error(), "不支持的数据版本，请使用兼容的岚苇版本打开");

  // Valid, but over 32 MiB once serialised.
  Value big = workspace("big", 17);
  // 17 items of 2,000,000 bytes make 34,000,000, above the 33,554,432 bytes of 32 MiB. With 16
  // items the contents would come to 32,000,000 and stay below it.
  for (auto& item : big["projects"][0]["items"]) item["content"] = std::string(2'000'000, 'x');
  // Shows that the document passes the checks, so the error that follows can only come from its
  // size.
  ASSERT_TRUE(validate_workspace(big));
  EXPECT_EQ(repo.save(big, false).error(), "画布数据超过 32 MB，请拆分画布");

  EXPECT_EQ(peek.row(), before);
  EXPECT_EQ(peek.snapshots(), 0);
}

// A checkpoint stores its document and its snapshot together or not at all.
TEST(Repository, ACheckpointWhoseSnapshotFailsStoresNothing) {
  TempDir tmp;
  FixedClock clock(kStart);
  auto repo = open_ok(tmp.path());
  Peek peek(tmp.path());
  // A fresh snapshot: the text B replaces is not due for one, only B's own snapshot is written.
  ASSERT_TRUE(repo.checkpoint(workspace("A")));
  const std::string before = peek.row();
  // The trigger makes each insert into snapshots fail with a known message, while an update of the
  // workspace row still works.
  peek.exec("CREATE TRIGGER refuse BEFORE INSERT ON snapshots BEGIN SELECT RAISE(ABORT, 'no room'); END");

  EXPECT_EQ(repo.checkpoint(workspace("B")).error(), db_error("no room"));
  // The row had been updated to B before the snapshot failed; finding A again shows that both
  // belong to one transaction.
  EXPECT_EQ(peek.row(), before);
  EXPECT_EQ(peek.snapshots(), 1);

  // Nothing of the failed checkpoint is taken for stored: the next one writes both.
  peek.exec("DROP TRIGGER refuse");
  ASSERT_TRUE(repo.checkpoint(workspace("B")));
  EXPECT_EQ(peek.row(), kd::json::to_compact(workspace("B")));
  EXPECT_EQ(peek.column("SELECT data FROM snapshots ORDER BY id"),
            (std::vector<std::string>{before, kd::json::to_compact(workspace("B"))}));
}

TEST(Repository, LoadRecoversFromNewestValidSnapshot) {
  TempDir tmp;
  FixedClock clock(kStart);
  auto repo = open_ok(tmp.path());
  Peek peek(tmp.path());
  ASSERT_TRUE(repo.save(workspace("A"), false));
  peek.add_snapshot(kd::json::to_compact(workspace("older")));
  peek.add_snapshot(kd::json::to_compact(workspace("newer")));
  peek.set_row("definitely not json");

  auto loaded = repo.load();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(loaded->recovered);
  EXPECT_TRUE(loaded->backup_available);
  EXPECT_EQ(*loaded->workspace, workspace("newer"));
  // Recovery also writes the snapshot's document back into the row, which is why the next load
  // finds nothing to recover.
  EXPECT_EQ(peek.row(), kd::json::to_compact(workspace("newer")));
  EXPECT_EQ(peek.snapshots(), 2) << "snapshots stay";

  auto copies = recovery_copies(tmp.path());
  ASSERT_EQ(copies.size(), 1u);
  // The copy's name carries the clock's milliseconds, and the fixed clock makes it predictable.
  EXPECT_EQ(copies[0].filename(), "recovered-original-" + std::to_string(kStart) + ".json");
  EXPECT_EQ(kd::testing_support::read_file(copies[0]), "definitely not json");

  // The next load finds the recovered row valid.
  auto again = repo.load();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->recovered);
}

TEST(Repository, LoadSkipsInvalidNewerSnapshots) {
  TempDir tmp;
  FixedClock clock(kStart);
  auto repo = open_ok(tmp.path());
  Peek peek(tmp.path());
  ASSERT_TRUE(repo.save(workspace("A"), false));
  peek.add_snapshot(kd::json::to_compact(workspace("valid older")));
  // Parses, but has no canvases and so fails the checks. Going from the newest back, recovery
  // meets the deep nesting first, then this, then the valid one.
  peek.add_snapshot("{\"schemaVersion\":2}");
  // Nested deeper than the reader allows: a parse failure like any other.
  peek.add_snapshot(std::string(200, '[') + std::string(200, ']'));
  std::string damaged = kd::json::to_compact(workspace("A"));
  // Still well-formed JSON, but with a zoom of 0 the document fails its checks. Recovery is thus
  // not limited to texts that do not parse.
  damaged.replace(damaged.find("\"zoom\":1"), 8, "\"zoom\":0");
  peek.set_row(damaged);

  auto loaded = repo.load();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(loaded->recovered);
  EXPECT_EQ(*loaded->workspace, workspace("valid older"));
  ASSERT_EQ(recovery_copies(tmp.path()).size(), 1u);
  EXPECT_EQ(kd::testing_support::read_file(recovery_copies(tmp.path())[0]), damaged);
}

TEST(Repository, NewerSchemaIsNeverRecovered) {
  TempDir tmp;
  FixedClock clock(kStart);
  auto repo = open_ok(tmp.path());
  Peek peek(tmp.path());
  ASSERT_TRUE(repo.save(workspace("A"), false));
  // A valid snapshot is at hand, so the refusal below is not for want of one: a newer version does
  // not count as damage.
  peek.add_snapshot(kd::json::to_compact(workspace("snap")));
  Value future = workspace("future");
  future["schemaVersion"] = 7u;
  const std::string text = kd::json::to_compact(future);
  peek.set_row(text);

  auto loaded = repo.load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "不支持的数据版本，请使用兼容的岚苇版本打开");
  EXPECT_EQ(peek.row(), text);
  EXPECT_EQ(peek.snapshots(), 1);
  EXPECT_TRUE(recovery_copies(tmp.path()).empty());
}

TEST(Repository, NoValidSnapshotKeepsTheRow) {
  TempDir tmp;
  FixedClock clock(kStart);
  auto repo = open_ok(tmp.path());
  Peek peek(tmp.path());
  ASSERT_TRUE(repo.save(workspace("A"), false));
  // Valid JSON but no document, so there is a snapshot and yet none that can be used.
  peek.add_snapshot("[]");
  const std::string damaged = "{\"schemaVersion\":2,";
  peek.set_row(damaged);

  auto loaded = repo.load();
  ASSERT_FALSE(loaded);
  // Taken from the parser itself, so the test expects the same cause without spelling out its
  // wording.
  const std::string message = parse_workspace(damaged).error();
  EXPECT_TRUE(message.starts_with("画布数据无法解析："));
  EXPECT_EQ(loaded.error(), message + "。没有可用的恢复快照，原始数据库已保留。");
  EXPECT_EQ(peek.row(), damaged);
  // The copy belongs to a recovery. Without a usable snapshot the row is not replaced, so there is
  // nothing to set aside.
  EXPECT_TRUE(recovery_copies(tmp.path()).empty());
}

TEST(Repository, RecoveryCopyThatCannotBeWrittenLeavesTheRow) {
  TempDir tmp;
  FixedClock clock(kStart);
  auto repo = open_ok(tmp.path());
  Peek peek(tmp.path());
  ASSERT_TRUE(repo.save(workspace("A"), false));
  peek.add_snapshot(kd::json::to_compact(workspace("snap")));
  peek.set_row("damaged");
  // A folder where the copy should go.
  const fs::path blocked = tmp.path() / ("recovered-original-" + std::to_string(kStart) + ".json");
  // The inner folder shows afterwards that the blocking one was neither replaced nor emptied.
  fs::create_directories(blocked / "inside");

  auto loaded = repo.load();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().starts_with("无法保留损坏数据副本：")) << loaded.error();
  EXPECT_GT(loaded.error().size(), std::string("无法保留损坏数据副本：").size());
  // The damaged text may be overwritten only once its copy exists; otherwise a failed copy would
  // lose the original.
  EXPECT_EQ(peek.row(), "damaged");
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(tmp.path()))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
}

TEST(Repository, VersionOneLoadsAsTwoWithoutRewrite) {
  TempDir tmp;
  auto repo = open_ok(tmp.path());
  Peek peek(tmp.path());
  ASSERT_TRUE(repo.save(workspace("A"), false));
  Value v1 = workspace("A");
  v1["schemaVersion"] = 1u;
  // Put there through the second connection, since a save refuses version 1, as the last line of
  // this test shows.
  peek.set_row(kd::json::to_compact(v1));
  auto loaded = repo.load();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_FALSE(loaded->recovered);
  EXPECT_EQ((*loaded->workspace)["schemaVersion"], 2);
  // The version is raised in the returned document alone, and the row still says 1.
  EXPECT_EQ(peek.row(), kd::json::to_compact(v1));
  EXPECT_EQ(repo.save(v1, false).error(), "不支持的数据版本，请使用兼容的岚苇版本打开");
}

TEST(Repository, BackupsAndRestore) {
  TempDir tmp;
  FixedClock clock(kStart);
  auto repo = open_ok(tmp.path());
  Peek peek(tmp.path());
  ASSERT_TRUE(repo.save(workspace("A"), false));
  ASSERT_TRUE(repo.checkpoint(workspace("B")));  // snapshots A (none yet), then B
  peek.add_snapshot("{\"broken\":");             // invalid: left out of the list
  Value two = workspace("two canvases");
  Value second = two["projects"][0];
  // A canvas id of its own lets the two canvases stand in one document.
  second["id"] = "p2";
  two["projects"].push_back(second);
  clock.advance(5);
  // The ids are now 1 for A, 2 for B, 3 for the broken text, 4 for B again and 5 for the two
  // canvases. Without 3, four are listed.
  ASSERT_TRUE(repo.checkpoint(two));

  auto list = repo.backups();
  ASSERT_TRUE(list) << list.error();
  // Newest first: the checkpoint of two canvases, B (replaced by that save, since the newest
  // snapshot was then the broken one dated long ago), B (its own checkpoint), A.
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].project_count, 2u);
  EXPECT_EQ((*list)[0].created_at, kd::clock::rfc3339_ms(kStart + 5));
  EXPECT_EQ((*list)[1].project_count, 1u);
  EXPECT_GT((*list)[0].id, (*list)[1].id);
  EXPECT_EQ((*list)[3].id, 1);
  EXPECT_EQ(backups_to_json({{7, "t", 2}}), "[{\"id\":7,\"createdAt\":\"t\",\"projectCount\":2}]");

  // Restore the oldest (A): the replaced text (two canvases) becomes the newest snapshot.
  const std::int64_t oldest = (*list)[3].id;
  // The newest snapshot was made at this same instant, yet the replaced text is kept: a restore
  // does not wait for the 60 s to pass. It becomes id 6, the fifth valid entry.
  auto restored = repo.restore(oldest);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(*restored, workspace("A"));
  EXPECT_EQ(peek.row(), kd::json::to_compact(workspace("A")));
  auto after = repo.backups();
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)[0].project_count, 2u);
  EXPECT_EQ(after->size(), 5u);

  // Restoring the current text writes nothing.
  const int count = peek.snapshots();
  // The row already holds A, so there is no replaced text to keep.
  ASSERT_TRUE(repo.restore(oldest));
  EXPECT_EQ(peek.snapshots(), count);

  EXPECT_EQ(repo.restore(999).error(), "找不到恢复快照");
  // The broken snapshot is left out of the list but can still be named by its id; restoring it
  // then fails with the parser's message.
  const std::int64_t broken = std::stoll(peek.one("SELECT id FROM snapshots WHERE data LIKE '{\"broken%'"));
  EXPECT_TRUE(repo.restore(broken).error().starts_with("画布数据无法解析："));
}

TEST(Repository, RestoreReturnsVersionOneAsTwo) {
  TempDir tmp;
  auto repo = open_ok(tmp.path());
  Peek peek(tmp.path());
  Value v1 = workspace("old");
  v1["schemaVersion"] = 1u;
  peek.add_snapshot(kd::json::to_compact(v1));
  // Works without any stored document. The snapshot is the first row of a new table, hence id 1.
  auto restored = repo.restore(1);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ((*restored)["schemaVersion"], 2);
  // Unlike load, which leaves a version 1 row alone, restore writes the document as version 2.
  EXPECT_EQ(peek.row(), kd::json::to_compact(workspace("old")));
}

TEST(Repository, RestoreOfPrunedSnapshot) {
  TempDir tmp;
  auto repo = open_ok(tmp.path());
  // Each round adds at least its own snapshot, 31 or more in all, so with 30 kept the one with id
  // 1 is gone.
  for (int i = 0; i < 31; ++i) ASSERT_TRUE(repo.checkpoint(workspace("W" + std::to_string(i))));
  EXPECT_EQ(repo.restore(1).error(), "找不到恢复快照");
}

TEST(Repository, CanvasCatalogInArrayOrder) {
  TempDir tmp;
  auto repo = open_ok(tmp.path());
  Value doc = workspace("first", 2);
  // "zz" is placed before "aa", so a catalog sorted by id instead of array order would fail here.
  for (auto [id, items] : {std::pair{"zz", 0}, std::pair{"aa", 3}}) {
    Value c = workspace(std::string("canvas ") + id, items)["projects"][0];
    c["id"] = id;
    c["updatedAt"] = std::string("u-") + id;
    doc["projects"].push_back(c);
  }
  ASSERT_TRUE(repo.save(doc, false));
  auto catalog = repo.canvas_catalog();
  ASSERT_TRUE(catalog) << catalog.error();
  ASSERT_EQ(catalog->size(), 3u);
  EXPECT_EQ(kd::json::to_compact((*catalog)[0]),
            "{\"id\":\"p1\",\"itemCount\":2,\"name\":\"first\",\"updatedAt\":\"2026-01-01T00:00:00.000Z\"}");
  EXPECT_EQ(kd::json::to_compact((*catalog)[1]),
            "{\"id\":\"zz\",\"itemCount\":0,\"name\":\"canvas zz\",\"updatedAt\":\"u-zz\"}");
  EXPECT_EQ((*catalog)[2]["itemCount"], 3u);

  // A column of another type fails the whole list.
  Peek peek(tmp.path());
  // The id is a number where a text is expected. The call then returns an error and no partial
  // list.
  peek.set_row("{\"projects\":[{\"id\":1,\"name\":\"n\",\"updatedAt\":\"u\",\"items\":[]}]}");
  auto bad = repo.canvas_catalog();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("无法读写本地数据库，请保留数据目录并检查磁盘空间：")) << bad.error();
}

TEST(Repository, LoadResultSerializeSortsKeys) {
  LoadResult r{workspace("A"), "/d/assets", true, false};
  EXPECT_EQ(kd::json::to_compact(r.serialize()),
            "{\"assetsDir\":\"/d/assets\",\"backupAvailable\":false,\"recovered\":true,\"workspace\":" +
                kd::json::to_compact(workspace("A")) + "}");
  // The same result as above, but to_json puts the workspace ahead of the other keys.
  EXPECT_TRUE(r.to_json().starts_with("{\"workspace\":{"));
}

TEST(Repository, AssetsDirTextReplacesBadBytes) {
  EXPECT_EQ(path_text_lossy("/tmp/ok/\xe5\xb2\x9a"), "/tmp/ok/\xe5\xb2\x9a");
  // The literal is split because "\xffb" would be read as one hex escape that takes in the b.
  EXPECT_EQ(path_text_lossy("/a\xff" "b"), "/a\xef\xbf\xbd" "b");
  // A truncated sequence is one replacement.
  EXPECT_EQ(path_text_lossy("/a\xe5\xb2"), "/a\xef\xbf\xbd");
  // These three bytes would encode a surrogate, which UTF-8 forbids. ED cannot be followed by A0,
  // so no two of them form the start of a valid sequence, and each is replaced by itself.
  EXPECT_EQ(path_text_lossy("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Repository, DamagedPageFailsTheQuickCheckAndStaysUntouched) {
  TempDir tmp;
  std::int64_t page = 0;
  std::int64_t page_size = 0;
  {
    auto repo = open_ok(tmp.path());
    // Enough data for the table to span pages of its own.
    ASSERT_TRUE(repo.save(workspace("big", 400), false));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(repo.checkpoint(workspace("big" + std::to_string(i), 400)));
    Peek peek(tmp.path());
    page = std::stoll(peek.one("SELECT rootpage FROM sqlite_master WHERE name='snapshots'"));
    page_size = std::stoll(peek.one("PRAGMA page_size"));
  }
  const fs::path file = tmp.path() / "orvel.sqlite3";
  // Both connections are closed by now. When the last one closes, SQLite moves the WAL's content
  // into the main file, so these bytes hold the stored pages.
  std::string bytes = kd::testing_support::read_file(file);
  ASSERT_GE(bytes.size(), static_cast<std::size_t>(page * page_size));
  // Garbage over the b-tree page header of the snapshots table.
  for (std::size_t i = 0; i < 12; ++i) bytes[static_cast<std::size_t>((page - 1) * page_size) + i] = '\x7f';
  kd::testing_support::write_file(file, bytes);

  auto r = Repository::open(tmp.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "本地数据库完整性检查未通过。请先备份数据目录，不要删除数据库。");
  // A refused open must not touch the file, since it may be all that is left to rescue data from.
  EXPECT_EQ(kd::testing_support::read_file(file), bytes);
}

TEST(Repository, ConcurrentSavesSerialise) {
  TempDir tmp;
  auto opened = Repository::open(tmp.path());
  ASSERT_TRUE(opened) << opened.error();
  RepositorySlot slot(kd::Result<std::shared_ptr<Repository>>(std::make_shared<Repository>(std::move(*opened))));
  std::vector<std::thread> threads;
  // Sized before the threads start. Each thread writes its own element alone, so the vector needs
  // no lock.
  std::vector<std::string> errors(50);
  for (int i = 0; i < 50; ++i) {
    threads.emplace_back([&, i] {
      // Held until the lambda returns, so the whole save runs under the lock and the threads use
      // the one connection in turn.
      auto guard = slot.lock();
      if (!guard) {
        errors[i] = "poisoned";
        return;
      }
      auto r = (**guard).value()->save(workspace("T" + std::to_string(i)), i % 7 == 0);
      if (!r) errors[i] = r.error();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");

  // The order in which the threads get the lock is unknown, so the row and the snapshots are
  // checked only for being one of the 50 texts.
  std::set<std::string> written;
  for (int i = 0; i < 50; ++i) written.insert(kd::json::to_compact(workspace("T" + std::to_string(i))));
  Peek peek(tmp.path());
  EXPECT_TRUE(written.contains(peek.row()));
  EXPECT_LE(peek.snapshots(), 30);
  // The second save to run replaces a valid text while there is no snapshot yet, so at least one
  // is made whatever the order.
  EXPECT_GE(peek.snapshots(), 1);
  for (const auto& snap : peek.column("SELECT data FROM snapshots")) EXPECT_TRUE(written.contains(snap));
  EXPECT_EQ(peek.one("PRAGMA quick_check"), "ok");
}

}  // namespace

// A connection that did not store the text compares it with the new one a piece at a time: a
// difference anywhere, the last piece included, is written; the same text is not.
TEST(Repository, AFreshConnectionComparesTheStoredTextToItsLastByte) {
  TempDir tmp;
  FixedClock clock(kStart);
  const Value doc = workspace("A", 2000);
  const std::string text = kd::json::to_compact(doc);
  ASSERT_GT(text.size(), 3u * 65536);
  // The temporary repository is closed at the end of this statement, so each later save begins
  // with no memory of what is stored.
  ASSERT_TRUE(open_ok(tmp.path()).save(doc, false));
  Peek peek(tmp.path());
  const std::string updated = peek.one("SELECT updated_at FROM workspace");
  clock.advance(1'000);
  ASSERT_TRUE(open_ok(tmp.path()).save(doc, false));
  EXPECT_EQ(peek.one("SELECT updated_at FROM workspace"), updated) << "unchanged";

  // The offset of 5 skips "note " and lands on the letter A, so changing it keeps both the length
  // and the JSON intact.
  const std::size_t last = text.rfind("note A") + 5;
  const std::size_t middle = text.find("note A", text.size() / 2) + 5;
  // The search begins five bytes before 65,536, so the letter found is the first of these at or
  // after that offset.
  const std::size_t piece_edge = text.find("note A", 65536 - 5) + 5;
  std::vector<std::string> stored;
  for (std::size_t at : {last, middle, piece_edge}) {
    std::string other = text;
    other[at] = 'B';
    stored.push_back(other);
  }
  // One byte shorter, and below one byte longer: the common part is equal in both, so the lengths
  // have to be compared too.
  stored.push_back(text.substr(0, text.size() - 1));
  stored.push_back(text + " ");
  for (const std::string& other : stored) {
    peek.set_row(other);
    clock.advance(1'000);
    ASSERT_TRUE(open_ok(tmp.path()).save(doc, false));
    EXPECT_EQ(peek.row(), text);
    // The changed time shows that this save wrote the row.
    EXPECT_EQ(peek.one("SELECT updated_at FROM workspace"), kd::clock::rfc3339_ms(clock.now()));
  }
}
