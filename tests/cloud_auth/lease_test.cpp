// Leases, their validity tests and the published status.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "cloud_auth/runtime.hpp"
#include "support.hpp"

namespace kd::cloud_auth {
namespace {

using namespace testing;

// Each test gets its own data folder, clock and in-memory store. The helpers change the runtime's
// state directly under the session mutex, so a lease taken before the change can be checked
// against the state after it.
class LeaseTest : public ::testing::Test {
 protected:
  TempDir dir;
  // The clock is not handed to the runtimes, yet setting it moves the time they see, so it has to
  // stay alive while a test relies on a fixed time.
  FixedClock clock;
  std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();

  // An empty data folder opens without a session, at generation 0 in local mode.
  std::shared_ptr<CloudRuntime> signed_out() {
    auto runtime = CloudRuntime::open_with(dir.path(), vault, test_http());
    EXPECT_TRUE(runtime);
    return *runtime;
  }
  // The restored session puts the runtime at generation 1, still in local mode, which is why the
  // tests below ask for `1u`.
  std::shared_ptr<CloudRuntime> signed_in(std::int64_t expires_at = kNow + 3600) {
    return signed_in_runtime(dir.path(), vault, expires_at);
  }
  // What a sign-out does to the state.
  static void sign_out(CloudRuntime& runtime) {
    auto held = runtime.lock();
    ASSERT_TRUE(held);
    (*held)->session.reset();
    (*held)->repository.reset();
    (*held)->mode = WorkspaceMode::local;
    // Leases remember the generation they were granted at, so raising it makes the earlier ones
    // stale.
    ++(*held)->generation;
    ++(*held)->attempt;
  }
  // The repository slot holds an error instead of an open repository. That is enough here, because
  // the tests only look at whether a lease carries a slot. A signed-in runtime goes from
  // generation 1 to 2, a signed-out one from 0 to 1.
  static void switch_to_cloud(CloudRuntime& runtime) {
    auto held = runtime.lock();
    ASSERT_TRUE(held);
    (*held)->mode = WorkspaceMode::cloud;
    (*held)->repository = std::make_shared<storage::RepositorySlot>(std::in_place, fail(std::string("not opened")));
    ++(*held)->generation;
  }
};

TEST_F(LeaseTest, ScopeWithoutGenerationOnlyAtGenerationZeroInLocalMode) {
  auto runtime = signed_out();
  auto lease = runtime->scope(std::nullopt);
  ASSERT_TRUE(lease) << lease.error();
  EXPECT_EQ(lease->generation, 0u);
  EXPECT_EQ(lease->mode, WorkspaceMode::local);
  EXPECT_EQ(lease->directory, runtime->base());
  EXPECT_FALSE(lease->account);
  EXPECT_FALSE(lease->repository);

  // Naming generation 0 is the same as naming none here. A number ahead of the current one fails
  // just as an outdated one does.
  EXPECT_TRUE(runtime->scope(0u));
  auto wrong = runtime->scope(1u);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "cloud_stale_session");
}

// Leaving the generation out stands for generation 0 only, and restoring the session has already
// raised it to 1, so the caller has to name it.
TEST_F(LeaseTest, ScopeWithoutGenerationIsStaleOnceARestoredSessionRaisedIt) {
  auto runtime = signed_in();
  auto lease = runtime->scope(std::nullopt);
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error(), "cloud_stale_session");

  auto current = runtime->scope(1u);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->account, std::optional<std::string>(kAccount));  // also in local mode
  // Being signed in does not move the folder: it stays the base until the mode changes to cloud.
  EXPECT_EQ(current->directory, runtime->base());
}

TEST_F(LeaseTest, ScopeInAccountModeNeedsAnUnexpiredSession) {
  auto runtime = signed_in();
  switch_to_cloud(*runtime);
  auto lease = runtime->scope(2u);
  ASSERT_TRUE(lease) << lease.error();
  EXPECT_EQ(lease->mode, WorkspaceMode::cloud);
  EXPECT_EQ(lease->directory, account_ns().directory(runtime->base()));
  EXPECT_TRUE(lease->repository);

  // The session expires at exactly this second, and a session whose expiry equals the current time
  // already counts as expired.
  clock.set(kNow + 3600);
  auto expired = runtime->scope(2u);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error(), "cloud_session_required");
  // The lease taken earlier fails its check the same way.
  auto held = runtime->lock();
  ASSERT_TRUE(held);
  auto check = check_scope(**held, *lease);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error(), "cloud_session_required");
}

// One hour past the expiry, a local scope is still granted and still passes its check, because
// local work does not depend on the session being valid.
TEST_F(LeaseTest, ScopeInLocalModeWorksSignedOutAndAfterExpiry) {
  auto runtime = signed_in();
  clock.set(kNow + 7200);
  auto lease = runtime->scope(1u);
  ASSERT_TRUE(lease) << lease.error();
  auto held = runtime->lock();
  EXPECT_TRUE(check_scope(**held, *lease));
}

// The account and the mode are changed one at a time and put back before the next step, so each
// failed check has a single cause. The sign-out comes last because it is not undone.
TEST_F(LeaseTest, ScopeLeaseTurnsStaleWhenGenerationModeOrAccountChange) {
  auto runtime = signed_in();
  auto lease = runtime->scope(1u);
  ASSERT_TRUE(lease);
  {
    auto held = runtime->lock();
    EXPECT_TRUE(check_scope(**held, *lease));
    // Another account under the same generation is still another session.
    (*held)->session->account_id = std::string(kOtherAccount);
    auto check = check_scope(**held, *lease);
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error(), "cloud_stale_session");
    (*held)->session->account_id = std::string(kAccount);
    (*held)->mode = WorkspaceMode::cloud;
    // The generation is still 1 and the account is restored, so this failure comes from the mode
    // alone.
    EXPECT_FALSE(check_scope(**held, *lease));
    (*held)->mode = WorkspaceMode::local;
  }
  // The block above has ended and released the mutex, which sign_out() takes again.
  sign_out(*runtime);
  auto held = runtime->lock();
  auto check = check_scope(**held, *lease);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error(), "cloud_stale_session");
}

// Unlike a scope, a native lease reads the credential from the store and hands it out, and it
// needs no cloud mode to do so.
TEST_F(LeaseTest, NativeLeaseCarriesTheCredentialAndWorksInLocalMode) {
  auto runtime = signed_in();
  auto lease = runtime->lease(1u);
  ASSERT_TRUE(lease) << lease.error().text;
  EXPECT_EQ(lease->account_id, kAccount);
  EXPECT_EQ(lease->session_id, kSessionId);
  EXPECT_EQ(lease->account_namespace, account_ns());
  EXPECT_EQ(lease->secret.view(), kCredential);
  EXPECT_EQ(lease->generation, 1u);
}

TEST_F(LeaseTest, NativeLeaseFailures) {
  std::string bad_bits(kCredential);
  // 43 base64 characters carry 258 bits, two more than 32 bytes need. '9' has the value 61, binary
  // 111101, so the two spare low bits are not zero and the text is not the one canonical encoding
  // of its bytes.
  bad_bits.back() = '9';
  struct Case {
    std::string name;
    std::optional<std::string> stored;  // raw credential in the store
    bool unavailable;
    // What the caller passes to lease(). The runtime is at generation 1, so 0 is the stale case.
    std::uint64_t expected_generation;
    // Seconds added to the clock after opening; 3600 lands exactly on the expiry.
    std::int64_t clock_offset;
    std::string error;
    // Only a store that cannot be read is acted on (the status check signs out locally).
    ErrorKind kind = ErrorKind::other;
  } cases[] = {
      {"stale generation", std::string(kCredential), false, 0, 0, "cloud_stale_session"},
      {"expired", std::string(kCredential), false, 1, 3600, "cloud_session_required"},
      {"no credential", std::nullopt, false, 1, 0, "cloud_session_required"},
      {"store unavailable", std::string(kCredential), true, 1, 0, "cloud_credential_unavailable",
       ErrorKind::credential_unavailable},
      {"44 characters", std::string(kCredential) + "A", false, 1, 0, "cloud_invalid_credential"},
      {"padded", std::string(kCredential) + "=", false, 1, 0, "cloud_invalid_credential"},
      {"non-zero unused bits", bad_bits, false, 1, 0, "cloud_invalid_credential"},
      {"not printable", std::string("a b"), false, 1, 0, "cloud_credential_unavailable",
       ErrorKind::credential_unavailable},
  };
  for (const auto& c : cases) {
    TempDir data;
    FixedClock fixed;
    auto store = std::make_shared<MemoryVault>();
    // The runtime is opened while the credential and the clock are still good, since opening would
    // otherwise drop the session. The fault of the case is put in place only afterwards.
    auto runtime = signed_in_runtime(data.path(), store);
    // Signing in left a credential in the store; without this the "no credential" case would find
    // it. It has to run before the store is made unavailable, because clear() fails from then on.
    store->clear(account_ns(), kDeviceId);
    if (c.stored) store->put_raw(account_ns(), kDeviceId, *c.stored);
    store->set_unavailable(c.unavailable);
    fixed.set(kNow + c.clock_offset);
    auto lease = runtime->lease(c.expected_generation);
    ASSERT_FALSE(lease) << c.name;
    EXPECT_EQ(lease.error().text, c.error) << c.name;
    // A credential that can be read but has the wrong form stays `other`. One the store cannot
    // deliver, including "a b" with its space, is `credential_unavailable`.
    EXPECT_EQ(lease.error().kind, c.kind) << c.name;
    // A failed grant changes nothing.
    auto status = runtime->current_status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->generation, 1u) << c.name;
  }
}

// Generation 0 is the right one here, so the refusal comes from the absent session and not from
// staleness. A scope is granted in the same state.
TEST_F(LeaseTest, SignedOutHasNoNativeLease) {
  auto runtime = signed_out();
  auto lease = runtime->lease(0u);
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().text, "cloud_session_required");
}

TEST_F(LeaseTest, WithLeaseRunsTheStepOnlyWhileTheLeaseHolds) {
  auto runtime = signed_in();
  auto lease = runtime->lease(1u);
  ASSERT_TRUE(lease);
  // with_lease() passes the state to the step and returns what the step returned, so the step's
  // declared return type sets the type of the result.
  auto ran = runtime->with_lease(*lease, [](SessionState& state) -> Result<std::uint64_t> { return state.generation; });
  ASSERT_TRUE(ran);
  EXPECT_EQ(*ran, 1u);

  // An expiry moved later keeps the lease valid.
  {
    auto held = runtime->lock();
    (*held)->session->expires_at += 86400;
  }
  EXPECT_TRUE(runtime->with_lease(*lease, [](SessionState&) -> Status { return ok(); }));

  sign_out(*runtime);
  // Tells a step that was never started apart from one that ran and whose result was discarded.
  bool step_ran = false;
  auto stale = runtime->with_lease(*lease, [&](SessionState&) -> Status {
    step_ran = true;
    return ok();
  });
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "cloud_stale_session");
  EXPECT_FALSE(step_ran);
}

// An expired session makes check_native() answer `cloud_stale_session`, where asking for a new
// lease at the same moment answers `cloud_session_required`.
TEST_F(LeaseTest, NativeLeaseIsStaleAfterExpiryOrAnotherSession) {
  auto runtime = signed_in();
  auto lease = runtime->lease(1u);
  ASSERT_TRUE(lease);
  {
    auto held = runtime->lock();
    (*held)->session->session_id = "5e7d3b2a-1c0f-4e9d-8b7a-6c5d4e3f2a1b";
    // Generation and account are unchanged, so the session id is compared in its own right.
    EXPECT_EQ(check_native(**held, *lease).error(), "cloud_stale_session");
    (*held)->session->session_id = std::string(kSessionId);
    EXPECT_TRUE(check_native(**held, *lease));
  }
  clock.set(kNow + 3600);
  auto held = runtime->lock();
  EXPECT_EQ(check_native(**held, *lease).error(), "cloud_stale_session");
}

TEST_F(LeaseTest, WithScopeChecksTheScopeLease) {
  auto runtime = signed_out();
  auto lease = runtime->scope(std::nullopt);
  ASSERT_TRUE(lease);
  EXPECT_TRUE(runtime->with_scope(*lease, [](SessionState&) -> Status { return ok(); }));
  // Changes the mode and also raises the generation from 0 to 1; the lease was granted for the old
  // values of both.
  switch_to_cloud(*runtime);
  auto stale = runtime->with_scope(*lease, [](SessionState&) -> Status { return ok(); });
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "cloud_stale_session");
}

TEST_F(LeaseTest, PublishedStatusFollowsEveryChangeWithoutTheMutex) {
  auto runtime = signed_in();
  auto before = runtime->published_status();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->generation, 1u);
  EXPECT_EQ(before->account_id, std::optional<std::string>(kAccount));
  EXPECT_EQ(before->expires_at, std::optional<std::int64_t>(kNow + 3600));

  auto held = runtime->lock();
  ASSERT_TRUE(held);
  (*held)->generation = 5;
  (*held)->signed_out_reason = "remote";
  // Read from another thread while the session mutex is held: it must not wait for it.
  auto reader = std::async(std::launch::async, [&] { return runtime->published_status(); });
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto during = reader.get();
  ASSERT_TRUE(during);
  EXPECT_EQ(during->generation, 1u);  // the change is not published before the mutex is released
  // Releasing the lock is what publishes the changes, both together: until then readers see
  // generation 1 and no sign-out reason.
  held->release();

  auto after = runtime->published_status();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->generation, 5u);
  EXPECT_EQ(after->signed_out_reason, std::optional<std::string>("remote"));
  EXPECT_EQ(*after, *runtime->current_status());
}

// A lock that is destroyed while an exception passes through poisons the mutex. From then on each
// access below fails, so nobody sees the generation of 99 that was set halfway through a change.
TEST_F(LeaseTest, PoisonedSessionMutexFailsEverything) {
  auto runtime = signed_in();
  try {
    // The lock has to live inside the try block, so that the exception unwinds it instead of an
    // ordinary scope exit.
    auto held = runtime->lock();
    (*held)->generation = 99;  // half-done change
    throw std::runtime_error("task failed");
  } catch (const std::runtime_error&) {
  }
  // Even the published status, which needs no mutex, reports the failure and not the last good
  // value.
  for (auto result : {runtime->published_status(), runtime->current_status()}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "cloud_state_failed");
  }
  EXPECT_EQ(runtime->scope(1u).error(), "cloud_state_failed");
  EXPECT_EQ(runtime->lease(1u).error().text, "cloud_state_failed");
  EXPECT_EQ(runtime->lock().error(), "cloud_state_failed");
}

}  // namespace
}  // namespace kd::cloud_auth
