// The session's synchronous commands on an AppState built by the setup chain with the session's
// openers: the cloud runtime, or the fallback runtime when it cannot open.
#include <gtest/gtest.h>

#include <future>

#include "app/state/app_state.hpp"
#include "app/channel/command.hpp"
#include "app/startup/openers_library.hpp"
#include "app/startup/openers_session.hpp"
#include "cloud_auth/runtime.hpp"
#include "cloud_auth/support.hpp"

namespace kd::app {
namespace {

using namespace cloud_auth::testing;

// Compared as whole text, so the key order, the spacing and the explicit nulls are part of what
// the command promises.
constexpr std::string_view kSignedOut =
    R"({"accountId":null,"expiresAt":null,"generation":0,"mode":"local","offline":false,)"
    R"("signInUnreadable":false,"signedOutReason":null})";

// Each test gets its own folder, vault and command table. Building two AppStates within one test
// shares the folder and vault, which stands for restarting the app on the same data.
class SessionCommands : public ::testing::Test {
 protected:
  SessionCommands() { register_session_commands(table); }

  // Both session openers get the same vault, so a credential put there beforehand is within reach
  // whichever runtime ends up open.
  AppStateOpeners openers(bool repository_opens = true) {
    AppStateOpeners o;
    if (repository_opens) {
      o.open_repository = library_repository_opener();
    } else {
      o.open_repository = [](const std::filesystem::path&) -> Result<std::shared_ptr<storage::Repository>> {
        return fail(std::string("local database unreadable"));
      };
    }
    o.add_asset_scope = [](const std::filesystem::path&) { return ok(); };
    o.open_cloud = session_cloud_opener(vault, test_http());
    o.open_fallback = session_fallback_opener(vault);
    return o;
  }

  // Runs the handler directly on the calling thread with no dispatcher, so the threading mark is
  // checked here instead. The checks are EXPECT because ASSERT cannot be used in a function that
  // returns a value; the early return keeps a missing command from being dereferenced.
  Reply call(AppState& state, std::string_view name) {
    const Command* command = table.find(name);
    EXPECT_NE(command, nullptr) << name;
    if (command == nullptr) return Reply::error("missing");
    EXPECT_EQ(command->threading, Threading::main_thread) << name;
    Call c;
    c.name = std::string(name);
    c.args = json::Value::object();
    return command->handler(Context{&state, nullptr}, c);
  }

  TempDir dir;
  FixedClock clock;
  std::shared_ptr<cloud_auth::MemoryVault> vault = std::make_shared<cloud_auth::MemoryVault>();
  CommandTable table;
};

TEST_F(SessionCommands, FreshStartIsSignedOutLocalAtGenerationZero) {
  AppState state = build_app_state(dir.path(), openers());
  ASSERT_TRUE(state.cloud) << state.cloud.error();
  // Compares the shared pointers: when the cloud runtime opens, scoped work uses that same object,
  // not a second one.
  EXPECT_EQ(*state.cloud, *state.scope_runtime);
  Reply metadata = call(state, "cloud_auth_metadata");
  ASSERT_FALSE(metadata.is_error()) << metadata.data;
  EXPECT_EQ(metadata.data, kSignedOut);

  const std::string stored = read_file(session_folder(dir.path()) / "device.json");
  Reply hint = call(state, "cloud_device_hint");
  ASSERT_FALSE(hint.is_error());
  // The file holds a JSON string, so character 0 is the opening quote and substr(1, 8) takes the
  // first eight characters of the id.
  EXPECT_EQ(hint.data, "\"" + stored.substr(1, 8) + "\"");
  EXPECT_EQ(mode_of(session_folder(dir.path()) / "device.json"), 0600u);
  EXPECT_EQ(mode_of(session_folder(dir.path())), 0700u);
}

TEST_F(SessionCommands, StoredSessionStartsAtGenerationOneWithAStableHint) {
  // The session and its credential must be in place before the build, because the runtime picks
  // them up while opening.
  seed(dir.path(), session_json(kNow + 3600));
  vault->put_raw(account_ns(), kDeviceId, kCredential);
  AppState first = build_app_state(dir.path(), openers());
  EXPECT_EQ(call(first, "cloud_auth_metadata").data,
            R"({"accountId":")" + std::string(kAccount) +
                R"(","expiresAt":1900003600,"generation":1,"mode":"local","offline":false,)"
                R"("signInUnreadable":false,"signedOutReason":null})");
  EXPECT_EQ(call(first, "cloud_device_hint").data, "\"12345678\"");
  // The second start finds the same device file, so the hint has to match.
  AppState second = build_app_state(dir.path(), openers());
  EXPECT_EQ(call(second, "cloud_device_hint").data, "\"12345678\"");
}

TEST_F(SessionCommands, DamagedDeviceFileRunsOnTheFallbackWithAHintThatChangesEveryStart) {
  fs::create_directories(session_folder(dir.path()));
  // A well-formed JSON string whose UUID has upper-case hex digits; it is expected to be refused,
  // not converted to lower case.
  write_file(session_folder(dir.path()) / "device.json", "\"12345678-9ABC-4DEF-8123-456789ABCDEF\"");
  AppState first = build_app_state(dir.path(), openers());
  ASSERT_FALSE(first.cloud);
  EXPECT_EQ(first.cloud.error(), "cloud_invalid_identity");
  // The error stays in cloud while scope_runtime holds the fallback, and the metadata command
  // still answers from the latter.
  ASSERT_TRUE(first.scope_runtime);
  EXPECT_EQ(call(first, "cloud_auth_metadata").data, kSignedOut);
  AppState second = build_app_state(dir.path(), openers());
  Reply a = call(first, "cloud_device_hint");
  Reply b = call(second, "cloud_device_hint");
  ASSERT_FALSE(a.is_error() || b.is_error());
  EXPECT_NE(a.data, b.data);
  EXPECT_EQ(a.data.size(), 10u);  // 8 characters in quotes
}

TEST_F(SessionCommands, RepositoryFailureIsTheAnswer) {
  AppState state = build_app_state(dir.path(), openers(false));
  EXPECT_EQ(call(state, "cloud_auth_metadata").data, "local database unreadable");
  EXPECT_TRUE(call(state, "cloud_auth_metadata").is_error());
  EXPECT_EQ(call(state, "cloud_device_hint").data, "local database unreadable");
  EXPECT_FALSE(fs::exists(dir.path() / "cloud-v1"));  // the session is not opened at all
}

TEST_F(SessionCommands, MetadataNeverWaitsOnTheSessionMutex) {
  AppState state = build_app_state(dir.path(), openers());
  auto runtime = *state.scope_runtime;
  // Held across the next call. The command runs on another thread so that a wait for this mutex
  // would show up as a time-out.
  auto held = runtime->lock();
  ASSERT_TRUE(held);
  (*held)->generation = 4;
  auto reply = std::async(std::launch::async, [&] { return call(state, "cloud_auth_metadata"); });
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(reply.get().data, kSignedOut);  // the last published status
  // Releasing the lock is what publishes the changed status: generation 4 was set earlier but only
  // shows from here on.
  held->release();
  EXPECT_NE(call(state, "cloud_auth_metadata").data.find(R"("generation":4)"), std::string::npos);

  // Poisoning wins over the last published status, so the reply turns into an error instead of
  // repeating generation 4.
  runtime->poison_for_tests();
  Reply poisoned = call(state, "cloud_auth_metadata");
  EXPECT_TRUE(poisoned.is_error());
  EXPECT_EQ(poisoned.data, "cloud_state_failed");
}

TEST_F(SessionCommands, BeforeTheStateExistsTheCommandsAreUnavailable) {
  const Command* command = table.find("cloud_auth_metadata");
  ASSERT_NE(command, nullptr);
  // An empty Context carries no state, so the handler has to check for that before it looks for a
  // runtime.
  Reply reply = command->handler(Context{}, Call{});
  EXPECT_TRUE(reply.is_error());
  EXPECT_EQ(reply.data, "unavailable");
}

}  // namespace
}  // namespace kd::app
