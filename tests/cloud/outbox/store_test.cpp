// The outbox file: opening, owner row, folders and modes, records and their stored texts, the
// stored workspace, transfer values and the read-only catalogue.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "cloud/outbox/outbox.hpp"
#include "cloud_media/asset_cache.hpp"
#include "fixture.hpp"

namespace kd::outbox {
namespace {

using namespace testing;

// lstat reports on a link itself and not on what it points to. A missing path gives 0, which
// equals none of the modes expected here, and the mask drops the file type bits.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Opening reports its error as a ready string, while the other outbox calls return an OutboxError
// that has to go through text().
std::string err(const Result<SqliteOutbox>& r) { return r ? "ok" : r.error(); }

// Every test gets a temporary directory of its own, so accounts and files never carry over from
// one test to the next.
class OutboxStore : public ::testing::Test {
 protected:
  // A stored workspace with canvas A linked (pending v1) and canvas B not linked.
  void seed() {
    seed_in(dir.path());
  }
  // The outbox is local to this function and is closed on return, so a test can then change the
  // database file with plain SQL. A failed ASSERT leaves this function but not the test that
  // called it.
  static void seed_in(const fs::path& base) {
    auto outbox = open_outbox(base);
    ASSERT_TRUE(outbox.save_workspace_inner(workspace({canvas(id(1)), canvas(id(2))}), std::nullopt));
    auto enabled = outbox.enable_project(id(1));
    ASSERT_TRUE(enabled) << text(enabled.error());
  }
  TempDir dir;
};

TEST_F(OutboxStore, FirstOpenMakesPrivateFoldersAndFile) {
  ::umask(022);
  {
    // The inner scope closes the outbox before the modes are read, so the checks see what stays on
    // disk.
    auto outbox = open_outbox(dir.path());
    ASSERT_TRUE(outbox.save_workspace_inner(workspace({canvas(id(1))}), std::nullopt));
  }
  // Under the umask of 022 set above, folders would by default get 0755 and files 0644. The
  // narrower modes therefore have to come from the outbox itself.
  EXPECT_EQ(mode_of(dir / "cloud-v1"), 0700u);
  EXPECT_EQ(mode_of(dir / "cloud-v1" / "production"), 0700u);
  EXPECT_EQ(mode_of(account_dir(dir.path())), 0700u);
  EXPECT_EQ(mode_of(database(dir.path())), 0600u);
  // SQLite names the write-ahead log and its shared-memory index after the database file, with
  // these two endings.
  fs::path wal = database(dir.path()).string() + "-wal";
  fs::path shm = database(dir.path()).string() + "-shm";
  // A second connection keeps the log files in place while their modes are read.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(database(dir.path()).c_str(), &db), SQLITE_OK);
  // sqlite3_open does little with the file by itself. Reading a table makes SQLite open the
  // database and bring up the log files, which then last until this connection closes.
  sqlite3_exec(db, "SELECT * FROM outbox_owner", nullptr, nullptr, nullptr);
  EXPECT_EQ(mode_of(wal), 0600u);
  EXPECT_EQ(mode_of(shm), 0600u);
  sqlite3_close(db);
  // The four columns are joined into one text: schema version 1, the account id, "production" and
  // "active".
  EXPECT_EQ(scalar(database(dir.path()), "SELECT schema_version || account_id || environment || state FROM outbox_owner"),
            "1" + std::string(kAccount) + "productionactive");
  EXPECT_EQ(scalar(database(dir.path()), "SELECT count(*) FROM sqlite_master WHERE type='table'"), "6");

  // Existing entries keep their bits.
  fs::permissions(account_dir(dir.path()), fs::perms(0750));
  // The outbox is opened and dropped at once. The folder keeps 0750 and is not tightened to the
  // 0700 a new folder would get.
  open_outbox(dir.path());
  EXPECT_EQ(mode_of(account_dir(dir.path())), 0750u);
}

TEST_F(OutboxStore, InvalidAccountTouchesNothing) {
  // The capital letters in the identifier are enough for a refusal, which comes before a folder is
  // made.
  EXPECT_EQ(err(SqliteOutbox::open(dir.path(), "account_0B8F4D55-2F0A-4C0E-9D4E-2B7A1F3C9E10")), "cloud_invalid_identity");
  EXPECT_FALSE(fs::exists(dir / "cloud-v1"));
}

TEST_F(OutboxStore, SymbolicLinksAnywhereAreRefused) {
  const std::string failed = text(OutboxError::storage);
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  // A link in place of each folder level, pointing at a real directory.
  for (int level = 0; level < 3; ++level) {
    // Each level has a base of its own, so a link made in one round can't cause the refusal in the
    // next.
    TempDir base;
    fs::path p = base.path();
    const std::string names[] = {"cloud-v1", "production", std::string(kAccount)};
    // The levels above the link are real folders. For level 1 this makes a real cloud-v1, and the
    // link then stands in the place of production.
    for (int i = 0; i < level; ++i) {
      p /= names[i];
      fs::create_directory(p);
    }
    // The target exists and is a real folder, so following the link would work; the refusal has to
    // come from the link itself.
    fs::path target = base / ("target" + std::to_string(level));
    fs::create_directory(target);
    fs::create_directory_symlink(target, p / names[level]);
    EXPECT_EQ(err(SqliteOutbox::open(base.path(), kAccount)), failed) << level;
  }
  // The base itself reached through a link is resolved (the data directory may be a link path
  // above it, but not the directory entry itself).
  fs::create_directory_symlink(dir.path(), dir / "base-link");
  EXPECT_EQ(err(SqliteOutbox::open(dir / "base-link", kAccount)), failed);

  // A directory, or a link to a file, at the database path.
  {
    TempDir base;
    // create_directories makes the last part a folder as well, so a directory stands where the
    // database file belongs.
    fs::create_directories(account_dir(base.path()) / "outbox-v1.sqlite3");
    EXPECT_EQ(err(SqliteOutbox::open(base.path(), kAccount)), failed);
  }
  {
    TempDir base;
    fs::create_directories(account_dir(base.path()));
    // SQLite takes an empty file as a new database, so the target would be usable and the link is
    // what gets refused.
    test_support::write_file(base / "real.sqlite3", "");
    fs::create_symlink(base / "real.sqlite3", database(base.path()));
    EXPECT_EQ(err(SqliteOutbox::open(base.path(), kAccount)), failed);
  }
}

TEST_F(OutboxStore, OwnerRows) {
  seed();
  const fs::path db = database(dir.path());
  const auto stopped = text(OutboxError::stopped);

  // A stopped owner still opens and can be read. Saving, linking and both transfer calls are
  // refused, so transfer_get fails here although it only asks for a value.
  exec(db, "UPDATE outbox_owner SET state = 'stopped'");
  {
    auto outbox = open_outbox(dir.path());
    EXPECT_TRUE(outbox.get(id(1)));
    EXPECT_TRUE(outbox.list());
    EXPECT_TRUE(outbox.load_workspace());
    EXPECT_EQ(text(outbox.save_workspace_inner(workspace({canvas(id(1))}), std::nullopt).error()), stopped);
    EXPECT_EQ(text(outbox.enable_project(id(2)).error()), stopped);
    EXPECT_EQ(text(outbox.transfer_get("k").error()), stopped);
    EXPECT_EQ(text(outbox.transfer_put("k", 1).error()), stopped);
    // The catalogue works from the base directory and the account's namespace without an outbox
    // object, and still lists both seeded canvases.
    auto catalog = SqliteOutbox::stored_canvas_catalog(dir.path(), *cloud_auth::account_namespace(kAccount));
    ASSERT_TRUE(catalog);
    EXPECT_EQ(catalog->size(), 2u);
  }
  const std::string before = dump(db);
  // The state goes back to active in the same statement, so the schema version is the one thing
  // left to refuse.
  exec(db, "UPDATE outbox_owner SET state = 'active', schema_version = 2");
  EXPECT_EQ(err(SqliteOutbox::open(dir.path(), kAccount)), text(OutboxError::stored_data));
  // Version 1 is restored here for the same reason: each step repairs the previous fault before it
  // brings in its own.
  exec(db, "UPDATE outbox_owner SET schema_version = 1, account_id = '" + std::string(kOtherAccount) + "'");
  EXPECT_EQ(err(SqliteOutbox::open(dir.path(), kAccount)), text(OutboxError::account_mismatch));
  // A refused open must leave the foreign owner row as it was and not claim the file for the
  // account that asked.
  EXPECT_EQ(scalar(db, "SELECT account_id FROM outbox_owner"), kOtherAccount);
  // An owner row of another environment is reported with the same code as one of another account.
  exec(db, "UPDATE outbox_owner SET account_id = '" + std::string(kAccount) + "', environment = 'development'");
  EXPECT_EQ(err(SqliteOutbox::open(dir.path(), kAccount)), text(OutboxError::account_mismatch));

  // A deleted owner row is written again and the outbox works.
  exec(db, "DELETE FROM outbox_owner");
  auto outbox = open_outbox(dir.path());
  EXPECT_EQ(scalar(db, "SELECT state FROM outbox_owner"), "active");
  EXPECT_TRUE(outbox.save_workspace_inner(workspace({canvas(id(1))}), std::nullopt));
  (void)before;
}

// Each row starts from a fresh outbox: canvas A linked and acknowledged (v1/v1, revision "r1",
// no pending change) or, for the pending rows, linked with its first change pending (v1/v0).
TEST(OutboxRecords, InvariantsAndStoredTexts) {
  // The record made by linking this canvas is stored under the same id, so the SQL below can find
  // it by canvas_id.
  const std::string a = id(1);
  const std::string where = " WHERE canvas_id = '" + a + "'";
  const std::string stored = text(OutboxError::stored_data);
  // Turns the freshly linked state, local version 1 and acknowledged version 0 with a pending
  // change, into an acknowledged one. It needs no WHERE clause because each case links a single
  // canvas.
  const std::string acked =
      "DELETE FROM pending_mutations; UPDATE cloud_canvases SET acknowledged_version = 1, base_revision = 'r1';";
  // The sql is run on a closed, valid outbox, and the error is what both get and list must then
  // report.
  struct Case {
    const char* what;
    std::string sql;
    std::string error;  // "ok" when the record stays valid
  };
  // Without a pending change the two versions must be equal: 3/3 is fine and 3/2 is not. A pending
  // change must lie above the acknowledged version and may lag behind the local one: version 1
  // passes with the record at 2/0 but fails at 2/1. A pending text without baseRevision reads like
  // one where it is null.
  std::vector<Case> cases = {
      {"3/3 no pending", acked + "UPDATE cloud_canvases SET local_version = 3, acknowledged_version = 3" + where, "ok"},
      {"3/2 no pending", acked + "UPDATE cloud_canvases SET local_version = 3, acknowledged_version = 2" + where, stored},
      {"other account", acked + "UPDATE cloud_canvases SET account_id = '" + std::string(kOtherAccount) + "'" + where,
       text(OutboxError::account_mismatch)},
      {"revision with space", acked + "UPDATE cloud_canvases SET base_revision = 'r 1'" + where, text(OutboxError::invalid_revision)},
      {"revision with quote", acked + "UPDATE cloud_canvases SET base_revision = 'r\"1'" + where, text(OutboxError::invalid_revision)},
      {"empty revision", acked + "UPDATE cloud_canvases SET base_revision = ''" + where, text(OutboxError::invalid_revision)},
      {"128-byte revision", acked + "UPDATE cloud_canvases SET base_revision = '" + std::string(128, 'r') + "'" + where, "ok"},
      {"local id not canonical", acked + "UPDATE cloud_canvases SET local_project_id = substr(local_project_id, 1, 35) || 'A'" + where,
       text(OutboxError::invalid_identifier)},
      {"latest with extra key", acked + "UPDATE cloud_canvases SET latest_json = substr(latest_json, 1, length(latest_json) - 1) || ',\"x\":1}'" + where, stored},
      {"latest without size", acked + "UPDATE cloud_canvases SET latest_json = replace(latest_json, ',\"serializedBytes\"', ',\"serialisedBytes\"')" + where, stored},
      {"fingerprint of other content", acked + "UPDATE cloud_canvases SET latest_json = replace(latest_json, '\"Board\"', '\"Bored\"')" + where, stored},
      {"latest with a key twice", acked + "UPDATE cloud_canvases SET latest_json = substr(latest_json, 1, length(latest_json) - 1) || ',\"serializedBytes\":1}'" + where, stored},
      {"latest with trailing text", acked + "UPDATE cloud_canvases SET latest_json = latest_json || ' x'" + where, stored},
      {"block as a string", acked + "UPDATE cloud_canvases SET blocked_json = '\"conflict\"'" + where, "ok"},
      {"block as an object", acked + "UPDATE cloud_canvases SET blocked_json = '{\"quota_exceeded\":null}'" + where, "ok"},
      {"block object with a value", acked + "UPDATE cloud_canvases SET blocked_json = '{\"conflict\":1}'" + where, stored},
      {"unknown block", acked + "UPDATE cloud_canvases SET blocked_json = '\"paused\"'" + where, stored},
      {"ack with bad id", acked + "UPDATE cloud_canvases SET last_ack_json = '{\"mutationId\":\"x\",\"revision\":\"r1\"}'" + where,
       text(OutboxError::invalid_identifier)},
      {"ack with bad revision", acked + "UPDATE cloud_canvases SET last_ack_json = '{\"mutationId\":\"" + id(9) + "\",\"revision\":\"r 1\"}'" + where,
       text(OutboxError::invalid_revision)},
      {"ack with extra key", acked + "UPDATE cloud_canvases SET last_ack_json = '{\"mutationId\":\"" + id(9) + "\",\"revision\":\"r1\",\"x\":1}'" + where, stored},
      {"pending as linked", "", "ok"},
      {"pending at the record's version", "UPDATE cloud_canvases SET local_version = 2; UPDATE pending_mutations SET mutation_json = replace(mutation_json, '\"localVersion\":1', '\"localVersion\":2')", "ok"},
      {"pending below the record's version", "UPDATE cloud_canvases SET local_version = 2", "ok"},
      {"pending at the acknowledged version", "UPDATE cloud_canvases SET local_version = 2, acknowledged_version = 1", stored},
      {"mutation_id column differing", "UPDATE pending_mutations SET mutation_id = '" + id(9) + "'", stored},
      {"pending of another revision", "UPDATE pending_mutations SET mutation_json = replace(mutation_json, '\"baseRevision\":null', '\"baseRevision\":\"r9\"')", stored},
      {"pending without baseRevision", "UPDATE pending_mutations SET mutation_json = replace(mutation_json, ',\"baseRevision\":null', '')", "ok"},
      {"pending of another account", "UPDATE pending_mutations SET mutation_json = replace(mutation_json, '" + std::string(kAccount) + "', '" + std::string(kOtherAccount) + "')", stored},
      {"pending snapshot altered", "UPDATE pending_mutations SET mutation_json = replace(mutation_json, '\"Board\"', '\"Bored\"')", stored},
  };
  for (const auto& c : cases) {
    TempDir dir;
    {
      // This scope closes the outbox before the SQL runs, so the edit is made to a file nobody
      // holds open and the next open reads it afresh.
      auto outbox = open_outbox(dir.path());
      ASSERT_TRUE(outbox.save_workspace_inner(workspace({canvas(a), canvas(id(2))}), std::nullopt));
      ASSERT_TRUE(outbox.enable_project(a));
    }
    if (!c.sql.empty()) exec(database(dir.path()), c.sql);
    // The dump is taken before the outbox is opened again, so the comparison at the end covers
    // opening, reading and the refused save together.
    const std::string before = dump(database(dir.path()));
    // Opening must succeed even with a damaged record; the fault comes out when the record is
    // read.
    auto outbox = open_outbox(dir.path());
    auto got = outbox.get(a);
    EXPECT_EQ(got ? std::string("ok") : text(got.error()), c.error) << c.what;
    // One damaged record fails the whole list with its own error; it is not left out without a
    // word.
    auto listed = outbox.list();
    EXPECT_EQ(listed ? std::string("ok") : text(listed.error()), c.error) << c.what;
    // A record tracking no canvas of the stored workspace is not read by a save.
    if (c.error != "ok" && std::string_view(c.what) != "local id not canonical") {
      // Every change that reads the record first fails the same way; nothing is repaired.
      auto saved = outbox.save_workspace_inner(workspace({canvas(a), canvas(id(2))}), std::nullopt);
      EXPECT_EQ(saved ? std::string("ok") : text(saved.error()), c.error) << c.what;
      // An unchanged dump shows that the refused save left nothing behind, not even a part of the
      // new workspace.
      EXPECT_EQ(dump(database(dir.path())), before) << c.what;
    }
  }
}

TEST(OutboxRecords, TwoRecordsTrackingOneLocalCanvas) {
  TempDir dir;
  {
    auto outbox = open_outbox(dir.path());
    ASSERT_TRUE(outbox.save_workspace_inner(workspace({canvas(id(1))}), std::nullopt));
    ASSERT_TRUE(outbox.enable_project(id(1)));
  }
  // Copies the one record under a second canvas id and keeps every other column. The two rows then
  // share a local_project_id, and the conflict appears when records are matched to the stored
  // canvases.
  exec(database(dir.path()),
       "INSERT INTO cloud_canvases SELECT '" + id(5) + "', account_id, local_project_id, local_version, "
       "acknowledged_version, base_revision, latest_json, blocked_json, last_ack_json FROM cloud_canvases");
  auto outbox = open_outbox(dir.path());
  // Both loading and saving refuse, since neither can tell which of the two records the local
  // canvas belongs to.
  EXPECT_EQ(text(outbox.load_workspace().error()), text(OutboxError::linked_elsewhere));
  EXPECT_EQ(text(outbox.save_workspace_inner(workspace({canvas(id(1))}), std::nullopt).error()),
            text(OutboxError::linked_elsewhere));
}

TEST(OutboxRecords, GetChecksTheIdBeforeReading) {
  TempDir dir;
  auto outbox = open_outbox(dir.path());
  // A capital letter makes the id invalid. Without the check up front, the lookup would find
  // nothing and look like the valid but unknown id below.
  EXPECT_EQ(text(outbox.get("00000000-0000-4000-8000-00000000000A").error()), text(OutboxError::invalid_identifier));
  auto none = outbox.get(id(3));
  // Two layers are checked: the call succeeded, and the optional inside it is empty. An unknown id
  // is an answer, not an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto empty = outbox.list();
  // An outbox without records lists as an empty success, so callers need no special case for a new
  // account.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace kd::outbox
