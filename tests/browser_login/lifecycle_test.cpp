// The life of a sign-in: finish outcomes and their pages, cancel, expiry, and the busy rules it
// shares with code and password sign-in.
#include <gtest/gtest.h>

#include <netinet/in.h>

#include "cloud_auth/sign_in.hpp"
#include "core/clock.hpp"
#include "support.hpp"

namespace kd::browser_login::testing {
namespace {

using namespace std::chrono_literals;

// Each test starts a sign-in against a scripted cloud service, brings it to one particular end,
// and checks the finish's answer, the runtime state and the listening port. The usual order is
// start(), then finish_async() so that the finish waits in the background, then a browser request,
// a cancel or a clock change, and last the future's result. Tests that need the finish to be
// waiting already check finish_waiting() first. Runtime, clock, vault and scripted replies belong
// to the fixture, so steps inside one test build on each other.
std::string page_message(const std::string& answer) {
  auto a = answer.find("<p>");
  if (a == std::string::npos) return "<none>";
  return answer.substr(a + 3, answer.find("</p>") - a - 3);
}

// With nothing registered the finish must return an error at once instead of waiting for a
// browser, and must not leave the busy flag set.
TEST_F(BrowserTest, FinishWithoutStart) {
  EXPECT_EQ(error_of(browser_finish(*runtime, fast_options())), "cloud_auth_request_required");
  EXPECT_FALSE(state().busy);
}

TEST_F(BrowserTest, SuccessSignsInAndAnswers204) {
  ASSERT_TRUE(start());
  auto finish = finish_async();
  // The browser's request is answered only when the exchange is over, so the finish has to be
  // running before this call.
  EXPECT_EQ(exchange_raw(port(), request_for(kCode)), kSuccessReply);
  auto status = finish.get();
  ASSERT_TRUE(status) << status.error();
  // The whole status is compared as text, which also pins the key order. The generation is 1 after
  // this first sign-in; a failed one leaves it at 0.
  EXPECT_EQ(status->to_json(), "{\"accountId\":\"" + std::string(kAccount) + "\",\"expiresAt\":" +
                                   std::to_string(kNow + 3600) +
                                   ",\"generation\":1,\"mode\":\"local\",\"offline\":false,\"signInUnreadable\":false,"
                                   "\"signedOutReason\":null}");
  EXPECT_EQ(shown.load(), 1);
  EXPECT_FALSE(state().busy);
  EXPECT_FALSE(accepts_connections(port()));
  // Success also means that the credential was stored, here under the device id.
  EXPECT_TRUE(vault->raw(cloud_auth::testing::account_ns(), kDeviceId).has_value());
  // Signed in now: a new start is refused.
  EXPECT_EQ(error_of(start()), "cloud_auth_busy");
}

TEST_F(BrowserTest, CancelWhileWaiting) {
  ASSERT_TRUE(start());
  // Read before the cancel, so that the same port can be probed after the registration is gone.
  const std::uint16_t listening = port();
  auto finish = finish_async();
  ASSERT_TRUE(finish_waiting());
  // Taken once the finish is waiting, so the step of one checked below can only come from the
  // cancel.
  const std::uint64_t attempt = state().attempt;
  ASSERT_EQ(browser_cancel(runtime), ok());
  EXPECT_EQ(state().attempt, attempt + 1);
  EXPECT_FALSE(state().busy);
  // The clock has not moved, so only the cancel can end the wait this soon.
  ASSERT_EQ(finish.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(error_of(finish.get()), "cloud_stale_session");
  EXPECT_FALSE(accepts_connections(listening));
  // The cancel used up the registration: a second finish is answered as if no start had been made.
  EXPECT_EQ(error_of(browser_finish(*runtime, fast_options())), "cloud_auth_request_required");
}

// Here no finish is running, so the cancel itself has to empty the slot and close the listener.
TEST_F(BrowserTest, CancelDropsARegistration) {
  ASSERT_TRUE(start());
  EXPECT_TRUE(accepts_connections(port()));
  ASSERT_EQ(browser_cancel(runtime), ok());
  EXPECT_FALSE(slot_filled());
  EXPECT_FALSE(accepts_connections(port()));
  EXPECT_EQ(error_of(browser_finish(*runtime, fast_options())), "cloud_auth_request_required");
  // Without anything pending a cancel still advances the attempt.
  const std::uint64_t attempt = state().attempt;
  ASSERT_EQ(browser_cancel(runtime), ok());
  EXPECT_EQ(state().attempt, attempt + 1);
}

TEST_F(BrowserTest, CancelDoesNotWaitOnTheSessionMutex) {
  ASSERT_TRUE(start());
  // The first promise tells the test that the mutex is taken, the second keeps it taken until the
  // checks that need it are done.
  std::promise<void> holding, release;
  auto holder = std::async(std::launch::async, [&] {
    auto held = runtime->lock();
    holding.set_value();
    release.get_future().wait();
  });
  ASSERT_EQ(holding.get_future().wait_for(30s), std::future_status::ready);
  const Status cancelled = browser_cancel(runtime);  // returns although the mutex is held
  const bool still_registered = slot_filled();        // the cancel waits for the holder
  // Released before the assertions: one that returned early would destroy the async future, whose
  // destructor waits for a holder that nobody lets go.
  release.set_value();
  holder.get();
  ASSERT_EQ(cancelled, ok());
  EXPECT_TRUE(still_registered);
  // The registration is removed some time after the mutex is free, so the slot is polled with a
  // limit rather than checked once.
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (slot_filled() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(slot_filled());
  EXPECT_FALSE(state().busy);
}

TEST_F(BrowserTest, ExpiryWhileWaiting) {
  ASSERT_TRUE(start());
  const std::uint16_t listening = port();
  auto finish = finish_async();
  ASSERT_TRUE(finish_waiting());
  // Shows that the finish is still pending, so what ends it below is the clock change.
  EXPECT_EQ(finish.wait_for(0ms), std::future_status::timeout);
  // The registration expires at kNow + 300, and that very second already counts as expired.
  clock.set(kNow + 300);
  ASSERT_EQ(finish.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(error_of(finish.get()), "cloud_browser_login_expired");
  EXPECT_FALSE(accepts_connections(listening));
  EXPECT_FALSE(state().busy);
}

// Only the generation changes here; attempt and busy stay as they are, so the finish must compare
// the generation with the one it began with.
TEST_F(BrowserTest, SignOutOrSignInElsewhereEndsTheWait) {
  ASSERT_TRUE(start());
  auto finish = finish_async();
  {
    // The inner block ends the hold before the wait below; a finish that needs the mutex could not
    // return while this thread keeps it.
    auto held = runtime->lock();
    ASSERT_TRUE(held);
    (*held)->generation += 1;  // as a sign-out would
  }
  ASSERT_EQ(finish.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(error_of(finish.get()), "cloud_stale_session");
}

// The page the browser gets for each outcome of the exchange, and what the finish answers.
TEST_F(BrowserTest, ExchangeOutcomesAndPages) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
    std::string status_line;
    std::string message;
  };
  // The cases run in this order on one fixture: the vault made unavailable by the third stays so
  // until the fourth turns it back on. A failed sign-in is still served with status 200; only the
  // text tells the outcome.
  const Case cases[] = {
      {"refused with 401", [&] { on_exchange = [] { return FakeResponse{401, "{\"code\":\"login_expired\"}"}; }; },
       "cloud_browser_login_expired", "HTTP/1.1 200 OK",
       "This sign-in link is invalid or has expired. Return to KelpDawn to sign in again."},
      {"refused with 500", [&] { on_exchange = [] { return FakeResponse{500, "{}"}; }; }, "cloud_browser_login_expired",
       "HTTP/1.1 200 OK", "This sign-in link is invalid or has expired. Return to KelpDawn to sign in again."},
      {"credential not stored",
       [&] {
         on_exchange = [] { return FakeResponse{200, login_body()}; };
         vault->set_unavailable(true);
       },
       "cloud_credential_save_failed", "HTTP/1.1 200 OK",
       "Your account was verified, but this computer could not save the sign-in. Return to KelpDawn for details."},
      {"bad login reply",
       [&] {
         vault->set_unavailable(false);
         on_exchange = [] { return FakeResponse{200, login_body(kNow)}; };
       },
       "cloud_invalid_response", "HTTP/1.1 200 OK", "Return to KelpDawn to see what happened. You can close this page."},
      {"reply not JSON", [&] { on_exchange = [] { return FakeResponse{200, "nope"}; }; }, "cloud_invalid_response",
       "HTTP/1.1 200 OK", "Return to KelpDawn to see what happened. You can close this page."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // Starting again in each round also proves that the failure before it left nothing that blocks
    // a new sign-in.
    ASSERT_TRUE(start());
    auto finish = finish_async();
    const std::string answer = exchange_raw(port(), request_for(kCode));
    EXPECT_EQ(status_line(answer), c.status_line);
    EXPECT_EQ(page_message(answer), c.message);
    EXPECT_EQ(error_of(finish.get()), c.error);
    EXPECT_FALSE(state().busy);
    // No case may count as a sign-in, so the generation stays at 0 through the whole loop.
    EXPECT_EQ(state().generation, 0u);
    EXPECT_FALSE(accepts_connections(port()));
  }
}

TEST_F(BrowserTest, SlowExchangeShowsCheckAppAndStillSignsIn) {
  on_exchange = [] { return FakeResponse{200, login_body(), 600ms}; };
  ASSERT_TRUE(start());
  FinishOptions options = fast_options();
  // The service takes 600 ms but the page waits only 150 ms, so the browser gets the interim page
  // while the exchange goes on. The finish still returns the later success.
  options.page_wait = 150ms;
  auto finish = finish_async(options);
  const std::string answer = exchange_raw(port(), request_for(kCode, "Accept-Language: zh-CN\r\n"));
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_NE(answer.find("<h1 id=\"heading\">正在完成登录</h1>"), std::string::npos);
  EXPECT_EQ(page_message(answer), "请回到岚苇查看登录结果，这个页面可以关闭。");
  auto status = finish.get();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->generation, 1u);
}

// A browser that gave up before its answer was written must not take the process down (the page
// write would raise SIGPIPE without MSG_NOSIGNAL).
TEST_F(BrowserTest, PeerThatClosedEarly) {
  // The service answers the exchange only once the browser has gone.
  std::future<Result<CloudStatus>> finish;  // waited for after the held reply is let go
  HeldReply exchange{FakeResponse{200, login_body()}};
  on_exchange = exchange.handler();
  ASSERT_TRUE(start());
  finish = finish_async();
  // A plain socket, because this browser has to send its request and leave without reading the
  // answer.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request = request_for(kCode);
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  // Kept in a variable and asserted later, so that the socket is closed and the held reply
  // released even if the exchange never arrived.
  const bool exchanged = exchange.arrived();
  // After an ordinary close the first write from the other side could still succeed; lingering for
  // zero seconds resets the connection, so the page write meets a dead one.
  linger abort_close{1, 0};  // close with a reset
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
  ::close(fd);
  // Only now can the exchange end, which puts the page write after the browser's departure.
  exchange.release();
  ASSERT_TRUE(exchanged);
  // The sign-in does not depend on the page being delivered.
  auto status = finish.get();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->generation, 1u);
}

TEST_F(BrowserTest, BusyRulesSharedWithCodeAndPasswordSignIn) {
  ASSERT_TRUE(start());
  // A registration alone, before any finish, already blocks the other methods.
  EXPECT_EQ(error_of(cloud_auth::request_otp(*runtime, "a@b.c")), "cloud_auth_busy");
  EXPECT_EQ(error_of(cloud_auth::sign_in_password(*runtime, "a@b.c", SecureBuffer(std::string_view("pw")))),
            "cloud_auth_busy");
  EXPECT_EQ(error_of(start()), "cloud_auth_busy");

  // While the finish waits it is still busy.
  auto finish = finish_async();
  ASSERT_TRUE(finish_waiting());
  EXPECT_EQ(error_of(cloud_auth::request_otp(*runtime, "a@b.c")), "cloud_auth_busy");
  ASSERT_EQ(browser_cancel(runtime), ok());
  EXPECT_EQ(error_of(finish.get()), "cloud_stale_session");

  // After the cancel the other methods reach the service again.
  on_other = [] { return FakeResponse{401, "{\"code\":\"invalid_credentials\"}"}; };
  // Both errors come from the scripted 401 and not from the busy check, which shows that the calls
  // got through to the service.
  EXPECT_EQ(error_of(cloud_auth::sign_in_password(*runtime, "a@b.c", SecureBuffer(std::string_view("pw")))),
            "cloud_password_login_failed");
  EXPECT_EQ(error_of(cloud_auth::request_otp(*runtime, "a@b.c")), "cloud_auth_unavailable");
}

TEST_F(BrowserTest, CancelVoidsAPasswordSignInInFlight) {
  // The service holds the password request until the cancel has run.
  std::future<Result<CloudStatus>> password;  // waited for after the held reply is let go
  HeldReply password_reply{FakeResponse{200, login_body()}};
  on_other = password_reply.handler();
  password = std::async(std::launch::async, [&] {
    return cloud_auth::sign_in_password(*runtime, "a@b.c", SecureBuffer(std::string_view("pw")));
  });
  // From here the password request is known to be at the service, so the start and the cancel
  // below meet it in flight.
  ASSERT_TRUE(password_reply.arrived());
  EXPECT_EQ(error_of(start()), "cloud_auth_busy");
  ASSERT_EQ(browser_cancel(runtime), ok());
  password_reply.release();
  // The held reply is a good login, yet it arrives after the cancel moved the attempt on, so it
  // must be thrown away.
  EXPECT_EQ(error_of(password.get()), "cloud_stale_session");
  EXPECT_FALSE(state().busy);
  EXPECT_EQ(state().generation, 0u);
}

// A registration left behind (its page reloaded, its finish never called) stops blocking the other
// sign-in methods once it has expired.
TEST_F(BrowserTest, ExpiredRegistrationIsDroppedByTheNextSignIn) {
  struct Case {
    std::string name;
    std::function<std::string()> next;
    std::string expected;
  };
  on_other = [] { return FakeResponse{401, "{\"code\":\"invalid_credentials\"}"}; };
  const Case cases[] = {
      {"code request", [&] { return error_of(cloud_auth::request_otp(*runtime, "a@b.c")); }, "cloud_auth_unavailable"},
      {"password sign-in",
       [&] { return error_of(cloud_auth::sign_in_password(*runtime, "a@b.c", SecureBuffer(std::string_view("pw")))); },
       "cloud_password_login_failed"},
      {"browser start", [&] { return error_of(start()); }, "ok"},
  };
  // Time only moves forward: the cases begin at kNow, kNow + 300 and kNow + 600.
  std::int64_t now = kNow;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock.set(now);
    // The expiry follows the test clock. A fixed kNow + 300 would already have passed when the
    // second case starts, and its start would be refused.
    on_start = [] { return FakeResponse{201, start_body(kd::clock::now_seconds() + 300)}; };
    ASSERT_EQ(error_of(start()), "ok");
    const std::uint16_t old_port = port();
    // One second before expiry the registration still blocks; at 300 it is dropped by the call
    // under test, without a cancel.
    clock.set(now + 299);
    EXPECT_EQ(error_of(cloud_auth::request_otp(*runtime, "a@b.c")), "cloud_auth_busy");
    now += 300;
    clock.set(now);
    EXPECT_EQ(c.next(), c.expected);
    EXPECT_FALSE(accepts_connections(old_port));
    // The browser start case leaves a fresh registration behind, which would make a later round
    // busy.
    ASSERT_EQ(browser_cancel(runtime), ok());
  }
}

// A registration whose attempt was overtaken (a sign-out cleared `busy` and a password sign-in now
// runs) is dropped at expiry without voiding that other attempt.
TEST_F(BrowserTest, ExpiredStaleRegistrationLeavesOtherAttemptsAlone) {
  ASSERT_TRUE(start());
  const std::uint16_t old_port = port();
  {
    // Leaves the registration in its slot while the runtime no longer counts it as the current
    // attempt.
    auto held = runtime->lock();
    ASSERT_TRUE(held);
    (*held)->attempt += 1;  // as a sign-out does
    (*held)->busy = false;
  }
  clock.set(kNow + 300);
  // The start made the attempt 1 and the block above made it 2, so the password sign-in must bring
  // it to 3. A 4 would mean that dropping the old registration had also advanced it.
  const std::uint64_t attempt = state().attempt;
  on_other = [] { return FakeResponse{401, "{}"}; };
  EXPECT_EQ(error_of(cloud_auth::sign_in_password(*runtime, "a@b.c", SecureBuffer(std::string_view("pw")))),
            "cloud_password_login_failed");
  EXPECT_EQ(state().attempt, attempt + 1);  // only the password sign-in's own step
  EXPECT_FALSE(slot_filled());
  EXPECT_FALSE(accepts_connections(old_port));
}

}  // namespace
}  // namespace kd::browser_login::testing
