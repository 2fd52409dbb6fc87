// The status check and sign-out against the stand-in.
#include <atomic>
#include <future>

#include "cloud_auth/identity.hpp"
#include "cloud_auth/session_check.hpp"
#include "support/cloud_fixture.hpp"

namespace kd::testing {
namespace {

using cloud_auth::ClipboardReset;

class StatusCheck : public CloudTest {
 protected:
  Result<CloudStatus> check() { return cloud_auth::status(*runtime, counting_reset()); }
  // The closure keeps `this`, so it must not outlive the fixture. It reports success each time;
  // PoisonedClipboardTurnsAMovedGenerationIntoStateFailed passes a failing reset of its own
  // instead.
  ClipboardReset counting_reset() {
    return [this]() -> Status {
      ++resets;
      return ok();
    };
  }
  // Needs the status of a signed-in account, since account_id and the namespace are dereferenced
  // unchecked. It has to be called before a sign-out, which removes the item from the vault.
  std::optional<std::string> stored_credential(const CloudStatus& status) {
    return vault->raw(*cloud_auth::account_namespace(*status.account_id), runtime->device_id());
  }
  int resets = 0;
};

TEST_F(StatusCheck, SignedOutNeverContactsTheService) {
  auto status = check();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->account_id);
  EXPECT_FALSE(status->offline);
  EXPECT_EQ(status->generation, 0u);
  EXPECT_EQ(request_count(), 0u);
  EXPECT_EQ(resets, 0);
}

TEST_F(StatusCheck, SessionAcceptedKeepsEverythingAndCarriesTheBearer) {
  auto signed_in = sign_in();
  auto credential = stored_credential(signed_in);
  clear_log();
  auto status = check();
  ASSERT_TRUE(status) << status.error();
  // The whole status is compared, so a moved generation, a changed expiry or an offline flag would
  // fail here as well.
  EXPECT_EQ(*status, signed_in);
  auto entry = log()[0];
  EXPECT_EQ(entry["method"], "GET");
  EXPECT_EQ(entry["url"], "/api/cloud/v1/auth/native/me");
  bool bearer = false;
  for (const auto& h : entry["headers"]) bearer = bearer || h[1] == "Bearer " + *credential;
  EXPECT_TRUE(bearer);
  EXPECT_EQ(resets, 0);
}

TEST_F(StatusCheck, ServiceUnreachableReportsOfflineWithTheSessionUnchanged) {
  auto signed_in = sign_in();
  // Two forms of a failed transfer: a connection closed without a reply, and a head that announces
  // 50 bytes followed by one. Neither says anything about the session, so check() succeeds with
  // the offline flag set and keeps account and generation.
  const std::vector<json::Value> faults = {
      json::Value{{"path", "/auth/native/me"}, {"drop", true}},
      json::Value{{"path", "/auth/native/me"}, {"raw", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{"}},
  };
  for (const json::Value& spec : faults) {
    fault(spec);
    auto status = check();
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->offline);
    EXPECT_EQ(status->account_id, signed_in.account_id);
    EXPECT_EQ(status->generation, signed_in.generation);
  }
  EXPECT_EQ(runtime->current_status()->account_id, signed_in.account_id);
  EXPECT_EQ(resets, 0);
}

TEST_F(StatusCheck, RefusalsOfTheServiceSignOutWithTheirReason) {
  struct Case {
    json::Value fault;
    std::optional<std::string> reason;
  };
  // Two codes are turned into a reason, the others leave it empty. The sign-out itself hangs on
  // the status 401: in the last case the body is not even JSON and the session still ends.
  const Case cases[] = {
      {{{"status", 401}, {"code", "session_signed_out_remotely"}}, "remote"},
      {{{"status", 401}, {"code", "session_device_limit"}}, "device_limit"},
      {{{"status", 401}, {"code", "session_expired"}}, std::nullopt},
      {{{"status", 401}, {"malformed", "no json"}}, std::nullopt},
  };
  for (const auto& k : cases) {
    // Each case ends signed out and with one reset counted, so the counter goes back to 0 and a
    // new sign-in follows before the next fault is placed.
    resets = 0;
    auto signed_in = sign_in();
    json::Value spec = k.fault;
    spec["path"] = "/auth/native/me";
    fault(spec);
    auto status = check();
    ASSERT_TRUE(status) << status.error();
    EXPECT_FALSE(status->account_id);
    EXPECT_EQ(status->generation, signed_in.generation + 1);
    EXPECT_EQ(status->mode, cloud_auth::WorkspaceMode::local);
    // The sign-in before cleared any earlier reason, so an unknown code leaves none.
    EXPECT_EQ(status->signed_out_reason, k.reason) << spec.dump();
    EXPECT_EQ(runtime->current_status()->signed_out_reason, status->signed_out_reason);
    // A signed-out device keeps its session file, with the JSON text null as content; the file is
    // not deleted.
    EXPECT_EQ(read_text(session_file()), "null");
    EXPECT_EQ(vault->item_count(), 0u);
    EXPECT_EQ(resets, 1);
  }
}

TEST_F(StatusCheck, RevokedSessionOfTheStandinSignsOutRemotely) {
  auto signed_in = sign_in();
  standin().must("POST", "sessions/revoke", json::Value{{"code", "session_signed_out_remotely"}});
  auto status = check();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signed_out_reason, "remote");
  // A later sign-in clears the reason.
  EXPECT_EQ(sign_in().signed_out_reason, std::nullopt);
}

TEST_F(StatusCheck, OtherAccountOrStatusIsAnIdentityFailureThatChangesNothing) {
  auto signed_in = sign_in();
  const std::string other = "account_0a9b8c7d-6e5f-4a3b-8c1d-2e3f4a5b6c7d";
  // The first reply names another account, the second names none, and the last two have a status
  // other than 200; the 403 even carries the right account. Unlike a 401, none of them signs out:
  // the caller gets an error, and status and reset counter stay as they were.
  const json::Value replies[] = {
      {{"status", 200}, {"body", {{"accountId", other}, {"expiresAt", *signed_in.expires_at}}}},
      {{"status", 200}, {"body", {{"expiresAt", *signed_in.expires_at}}}},
      {{"status", 403}, {"body", {{"accountId", *signed_in.account_id}}}},
      {{"status", 500}, {"body", {{"code", "x"}}}},
  };
  for (json::Value spec : replies) {
    spec["method"] = "GET";
    spec["path"] = "/auth/native/me";
    spec["times"] = 1;
    script(spec);
    auto status = check();
    ASSERT_FALSE(status) << spec.dump();
    EXPECT_EQ(status.error(), "cloud_invalid_identity");
    EXPECT_EQ(*runtime->current_status(), signed_in);
  }
  EXPECT_EQ(resets, 0);
}

TEST_F(StatusCheck, ExpiryMovesLaterOnlyWithinThirtyOneDays) {
  const std::int64_t t = 1'900'000'000;
  clock::set_for_tests([t] { return t * 1000; });
  standin().must("POST", "config", json::Value{{"fixedNow", t}, {"sessionTtlSeconds", 3600}});
  auto signed_in = sign_in();
  ASSERT_EQ(signed_in.expires_at, t + 3600);
  struct Case {
    std::int64_t reported;
    std::int64_t stored_after;
  };
  // The order matters, because a moved expiry is the starting point of the next case. The first
  // three leave t + 3600 in place, the fourth moves it to t + 86'400, the fifth to t + 2'678'400,
  // which is 31 * 86'400. One second more, as in the first case, is outside the window.
  const Case cases[] = {
      {t + 2'678'401, t + 3600},    // 31 days and one second: ignored
      {t + 1800, t + 3600},         // earlier than the stored expiry: ignored
      {t, t + 3600},                // not after now: ignored
      {t + 86'400, t + 86'400},     // one day: moved
      {t + 2'678'400, t + 2'678'400},  // exactly 31 days: moved
  };
  for (const auto& k : cases) {
    script({{"method", "GET"}, {"path", "/auth/native/me"}, {"times", 1}, {"status", 200},
            {"body", {{"accountId", *signed_in.account_id}, {"expiresAt", k.reported}}}});
    auto status = check();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->expires_at, k.stored_after) << k.reported;
    auto stored = json::parse(read_text(session_file()));
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["expiresAt"], k.stored_after) << k.reported;
  }
  // A float, or a value beyond 64 bits, is not an expiry.
  script({{"method", "GET"}, {"path", "/auth/native/me"}, {"times", 1}, {"status", 200},
          {"rawBody", "{\"accountId\":\"" + *signed_in.account_id + "\",\"expiresAt\":1900100000.0}"}});
  EXPECT_EQ(check()->expires_at, t + 2'678'400);
}

TEST_F(StatusCheck, ExpiredSessionSignsOutAndKeychainErrorSignsOutLocally) {
  auto signed_in = sign_in();
  // The clock stands exactly on the expiry second, so this also fixes the boundary: a session is
  // over at expires_at and not one second later.
  clock::set_for_tests([e = *signed_in.expires_at] { return e * 1000; });
  clear_log();
  auto expired = check();
  ASSERT_TRUE(expired);
  EXPECT_FALSE(expired->account_id);
  EXPECT_EQ(expired->generation, 2u);
  EXPECT_FALSE(expired->sign_in_unreadable);
  EXPECT_EQ(read_text(session_file()), "null");
  clock::set_for_tests({});

  auto again = sign_in();
  const std::string file_before = read_text(session_file());
  vault->set_unavailable(true);
  clear_log();
  auto forced = check();
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_FALSE(forced->account_id);
  EXPECT_TRUE(forced->sign_in_unreadable);
  EXPECT_EQ(forced->generation, again.generation + 1);
  EXPECT_EQ(request_count(), 0u);
  // An unreadable vault signs out in memory alone: the session file keeps its text and the
  // credential stays in the vault. After an expiry, by contrast, the file reads null. The flag
  // sign_in_unreadable tells the two apart.
  EXPECT_EQ(read_text(session_file()), file_before);
  vault->set_unavailable(false);
  EXPECT_EQ(vault->item_count(), 1u);
  // With the vault readable again, the running runtime still stays signed out, and its generation
  // does not move a second time.
  auto after = check();
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->account_id);
  EXPECT_EQ(after->generation, forced->generation);
  // One reset for the expiry and one for the forced sign-out. The last check moved no generation
  // and so added none.
  EXPECT_EQ(resets, 2);
}

TEST_F(StatusCheck, PoisonedClipboardTurnsAMovedGenerationIntoStateFailed) {
  sign_in();
  fault({{"path", "/auth/native/me"}, {"status", 401}, {"code", "session_device_limit"}});
  // The failing reset runs because the 401 moves the generation. Its error replaces the status
  // that check would have returned, so a caller cannot conclude from the error that the device is
  // still signed in.
  auto status = cloud_auth::status(*runtime, [] { return Status(fail("cloud_state_failed")); });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "cloud_state_failed");
  EXPECT_FALSE(runtime->current_status()->account_id);  // the sign-out itself happened
}

class Logout : public CloudTest {};

TEST_F(Logout, StaleGenerationChangesNothing) {
  auto signed_in = sign_in();
  const std::string file = read_text(session_file());
  clear_log();
  // A generation ahead of the current one is refused just like one that has passed: the number has
  // to match exactly.
  auto out = cloud_auth::logout(*runtime, signed_in.generation + 1);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "cloud_stale_session");
  EXPECT_EQ(*runtime->current_status(), signed_in);
  EXPECT_EQ(read_text(session_file()), file);
  EXPECT_EQ(vault->item_count(), 1u);
  EXPECT_EQ(request_count(), 0u);
}

TEST_F(Logout, SignsOutLocallyThenTellsTheServiceWithTheCredential) {
  auto signed_in = sign_in();
  auto credential = vault->raw(*cloud_auth::account_namespace(*signed_in.account_id), runtime->device_id());
  clear_log();
  auto out = cloud_auth::logout(*runtime, signed_in.generation);
  ASSERT_TRUE(out) << out.error();
  // Compared as text, so the order of the keys counts too. Signing in gave generation 1 and the
  // sign-out makes it 2; signedOutReason stays null, as the user's own sign-out is not a refusal
  // by the service.
  EXPECT_EQ(out->to_json(), R"({"accountId":null,"expiresAt":null,"generation":2,"mode":"local","offline":false,)"
                            R"("signInUnreadable":false,"signedOutReason":null})");
  EXPECT_EQ(read_text(session_file()), "null");
  EXPECT_EQ(vault->item_count(), 0u);
  auto entries = log();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["url"], "/api/cloud/v1/auth/native/logout");
  EXPECT_EQ(entries[0]["bodyLength"], 0);
  bool bearer = false;
  // The vault is empty by the end, yet the request carried the bearer, so logout has to read the
  // credential before it clears the item.
  for (const auto& h : entries[0]["headers"]) bearer = bearer || h[1] == "Bearer " + *credential;
  EXPECT_TRUE(bearer);
  // The stand-in ended the session.
  EXPECT_EQ(standin().must("GET", "sessions").size(), 0u);
}

TEST_F(Logout, WorksOfflineAndWhileSignedOut) {
  auto signed_in = sign_in();
  fault({{"path", "/auth/native/logout"}, {"drop", true}});
  auto out = cloud_auth::logout(*runtime, signed_in.generation);
  ASSERT_TRUE(out) << out.error();
  EXPECT_FALSE(out->account_id);
  EXPECT_EQ(out->generation, signed_in.generation + 1);
  clear_log();
  // Signing out while signed out still moves the generation, which lets it make a running sign-in
  // stale. There is no credential to report, so no request goes out.
  auto again = cloud_auth::logout(*runtime, out->generation);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->generation, out->generation + 1);
  EXPECT_EQ(request_count(), 0u);
}

TEST_F(Logout, UnwritableSessionFileKeepsTheDeviceSignedIn) {
  auto signed_in = sign_in();
  // A directory under the file's name makes the write fail whatever rights the test runs with. The
  // expectations below show that this failure stops the sign-out as a whole: status, credential
  // and service are left as they were.
  fs::remove(session_file());
  fs::create_directory(session_file());
  clear_log();
  auto out = cloud_auth::logout(*runtime, signed_in.generation);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "cloud_storage_failed");
  EXPECT_EQ(*runtime->current_status(), signed_in);
  EXPECT_EQ(vault->item_count(), 1u);
  EXPECT_EQ(request_count(), 0u);
}

TEST_F(Logout, KeychainFailuresNeverStopIt) {
  // The runtime is opened again on the faulty vault, and the fixture's sign_in then works with
  // that one. The shared pointer stays here so that the switches can be flipped while the runtime
  // uses the vault.
  auto faulty = std::make_shared<FaultyVault>();
  runtime = open_runtime(faulty);
  auto signed_in = sign_in();
  faulty->fail_clear = true;
  clear_log();
  auto out = cloud_auth::logout(*runtime, signed_in.generation);
  ASSERT_TRUE(out) << out.error();
  EXPECT_FALSE(out->account_id);
  EXPECT_EQ(request_count(), 1u);  // the credential could be read, so the service was told

  // A credential that cannot be read: signed out without telling the service.
  faulty->fail_clear = false;
  auto second = sign_in();
  faulty->inner.set_unavailable(true);
  clear_log();
  auto quiet = cloud_auth::logout(*runtime, second.generation);
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_FALSE(quiet->account_id);
  EXPECT_EQ(request_count(), 0u);
}

TEST_F(Logout, AnotherSignOutDuringTheServiceCallMakesItStale) {
  auto signed_in = sign_in();
  fault({{"path", "/auth/native/logout"}, {"hold", true}});
  auto pending = std::async(std::launch::async, [&] { return cloud_auth::logout(*runtime, signed_in.generation); });
  ASSERT_TRUE(wait_held());
  auto second = cloud_auth::logout(*runtime, signed_in.generation + 1);
  ASSERT_TRUE(second);
  release_all();
  auto first = pending.get();
  ASSERT_FALSE(first);
  // The first call looks at the generation again after the service call. It finds + 2 where it had
  // left + 1, and reports a stale session although its own sign-out took effect.
  EXPECT_EQ(first.error(), "cloud_stale_session");
  EXPECT_EQ(runtime->current_status()->generation, signed_in.generation + 2);
}

}  // namespace
}  // namespace kd::testing
