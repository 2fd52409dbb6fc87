// Requests to the stand-in: their exact shape, the reply limits, redirects, proxies, TLS and the
// session check that wins over the exchange.
#include <stdlib.h>

#include <future>
#include <optional>
#include <vector>

#include "cloud_auth/gateway.hpp"
#include "cloud_auth/requests.hpp"
#include "cloud_auth/session_check.hpp"
#include "support/cloud_fixture.hpp"

namespace kd::testing {
namespace {

using cloud_auth::HeaderList;

const std::string kRequestsId = "0b7d3b7e-5a8f-4c1e-9f55-2b1c3d4e5f60";

// The logged headers without those the HTTP library adds (Host, User-Agent, Content-Length).
HeaderList own_headers(const json::Value& entry) {
  // Order and repeated names survive the filter, so comparing the result with a HeaderList checks
  // order as well as content. Names match by exact case: a header logged as "host" would stay in
  // the list and fail the comparison.
  HeaderList out;
  for (const auto& h : entry["headers"]) {
    std::string name = h[0].get<std::string>();
    if (name == "Host" || name == "User-Agent" || name == "Content-Length") continue;
    out.emplace_back(name, h[1].get<std::string>());
  }
  return out;
}

std::string logged_header(const json::Value& entry, std::string_view name) {
  for (const auto& h : entry["headers"]) {
    if (h[0].get<std::string>() == name) return h[1].get<std::string>();
  }
  return "<none>";
}

class Requests : public CloudTest {};

// The error text of a result, or "ok".
template <class T>
std::string request_error(const Result<T>& r) {
  return r ? std::string("ok") : r.error();
}
// A Kinded failure holds a struct of text and kind, so this overload picks out the text. The error
// of a plain Result is already the text and is returned as it is above.
template <class T>
std::string request_error(const cloud_auth::Kinded<T>& r) {
  return r ? std::string("ok") : r.error().text;
}
// The kind of a failure, or nothing for a success.
template <class T>
std::optional<cloud_auth::ErrorKind> kind_of(const cloud_auth::Kinded<T>& r) {
  if (r) return std::nullopt;
  return r.error().kind;
}

// The body is compared as text, so key order (deviceId, email, password) and the lack of spaces
// count. That no credential goes out follows from comparing the whole header list: an
// Authorization entry would make it differ.
TEST_F(Requests, SignInRequestHasFixedHeadersInOrderNoCredentialAndTheExactBody) {
  ASSERT_EQ(sign_in().generation, 1u);
  auto entries = log();
  ASSERT_EQ(entries.size(), 1u);
  const auto& e = entries[0];
  EXPECT_EQ(e["method"], "POST");
  EXPECT_EQ(e["url"], "/api/cloud/v1/auth/native/password/login");
  EXPECT_EQ(own_headers(e), (HeaderList{{"X-KelpDawn-Client", "native-v1"},
                                        {"Accept", "application/json"},
                                        {"Content-Type", "application/json"}}));
  EXPECT_EQ(logged_header(e, "User-Agent"), "KelpDawn/CloudBeta (linux)");
  EXPECT_EQ(e["body"], R"({"deviceId":")" + runtime->device_id() + R"(","email":"a@b.c","password":"pw"})");
  EXPECT_EQ(e["status"], 200);
}

TEST_F(Requests, LeasedRequestCarriesTheBearerAfterTheFixedHeadersAndExtraHeadersAfterThat) {
  auto status = sign_in();
  // The expected bearer is read straight from the vault, under the namespace derived from the
  // account id plus the device id, so it does not depend on what the lease holds. This has to
  // follow the sign-in, as account_id is dereferenced unchecked.
  auto credential = vault->raw(*cloud_auth::account_namespace(*status.account_id), runtime->device_id());
  ASSERT_TRUE(credential);
  clear_log();
  auto lease = runtime->lease(status.generation);
  ASSERT_TRUE(lease);
  auto reply = cloud_auth::send(*runtime, *lease, "POST", "/account/welcome/complete", std::string_view("{\"a\":1}"),
                                {{"Content-Type", "application/json"}, {"X-Extra", "1"}});
  ASSERT_TRUE(reply) << reply.error().text;
  auto e = log()[0];
  // Fixed headers come first, then the bearer, then the caller's headers in the order given.
  // Content-Type appears once and after the bearer because it comes from the caller's list.
  EXPECT_EQ(own_headers(e), (HeaderList{{"X-KelpDawn-Client", "native-v1"},
                                        {"Accept", "application/json"},
                                        {"Authorization", "Bearer " + *credential},
                                        {"Content-Type", "application/json"},
                                        {"X-Extra", "1"}}));
  EXPECT_EQ(e["body"], "{\"a\":1}");

  // A GET without body sends no Content-Type or body of its own.
  clear_log();
  ASSERT_TRUE(cloud_auth::send(*runtime, *lease, "GET", "/quota", std::nullopt, {}));
  e = log()[0];
  // Three are left: X-KelpDawn-Client, Accept and Authorization. The lease from the POST serves
  // again, so one exchange does not use it up.
  EXPECT_EQ(own_headers(e).size(), 3u);
  EXPECT_EQ(e["bodyLength"], 0);
}

TEST_F(Requests, InvalidExtraHeaderFailsTheExchangeWithoutSending) {
  auto status = sign_in();
  clear_log();
  auto lease = runtime->lease(status.generation);
  ASSERT_TRUE(lease);
  for (const HeaderList& bad : {HeaderList{{"Bad Name", "x"}}, HeaderList{{"X-A", "line\r\nInjected: 1"}}}) {
    auto reply = cloud_auth::send(*runtime, *lease, "GET", "/quota", std::nullopt, bad);
    ASSERT_FALSE(reply);
    // Text and kind are the same as for an unreachable service, so they cannot show whether
    // something was sent. The request count of 0 after the loop does that.
    EXPECT_EQ(reply.error().text, "cloud_network_unavailable");
    EXPECT_EQ(reply.error().kind, cloud_auth::ErrorKind::network_unavailable);
  }
  EXPECT_EQ(request_count(), 0u);
}

TEST_F(Requests, BadPathsAreRefusedBeforeAnyConnection) {
  auto status = sign_in();
  clear_log();
  auto lease = runtime->lease(status.generation);
  ASSERT_TRUE(lease);
  // Two dots are refused wherever they stand: as a segment (/a/../b), inside a name (/a..b) and in
  // the query (/x?y=..). A percent sign is refused as well, so an escape such as %41 cannot bring
  // in a character the check did not see.
  for (std::string path : {"", "quota", "/a/../b", "/a..b", "/x?y=..", "/a%41", "/a#b", "/a\\b", "/a\rb", "/a\nb"}) {
    auto reply = cloud_auth::send(*runtime, *lease, "GET", path, std::nullopt, {});
    ASSERT_FALSE(reply) << path;
    EXPECT_EQ(reply.error().text, "cloud_invalid_path") << path;
    EXPECT_EQ(reply.error().kind, cloud_auth::ErrorKind::other) << path;
  }
  EXPECT_EQ(request_count(), 0u);
}

// Sends GET /quota with a fault in place and reads it with `limit`.
cloud_auth::Kinded<cloud_auth::JsonReply> quota_with(CloudTest& t, std::shared_ptr<CloudRuntime>& runtime,
                                                     std::size_t limit) {
  auto lease = runtime->lease(runtime->current_status()->generation);
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto reply = cloud_auth::send(*runtime, *lease, "GET", "/quota", std::nullopt, {}, limit);
  if (!reply) return std::unexpected(std::move(reply.error()));
  (void)t;
  // The limit goes in twice, to send for the exchange and to read_json for the parsing, so both
  // steps work with the same boundary.
  return cloud_auth::read_json(std::move(*reply), limit);
}

TEST_F(Requests, ReplyLimitsAtTheBoundaryAnnouncedOrNot) {
  sign_in();
  for (bool announce : {true, false}) {
    for (std::size_t limit : {cloud_auth::kSessionReplyLimit, cloud_auth::kGatewayReplyLimit}) {
      // Eight exchanges in total: announced or not, two limits, and for each pair a body of
      // exactly `limit` bytes and one of `limit + 1`. The limit itself still passes, so the bound
      // is inclusive. The fault is placed again before the second call because one placing serves
      // a single request unless it sets `times`.
      fault({{"path", "/quota"}, {"sized", {{"bytes", limit}, {"announce", announce}}}});
      auto at = quota_with(*this, runtime, limit);
      ASSERT_TRUE(at) << limit << " " << announce << ": " << at.error().text;
      EXPECT_EQ(at->status, 200);
      fault({{"path", "/quota"}, {"sized", {{"bytes", limit + 1}, {"announce", announce}}}});
      auto over = quota_with(*this, runtime, limit);
      ASSERT_FALSE(over);
      EXPECT_EQ(over.error().text, "cloud_invalid_response") << limit << " " << announce;
      EXPECT_EQ(over.error().kind, cloud_auth::ErrorKind::other) << limit << " " << announce;
    }
  }
}

TEST_F(Requests, RepliesThatAreNotJsonOrEmptyAreInvalidAndErrorStatusesComeBack) {
  sign_in();
  fault({{"path", "/quota"}, {"malformed", "not json"}});
  EXPECT_EQ(request_error(quota_with(*this, runtime, 1000)), "cloud_invalid_response");
  fault({{"path", "/quota"}, {"malformed", ""}, {"status", 204}});
  EXPECT_EQ(request_error(quota_with(*this, runtime, 1000)), "cloud_invalid_response");
  fault({{"path", "/quota"}, {"malformed", "  {\"a\":1}\n"}});
  EXPECT_EQ(quota_with(*this, runtime, 1000)->value, json::Value({{"a", 1}}));
  // An error status is not a failure at this level: the result carries the status and the parsed
  // body, and judging them is left to the caller.
  for (int status : {404, 500}) {
    fault({{"path", "/quota"}, {"status", status}, {"code", "x"}});
    auto reply = quota_with(*this, runtime, 1000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, status);
    EXPECT_EQ(reply->value["code"], "x");
  }
}

TEST_F(Requests, RedirectsAreNeverFollowed) {
  sign_in();
  for (int status : {301, 302, 303, 307, 308}) {
    clear_log();
    fault({{"path", "/quota"}, {"redirect", {{"status", status}, {"location", standin().url() + "/api/cloud/v1/quota"}}}});
    auto reply = quota_with(*this, runtime, 1000);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text, "cloud_invalid_response") << status;
    EXPECT_EQ(request_count(), 1u) << status;
  }
}

TEST_F(Requests, DroppedConnectionAndClosedPortAreNetworkUnavailable) {
  sign_in();
  clear_log();
  fault({{"path", "/quota"}, {"drop", true}});
  auto dropped = quota_with(*this, runtime, 1000);
  EXPECT_EQ(request_error(dropped), "cloud_network_unavailable");
  EXPECT_EQ(kind_of(dropped), cloud_auth::ErrorKind::network_unavailable);
  EXPECT_EQ(request_count(), 1u);  // never sent a second time

  // A reply whose head arrived but whose body did not.
  fault({{"path", "/quota"}, {"raw", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\""}});
  // The head announces 100 bytes and 4 follow. That counts as a broken transfer and not as a body
  // that fails to parse, which would give cloud_invalid_response.
  auto broken = quota_with(*this, runtime, 1000);
  EXPECT_EQ(request_error(broken), "cloud_network_unavailable");
  EXPECT_EQ(kind_of(broken), cloud_auth::ErrorKind::network_unavailable);

  // From here the runtime is bypassed: request and client are built by hand from a copy of the
  // fixture's settings, so its own configuration keeps the right address. perform reports a plain
  // text without a kind, hence the direct comparison.
  auto config = http();
  config.base_url = "http://127.0.0.1:9";
  auto request = cloud_auth::build_request(config.base_url, "GET", "/quota", std::nullopt);
  auto client = cloud_auth::HttpClient::create(config);
  ASSERT_TRUE(client);
  auto reply = cloud_auth::perform(**client, *request, std::nullopt, 100);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "cloud_network_unavailable");
}

TEST_F(Requests, EnvironmentProxiesAreIgnored) {
  const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  // Both spellings are set because HTTP libraries differ in which one they read. The address is
  // the one the test above uses as a closed port, so a client that honoured a variable would fail
  // to sign in.
  for (const char* name : names) ::setenv(name, "http://127.0.0.1:9", 1);
  ::setenv("no_proxy", "", 1);
  auto status = sign_in();
  // setenv changes the whole process, so the variables go right after the sign-in; otherwise later
  // tests in the same process would run with them.
  for (const char* name : names) ::unsetenv(name);
  ::unsetenv("no_proxy");
  EXPECT_EQ(status.generation, 1u);
  EXPECT_EQ(request_count(), 1u);
}

TEST_F(Requests, SignOutDuringTheExchangeWinsOverTheReply) {
  auto status = sign_in();
  script({{"method", "GET"}, {"path", "/quota"}, {"status", 200}, {"body", {{"used", 1}}}});
  // The first pass ends in a good 200 reply, the second in a dropped connection. Judged by the
  // exchange alone they would give success and cloud_network_unavailable; the session check turns
  // both into cloud_stale_session.
  for (bool drop : {false, true}) {
    auto lease = runtime->lease(runtime->current_status()->generation);
    ASSERT_TRUE(lease);
    json::Value spec = {{"path", "/quota"}, {"hold", true}};
    if (drop) spec["drop"] = true;
    fault(spec);
    auto pending = std::async(std::launch::async, [&] {
      return cloud_auth::send(*runtime, *lease, "GET", "/quota", std::nullopt, {});
    });
    ASSERT_TRUE(wait_held());
    auto out = cloud_auth::logout(*runtime, runtime->current_status()->generation);
    ASSERT_TRUE(out) << out.error();
    release_all();
    auto reply = pending.get();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text, "cloud_stale_session") << "drop " << drop;
    EXPECT_EQ(reply.error().kind, cloud_auth::ErrorKind::other) << "drop " << drop;
    sign_in();
  }
}

TEST_F(Requests, StaleLeaseIsRefusedBeforeSending) {
  auto status = sign_in();
  auto lease = runtime->lease(status.generation);
  ASSERT_TRUE(lease);
  ASSERT_TRUE(cloud_auth::logout(*runtime, status.generation));
  // Sign-out makes a request of its own, so the log is cleared after it and the count of 0 below
  // speaks for send alone. The lease object still exists but belongs to a generation that has
  // passed.
  clear_log();
  auto reply = cloud_auth::send(*runtime, *lease, "GET", "/quota", std::nullopt, {});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text, "cloud_stale_session");
  EXPECT_EQ(request_count(), 0u);
}

TEST(RequestBuilder, ShapesAddressHeadersAndCredential) {
  auto r = cloud_auth::build_request("https://cloud.example", "DELETE", "/assets/uploads/x?y=1", "tok");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->url, "https://cloud.example/api/cloud/v1/assets/uploads/x?y=1");
  EXPECT_EQ(r->method, "DELETE");
  EXPECT_EQ(r->header_texts(), (HeaderList{{"X-KelpDawn-Client", "native-v1"},
                                           {"Accept", "application/json"},
                                           {"Authorization", "Bearer tok"}}));
  EXPECT_TRUE(r->headers[2].sensitive);
  EXPECT_FALSE(r->headers[0].sensitive);
  // Among the refused texts are a line feed, a byte beyond ASCII, a trailing space and DEL (0x7f).
  // The refusal comes from building the request, so there is nothing yet that could be sent.
  for (std::string_view bad : {std::string_view("a\nb"), std::string_view("\xff"), std::string_view(""),
                               std::string_view("tok "), std::string_view("a\x7f")}) {
    auto refused = cloud_auth::build_request("https://cloud.example", "GET", "/quota", bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "cloud_invalid_credential");
  }
  EXPECT_EQ(request_error(cloud_auth::build_request("https://c.example", "GET", "/%", std::nullopt)), "cloud_invalid_path");
}

TEST(Tls, TrustedWithItsCaAndRefusedOtherwise) {
  auto started = StandinProcess::start({.tls = true});
  ASSERT_TRUE(started) << started.error();
  auto& tls = **started;
  ASSERT_TRUE(tls.ca_file());
  TempDir data;
  auto vault = std::make_shared<cloud_auth::MemoryVault>();

  cloud_auth::HttpConfig trusting;
  trusting.base_url = tls.url();
  trusting.ca_file = tls.ca_file();
  auto runtime = CloudRuntime::open_with(data.path(), vault, trusting);
  ASSERT_TRUE(runtime) << runtime.error();
  auto status = cloud_auth::sign_in_password(**runtime, "a@b.c", SecureBuffer(std::string_view("pw")));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->generation, 1u);

  // The system store does not know the stand-in's CA: refused before any request is read.
  TempDir other_data;
  // ca_file stays unset here, which is the difference under test. The data directory is separate
  // too, so this runtime does not start from the session file the first sign-in wrote.
  cloud_auth::HttpConfig system_store;
  system_store.base_url = tls.url();
  auto untrusting = CloudRuntime::open_with(other_data.path(), vault, system_store);
  ASSERT_TRUE(untrusting);
  auto refused = cloud_auth::sign_in_password(**untrusting, "a@b.c", SecureBuffer(std::string_view("pw")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cloud_network_unavailable");
  EXPECT_EQ(tls.log().size(), 1u);
}

}  // namespace
}  // namespace kd::testing
