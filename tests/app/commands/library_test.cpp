// The workspace commands through the real command table, frame and setup hook.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/frame/frame.hpp"
#include "app/harness.hpp"
#include "cloud/outbox/outbox.hpp"
#include "cloud_auth/runtime.hpp"

namespace {

using kd::json::Value;
using kd::test::obj;
namespace fs = std::filesystem;

// Sends the workspace commands through a test harness and compares their replies, mostly as whole
// texts in which an error reads as err: plus its message. Each fixture test has a temporary
// directory of its own on which SetUp opens a local library, so no document or snapshot passes
// from one test to the next. The session's generation and mode are shared state: tests change them
// under the session lock, and the commands then check their expectedGeneration against them. Two
// further tests cover startup on an unusable database and the write-back of the database logs.
Value workspace(const std::string& name) {
  Value project{{"id", "p1"},
                {"name", name},
                {"createdAt", "2026-01-01T00:00:00.000Z"},
                {"updatedAt", "2026-01-01T00:00:00.000Z"},
                {"viewport", Value{{"x", 0}, {"y", 0}, {"zoom", 1}}},
                {"items", Value::array()}};
  // Version 2 is one the save accepts; ArgumentTexts sends the same document with version 1 and
  // has it refused.
  return Value{{"schemaVersion", 2u}, {"activeProjectId", "p1"}, {"projects", Value::array({project})}};
}

using kd::test::text;

class LibraryCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps gtest from running the test body, so the tests can use h.state
    // without checking it.
    auto set = h.setup_local_library(dir.path());
    ASSERT_TRUE(set) << set.error();
  }

  // Sends no expectedGeneration, which passes only while the session's generation is 0;
  // GenerationIsChecked shows the same call refused at 3.
  kd::app::Reply save(const Value& doc, const char* command = "save_workspace") {
    return h.call(command, Value{{"workspace", doc}});
  }

  kd::cloud_auth::CloudRuntime& runtime() { return **h.state->scope_runtime; }

  // Declared before the harness and so destroyed after it: the directory is still held while the
  // harness and its open library go.
  kd::test::TempDir dir;
  kd::test::Harness h;
};

TEST_F(LibraryCommands, FreshLoad) {
  // The whole reply text is compared, so the order of the keys is held as well as their values.
  EXPECT_EQ(text(h.call("load_workspace", obj("{}"))),
            "{\"workspace\":null,\"assetsDir\":\"" + (dir.path() / "assets").string() +
                "\",\"recovered\":false,\"backupAvailable\":false}");
  EXPECT_EQ(text(h.call("list_backups", obj("{}"))), "[]");
}

TEST_F(LibraryCommands, SaveLoadCheckpointRestore) {
  EXPECT_EQ(text(save(workspace("first"))), "null");
  // An explicit 0 matches the generation of a session just set up.
  auto loaded = h.call("load_workspace", obj("{\"expectedGeneration\":0}"));
  ASSERT_FALSE(loaded.is_error()) << loaded.data;
  EXPECT_EQ((*kd::json::parse(loaded.data))["workspace"], workspace("first"));

  // A checkpoint of the unchanged document adds one snapshot; a save of it adds none.
  EXPECT_EQ(text(save(workspace("first"), "checkpoint_workspace")), "null");
  EXPECT_EQ(text(save(workspace("first"))), "null");
  auto list = *kd::json::parse(h.call("list_backups", obj("{}")).data);
  // The single entry comes from the checkpoint: neither the first save nor the repeated one left a
  // snapshot.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["projectCount"], 1);
  // The id is kept before the second save, so that the restore below names the snapshot of "first"
  // whatever that save adds to the list.
  const std::int64_t first_id = list[0]["id"].get<std::int64_t>();
  EXPECT_TRUE(h.call("list_backups", obj("{}")).data.starts_with("[{\"id\":"));

  EXPECT_EQ(text(save(workspace("second"))), "null");
  auto restored = h.call("restore_backup", Value{{"id", first_id}});
  // The restore replies with the restored document itself; the load after it shows that the
  // document was also stored as the current one.
  EXPECT_EQ(text(restored), kd::json::to_compact(workspace("first")));
  loaded = h.call("load_workspace", obj("{}"));
  EXPECT_EQ((*kd::json::parse(loaded.data))["workspace"], workspace("first"));
  EXPECT_TRUE((*kd::json::parse(loaded.data))["backupAvailable"].get<bool>());

  EXPECT_EQ(text(h.call("restore_backup", obj("{\"id\":999}"))), "err:找不到恢复快照");
}

TEST_F(LibraryCommands, ArgumentTexts) {
  EXPECT_EQ(text(h.call("restore_backup", obj("{\"id\":\"x\"}"))),
            "err:invalid args `id` for command `restore_backup`: invalid type: string \"x\", expected i64");
  EXPECT_EQ(text(h.call("restore_backup", obj("{}"))),
            "err:invalid args `id` for command `restore_backup`: command restore_backup missing required key id");
  EXPECT_EQ(text(h.call("restore_backup", obj("{\"id\":1.5}"))),
            "err:invalid args `id` for command `restore_backup`: invalid type: floating point `1.5`, expected i64");
  // 9223372036854775808 is 2^63, one more than an i64 can hold: still an integer, so the text says
  // invalid value where 1.5 and "x" give invalid type.
  EXPECT_EQ(text(h.call("restore_backup", obj("{\"id\":9223372036854775808}"))),
            "err:invalid args `id` for command `restore_backup`: invalid value: integer `9223372036854775808`, "
            "expected i64");
  // -1 is a valid i64, so it gets past the argument check and fails only as an id that no snapshot
  // has.
  EXPECT_EQ(text(h.call("restore_backup", obj("{\"id\":-1}"))), "err:找不到恢复快照");
  EXPECT_EQ(text(h.call("save_workspace", obj("{}"))),
            "err:invalid args `workspace` for command `save_workspace`: command save_workspace missing required key "
            "workspace");
  // A null workspace is a value: the storage layer refuses it.
  EXPECT_EQ(text(h.call("save_workspace", obj("{\"workspace\":null}"))),
            "err:不支持的数据版本，请使用兼容的岚苇版本打开");
  Value v1 = workspace("old");
  v1["schemaVersion"] = 1;
  EXPECT_EQ(text(save(v1)), "err:不支持的数据版本，请使用兼容的岚苇版本打开");
  EXPECT_EQ(text(h.call("list_backups", obj("{\"expectedGeneration\":\"1\"}"))),
            "err:invalid args `expectedGeneration` for command `list_backups`: invalid type: string \"1\", expected u64");
}

TEST_F(LibraryCommands, GenerationIsChecked) {
  EXPECT_EQ(text(h.call("load_workspace", obj("{\"expectedGeneration\":1}"))), "err:cloud_stale_session");
  {
    // The braces end the session lock before the next command has to read the generation.
    auto session = runtime().lock();
    ASSERT_TRUE(session);
    (*session)->generation = 3;
  }
  // Leaving the generation out counts as a mismatch once the session is past 0.
  EXPECT_EQ(text(h.call("save_workspace", Value{{"workspace", workspace("a")}})), "err:cloud_stale_session");
  EXPECT_EQ(text(h.call("save_workspace", Value{{"workspace", workspace("a")}, {"expectedGeneration", 3u}})), "null");
  EXPECT_EQ(text(h.call("list_backups", obj("{\"expectedGeneration\":3}"))), "[]");
}

TEST_F(LibraryCommands, AccountWorkspaceRefusesLocalBackups) {
  EXPECT_EQ(text(save(workspace("local"))), "null");
  ASSERT_TRUE(h.enter_account_workspace(2));
  // The generation sent here is the right one, so the refusal comes from the mode and not from the
  // stale check.
  EXPECT_EQ(text(h.call("list_backups", obj("{\"expectedGeneration\":2}"))), "err:cloud_local_backup_unavailable");
  EXPECT_EQ(text(h.call("restore_backup", obj("{\"id\":1,\"expectedGeneration\":2}"))),
            "err:cloud_local_backup_unavailable");
  // Saves go to the account workspace: the local database is left alone.
  h.call("checkpoint_workspace", Value{{"workspace", workspace("account")}, {"expectedGeneration", 2u}});
  {
    auto session = runtime().lock();
    (*session)->mode = kd::cloud_auth::WorkspaceMode::local;
  }
  // The mode was set back by hand and the generation stayed 2, so this load reads the local
  // database. It still holds "local" and no backup, so the checkpoint sent in account mode left no
  // trace there.
  auto loaded = *kd::json::parse(h.call("load_workspace", obj("{\"expectedGeneration\":2}")).data);
  EXPECT_EQ(loaded["workspace"], workspace("local"));
  EXPECT_FALSE(loaded["backupAvailable"].get<bool>());
}

TEST_F(LibraryCommands, PoisonedRepositoryMutex) {
  h.state->repository->poison_for_tests();
  EXPECT_EQ(text(h.call("load_workspace", obj("{}"))), "err:存储任务异常中断，请重启岚苇");
}

TEST_F(LibraryCommands, ConcurrentSavesSerialise) {
  std::mutex mutex;
  std::vector<std::string> replies;
  std::set<std::string> documents;
  for (int i = 0; i < 50; ++i) {
    Value doc = workspace("doc " + std::to_string(i));
    documents.insert(kd::json::to_compact(doc));
    kd::app::Call call;
    // i = 0, 5, ... 45 are checkpoints, which makes 10 of the 50 calls and gives the lower bound
    // on the snapshots at the end.
    call.name = i % 5 == 0 ? "checkpoint_workspace" : "save_workspace";
    call.args = Value{{"workspace", doc}};
    call.window = "main";
    // The callback refers to locals of this test, so the test must not leave before all 50 replies
    // are in. The lock covers replies that arrive on another thread.
    kd::app::invoke(*h.dispatcher, std::move(call), [&](kd::app::Reply r) {
      std::lock_guard lock(mutex);
      replies.push_back(text(r));
    });
  }
  for (;;) {
    // Runs before the mutex is taken: a callback run from here locks that same mutex, which is not
    // recursive, and would block for good if the loop already held it.
    h.shell.run_pending();
    std::lock_guard lock(mutex);
    if (replies.size() == 50) break;
  }
  for (const auto& r : replies) EXPECT_EQ(r, "null");
  auto loaded = *kd::json::parse(h.call("load_workspace", obj("{}")).data);
  // Which save came last is not fixed, so the test asks only that the stored document is one of
  // the 50, whole and unmixed.
  EXPECT_TRUE(documents.contains(kd::json::to_compact(loaded["workspace"])));
  auto list = *kd::json::parse(h.call("list_backups", obj("{}")).data);
  EXPECT_GE(list.size(), 10u);  // every checkpoint left one
  EXPECT_LE(list.size(), 30u);
}

TEST(LibraryStartup, DamagedDatabaseAnswersItsTextEverywhere) {
  kd::test::TempDir dir;
  // A folder under the database's file name makes opening it fail.
  fs::create_directories(dir.path() / "orvel.sqlite3");
  kd::test::Harness h;
  h.system.data = dir.path();
  h.setup();
  // The setup still builds a state that keeps the error; each command then answers with it, and
  // assets_dir holds the same text.
  ASSERT_TRUE(h.state);
  auto reply = h.call("load_workspace", obj("{}"));
  ASSERT_TRUE(reply.is_error());
  EXPECT_TRUE(reply.data.starts_with("无法读写本地数据库，请保留数据目录并检查磁盘空间：")) << reply.data;
  EXPECT_EQ(text(h.call("list_backups", obj("{}"))), text(reply));
  EXPECT_EQ(h.state->assets_dir.error(), reply.data);
}

}  // namespace

namespace {

// A workspace of about 1 MiB: its pages are plain to see in the database file's size.
Value large_workspace(const std::string& id) {
  Value items = Value::array();
  for (int i = 0; i < 2'000; ++i) {
    // 2,000 items of 500 characters make 1,000,000 bytes of content alone, so with its keys the
    // document passes the size check of the test below.
    items.push_back(Value{{"id", "n" + std::to_string(i)}, {"type", "text"}, {"title", ""}, {"createdAt", "c"}, {"x", i},
                          {"y", 0}, {"width", 10}, {"height", 10}, {"content", std::string(500, 'a' + i % 26)}});
  }
  Value project{{"id", id},
                {"name", "Large"},
                {"createdAt", "2026-01-01T00:00:00.000Z"},
                {"updatedAt", "2026-01-01T00:00:00.000Z"},
                {"viewport", Value{{"x", 0}, {"y", 0}, {"zoom", 1}}},
                {"items", items}};
  return Value{{"schemaVersion", 2u}, {"activeProjectId", id}, {"projects", Value::array({project})}};
}

// Gives the first match in an unspecified directory order, or an empty path when there is none, so
// the name should occur once below dir at the time of the call.
fs::path file_named(const fs::path& dir, std::string_view name) {
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.path().filename() == name) return entry.path();
  }
  return {};
}

// A save into the library leaves the pages it wrote in the write-ahead log; the program's quiet
// moment writes them into the database file. A save into the account outbox has them in its file
// as soon as it replies.
TEST_F(LibraryCommands, AQuietMomentWritesTheLogsBack) {
  const Value doc = large_workspace("3f1c2b4a-5d6e-4f70-8a9b-0c1d2e3f4a5b");
  const std::size_t bytes = kd::json::to_compact(doc).size();
  ASSERT_GT(bytes, 1'000'000u);

  ASSERT_EQ(text(save(doc)), "null");
  // Looked up before the account workspace is entered, because an account folder has an
  // orvel.sqlite3 of its own and file_named could return that one.
  const fs::path library = file_named(dir.path(), "orvel.sqlite3");
  ASSERT_FALSE(library.empty());
  // A file smaller than the document cannot contain it yet.
  EXPECT_LT(fs::file_size(library), bytes);
  kd::app::write_back_logs(*h.state);
  EXPECT_GE(fs::file_size(library), bytes);

  ASSERT_TRUE(h.enter_account_workspace(3));
  ASSERT_EQ(text(h.call("save_workspace", Value{{"workspace", doc}, {"expectedGeneration", 3u}})), "null");
  const fs::path outbox = file_named(dir.path(), kd::outbox::kOutboxFile);
  ASSERT_FALSE(outbox.empty());
  EXPECT_GE(fs::file_size(outbox), bytes);
  // SQLite removes the log when the last connection closes after a full write-back, so its absence
  // shows that the outbox is closed too.
  EXPECT_FALSE(fs::exists(outbox.string() + "-wal"));
}

}  // namespace
