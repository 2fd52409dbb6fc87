// Sign-in by one-time code and by password against the stand-in.
#include <future>
#include <vector>

#include "cloud_auth/identity.hpp"
#include "cloud_auth/session_check.hpp"
#include "cloud_auth/sign_in.hpp"
#include "support/cloud_fixture.hpp"

namespace kd::testing {
namespace {

using cloud_auth::request_otp;
using cloud_auth::sign_in_password;
using cloud_auth::verify_otp;

template <class T>
std::string signin_error(const Result<T>& r) {
  return r ? std::string("ok") : r.error();
}

SecureBuffer pw(std::string_view text) { return SecureBuffer(text); }

class SignIn : public CloudTest {
 protected:
  // A code request whose reply is checked; returns the challenge.
  std::string request_code(const std::string& email = "a@b.c") {
    auto reply = request_otp(*runtime, email);
    if (!reply) {
      // GoogleTest's ASSERT macros need a function returning void, so the failure is recorded here
      // and an empty text returned; the calling test goes on.
      ADD_FAILURE() << reply.error();
      return {};
    }
    auto value = json::parse(*reply);
    return (*value)["challenge"].get<std::string>();
  }
  std::string code_for(const std::string& challenge) {
    for (const auto& entry : standin().must("GET", "otp")) {
      if (entry["challenge"] == challenge) return entry["code"].get<std::string>();
    }
    ADD_FAILURE() << "no code for " << challenge;
    return {};
  }
};

TEST_F(SignIn, EmailRulesOfTheCodeRequestAndThePasswordSignIn) {
  // 250 letters plus the four bytes of "@b.c" give 254 bytes, the longest accepted address. The
  // second case adds one letter, and its 255 bytes are refused.
  const std::string local(254 - 4, 'a');
  struct Case {
    std::string email;
    bool ok;
  };
  // Control characters are refused in ASCII (tab, DEL) and beyond it (U+0085, bytes c2 85), while
  // the no-break space U+00A0 (c2 a0) passes. The address with outer spaces has to stay last,
  // since the check after the loop reads the log that this case leaves.
  const Case cases[] = {
      {local + "@b.c", true},
      {local + "a@b.c", false},
      {"", false},
      {"ab.c", false},
      {"a\t@b.c", false},
      {"a\x7f@b.c", false},
      {"a\xc2\x85@b.c", false},
      {"a\xc2\xa0@b.c", true},
      {"  A@B.C ", true},
  };
  for (const auto& k : cases) {
    clear_log();
    auto code = request_otp(*runtime, k.email);
    EXPECT_EQ(signin_error(code) == "cloud_invalid_email", !k.ok) << k.email;
    EXPECT_EQ(request_count(), k.ok ? 1u : 0u) << k.email;
    if (!k.ok) {
      // The same address rule applies to the password sign-in, but the error there is the general
      // cloud_invalid_auth_input, which does not say which of the two inputs was refused.
      EXPECT_EQ(signin_error(sign_in_password(*runtime, k.email, pw("pw"))), "cloud_invalid_auth_input") << k.email;
      EXPECT_EQ(request_count(), 0u);
    }
  }
  // The text goes out as it was given, neither trimmed nor lower-cased.
  EXPECT_EQ(json::parse(log()[0]["body"].get<std::string>()).value()["email"], "  A@B.C ");
}

TEST_F(SignIn, PasswordRulesCountCharactersNotBytes) {
  std::string chars128, chars129;
  // 128 characters of three bytes make 384 bytes and are accepted further down. A limit of 128
  // bytes would refuse them, so the successful sign-in is what shows that characters are counted.
  // One more letter makes 129 and is refused without a request.
  for (int i = 0; i < 128; ++i) chars128 += "\xe5\xb2\x9a";  // a three-byte character
  chars129 = chars128 + "x";
  EXPECT_EQ(signin_error(sign_in_password(*runtime, "a@b.c", pw(""))), "cloud_invalid_auth_input");
  EXPECT_EQ(signin_error(sign_in_password(*runtime, "a@b.c", pw(chars129))), "cloud_invalid_auth_input");
  EXPECT_EQ(request_count(), 0u);
  auto status = sign_in_password(*runtime, "long@b.c", pw(chars128));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->generation, 1u);
}

TEST_F(SignIn, CodeFormatIsCheckedWithoutAnyRequest) {
  const std::string challenge = request_code();
  clear_log();
  // The challenge is a pending one, so the code's form alone decides. Five and eleven characters
  // miss the range of six to ten, outer spaces are not trimmed, and full-width digits do not count
  // as digits.
  for (std::string bad : {"12345", "12345678901", " 123456", "123456 ", "１２３４５６", "12a456", ""}) {
    EXPECT_EQ(signin_error(verify_otp(*runtime, challenge, bad)), "cloud_invalid_code") << bad;
  }
  EXPECT_EQ(request_count(), 0u);
  // Six and ten digits pass the format check and go out.
  for (std::string good : {"000000", "0123456789"}) {
    // The changed error text shows that the service gave the answer. The second code can go out
    // because a wrong one leaves the challenge pending.
    EXPECT_EQ(signin_error(verify_otp(*runtime, challenge, good)), "cloud_otp_verification_failed") << good;
  }
  EXPECT_EQ(request_count(), 2u);
}

TEST_F(SignIn, CodeFlowKeepsTheChallengeAfterAWrongCodeAndSignsIn) {
  EXPECT_EQ(signin_error(verify_otp(*runtime, std::string(43, 'A'), "123456")), "cloud_auth_request_required");
  auto reply = request_otp(*runtime, "code@b.c");
  ASSERT_TRUE(reply) << reply.error();
  auto value = json::parse(*reply).value();
  ASSERT_EQ(value.size(), 2u);
  EXPECT_TRUE(cloud_auth::opaque(value["challenge"].get<std::string>()));
  EXPECT_EQ(reply->substr(0, 14), "{\"challenge\":\"");
  EXPECT_GT(value["expiresAt"].get<std::int64_t>(), now_seconds());
  const std::string challenge = value["challenge"];
  const std::string code = code_for(challenge);
  const std::string wrong = code == "000000" ? "111111" : "000000";

  EXPECT_EQ(signin_error(verify_otp(*runtime, challenge, wrong)), "cloud_otp_verification_failed");
  clear_log();
  // Another challenge text is refused locally; the pending one is still good.
  EXPECT_EQ(signin_error(verify_otp(*runtime, std::string(43, 'B'), code)), "cloud_auth_request_required");
  EXPECT_EQ(request_count(), 0u);
  auto status = verify_otp(*runtime, challenge, code);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->generation, 1u);
  auto accounts = standin().must("GET", "accounts");
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(status->account_id, accounts[0]["accountId"].get<std::string>());
  // Entry 0 is the successful verification: the log was cleared after the wrong code, and the
  // attempt with the other challenge was refused before sending. The code travels under the key
  // "token".
  EXPECT_EQ(log()[0]["body"], R"({"challenge":")" + challenge + R"(","deviceId":")" + runtime->device_id() +
                                  R"(","token":")" + code + R"("})");
  // Signed in: the challenge is gone and new requests are refused.
  EXPECT_EQ(signin_error(verify_otp(*runtime, challenge, code)), "cloud_auth_request_required");
  EXPECT_EQ(signin_error(request_otp(*runtime, "code@b.c")), "cloud_already_signed_in");
  // While signed in, the password route answers with the same text as during a running exchange,
  // and the code request has a text of its own. Callers that tell the two states apart cannot rely
  // on cloud_auth_busy.
  EXPECT_EQ(signin_error(sign_in_password(*runtime, "a@b.c", pw("pw"))), "cloud_auth_busy");
}

TEST_F(SignIn, CodeRequestRepliesThatBreakTheRulesLeaveNoChallenge) {
  const std::int64_t future = now_seconds() + 600;
  const std::string good = std::string(42, 'A') + "E";
  // The first challenge has 44 characters where `good` has 43; the second has the right length but
  // ends in B where E is accepted. The next three have an expiry that is unusable or absent, and
  // the last is correct except for its status, 200 in place of 202.
  const json::Value replies[] = {
      {{"status", 202}, {"body", {{"challenge", std::string(44, 'A')}, {"expiresAt", future}}}},
      {{"status", 202}, {"body", {{"challenge", std::string(42, 'A') + "B"}, {"expiresAt", future}}}},
      {{"status", 202}, {"body", {{"challenge", good}, {"expiresAt", 1.5e9}}}},
      {{"status", 202}, {"body", {{"challenge", good}, {"expiresAt", now_seconds() - 1}}}},
      {{"status", 202}, {"body", {{"challenge", good}}}},
      {{"status", 200}, {"body", {{"challenge", good}, {"expiresAt", future}}}},
  };
  for (json::Value spec : replies) {
    spec["method"] = "POST";
    spec["path"] = "/auth/native/otp/request";
    spec["times"] = 1;
    script(spec);
    EXPECT_EQ(signin_error(request_otp(*runtime, "a@b.c")), "cloud_auth_unavailable") << spec.dump();
    // In the last four cases `good` itself was in the reply, so this shows that a refused reply
    // stores nothing, not even the part that was in order.
    EXPECT_EQ(signin_error(verify_otp(*runtime, good, "123456")), "cloud_auth_request_required");
  }
  script({{"method", "POST"}, {"path", "/auth/native/otp/request"}, {"times", 1}, {"status", 202},
          {"body", {{"challenge", good}, {"expiresAt", future}, {"extra", true}}}});
  auto reply = request_otp(*runtime, "a@b.c");
  ASSERT_TRUE(reply) << reply.error();
  // The reply is built anew from the two known members: "extra" does not stop the request, but it
  // is not passed on either.
  EXPECT_EQ(*reply, R"({"challenge":")" + good + R"(","expiresAt":)" + std::to_string(future) + "}");
  fault({{"path", "/auth/native/otp/request"}, {"redirect", {{"status", 307}}}});
  EXPECT_EQ(signin_error(request_otp(*runtime, "a@b.c")), "cloud_invalid_response");
  fault({{"path", "/auth/native/otp/request"}, {"drop", true}});
  EXPECT_EQ(signin_error(request_otp(*runtime, "a@b.c")), "cloud_network_unavailable");
}

TEST_F(SignIn, LoginReplyWindowsAndForms) {
  const std::int64_t t = 1'900'000'000;
  clock::set_for_tests([t] { return t * 1000; });
  const std::string account = "account_6f1c2a44-3b5e-4d2a-9c8f-0e1d2c3b4a59";
  const std::string session = "4e7d3b2a-1c0f-4e9d-8b7a-6c5d4e3f2a1b";
  const std::string credential = "AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3";
  // Starts from a reply that would be accepted and overwrites single members, so each case differs
  // from a good reply in what it names and nowhere else.
  auto reply = [&](json::Value changes) {
    json::Value body = {{"credential", credential}, {"accountId", account}, {"sessionId", session},
                        {"expiresAt", t + 2'678'400}};
    for (auto& [k, v] : changes.items()) body[k] = v;
    return body;
  };
  struct Case {
    json::Value changes;
    const char* result;
  };
  // With the clock fixed at t, an expiry must lie after t and at most 2'678'400 seconds (31 days)
  // ahead: t and t + 2'678'401 fail, t + 2'678'400 passes. A bad accountId has an error of its
  // own. The accepted case must stay last, because it signs in and a later login would get
  // cloud_auth_busy.
  const Case cases[] = {
      {{{"expiresAt", t + 2'678'401}}, "cloud_invalid_response"},
      {{{"expiresAt", t}}, "cloud_invalid_response"},
      {{{"expiresAt", "1900000100"}}, "cloud_invalid_response"},
      {{{"sessionId", "4E7D3B2A-1C0F-4E9D-8B7A-6C5D4E3F2A1B"}}, "cloud_invalid_response"},
      {{{"credential", credential + "A"}}, "cloud_invalid_response"},
      {{{"credential", nullptr}}, "cloud_invalid_response"},
      {{{"accountId", "account_"}}, "cloud_invalid_identity"},
      {{{"accountId", session}}, "cloud_invalid_identity"},
      {{{"expiresAt", t + 2'678'400}, {"ignored", 1}}, "ok"},
  };
  // A float expiry (sent as text: the stand-in's own JSON writer has one kind of number).
  std::string float_reply(reply(json::Value::object()).dump());
  // t + 2'678'400 is 1902678400, ten digits, hence the length 10. The new value lies 100 seconds
  // after t and would fit the window as an integer, so its being a float is the one thing that can
  // fail.
  float_reply.replace(float_reply.find(std::to_string(t + 2'678'400)), 10, "1900000100.0");
  script({{"method", "POST"}, {"path", "/auth/native/password/login"}, {"times", 1}, {"status", 200},
          {"rawBody", float_reply}});
  EXPECT_EQ(signin_error(sign_in_password(*runtime, "a@b.c", pw("pw"))), "cloud_invalid_response") << float_reply;

  for (const auto& k : cases) {
    script({{"method", "POST"}, {"path", "/auth/native/password/login"}, {"times", 1}, {"status", 200},
            {"body", reply(k.changes)}});
    auto status = sign_in_password(*runtime, "a@b.c", pw("pw"));
    EXPECT_EQ(signin_error(status), k.result) << k.changes.dump();
    if (status) {
      EXPECT_EQ(status->account_id, account);
      EXPECT_EQ(status->expires_at, t + 2'678'400);
      EXPECT_EQ(status->generation, 1u);
      // The file names account, session, device and expiry but not the credential, which is looked
      // up in the vault below.
      EXPECT_EQ(read_text(session_file()), R"({"accountId":")" + account + R"(","sessionId":")" + session +
                                               R"(","deviceId":")" + runtime->device_id() +
                                               R"(","expiresAt":)" + std::to_string(t + 2'678'400) + "}");
      EXPECT_EQ(vault->raw(*cloud_auth::account_namespace(account), runtime->device_id()), credential);
    } else {
      // A refused reply leaves neither a generation nor a credential behind, which also lets the
      // next case start from the same state.
      EXPECT_EQ(runtime->current_status()->generation, 0u);
      EXPECT_EQ(vault->item_count(), 0u);
    }
  }
}

TEST_F(SignIn, ServiceRefusalsAndUnreadableReplies) {
  EXPECT_EQ(signin_error(sign_in_password(*runtime, "a@b.c", pw("pw"))), "ok");
  ASSERT_TRUE(cloud_auth::logout(*runtime, 1));
  EXPECT_EQ(signin_error(sign_in_password(*runtime, "a@b.c", pw("wrong"))), "cloud_password_login_failed");
  fault({{"path", "/auth/native/password/login"}, {"sized", {{"bytes", 65'537}}}});
  EXPECT_EQ(signin_error(sign_in_password(*runtime, "a@b.c", pw("pw"))), "cloud_invalid_response");
  // Although 201 is a success in HTTP, a login counts with status 200 alone; otherwise the result
  // is a failed login, before the body matters.
  fault({{"path", "/auth/native/password/login"}, {"status", 201}, {"body", json::Value::object()}});
  EXPECT_EQ(signin_error(sign_in_password(*runtime, "a@b.c", pw("pw"))), "cloud_password_login_failed");
  fault({{"path", "/auth/native/password/login"}, {"drop", true}});
  EXPECT_EQ(signin_error(sign_in_password(*runtime, "a@b.c", pw("pw"))), "cloud_network_unavailable");
  // None of these left the device busy.
  EXPECT_EQ(signin_error(sign_in_password(*runtime, "a@b.c", pw("pw"))), "ok");
}

TEST_F(SignIn, KeychainRetryAndFileFailure) {
  auto flaky = std::make_shared<FaultyVault>();
  runtime = open_runtime(flaky);
  // The first save fails, the item is cleared, and the second save succeeds, which is why one
  // clear is counted and one item is stored. Two failing saves, as set further down, use up both
  // attempts.
  flaky->failing_saves = 1;
  auto status = sign_in_password(*runtime, "a@b.c", pw("pw"));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(flaky->clears, 1);
  EXPECT_EQ(flaky->inner.item_count(), 1u);
  ASSERT_TRUE(cloud_auth::logout(*runtime, status->generation));

  flaky->failing_saves = 2;
  flaky->clears = 0;
  EXPECT_EQ(signin_error(sign_in_password(*runtime, "a@b.c", pw("pw"))), "cloud_credential_save_failed");
  EXPECT_FALSE(runtime->current_status()->account_id);
  flaky->failing_saves = 1;
  // With one failing save the retry would succeed. The failing clear between the two attempts is
  // what ends the sign-in here.
  flaky->fail_clear = true;
  EXPECT_EQ(signin_error(sign_in_password(*runtime, "a@b.c", pw("pw"))), "cloud_credential_save_failed");
  flaky->fail_clear = false;

  const auto before = runtime->current_status()->generation;
  fs::remove(session_file());
  fs::create_directory(session_file());
  EXPECT_EQ(signin_error(sign_in_password(*runtime, "a@b.c", pw("pw"))), "cloud_storage_failed");
  auto after = runtime->current_status();
  EXPECT_FALSE(after->account_id);
  EXPECT_EQ(after->generation, before);
  // The credential had already been saved when the session file could not be written, so it has to
  // be taken out again. Otherwise the vault would keep an item that belongs to no session.
  EXPECT_EQ(flaky->inner.item_count(), 0u);
}

TEST_F(SignIn, OverlappingCodeRequestsLetTheLaterOneWin) {
  fault({{"path", "/auth/native/otp/request"}, {"hold", true}, {"times", 2}});
  auto first = std::async(std::launch::async, [&] { return request_otp(*runtime, "a@b.c"); });
  // Waiting for the first request before starting the second fixes which one is the later. Both
  // are then held together, so the order in which the replies come back does not decide the
  // result.
  ASSERT_TRUE(wait_held(1));
  auto second = std::async(std::launch::async, [&] { return request_otp(*runtime, "a@b.c"); });
  ASSERT_TRUE(wait_held(2));
  release_all();
  auto a = first.get();
  auto b = second.get();
  EXPECT_EQ(signin_error(a), "cloud_stale_session");
  ASSERT_TRUE(b) << b.error();
  const std::string challenge = json::parse(*b).value()["challenge"];
  auto status = verify_otp(*runtime, challenge, code_for(challenge));
  EXPECT_TRUE(status) << status.error();
}

TEST_F(SignIn, BusyWhileAPasswordExchangeRunsAndSignOutMakesItStale) {
  fault({{"path", "/auth/native/password/login"}, {"hold", true}});
  auto pending = std::async(std::launch::async, [&] { return sign_in_password(*runtime, "a@b.c", pw("pw")); });
  ASSERT_TRUE(wait_held());
  EXPECT_EQ(signin_error(sign_in_password(*runtime, "b@b.c", pw("pw"))), "cloud_auth_busy");
  EXPECT_EQ(signin_error(request_otp(*runtime, "b@b.c")), "cloud_auth_busy");
  // Nobody is signed in yet, so the current generation is 0. This sign-out moves it to 1, and the
  // held login, begun under 0, no longer matches when its reply arrives.
  auto out = cloud_auth::logout(*runtime, 0);
  ASSERT_TRUE(out);
  release_all();
  EXPECT_EQ(signin_error(pending.get()), "cloud_stale_session");
  auto now = runtime->current_status();
  EXPECT_FALSE(now->account_id);
  EXPECT_EQ(now->generation, 1u);
  // `busy` was cleared by the sign-out and stays cleared.
  EXPECT_EQ(signin_error(sign_in_password(*runtime, "a@b.c", pw("pw"))), "ok");
}

TEST_F(SignIn, VerificationInFlightTurnsAwayOthers) {
  const std::string challenge = request_code();
  fault({{"path", "/auth/native/otp/verify"}, {"hold", true}});
  auto pending = std::async(std::launch::async, [&] { return verify_otp(*runtime, challenge, code_for(challenge)); });
  ASSERT_TRUE(wait_held());
  // A challenge is taken for the time of its verification, so a second attempt finds none pending.
  // After a wrong code it is available again, as
  // CodeFlowKeepsTheChallengeAfterAWrongCodeAndSignsIn shows.
  EXPECT_EQ(signin_error(verify_otp(*runtime, challenge, "123456")), "cloud_auth_request_required");
  EXPECT_EQ(signin_error(sign_in_password(*runtime, "a@b.c", pw("pw"))), "cloud_auth_busy");
  release_all();
  auto status = pending.get();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->generation, 1u);
}

}  // namespace
}  // namespace kd::testing
