// The transport's rules, seen from a loopback server: no proxy, no redirect followed, the head
// limit, the body cap, fresh connections, time-outs and the address check.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdlib>
#include <string>

#include "net/transport.hpp"
#include "remote/fixture_server.hpp"

namespace kd::net {
namespace {

using remote::fixtures::Answer;
using remote::fixtures::FixtureServer;
using namespace std::chrono_literals;

// Makes a transport for one test. A refused creation is recorded as a test failure and gives a
// null pointer, because ASSERT cannot be used in a function that returns a value.
std::shared_ptr<const Transport> transport(Settings settings = {}) {
  auto made = Transport::create(std::move(settings));
  EXPECT_TRUE(made) << made.error();
  return made ? *made : nullptr;
}

// What an exchange delivered.
struct Seen {
  // Counts the calls of on_head, so a test can tell a head that was never delivered from an empty
  // one.
  int heads = 0;
  Head head;
  std::string body;
};

// Builds an exchange whose callbacks record into seen. They hold a reference, so seen must live
// until perform has returned. Both return true to let the exchange go on; tests that want a
// refusal replace the callback.
Exchange exchange_into(Seen& seen, std::string url) {
  Exchange e;
  e.url = std::move(url);
  e.on_head = [&seen](const Head& head) {
    ++seen.heads;
    seen.head = head;
    return true;
  };
  // The body may arrive in several pieces, and each view is copied at once by the append.
  e.on_body = [&seen](std::string_view piece) {
    seen.body.append(piece);
    return true;
  };
  return e;
}

TEST(Transport, NoProxyNoRedirectAndTheSettingsUserAgent) {
  // Each request gets a redirect, so a transport that followed it would show up as further entries
  // in server.requests().
  FixtureServer server([](const std::string&) { return Answer::redirect("/elsewhere", 302); });
  // A proxy that does not exist: any use of it would fail the exchange.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  // The proxy variables are set before the transport is made and stay until the exchange is over,
  // so they would take effect whether they were read at creation or during the exchange.
  auto t = transport({.user_agent = "Agent/1"});
  Seen seen;
  auto outcome = t->perform(exchange_into(seen, server.url("/start")));
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
  // The assertions wait until the variables are unset: a failed ASSERT returns from the test at
  // once and would leave the proxy settings to later tests in this process.
  ASSERT_TRUE(outcome) << outcome.error();
  // A 302 is a completed exchange; the status code alone does not make it a failure.
  EXPECT_TRUE(outcome->completed()) << outcome->detail;
  EXPECT_EQ(outcome->head.status, 302);
  ASSERT_EQ(seen.heads, 1);
  // Header names are found in any letter case: LOCATION here and location below reach the same
  // header.
  ASSERT_NE(seen.head.find("LOCATION"), nullptr);
  EXPECT_EQ(*seen.head.find("location"), "/elsewhere");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);  // the redirect was not followed
  EXPECT_TRUE(requests[0].starts_with("GET /start HTTP/1.1\r\n")) << requests[0];
  EXPECT_NE(requests[0].find("\r\nUser-Agent: Agent/1"), std::string::npos) << requests[0];

  // Without a user agent in the settings none is sent.
  auto plain = transport();
  Seen again;
  ASSERT_TRUE(plain->perform(exchange_into(again, server.url("/plain"))));
  EXPECT_EQ(server.requests().back().find("User-Agent"), std::string::npos) << server.requests().back();
}

TEST(Transport, SchemesOutsideTheRulesAreNeverAsked) {
  FixtureServer server([](const std::string&) { return Answer::with(200, {}, "ok"); });
  auto https_only = transport({.schemes = Schemes::https_only});
  Seen seen;
  // perform itself succeeds and the refusal is told inside the outcome, so the test checks failure
  // and not the result.
  auto outcome = https_only->perform(exchange_into(seen, server.url("/")));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->failure, Outcome::Failure::other);
  EXPECT_FALSE(outcome->detail.empty());
  auto any = transport();
  // The ftp address uses the fixture's real port, so an attempt to connect would be seen in
  // server.connections().
  outcome = any->perform(exchange_into(seen, "ftp://127.0.0.1:" + std::to_string(server.port()) + "/"));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->failure, Outcome::Failure::other);
  // Covers both exchanges: zero connections means the scheme was refused before a socket reached
  // the server.
  EXPECT_EQ(server.connections(), 0);
  EXPECT_EQ(seen.heads, 0);
}

TEST(Transport, HeadsPastTheLimitAreRefusedBeforeTheBody) {
  // The default limit is bracketed from both sides: 8 headers, about 8,000 bytes, must pass, and
  // 300, about 300,000 bytes, must not. With a limit of 1,024 the bare head fits and two headers
  // are too many.
  struct Case {
    std::size_t head_limit;
    int header_count;  // of 1,000 bytes each
    bool refused;
  } cases[] = {
      {1024, 0, false},
      {1024, 2, true},
      {kDefaultHeadLimit, 8, false},
      {kDefaultHeadLimit, 300, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers;
    // "X-Big-0: " takes 9 bytes, the value 980 and the line end 2, so one header is 991 bytes and
    // two are 1,982.
    for (int i = 0; i < c.header_count; ++i) headers.push_back("X-Big-" + std::to_string(i) + ": " + std::string(980, 'v'));
    FixtureServer server([&](const std::string&) { return Answer::with(200, headers, "body"); });
    auto t = transport({.head_limit = c.head_limit});
    Seen seen;
    auto outcome = t->perform(exchange_into(seen, server.url("/")));
    ASSERT_TRUE(outcome);
    if (c.refused) {
      EXPECT_EQ(outcome->stop, Outcome::Stop::head_too_large) << c.header_count;
      EXPECT_FALSE(outcome->completed());
      // A head that is too large is not handed on even in part: on_head is never called, and no
      // body byte arrives.
      EXPECT_EQ(seen.heads, 0);
      EXPECT_EQ(seen.body, "");
    } else {
      EXPECT_TRUE(outcome->completed()) << outcome->detail;
      EXPECT_EQ(seen.heads, 1);
      EXPECT_EQ(seen.body, "body");
    }
  }
}

TEST(Transport, BodiesAreCappedAndTheHeadCanStopThem) {
  // The body is ten bytes long. A limit of 10 is not a stop; with 9 the first nine bytes are still
  // delivered before the exchange ends, so a body over the limit is cut there and not withheld.
  struct Case {
    std::string name;
    std::uint64_t limit;
    bool refuse_head;
    std::string delivered;
    Outcome::Stop stop;
  } cases[] = {
      {"under the limit", 100, false, "0123456789", Outcome::Stop::none},
      {"exactly the limit", 10, false, "0123456789", Outcome::Stop::none},
      {"one byte over", 9, false, "012345678", Outcome::Stop::body_limit},
      {"nothing allowed", 0, false, "", Outcome::Stop::body_limit},
      {"refused by its head", 100, true, "", Outcome::Stop::by_head},
  };
  FixtureServer server([](const std::string&) { return Answer::with(200, {}, "0123456789"); });
  auto t = transport();
  for (const auto& c : cases) {
    Seen seen;
    Exchange e = exchange_into(seen, server.url("/"));
    e.body_limit = c.limit;
    if (c.refuse_head) {
      // Returning false ends the exchange after the head, before a body byte is delivered, and is
      // reported as by_head and not as a failure of the limit.
      e.on_head = [&seen](const Head& head) {
        seen.head = head;
        return false;
      };
    }
    auto outcome = t->perform(e);
    ASSERT_TRUE(outcome) << c.name;
    EXPECT_EQ(seen.body, c.delivered) << c.name;
    // body_bytes counts what was delivered, 9 for a limit of 9, and not the length the server
    // announced.
    EXPECT_EQ(outcome->body_bytes, c.delivered.size()) << c.name;
    EXPECT_EQ(outcome->stop, c.stop) << c.name;
    EXPECT_EQ(outcome->completed(), c.stop == Outcome::Stop::none) << c.name;
    // The head stays available in the outcome however the exchange was stopped, so the announced
    // length of 10 can be read even when less was delivered.
    EXPECT_EQ(outcome->head.content_length(), 10u) << c.name;
    EXPECT_TRUE(outcome->head_done) << c.name;
  }
}

TEST(Transport, FreshConnectionsAreNeverReused) {
  Answer kept;
  // Content-Length has to match the body exactly: the connection stays open, so its closing cannot
  // mark the end of the body.
  kept.head = "HTTP/1.1 200 OK\r\nContent-Length: 2";
  kept.body = "ok";
  kept.keep_open = true;
  for (bool fresh : {false, true}) {
    // A new server per round starts the connection count at zero.
    FixtureServer server([&](const std::string&) { return kept; });
    auto t = transport({.share_cache = true, .fresh_connections = fresh});
    for (int i = 0; i < 2; ++i) {
      Seen seen;
      auto outcome = t->perform(exchange_into(seen, server.url("/" + std::to_string(i))));
      ASSERT_TRUE(outcome && outcome->completed()) << fresh;
      EXPECT_EQ(seen.body, "ok");
    }
    EXPECT_EQ(server.requests().size(), 2u);
    // A shared cache keeps the first connection for the second exchange unless it must be fresh.
    EXPECT_EQ(server.connections(), fresh ? 2 : 1) << fresh;
  }
}

TEST(Transport, TimeOutsEndAnExchangeThatGetsNoAnswer) {
  Answer hang;
  hang.hang = true;
  FixtureServer server([&](const std::string&) { return hang; });
  auto t = transport({.total_timeout = 60'000ms});
  Seen seen;
  Exchange e = exchange_into(seen, server.url("/"));
  // The outcome must come from this limit of the exchange; the transport's own is a minute long.
  e.total_timeout = 200ms;  // tighter than the transport's
  auto outcome = t->perform(e);
  ASSERT_TRUE(outcome);
  // Running out of time is reported inside a valid outcome, with no head and no call of on_head.
  EXPECT_EQ(outcome->failure, Outcome::Failure::timed_out) << outcome->detail;
  EXPECT_FALSE(outcome->head_done);
  EXPECT_EQ(seen.heads, 0);
}

TEST(Transport, RefusedAddressesAreNeverConnected) {
  FixtureServer server([](const std::string&) { return Answer::with(200, {}, "ok"); });
  auto t = transport();
  // The refusing round has to come first: both rounds share one server, and its connection count
  // must still be zero when that round is checked.
  for (bool allow : {false, true}) {
    Seen seen;
    Exchange e = exchange_into(seen, server.url("/"));
    int asked = 0;
    // Called with the address before a connection is made; its answer decides whether that address
    // may be used. The second round accepts IPv4 only.
    e.allow_address = [&](const sockaddr* address, socklen_t) {
      ++asked;
      return allow && address->sa_family == AF_INET;
    };
    auto outcome = t->perform(e);
    ASSERT_TRUE(outcome);
    // Only a lower bound, since the number of addresses offered is not part of the rule.
    EXPECT_GE(asked, 1);
    if (allow) {
      EXPECT_TRUE(outcome->completed()) << outcome->detail;
      EXPECT_EQ(seen.body, "ok");
    } else {
      EXPECT_EQ(outcome->failure, Outcome::Failure::address_refused);
      EXPECT_EQ(server.connections(), 0);
    }
  }
}

}  // namespace
}  // namespace kd::net
