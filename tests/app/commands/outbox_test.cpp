// The outbox commands through the real command table on an AppState built by the setup chain:
// the outbox frame's checks, the workspace switch, the account routes of the workspace commands
// and the inactive canvas catalogue.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include "app/channel/command.hpp"
#include "app/startup/openers_library.hpp"
#include "app/startup/openers_session.hpp"
#include "app/state/app_state.hpp"
#include "clipboard/clipboard.hpp"
#include "cloud/outbox/outbox.hpp"
#include "cloud_auth/runtime.hpp"
#include "cloud_auth/support.hpp"
#include "platform/fake/fake_pasteboard.hpp"

namespace kd::app {
namespace {

using namespace cloud_auth::testing;
using json::Value;

// Calls the outbox, workspace and catalogue commands straight from the command table, on an
// application state built by the real openers over a temporary folder, a memory vault and a fake
// pasteboard. A test usually calls `start`, selects the cloud workspace and passes the generation
// it then expects, since a switch raises the generation by one and a reload keeps it. Replies are
// compared as text, and the SQLite files, their permissions and open descriptors are looked at
// directly. Several tests change the outbox file between two commands to show what the next
// command makes of it.
std::string uuid(unsigned n) {
  char text[40];
  // The last group is n + 1 in hex, twelve digits wide: uuid(0) ends in 000000000001 and uuid(9)
  // in 00000000000a. The text is 36 characters long, so it fits the buffer with its terminator.
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012x", n + 1);
  return text;
}

// The title is what the tests vary to tell saves apart; the single item, the name and updatedAt
// come back in the expected catalogue texts.
Value canvas(const std::string& id, const std::string& title = "note") {
  Value item{{"id", "i0"}, {"type", "text"},  {"title", title}, {"createdAt", "2026-01-01T00:00:00.000Z"},
             {"x", 1},     {"y", 2},          {"width", 10},    {"height", 10}};
  return Value{{"id", id},
               {"name", "Board"},
               {"createdAt", "2026-01-01T00:00:00.000Z"},
               {"updatedAt", "2026-01-02T00:00:00.000Z"},
               {"viewport", Value{{"x", 0}, {"y", 0}, {"zoom", 1}}},
               {"items", Value::array({item})}};
}

Value workspace(std::vector<Value> canvases) {
  // The first canvas becomes the active one, so the list must not be empty. The id is copied out
  // before the vector is moved into the result.
  std::string active = canvases.front()["id"].get<std::string>();
  return Value{{"schemaVersion", 2u}, {"activeProjectId", active}, {"projects", Value(std::move(canvases))}};
}

fs::path account_dir(const fs::path& data) { return session_folder(data) / std::string(kAccount); }

// How many descriptors of this process have `file` open.
int open_descriptors(const fs::path& file) {
  // canonical needs the file to exist and resolves links in its path, as the link targets under
  // /proc/self/fd are resolved paths too; without it a linked temporary folder would never match.
  const fs::path wanted = fs::canonical(file);
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    // With an error code, a descriptor that closes between the listing and this read gives an
    // empty path and is not counted, where the other overload would throw.
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) == wanted) ++count;
  }
  return count;
}

class OutboxCommands : public ::testing::Test {
 protected:
  OutboxCommands() : table(build_command_table()) {}

  // The application state on `dir`, signed in to kAccount when `signed_in`.
  void start(bool signed_in = true) { start_at(dir.path(), signed_in); }
  // Can be called again within a test, on the same folder or another, and replaces the state each
  // time. The session file and the credential are put in place before the state is built, because
  // the cloud opener looks for them. A signed-in start gives generation 1, one without an account
  // gives 0.
  void start_at(const fs::path& data, bool signed_in = true) {
    if (signed_in) {
      seed(data, session_json(kNow + 3600));
      vault->put_raw(account_ns(), kDeviceId, kCredential);
    }
    AppStateOpeners o;
    // The repository and cloud openers are the program's own, working on the memory vault and the
    // test HTTP client; the asset scope step does nothing and reports success.
    o.open_repository = library_repository_opener();
    o.add_asset_scope = [](const fs::path&) { return ok(); };
    o.open_cloud = session_cloud_opener(vault, test_http());
    o.open_fallback = session_fallback_opener(vault);
    o.new_clipboard = [] { return std::make_shared<PoisonableMutex<clipboard::ScopedClipboard>>(); };
    state = std::make_unique<AppState>(build_app_state(data, o));
    ASSERT_TRUE(state->cloud) << state->cloud.error();
  }

  // Looks the command up and runs its handler directly, so the reply is there on return. The
  // arguments must be valid JSON, as the parse result is used unchecked. An unknown name gives a
  // text without err: in front, which cannot be mistaken for a command's own refusal.
  std::string call(std::string_view name, std::string_view args) {
    const Command* command = table.find(name);
    if (command == nullptr) return "no command";
    Call c;
    c.name = std::string(name);
    c.args = *json::parse(args);
    Reply r = command->handler(Context{state.get(), nullptr}, c);
    return r.is_error() ? "err:" + r.data : r.data;
  }
  std::string call_with(std::string_view name, const Value& args) { return call(name, json::to_compact(args)); }

  cloud_auth::CloudRuntime& runtime() { return **state->cloud; }
  // Read from the session's status at each call, so it shows what the last command left there.
  std::uint64_t generation() { return (*runtime().current_status()).generation; }
  cloud_auth::WorkspaceMode mode() { return (*runtime().current_status()).mode; }

  // Puts a remembered copy into the clipboard memory.
  void remember_something() {
    // The generation is set to 77, which no test reaches by switching. clipboard_empty_at can
    // therefore tell a memory that a command emptied and stamped anew from one it did not touch.
    auto held = state->clipboard->lock();
    Value items = Value::array({canvas(uuid(0))["items"][0]});
    ASSERT_TRUE((*held)->memory.write(pasteboard, "text", items, "t", "", {}, {}));
    ASSERT_FALSE((*held)->memory.empty());
    (*held)->generation = 77;
  }
  bool clipboard_empty_at(std::uint64_t g) {
    auto held = state->clipboard->lock();
    return (*held)->memory.empty() && (*held)->generation == g;
  }

  TempDir dir;
  FixedClock clock;
  std::shared_ptr<cloud_auth::MemoryVault> vault = std::make_shared<cloud_auth::MemoryVault>();
  platform::fake::FakePasteboard pasteboard;
  CommandTable table;
  // Declared last and so destroyed first, while the vault and the folder it was built on still
  // exist.
  std::unique_ptr<AppState> state;
};

TEST_F(OutboxCommands, SelectTransitions) {
  start();
  // The signed-in start is at generation 1, which the first select has to name.
  ASSERT_EQ(generation(), 1u);
  remember_something();
  const std::string to_cloud = call("cloud_workspace_select", R"({"expectedGeneration":1,"mode":"cloud"})");
  // The reply is compared whole: keys in byte order, the assets folder as a canonical path, and a
  // null workspace because the new outbox holds no canvas.
  EXPECT_EQ(to_cloud, R"({"accountId":")" + std::string(kAccount) + R"(","assetsDir":")" +
                          (fs::canonical(dir.path()) / "cloud-v1/production" / std::string(kAccount) / "assets").string() +
                          R"(","backupAvailable":false,"generation":2,"liveBindings":{},"mode":"cloud","recovered":false,"workspace":null})");
  EXPECT_EQ(generation(), 2u);
  EXPECT_TRUE(clipboard_empty_at(2));
  // The switch creates the account folder, closed to other users: 0700 for folders, 0600 for the
  // outbox file.
  EXPECT_EQ(mode_of(account_dir(dir.path())), 0700u);
  EXPECT_EQ(mode_of(account_dir(dir.path()) / "assets"), 0700u);
  EXPECT_EQ(mode_of(account_dir(dir.path()) / "outbox-v1.sqlite3"), 0600u);
  EXPECT_TRUE(fs::exists(account_dir(dir.path()) / "orvel.sqlite3"));

  // A reload keeps the generation and still empties the clipboard memory.
  remember_something();
  // The mode may also be written as a map with one key and a null value; it means the same as the
  // plain string "cloud".
  const std::string reload = call("cloud_workspace_select", R"({"expectedGeneration":2,"mode":{"cloud":null}})");
  EXPECT_NE(reload.find(R"("generation":2,"liveBindings":{},"mode":"cloud")"), std::string::npos) << reload;
  EXPECT_TRUE(clipboard_empty_at(2));

  // A stale generation, and a failing load, change nothing.
  remember_something();
  EXPECT_EQ(call("cloud_workspace_select", R"({"expectedGeneration":1,"mode":"local"})"), "err:cloud_stale_session");
  ASSERT_EQ(call_with("save_workspace", Value{{"workspace", workspace({canvas(uuid(0))})}, {"expectedGeneration", 2}}), "null");
  {
    sqlite3* db = nullptr;
    // A second connection can change the file here because no command keeps it open. The altered
    // schema version makes the next load of this outbox fail its validation.
    sqlite3_open((account_dir(dir.path()) / "outbox-v1.sqlite3").c_str(), &db);
    sqlite3_exec(db, "UPDATE outbox_owner SET schema_version = 2", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  EXPECT_EQ(call("cloud_workspace_select", R"({"expectedGeneration":2,"mode":"cloud"})"),
            "err:Stored outbox data failed validation; keep the database for recovery");
  // The failed reload took effect nowhere: the generation is the old one and the remembered copy
  // is still there, so the load has to succeed before either is changed.
  EXPECT_EQ(generation(), 2u);
  EXPECT_FALSE(clipboard_empty_at(2));

  // Back to the local workspace: one more generation, the account repository released.
  const std::string to_local = call("cloud_workspace_select", R"({"expectedGeneration":2,"mode":"local"})");
  // The two keys stand side by side, which also shows that a local reply has no liveBindings
  // between them.
  EXPECT_NE(to_local.find(R"("generation":3,"mode":"local")"), std::string::npos) << to_local;
  EXPECT_TRUE(clipboard_empty_at(3));
  EXPECT_EQ(mode(), cloud_auth::WorkspaceMode::local);
  auto session = runtime().lock();
  EXPECT_FALSE((*session)->repository);
  // The session variable lives to the end of the test, so the lock is given up by hand; the select
  // below has to take the session itself.
  session->release();

  // Into the account workspace again is refused while its outbox is damaged.
  EXPECT_EQ(call("cloud_workspace_select", R"({"expectedGeneration":3,"mode":"cloud"})"),
            "err:Stored outbox data failed validation; keep the database for recovery");
  // A refused switch leaves the session in the workspace it was in.
  EXPECT_EQ(mode(), cloud_auth::WorkspaceMode::local);
}

// The select's reply, byte for byte, with a stored workspace whose texts need escaping: the keys
// in byte order around the workspace exactly as the account workspace load gives it, on a reload
// and on a switch into the account workspace.
TEST_F(OutboxCommands, SelectReplyCarriesTheStoredWorkspace) {
  start();
  ASSERT_NE(call("cloud_workspace_select", R"({"expectedGeneration":1,"mode":"cloud"})").find(R"("generation":2)"),
            std::string::npos);
  // The titles hold a quote, a backslash, a tab, a control character, letters outside ASCII, an
  // emoji and a closing tag. The space after \x01 ends the hex escape in the C++ literal.
  const Value saved = workspace({canvas(uuid(0), "quote \" slash \\ tab \t \x01 ünï 😀"), canvas(uuid(1), "</script>")});
  ASSERT_EQ(call_with("save_workspace", Value{{"workspace", saved}, {"expectedGeneration", 2}}), "null");
  const std::string assets =
      (fs::canonical(dir.path()) / "cloud-v1/production" / std::string(kAccount) / "assets").string();
  // Builds the expected select reply around the workspace that load_workspace gives at this
  // moment, so it must be called with the generation then current. Checking the title against the
  // saved one keeps both replies from agreeing on a wrong text.
  const auto expected = [&](std::uint64_t generation) {
    auto loaded = json::parse(call("load_workspace", R"({"expectedGeneration":)" + std::to_string(generation) + "}"));
    EXPECT_TRUE(loaded && (*loaded)["workspace"].is_object());
    if (!loaded) return std::string();
    EXPECT_EQ((*loaded)["workspace"]["projects"][0]["items"][0]["title"], saved["projects"][0]["items"][0]["title"]);
    return R"({"accountId":")" + std::string(kAccount) + R"(","assetsDir":")" + assets +
           R"(","backupAvailable":false,"generation":)" + std::to_string(generation) +
           R"(,"liveBindings":{},"mode":"cloud","recovered":false,"workspace":)" + json::to_compact((*loaded)["workspace"]) + "}";
  };

  // The select and the load may run in either order as arguments here; a reload keeps generation
  // 2, so both stay valid.
  EXPECT_EQ(call("cloud_workspace_select", R"({"expectedGeneration":2,"mode":"cloud"})"), expected(2));
  ASSERT_NE(call("cloud_workspace_select", R"({"expectedGeneration":2,"mode":"local"})").find(R"("generation":3)"),
            std::string::npos);
  // Kept in a variable because expected(4) can load only after this switch has raised the
  // generation to 4; as two arguments of one call the order would be open.
  const std::string switched = call("cloud_workspace_select", R"({"expectedGeneration":3,"mode":"cloud"})");
  EXPECT_EQ(switched, expected(4));
  // What a later load reads is still the saved workspace.
  EXPECT_EQ(call("cloud_workspace_select", R"({"expectedGeneration":4,"mode":"cloud"})"), switched);
}

// Every outbox operation opens the file and closes it before it replies: no descriptor of the file
// stays open between commands, and the write-ahead log is written back into the file each time,
// so that the file alone holds every reply's state.
TEST_F(OutboxCommands, NoConnectionStaysOpenBetweenCommands) {
  start();
  ASSERT_NE(call("cloud_workspace_select", R"({"expectedGeneration":1,"mode":"cloud"})").find(R"("generation":2)"),
            std::string::npos);
  const fs::path outbox = account_dir(dir.path()) / "outbox-v1.sqlite3";
  // SQLite removes the -wal and -shm files when the last connection closes cleanly, so together
  // with the descriptor count their absence shows that the database file is complete by itself.
  const auto closed = [&](const std::string& after) {
    EXPECT_EQ(open_descriptors(outbox), 0) << after;
    EXPECT_FALSE(fs::exists(outbox.string() + "-wal")) << after;
    EXPECT_FALSE(fs::exists(outbox.string() + "-shm")) << after;
  };
  closed("the switch");
  // These saves come before the canvas is enabled, so they do not count in the localVersion
  // checked at the end.
  for (const char* title : {"one", "two", "three"}) {
    ASSERT_EQ(call_with("save_workspace",
                        Value{{"workspace", workspace({canvas(uuid(0), title)})}, {"expectedGeneration", 2}}),
              "null");
    closed(title);
  }
  ASSERT_NE(call("cloud_outbox_enable", R"({"expectedGeneration":2,"canvasId":")" + uuid(0) + R"("})").find("localVersion"),
            std::string::npos);
  closed("enable");
  ASSERT_NE(call("cloud_outbox_list", R"({"expectedGeneration":2})").find(uuid(0)), std::string::npos);
  closed("list");
  ASSERT_NE(call("load_workspace", R"({"expectedGeneration":2})").find(R"("title":"three")"), std::string::npos);
  closed("load");
  // What another program writes between two commands is what the next one reads.
  const auto set_owner_state = [&](const std::string& state) {
    // Stands for another program: it opens its own connection, changes the owner's state and
    // closes before the next command runs.
    sqlite3* db = nullptr;
    sqlite3_open(outbox.c_str(), &db);
    sqlite3_exec(db, ("UPDATE outbox_owner SET state = '" + state + "'").c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
  };
  set_owner_state("stopped");
  // The state is read from the file at each command, so a stop written from outside takes effect
  // at once, and setting it back to active lets the next save through.
  EXPECT_EQ(call_with("save_workspace", Value{{"workspace", workspace({canvas(uuid(0), "four")})}, {"expectedGeneration", 2}}),
            "err:This account outbox is stopped");
  closed("a refused save");
  set_owner_state("active");
  ASSERT_EQ(call_with("save_workspace", Value{{"workspace", workspace({canvas(uuid(0), "five")})}, {"expectedGeneration", 2}}),
            "null");
  closed("five");

  // A stale save does not open it.
  ASSERT_NE(call("cloud_workspace_select", R"({"expectedGeneration":2,"mode":"local"})").find(R"("generation":3)"),
            std::string::npos);
  // The switch to local raised the generation to 3, so a save that still names 2 is refused by the
  // frame check.
  EXPECT_EQ(call_with("save_workspace", Value{{"workspace", workspace({canvas(uuid(0), "six")})}, {"expectedGeneration", 2}}),
            "err:cloud_stale_session");
  closed("a stale save");

  // Back in the account workspace the last acknowledged save is there.
  const std::string again = call("cloud_workspace_select", R"({"expectedGeneration":3,"mode":"cloud"})");
  // "five" is the last save that replied null; "four" was refused by the stopped outbox and "six"
  // as stale.
  EXPECT_NE(again.find(R"("title":"five")"), std::string::npos) << again;
  closed("the switch back");
  ASSERT_EQ(call_with("save_workspace", Value{{"workspace", workspace({canvas(uuid(0), "seven")})}, {"expectedGeneration", 4}}),
            "null");
  closed("seven");
  // The record follows the saves of the generations before and after the switches.
  const std::string record = call("cloud_outbox_get", R"({"expectedGeneration":4,"canvasId":")" + uuid(0) + R"("})");
  EXPECT_NE(record.find(R"("title":"seven")"), std::string::npos) << record;
  // Enabling the canvas gave version 1, "five" made it 2 and "seven" 3. The refused saves did not
  // raise it.
  EXPECT_NE(record.find(R"("localVersion":3)"), std::string::npos) << record;
}

// The account of an outbox file's owner row, read without writing.
std::string owner_of(const fs::path& file) {
  // Gives an empty string when the file cannot be opened or has no owner row. The handle is closed
  // in either case, as SQLite asks for even after a failed open, and finalizing a null statement
  // does nothing.
  sqlite3* db = nullptr;
  std::string account;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT account_id FROM outbox_owner", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      // The text belongs to the statement, so it is copied into the string before the statement is
      // finalized.
      account = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return account;
}

// Every command answers as a fresh open of the outbox would: whatever happened to the file or its
// folder between commands, a save, an outbox command and a load after it give what a program
// started now gives, and a save that reports success is in the file.
TEST_F(OutboxCommands, EachCommandAnswersAsAFreshOpen) {
  const std::string storage = "err:Native cloud outbox storage operation failed";
  const std::string mismatch = "err:Outbox account or environment does not match";
  // Writes the new bytes beside the file and renames them over it. The path then leads to a
  // different file, not to the old one rewritten, and the shared folder keeps the rename within
  // one file system.
  const auto replace_with = [](const fs::path& file, const std::string& bytes) {
    const fs::path temp = file.parent_path() / "replacement.tmp";
    write_file(temp, bytes);
    fs::rename(temp, file);
  };
  // A row with a reply expects that same text from all four commands. An empty reply means that
  // they succeed, and then `loaded` is what the first load must contain.
  struct Row {
    std::string name;
    std::function<void(const fs::path& data, const fs::path& file)> disturb;
    std::string reply;  // of the loads, the save and the listing alike, when one fails
    std::string loaded = "";  // else: what the first load finds
  };
  const std::vector<Row> rows = {
      // The file goes: the next open makes a new, empty outbox.
      {"file removed", [](const fs::path&, const fs::path& file) { fs::remove(file); }, "", R"("workspace":null)"},
      {"owner row deleted by another program",
       [](const fs::path&, const fs::path& file) {
         // Only the owner row goes and the canvases stay, so the next load still finds "before"
         // and the save after it works.
         sqlite3* db = nullptr;
         sqlite3_open(file.c_str(), &db);
         sqlite3_exec(db, "DELETE FROM outbox_owner", nullptr, nullptr, nullptr);
         sqlite3_close(db);
       },
       "", R"("title":"before")"},
      {"file replaced by another account's outbox",
       [&](const fs::path& data, const fs::path& file) {
         const fs::path other = data / "other";
         fs::create_directory(other);
         const std::string account = "account_11111111-2222-4333-8444-555555555555";
         // The real opener makes this outbox, so the file is valid in every respect but the
         // account it names.
         ASSERT_TRUE(outbox::SqliteOutbox::open(other, account));
         fs::rename(other / "cloud-v1/production" / account / "outbox-v1.sqlite3", file);
       },
       mismatch},
      // Its log comes with it, holding all it has (nothing written back): that log is the new file's.
      {"file replaced by another account's outbox and its log",
       [&](const fs::path& data, const fs::path& file) {
         const fs::path other = data / "other";
         fs::create_directory(other);
         const std::string account = "account_11111111-2222-4333-8444-555555555555";
         {
           sqlite3* db = nullptr;
           const fs::path folder = other / "cloud-v1/production" / account;
           fs::create_directories(folder);
           ASSERT_EQ(sqlite3_open((folder / "outbox-v1.sqlite3").c_str(), &db), SQLITE_OK);
           // SQLite would otherwise write the log back and delete it on closing. With this switch
           // the rows stay in the -wal file, which the size check below confirms.
           sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
           sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
           ASSERT_EQ(sqlite3_exec(db,
                                  ("CREATE TABLE outbox_owner (singleton INTEGER PRIMARY KEY, schema_version INTEGER, "
                                   "account_id TEXT, environment TEXT, state TEXT); INSERT INTO outbox_owner VALUES "
                                   "(1, 1, '" + account + "', 'production', 'active')")
                                      .c_str(),
                                  nullptr, nullptr, nullptr),
                     SQLITE_OK);
           sqlite3_close(db);
           ASSERT_TRUE(fs::file_size(folder / "outbox-v1.sqlite3-wal") > 0);
           // SQLite finds a log by the database's name, so the log must take the name of the file
           // it is to belong to. Both renames are done before any command opens the pair.
           fs::rename(folder / "outbox-v1.sqlite3-wal", file.string() + "-wal");
           fs::rename(folder / "outbox-v1.sqlite3", file);
         }
       },
       mismatch},
      {"file replaced by one that is no database",
       [&](const fs::path&, const fs::path& file) { replace_with(file, std::string(4096, 'x')); }, storage},
      {"account folder turned into a link to itself",
       [](const fs::path& data, const fs::path&) {
         // The folder moves aside and a relative link takes its place. The same files are still
         // reachable through it, yet the commands must refuse a linked account folder.
         const fs::path folder = account_dir(data);
         fs::rename(folder, folder.string() + ".moved");
         fs::create_directory_symlink(folder.filename().string() + ".moved", folder);
       },
       storage},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row works in a folder of its own and not in the fixture's `dir`, so that one
    // disturbance does not reach the next row.
    TempDir data;
    start_at(data.path());
    ASSERT_NE(call("cloud_workspace_select", R"({"expectedGeneration":1,"mode":"cloud"})").find(R"("generation":2)"),
              std::string::npos);
    const fs::path file = account_dir(data.path()) / "outbox-v1.sqlite3";
    ASSERT_EQ(call_with("save_workspace", Value{{"workspace", workspace({canvas(uuid(0), "before")})}, {"expectedGeneration", 2}}),
              "null");
    ASSERT_EQ(call("cloud_outbox_list", R"({"expectedGeneration":2})"), "[]");
    // Nothing is open before the disturbance, so what follows cannot be answered through a
    // connection made earlier.
    ASSERT_EQ(open_descriptors(file), 0);

    row.disturb(data.path(), file);
    // Taken after the disturbance and before the first command, to show later that the commands
    // left the file alone. It stays empty where the file was removed.
    const std::string bytes_after = fs::is_regular_file(file) ? read_file(file) : "";

    // The order matters: the first load shows what the disturbance left, the save writes over it,
    // and the second load must then find what the save said it stored.
    const std::string first = call("load_workspace", R"({"expectedGeneration":2})");
    const Value after = workspace({canvas(uuid(0), "after")});
    const std::string saved = call_with("save_workspace", Value{{"workspace", after}, {"expectedGeneration", 2}});
    const std::string listed = call("cloud_outbox_list", R"({"expectedGeneration":2})");
    const std::string loaded = call("load_workspace", R"({"expectedGeneration":2})");
    if (!row.reply.empty()) {
      EXPECT_EQ(first, row.reply);
      EXPECT_EQ(saved, row.reply);
      EXPECT_EQ(listed, row.reply);
      EXPECT_EQ(loaded, row.reply);
      // What is there is left as it was: another account's outbox keeps its owner (and what its
      // own log held), a file that is no database its bytes.
      if (row.reply == mismatch) {
        // Asked of the database and not compared by bytes, because in one row the owner is only in
        // the log beside the file.
        EXPECT_EQ(owner_of(file), "account_11111111-2222-4333-8444-555555555555");
      } else if (fs::is_regular_file(file) && !fs::is_symlink(account_dir(data.path()))) {
        // The bytes are compared only where the file lies in a real folder, which leaves out the
        // row with the linked one.
        EXPECT_TRUE(read_file(file) == bytes_after);
      }
    } else {
      EXPECT_NE(first.find(row.loaded), std::string::npos) << first;
      EXPECT_EQ(saved, "null");
      EXPECT_EQ(listed, "[]");
      EXPECT_NE(loaded.find(R"("title":"after")"), std::string::npos) << loaded;
    }
    // A program started now answers alike and reads what the save said it stored.
    state.reset();
    // A new state on the same folder is at generation 1 and in the local workspace again, so the
    // commands below name 1 and the select has to switch.
    start_at(data.path());
    EXPECT_EQ(call("cloud_outbox_list", R"({"expectedGeneration":1})"), listed);
    if (row.reply.empty()) {
      const std::string reopened = call("cloud_workspace_select", R"({"expectedGeneration":1,"mode":"cloud"})");
      EXPECT_NE(reopened.find(R"("title":"after")"), std::string::npos) << reopened;
    }
    // The state belongs to the fixture and would outlive this row's folder, so it is let go before
    // `data` is destroyed.
    state.reset();
  }
}

TEST_F(OutboxCommands, SelectWithoutAccount) {
  start(false);
  EXPECT_EQ(call("cloud_workspace_select", R"({"expectedGeneration":0,"mode":"cloud"})"), "err:cloud_session_required");
  EXPECT_EQ(mode(), cloud_auth::WorkspaceMode::local);
  // Selecting the local workspace needs no account. The generation stays 0, as this is a reload
  // and not a switch.
  const std::string local = call("cloud_workspace_select", R"({"expectedGeneration":0,"mode":"local"})");
  EXPECT_NE(local.find(R"("accountId":null)"), std::string::npos) << local;
  EXPECT_NE(local.find(R"("generation":0,"mode":"local")"), std::string::npos) << local;
  EXPECT_EQ(call("cloud_outbox_list", R"({"expectedGeneration":0})"), "err:cloud_session_required");
  EXPECT_EQ(call("cloud_inactive_canvas_catalog", R"({"expectedGeneration":0})"), "err:cloud_session_required");
  // The refused commands did not create a folder for the account either.
  EXPECT_FALSE(fs::exists(session_folder(dir.path()) / std::string(kAccount)));
}

TEST_F(OutboxCommands, ArgumentTexts) {
  start();
  // The part shared by all texts about the mode argument; the two cases on expectedGeneration
  // write theirs out in full.
  const std::string prefix = "err:invalid args `mode` for command `cloud_workspace_select`: ";
  struct Case {
    std::string args;
    std::string reply;
  } cases[] = {
      {R"({"expectedGeneration":1})", prefix + "command cloud_workspace_select missing required key mode"},
      {R"({"expectedGeneration":1,"mode":"Cloud"})", prefix + "unknown variant `Cloud`, expected `local` or `cloud`"},
      {R"({"expectedGeneration":1,"mode":{"cloud":1}})", prefix + "invalid type: integer `1`, expected unit variant"},
      {R"({"expectedGeneration":1,"mode":{"cloud":null,"local":null}})", prefix + "invalid value: map, expected map with a single key"},
      {R"({"expectedGeneration":1,"mode":5})", prefix + "invalid type: integer `5`, expected string or map"},
      {R"({"expectedGeneration":1,"mode":null})", prefix + "invalid type: null, expected string or map"},
      {R"({"expectedGeneration":"1","mode":"cloud"})",
       "err:invalid args `expectedGeneration` for command `cloud_workspace_select`: invalid type: string \"1\", expected u64"},
      {R"({"expectedGeneration":-1,"mode":"cloud"})",
       "err:invalid args `expectedGeneration` for command `cloud_workspace_select`: invalid value: integer `-1`, expected u64"},
  };
  // Each case breaks one argument only, so the text is about that one. The string "1" is an
  // invalid type for the generation, while -1 is a number outside its range and gives invalid
  // value.
  for (const auto& c : cases) EXPECT_EQ(call("cloud_workspace_select", c.args), c.reply) << c.args;
  EXPECT_EQ(call("cloud_outbox_get", R"({"expectedGeneration":1})"),
            "err:invalid args `canvasId` for command `cloud_outbox_get`: command cloud_outbox_get missing required key canvasId");
  EXPECT_EQ(call("cloud_transfer_put", R"({"expectedGeneration":1,"key":"k"})"),
            "err:invalid args `value` for command `cloud_transfer_put`: command cloud_transfer_put missing required key value");
  // Nothing ran: no outbox was opened.
  EXPECT_FALSE(fs::exists(account_dir(dir.path())));
}

TEST_F(OutboxCommands, FrameChecksAndLocalModeListing) {
  start();
  // The current generation is 1; one below and one above are both refused, so the check is for
  // equality and not for a minimum.
  EXPECT_EQ(call("cloud_outbox_list", R"({"expectedGeneration":0})"), "err:cloud_stale_session");
  EXPECT_EQ(call("cloud_transfer_get", R"({"expectedGeneration":2,"key":"k"})"), "err:cloud_stale_session");
  EXPECT_FALSE(fs::exists(account_dir(dir.path())));
  // The account's records while the local workspace is active.
  EXPECT_EQ(call("cloud_outbox_list", R"({"expectedGeneration":1})"), "[]");
  EXPECT_EQ(call_with("cloud_outbox_get", Value{{"expectedGeneration", 1}, {"canvasId", uuid(0)}}), "null");
  // "X" is refused for its form, whereas a well-formed id without a record, as in the line above,
  // gives null.
  EXPECT_EQ(call("cloud_outbox_get", R"({"expectedGeneration":1,"canvasId":"X"})"), "err:Invalid native outbox identifier");
  EXPECT_EQ(call("cloud_transfer_put", R"({"expectedGeneration":1,"key":"asset:a:b","value":{"b":1,"a":[1.0]}})"), "null");
  // The stored value comes back with its keys sorted, though b was sent first, and 1.0 is still a
  // floating point number.
  EXPECT_EQ(call("cloud_transfer_get", R"({"expectedGeneration":1,"key":"asset:a:b"})"), R"({"a":[1.0],"b":1})");
  EXPECT_EQ(call_with("cloud_outbox_enable", Value{{"expectedGeneration", 1}, {"canvasId", uuid(0)}}),
            "err:Cloud canvas is not linked");
  // A poisoned session mutex.
  runtime().poison_for_tests();
  // The generation sent is right, so the error comes from the mutex alone.
  EXPECT_EQ(call("cloud_outbox_list", R"({"expectedGeneration":1})"), "err:cloud_state_failed");
}

TEST_F(OutboxCommands, AccountRoutesOfTheWorkspaceCommands) {
  start();
  // A canvas in the local library with an id that the account documents do not use, so a mix-up of
  // the two workspaces would show.
  ASSERT_EQ(call_with("save_workspace", Value{{"workspace", workspace({canvas(uuid(9))})}, {"expectedGeneration", 1}}), "null");
  ASSERT_NE(call("cloud_workspace_select", R"({"expectedGeneration":1,"mode":"cloud"})").find("\"generation\":2"), std::string::npos);
  const Value doc = workspace({canvas(uuid(0)), canvas(uuid(1))});
  EXPECT_EQ(call_with("save_workspace", Value{{"workspace", doc}, {"expectedGeneration", 1}}), "err:cloud_stale_session");
  // Without a generation the save is refused here, since the session is at 2.
  EXPECT_EQ(call_with("save_workspace", Value{{"workspace", doc}}), "err:cloud_stale_session");
  EXPECT_EQ(call_with("checkpoint_workspace", Value{{"workspace", doc}, {"expectedGeneration", 2}}), "null");
  // The first 14 characters are the opening of the record up to the account id, enough to tell it
  // from an error.
  EXPECT_EQ(call_with("cloud_outbox_enable", Value{{"expectedGeneration", 2}, {"canvasId", uuid(1)}}).substr(0, 14), R"({"accountId":")");
  // Only the second canvas has changed, the one just enabled; this save raises its local version,
  // checked at the end.
  EXPECT_EQ(call_with("save_workspace", Value{{"workspace", workspace({canvas(uuid(0)), canvas(uuid(1), "x")})}, {"expectedGeneration", 2}}),
            "null");
  const std::string loaded = call("load_workspace", R"({"expectedGeneration":2})");
  const Value reply = *json::parse(loaded);
  EXPECT_EQ(reply["workspace"]["projects"][1]["items"][0]["title"], "x");
  EXPECT_EQ(reply["assetsDir"], (fs::canonical(dir.path()) / "cloud-v1/production" / std::string(kAccount) / "assets").string());
  EXPECT_EQ(reply["recovered"], false);
  // No snapshot for the account workspace, neither in the account directory nor locally.
  EXPECT_EQ(call("list_backups", R"({"expectedGeneration":2})"), "err:cloud_local_backup_unavailable");
  sqlite3* db = nullptr;
  sqlite3_open((account_dir(dir.path()) / "orvel.sqlite3").c_str(), &db);
  sqlite3_stmt* st = nullptr;
  // The account folder has a library file too. One query adds the rows of both tables, so the sum
  // of 0 shows that neither the checkpoint nor the save wrote a document or a snapshot there.
  sqlite3_prepare_v2(db, "SELECT (SELECT count(*) FROM snapshots) + (SELECT count(*) FROM workspace)", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW) << sqlite3_errmsg(db);
  EXPECT_EQ(sqlite3_column_int(st, 0), 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  const std::string record = call_with("cloud_outbox_get", Value{{"expectedGeneration", 2}, {"canvasId", uuid(1)}});
  // Enabling gave version 1 and the changed title 2; nothing has been acknowledged, so the other
  // count is 0.
  EXPECT_NE(record.find(R"("localVersion":2,"acknowledgedVersion":0)"), std::string::npos) << record;
}

TEST_F(OutboxCommands, InactiveCanvasCatalogue) {
  start();
  const std::string empty = R"({"accountId":")" + std::string(kAccount) + R"(","projects":[]})";
  // The local workspace is active, so the catalogue is about the account's canvases. With no
  // outbox yet it is empty, and asking for it does not create the folder.
  EXPECT_EQ(call("cloud_inactive_canvas_catalog", R"({"expectedGeneration":1})"), empty);
  EXPECT_FALSE(fs::exists(account_dir(dir.path())));
  EXPECT_EQ(call("cloud_inactive_canvas_catalog", R"({"expectedGeneration":0})"), "err:cloud_stale_session");

  ASSERT_EQ(call_with("save_workspace", Value{{"workspace", workspace({canvas(uuid(7))})}, {"expectedGeneration", 1}}), "null");
  ASSERT_NE(call("cloud_workspace_select", R"({"expectedGeneration":1,"mode":"cloud"})").find("\"generation\":2"), std::string::npos);
  ASSERT_EQ(call_with("save_workspace", Value{{"workspace", workspace({canvas(uuid(0)), canvas(uuid(1))})}, {"expectedGeneration", 2}}), "null");
  // Account mode: the local workspace's canvases, without bindings.
  EXPECT_EQ(call("cloud_inactive_canvas_catalog", R"({"expectedGeneration":2})"),
            R"({"accountId":")" + std::string(kAccount) + R"(","projects":[{"id":")" + uuid(7) +
                R"(","itemCount":1,"name":"Board","updatedAt":"2026-01-02T00:00:00.000Z"}]})");
  ASSERT_NE(call("cloud_workspace_select", R"({"expectedGeneration":2,"mode":"local"})").find("\"generation\":3"), std::string::npos);
  const std::string listed = call("cloud_inactive_canvas_catalog", R"({"expectedGeneration":3})");
  // From the local side the account's canvases are listed, and each carries a binding, null as
  // neither was enabled.
  EXPECT_EQ(listed, R"({"accountId":")" + std::string(kAccount) + R"(","projects":[{"binding":null,"id":")" + uuid(0) +
                        R"(","itemCount":1,"name":"Board","updatedAt":"2026-01-02T00:00:00.000Z"},{"binding":null,"id":")" +
                        uuid(1) + R"(","itemCount":1,"name":"Board","updatedAt":"2026-01-02T00:00:00.000Z"}]})");
  // Without a readable credential the catalogue is refused.
  ASSERT_TRUE(vault->clear(account_ns(), kDeviceId));
  EXPECT_EQ(call("cloud_inactive_canvas_catalog", R"({"expectedGeneration":3})"), "err:cloud_session_required");
}

using OutboxLifecycleCommands = OutboxCommands;

TEST_F(OutboxLifecycleCommands, AdoptAndResolveNeedTheAccountWorkspace) {
  start();
  for (const char* name : {"cloud_outbox_adopt", "cloud_outbox_resolve_conflict"}) {
    // The arguments are complete and the generation is right, so the only ground for refusal is
    // that the local workspace is active.
    EXPECT_EQ(call_with(name, Value{{"expectedGeneration", 1}, {"canvasId", uuid(0)}, {"project", canvas(uuid(0))}, {"revision", "r1"}}),
              "err:cloud_workspace_required")
        << name;
  }
  EXPECT_FALSE(fs::exists(account_dir(dir.path())));
  // Argument texts come first, the mode test second.
  EXPECT_EQ(call("cloud_outbox_adopt", R"({"expectedGeneration":1,"canvasId":"x","revision":"r1"})"),
            "err:invalid args `project` for command `cloud_outbox_adopt`: command cloud_outbox_adopt missing required key project");
  EXPECT_EQ(call("cloud_outbox_block", R"({"expectedGeneration":1,"canvasId":"x","mutationId":"y","reason":"Error"})"),
            "err:invalid args `reason` for command `cloud_outbox_block`: unknown variant `Error`, expected one of "
            "`needs_login`, `quota_exceeded`, `conflict`, `remote_deleted`, `error`");
  EXPECT_EQ(call("cloud_outbox_resume", R"({"expectedGeneration":1,"canvasId":"x","reason":{"quota_exceeded":1}})"),
            "err:invalid args `reason` for command `cloud_outbox_resume`: invalid type: integer `1`, expected unit variant");
  // The argument itself is valid here, so the refusal comes from the command: a conflict is not
  // cleared by resuming.
  EXPECT_EQ(call("cloud_outbox_resume", R"({"expectedGeneration":1,"canvasId":"x","reason":{"conflict":null}})"),
            "err:A different recovery action is required");
}

TEST_F(OutboxLifecycleCommands, AdoptRepliesTheLoadResultInItsFieldOrder) {
  start();
  ASSERT_NE(call("cloud_workspace_select", R"({"expectedGeneration":1,"mode":"cloud"})").find("\"generation\":2"), std::string::npos);
  const std::string reply = call_with(
      "cloud_outbox_adopt", Value{{"expectedGeneration", 2}, {"canvasId", uuid(0)}, {"project", canvas(uuid(0))}, {"revision", "r1"}});
  // Adopting into an empty account workspace makes the canvas the only and active one. The stored
  // document has schema version 3, where the saves of the other tests send 2.
  const Value stored{{"schemaVersion", 3u}, {"activeProjectId", uuid(0)}, {"projects", Value::array({canvas(uuid(0))})}};
  // The workspace comes first, as in a load reply; the select sorts its keys in byte order.
  EXPECT_EQ(reply, R"({"workspace":)" + json::to_compact(stored) + R"(,"assetsDir":")" +
                       (fs::canonical(dir.path()) / "cloud-v1/production" / std::string(kAccount) / "assets").string() +
                       R"(","recovered":false,"backupAvailable":false})");
  EXPECT_EQ(call("cloud_live_bindings", R"({"expectedGeneration":2})"), "{}");
  // Adopting alone made no live binding. This call sets one, sending the stored workspace along
  // and a null for the expected mutation.
  EXPECT_EQ(call_with("cloud_mark_live", Value{{"expectedGeneration", 2}, {"workspace", stored}, {"canvasId", uuid(0)}, {"revision", "on:1:r1"}, {"expectedMutation", nullptr}}),
            "null");
  EXPECT_EQ(call("cloud_live_bindings", R"({"expectedGeneration":2})"), "{\"" + uuid(0) + "\":\"on:1:r1\"}");
  // The select into the account workspace carries the same bindings, on a reload and on a switch;
  // the local workspace has none.
  const std::string bindings = R"("liveBindings":{")" + uuid(0) + R"(":"on:1:r1"},"mode":"cloud")";
  const std::string reload = call("cloud_workspace_select", R"({"expectedGeneration":2,"mode":"cloud"})");
  EXPECT_NE(reload.find(bindings), std::string::npos) << reload;
  const std::string local = call("cloud_workspace_select", R"({"expectedGeneration":2,"mode":"local"})");
  EXPECT_EQ(local.find("liveBindings"), std::string::npos) << local;
  // The switch to local raised the generation to 3, which this one names; the binding is found
  // again after it.
  const std::string switched = call("cloud_workspace_select", R"({"expectedGeneration":3,"mode":"cloud"})");
  EXPECT_NE(switched.find(bindings), std::string::npos) << switched;
}

}  // namespace
}  // namespace kd::app
