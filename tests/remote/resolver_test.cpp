// Name resolution: the deadline of the system resolver and the public filter.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "remote/fixture_server.hpp"
#include "remote/resolver.hpp"

namespace {

using namespace kd::remote;

// Exercises two layers of name lookup. SystemResolver runs a lookup function under a deadline and
// turns its answer, its error or an exception into one Resolution, while PublicResolver asks
// another resolver and keeps what a policy allows. The lookups are lambdas and a fixed table,
// except in the localhost case, which uses the shared system resolver. Deadlines are absolute
// times on Clock, so one value can serve several calls.
TEST(SystemResolver, GivesUpAtTheDeadline) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  // Captures the future by value, so a lookup still blocked after resolve() has returned waits on
  // its own copy.
  SystemResolver resolver([released](const std::string&) -> Resolution {
    released.wait();  // a resolver that does not answer
    return std::vector<IpAddress>{*parse_ip("8.8.8.8")};
  });
  auto result = resolver.resolve("slow.test", Clock::now() + std::chrono::milliseconds(100));
  // Released only after resolve() has returned, so the result above can come from nothing but the
  // deadline.
  release->set_value();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ResolveError::Kind::timed_out);
}

TEST(SystemResolver, PassesAnswersAndFailuresThrough) {
  SystemResolver resolver([](const std::string& host) -> Resolution {
    if (host == "ok.test") return std::vector<IpAddress>{*parse_ip("8.8.8.8"), *parse_ip("2606:4700::1111")};
    if (host == "throws.test") throw std::runtime_error("boom");
    return std::unexpected(ResolveError{ResolveError::Kind::failed, "Name or service not known"});
  });
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  auto ok = resolver.resolve("ok.test", deadline);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 2u);
  auto missing = resolver.resolve("missing.test", deadline);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ResolveError::Kind::failed);
  EXPECT_EQ(missing.error().text, "Name or service not known");
  // An exception inside the lookup must arrive as an ordinary failed result and not escape
  // resolve().
  auto thrown = resolver.resolve("throws.test", deadline);
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().kind, ResolveError::Kind::failed);
}

TEST(SystemResolver, ResolvesLoopbackNamesLocally) {
  // "localhost" is answered from the hosts file; nothing leaves the machine.
  auto result = system_resolver().resolve("localhost", Clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(result) << result.error().text;
  ASSERT_FALSE(result->empty());
  for (const auto& ip : *result) EXPECT_FALSE(public_ip(ip)) << ip.to_string();
}

TEST(PublicResolver, KeepsAllowedAddressesInOrder) {
  fixtures::TableResolver table(fixtures::TableResolver::Table{{"mixed.test", {"10.0.0.1", "8.8.8.8", "::1", "2606:4700::1111", "1.1.1.1"}},
                                 {"private.test", {"127.0.0.1", "fd00::1", "169.254.1.1"}}});
  PublicResolver resolver(table, public_policy());
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  auto mixed = resolver.resolve("mixed.test", deadline);
  ASSERT_TRUE(mixed);
  std::vector<std::string> kept;
  for (const auto& ip : *mixed) kept.push_back(ip.to_string());
  EXPECT_EQ(kept, (std::vector<std::string>{"8.8.8.8", "2606:4700::1111", "1.1.1.1"}));

  // A name that exists but has no allowed address gives no_public with the user's text; a name the
  // table lacks keeps the plain failed kind.
  auto refused = resolver.resolve("private.test", deadline);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ResolveError::Kind::no_public);
  EXPECT_EQ(refused.error().text, "不支持访问本机或局域网地址");

  auto unknown = resolver.resolve("unknown.test", deadline);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, ResolveError::Kind::failed);
}

}  // namespace
