// The start: what it sends, which replies it accepts (with the clock fixed), and what a failed
// start leaves behind.
#include <gtest/gtest.h>

#include <regex>

#include "browser_login/callback.hpp"
#include "cloud_auth/sign_in.hpp"
#include "support.hpp"

namespace kd::browser_login::testing {
namespace {

// Runs the start against the scripted service and checks the request it sends, the replies it
// takes and the state it leaves. A good start sets busy, fills the slot and opens a listener; a
// failed one must leave none of these, though it still uses up an attempt. The tests script a
// reply through on_start where the default will not do, call start(), and read the result from the
// runtime, the port and the recorded requests. A successful start has to be finished or cancelled
// before the next one.
TEST_F(BrowserTest, StartSendsCallbackChallengeAndDevice) {
  auto reply = start();
  ASSERT_TRUE(reply) << reply.error();
  auto starts = cloud.requests_to("/auth/native/browser/start");
  ASSERT_EQ(starts.size(), 1u);
  const FakeRequest& request = starts[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_EQ(request.header("x-kelpdawn-client"), "native-v1");
  EXPECT_EQ(request.header("authorization"), "");
  // The port, the callback token and the challenge differ from run to run, so only their form is
  // checked: 64 lower-case hex digits stand for 32 bytes. Key order and the absence of other
  // fields are fixed by matching the whole body.
  const std::regex body_form(
      R"(\{"callback":"http://127\.0\.0\.1:[0-9]+/callback/[0-9a-f]{64}","challenge":"[0-9a-f]{64}","deviceId":")" +
      std::string(kDeviceId) + R"("\})");
  EXPECT_TRUE(std::regex_match(request.body, body_form)) << request.body;
  EXPECT_TRUE(accepts_connections(port()));

  // The reply: the expiry and the service's sign-in page for this id.
  EXPECT_EQ(json::to_compact(*reply), "{\"expiresAt\":" + std::to_string(kNow + 300) + ",\"url\":\"" + cloud.url() +
                                          "/auth?desktop=" + std::string(kLoginId) + "\"}");
  const auto s = state();
  EXPECT_TRUE(s.busy);
  EXPECT_EQ(s.attempt, 1u);
  EXPECT_TRUE(slot_filled());

  // The exchange sends the code, the id and the verifier whose SHA-256 was the challenge.
  auto finish = finish_async();
  EXPECT_EQ(exchange_raw(port(), request_for(kCode)), kSuccessReply);
  ASSERT_TRUE(finish.get());
  auto exchanges = cloud.requests_to("/auth/native/browser/exchange");
  ASSERT_EQ(exchanges.size(), 1u);
  auto sent = json::parse(exchanges[0].body);
  ASSERT_TRUE(sent);
  EXPECT_EQ(exchanges[0].body.substr(0, 9), "{\"code\":\"");
  EXPECT_EQ((*sent)["code"], kCode);
  EXPECT_EQ((*sent)["id"], kLoginId);
  const std::string verifier = (*sent)["verifier"].get<std::string>();
  EXPECT_TRUE(std::regex_match(verifier, std::regex("[0-9a-f]{64}")));
  auto started = json::parse(starts[0].body);
  // The start reveals only the hash. The verifier itself first leaves the computer with the
  // exchange, which lets the service tell that both requests come from the same program.
  EXPECT_EQ((*started)["challenge"], challenge_of(verifier));
  // Comparing the full text shows that nothing else is sent and that the keys keep their order.
  EXPECT_EQ(exchanges[0].body, "{\"code\":\"" + std::string(kCode) + "\",\"id\":\"" + std::string(kLoginId) +
                                   "\",\"verifier\":\"" + verifier + "\"}");
  EXPECT_FALSE(state().busy);
  EXPECT_FALSE(slot_filled());
}

TEST_F(BrowserTest, StartReplyTable) {
  struct Case {
    std::string name;
    FakeResponse response;
    std::string expected;  // "ok" or the error
  };
  // Accepted are status 201, a lower-case hyphenated id that is not nil, and an integer expiry
  // from now + 1 to now + 310. A readable reply that breaks one of these rules gives
  // "cloud_auth_unavailable", while a redirect or a body that is not JSON gives
  // "cloud_invalid_response". The huge expiry is the largest unsigned 64-bit number, which a
  // signed one cannot hold.
  const Case cases[] = {
      {"expiry now + 310", {201, start_body(kNow + 310)}, "ok"},
      {"expiry now + 1", {201, start_body(kNow + 1)}, "ok"},
      {"expiry now + 311", {201, start_body(kNow + 311)}, "cloud_auth_unavailable"},
      {"expiry now", {201, start_body(kNow)}, "cloud_auth_unavailable"},
      {"expiry in the past", {201, start_body(kNow - 5)}, "cloud_auth_unavailable"},
      {"status 200", {200, start_body(kNow + 300)}, "cloud_auth_unavailable"},
      {"status 202", {202, start_body(kNow + 300)}, "cloud_auth_unavailable"},
      {"upper-case id", {201, start_body(kNow + 300, "7B1E6F0A-2C3D-4E5F-8A9B-0C1D2E3F4A5B")}, "cloud_auth_unavailable"},
      {"id without hyphens", {201, start_body(kNow + 300, "7b1e6f0a2c3d4e5f8a9b0c1d2e3f4a5b")}, "cloud_auth_unavailable"},
      {"nil id", {201, start_body(kNow + 300, "00000000-0000-0000-0000-000000000000")}, "cloud_auth_unavailable"},
      {"no id", {201, "{\"expiresAt\":" + std::to_string(kNow + 300) + "}"}, "cloud_auth_unavailable"},
      {"id a number", {201, "{\"id\":7,\"expiresAt\":" + std::to_string(kNow + 300) + "}"}, "cloud_auth_unavailable"},
      {"expiry a float", {201, "{\"id\":\"" + std::string(kLoginId) + "\",\"expiresAt\":" + std::to_string(kNow + 300) + ".0}"},
       "cloud_auth_unavailable"},
      {"expiry a string", {201, "{\"id\":\"" + std::string(kLoginId) + "\",\"expiresAt\":\"" + std::to_string(kNow + 300) + "\"}"},
       "cloud_auth_unavailable"},
      {"expiry huge", {201, "{\"id\":\"" + std::string(kLoginId) + "\",\"expiresAt\":18446744073709551615}"},
       "cloud_auth_unavailable"},
      {"not JSON", {201, "{"}, "cloud_invalid_response"},
      {"empty body", {201, ""}, "cloud_invalid_response"},
      {"redirect", {302, start_body(kNow + 300)}, "cloud_invalid_response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler keeps its own copy of the reply for as long as it is installed.
    on_start = [response = c.response] { return response; };
    const std::uint64_t attempt_before = state().attempt;
    auto reply = start();
    EXPECT_EQ(error_of(reply), c.expected);
    // The attempt advances even when the reply is refused.
    EXPECT_EQ(state().attempt, attempt_before + 1);
    if (reply) {
      EXPECT_TRUE(state().busy);
      EXPECT_TRUE(slot_filled());
      EXPECT_TRUE(accepts_connections(port()));
      EXPECT_EQ((*reply)["expiresAt"], json::parse(c.response.body).value()["expiresAt"]);
      // Clears the accepted start, so that the checks below hold for both outcomes and the next
      // case is not refused as busy.
      ASSERT_EQ(browser_cancel(runtime), ok());
    }
    // Nothing stays behind: no busy flag, no record, no listener.
    EXPECT_FALSE(state().busy);
    EXPECT_FALSE(slot_filled());
    EXPECT_FALSE(accepts_connections(port()));
  }
}

TEST_F(BrowserTest, StartWithoutServiceFailsAndClearsBusy) {
  cloud_auth::HttpConfig http;
  http.base_url = "http://127.0.0.1:9";
  // Replaces the fixture's runtime with one on the same folder and vault whose service address is
  // a local port where nothing is expected to answer.
  auto opened = CloudRuntime::open_with(data.path(), vault, http);
  ASSERT_TRUE(opened);
  runtime = *opened;
  EXPECT_EQ(error_of(start()), "cloud_network_unavailable");
  EXPECT_FALSE(state().busy);
  EXPECT_FALSE(slot_filled());
}

TEST_F(BrowserTest, LanguageArgument) {
  // "zh-TW" fixes the page language whatever the browser asks for.
  ASSERT_TRUE(start("zh-TW"));
  auto finish = finish_async();
  // The path is not the callback, so the browser gets a page in the chosen language while the
  // finish goes on waiting. That is why the test has to end it with a cancel.
  std::string answer = exchange_raw(port(), "GET /x HTTP/1.1\r\nAccept-Language: en\r\n\r\n");
  EXPECT_NE(answer.find("<html lang=\"zh-TW\">"), std::string::npos);
  ASSERT_EQ(browser_cancel(runtime), ok());
  EXPECT_EQ(error_of(finish.get()), "cloud_stale_session");

  // Lower case, or another code, is automatic.
  for (std::string_view automatic : {"zh-tw", "fr"}) {
    ASSERT_TRUE(start(automatic));
    // The future can be reused because get() emptied it; assigning over one that was still running
    // would block.
    finish = finish_async();
    answer = exchange_raw(port(), "GET /x HTTP/1.1\r\nAccept-Language: zh-CN\r\n\r\n");
    EXPECT_NE(answer.find("<html lang=\"zh-CN\">"), std::string::npos) << automatic;
    // A second request to the same waiting finish: the language is chosen anew for each request,
    // and without a header it is English.
    answer = exchange_raw(port(), "GET /x HTTP/1.1\r\n\r\n");
    EXPECT_NE(answer.find("<html lang=\"en\">"), std::string::npos) << automatic;
    ASSERT_EQ(browser_cancel(runtime), ok());
    EXPECT_EQ(error_of(finish.get()), "cloud_stale_session");
  }
}

TEST_F(BrowserTest, StartDropsTheOneTimeCodeChallenge) {
  {
    // Puts a pending challenge straight into the session, as if a code had been requested, and
    // lets go of the lock before the start runs.
    auto held = runtime->lock();
    ASSERT_TRUE(held);
    (*held)->pending_challenge = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  }
  ASSERT_TRUE(start());
  EXPECT_FALSE(state().pending_challenge.has_value());
}

}  // namespace
}  // namespace kd::browser_login::testing
