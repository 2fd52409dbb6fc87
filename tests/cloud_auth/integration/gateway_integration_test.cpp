// The route gateway and feedback against the stand-in.
#include <future>
#include <vector>

#include "cloud_auth/feedback.hpp"
#include "cloud_auth/gateway.hpp"
#include "cloud_auth/session_check.hpp"
#include "support/cloud_fixture.hpp"

namespace kd::testing {
namespace {

const std::string kId = "0b7d3b7e-5a8f-4c1e-9f55-2b1c3d4e5f60";

// Folds success into the text "ok", so a table can list wanted successes and error codes in one
// column.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("ok") : r.error();
}

std::string header_of(const json::Value& entry, std::string_view name) {
  for (const auto& h : entry["headers"]) {
    if (h[0].get<std::string>() == name) return h[1].get<std::string>();
  }
  return "<none>";
}

// Each test starts signed in and with an empty request log, so its request counts leave out the
// sign-in made here.
class Gateway : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    generation = sign_in().generation;
    clear_log();
  }
  // Uses the generation held by the fixture, so a test that signs in again must store the new one
  // first. A nullopt body means no body was given, which is not the same as a JSON null.
  Result<cloud_auth::GatewayReply> call(std::string method, std::string path,
                                        std::optional<json::Value> body = std::nullopt,
                                        std::optional<std::string> revision = std::nullopt) {
    return cloud_auth::api_request(*runtime, generation, method, path, body, revision);
  }
  std::uint64_t generation = 0;
};

// The codes show which check answered: "G T" is no valid method at all, while "get" is well formed
// but matches no route and so fails as a path.
TEST_F(Gateway, RefusedRequestsNeverReachTheService) {
  struct Case {
    std::string method;
    std::string path;
    std::optional<json::Value> body;
    std::optional<std::string> revision;
    const char* error;
  };
  const std::string commits = "/canvases/" + kId + "/commits";
  // In the commit rows the revision argument and baseRevision must agree: "r1" in the body without
  // an argument is refused. "a b" agrees in both places but fails because a revision may not hold
  // a space. The oversized body is 8,454,152 bytes as JSON, since {"a":""} adds 8 to the text.
  const Case cases[] = {
      {"GET", "/quota?", std::nullopt, std::nullopt, "cloud_invalid_path"},
      {"GET", "/quota/", std::nullopt, std::nullopt, "cloud_invalid_path"},
      {"get", "/quota", std::nullopt, std::nullopt, "cloud_invalid_path"},
      {"PUT", "/quota", std::nullopt, std::nullopt, "cloud_invalid_path"},
      {"G T", "/quota", std::nullopt, std::nullopt, "cloud_invalid_method"},
      {"GET", "/quota#x", std::nullopt, std::nullopt, "cloud_invalid_path"},
      {"GET", "/assets/" + kId + "%2F", std::nullopt, std::nullopt, "cloud_invalid_path"},
      {"GET", "/changes?limit=101", std::nullopt, std::nullopt, "cloud_invalid_path"},
      {"GET", "/changes?after=1&after=..", std::nullopt, std::nullopt, "cloud_invalid_path"},
      {"GET", "/quota", json::Value::object(), std::nullopt, "cloud_invalid_body"},
      {"POST", "/assets/uploads", json::Value{{"a", std::string(8'454'144, 'x')}}, std::nullopt,
       "cloud_description_too_large"},
      {"POST", "/assets/uploads", json::Value::object(), "r1", "cloud_invalid_revision"},
      {"POST", commits, json::Value{{"baseRevision", "r1"}}, std::nullopt, "cloud_invalid_revision"},
      {"POST", commits, json::Value{{"baseRevision", "a b"}}, "a b", "cloud_invalid_revision"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(error_of(call(k.method, k.path, k.body, k.revision)), k.error) << k.method << " " << k.path;
  }
  EXPECT_EQ(request_count(), 0u);
}

// The first call has a bad method and a bad path as well, yet the stale generation is what gets
// reported. After the sign-out the missing session outranks the wrong generation.
TEST_F(Gateway, LeaseIsCheckedFirst) {
  EXPECT_EQ(error_of(cloud_auth::api_request(*runtime, generation + 1, "G T", "/quota?", std::nullopt, std::nullopt)),
            "cloud_stale_session");
  ASSERT_TRUE(cloud_auth::logout(*runtime, generation));
  EXPECT_EQ(error_of(cloud_auth::api_request(*runtime, generation + 1, "GET", "/quota", std::nullopt, std::nullopt)),
            "cloud_session_required");
  clear_log();
  generation = sign_in().generation;
  // With a live session and a good path, an unreadable vault must stop the call before anything is
  // sent, not let it go out without a credential.
  vault->set_unavailable(true);
  EXPECT_EQ(error_of(call("GET", "/quota")), "cloud_credential_unavailable");
  vault->set_unavailable(false);
  EXPECT_EQ(request_count(), 1u);  // only the sign-in
}

// An HTTP error status such as 409 is a successful call whose reply carries the status, so callers
// must look at status and not just at the result. The entity tag keeps its quotes.
TEST_F(Gateway, ServerAnswersComeBackAsDataWithTheirEntityTag) {
  script({{"method", "GET"}, {"path", "/canvases/" + kId + "/manifest"}, {"status", 409},
          {"body", {{"code", "conflict"}, {"requestId", "r"}}}, {"etag", "\"rev-7\""}});
  auto reply = call("GET", "/canvases/" + kId + "/manifest");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->to_json(), R"({"body":{"code":"conflict","requestId":"r"},"etag":"\"rev-7\"","status":409})");

  // 132 bytes is the longest tag passed on. At 133 the tag becomes null while body and status
  // still arrive, so a bad tag never costs the caller the reply.
  const std::string tag132(132, 'e'), tag133(133, 'e');
  script({{"method", "GET"}, {"path", "/quota"}, {"times", 1}, {"status", 200}, {"body", 1}, {"etag", tag132}});
  EXPECT_EQ(call("GET", "/quota")->etag, tag132);
  script({{"method", "GET"}, {"path", "/quota"}, {"times", 1}, {"status", 200}, {"body", 1}, {"etag", tag133}});
  auto long_tag = call("GET", "/quota");
  ASSERT_TRUE(long_tag);
  EXPECT_EQ(long_tag->etag, std::nullopt);
  EXPECT_EQ(long_tag->to_json(), R"({"body":1,"etag":null,"status":200})");
  // A tag with a byte outside 0x20..0x7E (written raw: the stand-in's own server refuses it).
  fault({{"path", "/quota"}, {"raw", "HTTP/1.1 200 OK\r\nETag: \"caf\xc3\xa9\"\r\nContent-Length: 2\r\n\r\n{}"}});
  EXPECT_EQ(call("GET", "/quota")->etag, std::nullopt);
  // A route the stand-in leaves unserved answers 404 without a script, also as data.
  EXPECT_EQ(call("GET", "/changes")->status, 404);
}

// A reply that arrives but can't be used is cloud_invalid_response; a connection that breaks off
// is cloud_network_unavailable. A redirect counts as unusable and is not handed back as data the
// way a 409 is.
TEST_F(Gateway, UnreadableRepliesFailTheCommand) {
  fault({{"path", "/quota"}, {"malformed", "<html>"}});
  EXPECT_EQ(error_of(call("GET", "/quota")), "cloud_invalid_response");
  fault({{"path", "/quota"}, {"redirect", {{"status", 302}, {"location", "/elsewhere"}}}});
  EXPECT_EQ(error_of(call("GET", "/quota")), "cloud_invalid_response");
  fault({{"path", "/quota"}, {"sized", {{"bytes", 8'454'145}}}});
  EXPECT_EQ(error_of(call("GET", "/quota")), "cloud_invalid_response");
  fault({{"path", "/quota"}, {"drop", true}});
  EXPECT_EQ(error_of(call("GET", "/quota")), "cloud_network_unavailable");
}

// Calls run one after another, so entries[i] belongs to the i-th call. The query keeps the
// caller's order, limit before after, while the JSON body comes out with sorted keys: z was given
// first but is sent last.
TEST_F(Gateway, RequestsGoOutWithTheirQueryBodyAndRevisionHeaders) {
  const std::string commits = "/canvases/" + kId + "/commits";
  ASSERT_TRUE(call("GET", "/changes?limit=5&after=3"));
  ASSERT_TRUE(call("POST", commits, json::Value{{"z", 1}, {"baseRevision", "r-1"}}, "r-1"));
  // A null baseRevision says that no earlier revision is expected. It becomes If-None-Match: *,
  // whereas "r-1" becomes a quoted If-Match; the two headers never go out together here.
  ASSERT_TRUE(call("POST", commits, json::Value{{"baseRevision", nullptr}}));
  // A JSON null is accepted as the body of a DELETE and sent as zero bytes, not as the text null.
  ASSERT_TRUE(call("DELETE", "/assets/uploads/" + kId, json::Value(nullptr)));
  auto entries = log();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0]["url"], "/api/cloud/v1/changes?limit=5&after=3");
  EXPECT_EQ(header_of(entries[0], "Content-Type"), "application/json");
  EXPECT_EQ(entries[0]["bodyLength"], 0);
  EXPECT_EQ(entries[1]["body"], R"({"baseRevision":"r-1","z":1})");
  EXPECT_EQ(header_of(entries[1], "If-Match"), "\"r-1\"");
  EXPECT_EQ(header_of(entries[1], "If-None-Match"), "<none>");
  EXPECT_EQ(header_of(entries[2], "If-None-Match"), "*");
  EXPECT_EQ(header_of(entries[2], "If-Match"), "<none>");
  EXPECT_EQ(entries[3]["method"], "DELETE");
  EXPECT_EQ(entries[3]["bodyLength"], 0);
}

// The fault names only /quota, so the sign-out still gets through while that reply is held. The
// reply then arrives for a generation that has ended, and its data must not reach the caller.
TEST_F(Gateway, SignOutWhileTheServiceHoldsTheReplyDropsIt) {
  script({{"method", "GET"}, {"path", "/quota"}, {"status", 200}, {"body", {{"used", 1}}}});
  fault({{"path", "/quota"}, {"hold", true}});
  auto pending = std::async(std::launch::async, [&] { return call("GET", "/quota"); });
  // Makes sure the request has left before the sign-out. If the sign-out came first, the call
  // would fail with cloud_session_required and the late reply would go untested.
  ASSERT_TRUE(wait_held());
  ASSERT_TRUE(cloud_auth::logout(*runtime, generation));
  release_all();
  EXPECT_EQ(error_of(pending.get()), "cloud_stale_session");
}

// Unlike Gateway, this fixture does not sign in, so its tests begin without an account.
class Feedback : public CloudTest {
 protected:
  Status send(const json::Value& value) { return cloud_auth::send_feedback(*runtime, value); }
};

// Status 201 alone decides success: an unparsable or 100,000-byte body does not matter then, while
// a 200 with a proper JSON object is still a failure.
TEST_F(Feedback, ServiceStatusesMapToFourOutcomes) {
  EXPECT_TRUE(send({{"message", "hello"}}));
  struct Case {
    json::Value fault;
    const char* result;
  };
  const Case cases[] = {
      {{{"status", 413}}, "cloud_feedback_invalid"},
      {{{"status", 422}}, "cloud_feedback_invalid"},
      {{{"status", 429}}, "cloud_feedback_rate_limited"},
      {{{"status", 200}, {"body", json::Value::object()}}, "cloud_feedback_unavailable"},
      {{{"status", 500}}, "cloud_feedback_unavailable"},
      {{{"redirect", {{"status", 302}}}}, "cloud_feedback_unavailable"},
      {{{"malformed", "not json"}, {"status", 201}}, "ok"},
      {{{"sized", {{"bytes", 100'000}, {"status", 201}}}}, "ok"},
      {{{"drop", true}}, "cloud_network_unavailable"},
  };
  for (const auto& k : cases) {
    // A copy, because the cases are const and each needs the feedback path added to it.
    json::Value spec = k.fault;
    spec["path"] = "/native/feedback";
    fault(spec);
    EXPECT_EQ(error_of(send({{"message", "x"}})), k.result) << spec.dump();
  }
}

// Only a JSON object is taken. The limit applies to the serialized text: 8185 + 8 = 8193 bytes is
// refused and 8184 + 8 = 8192 is sent, with the logged length confirming the count.
TEST_F(Feedback, ShapeAndSizeAreCheckedBeforeAnyRequest) {
  for (const json::Value& bad : {json::Value::array(), json::Value("text"), json::Value(nullptr), json::Value(5)}) {
    EXPECT_EQ(error_of(send(bad)), "cloud_feedback_invalid") << bad.dump();
  }
  // {"m":"..."} is 8 bytes plus the text.
  EXPECT_EQ(error_of(send({{"m", std::string(8192 - 7, 'x')}})), "cloud_feedback_invalid");
  EXPECT_EQ(request_count(), 0u);
  EXPECT_TRUE(send({{"m", std::string(8192 - 8, 'x')}}));
  auto entries = log();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["bodyLength"], 8192);
}

// An unreadable vault makes feedback anonymous instead of failing it, in contrast to the gateway,
// which reports cloud_credential_unavailable.
TEST_F(Feedback, SignedInCarriesTheCredentialAndFallsBackToAnonymous) {
  EXPECT_TRUE(send({{"b", 2}, {"a", 1}}));
  auto signed_in = sign_in();
  // Drops the first message and the sign-in from the log but not from the stored feedback, so
  // entries[0] pairs with stored[1] and entries[1] with stored[2].
  clear_log();
  EXPECT_TRUE(send({{"m", "signed"}}));
  vault->set_unavailable(true);
  EXPECT_TRUE(send({{"m", "locked keychain"}}));
  vault->set_unavailable(false);
  auto stored = standin().must("GET", "feedback");
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_TRUE(stored[0]["accountId"].is_null());
  EXPECT_EQ(stored[0]["body"], json::Value({{"a", 1}, {"b", 2}}));
  EXPECT_EQ(stored[1]["accountId"], *signed_in.account_id);
  EXPECT_TRUE(stored[2]["accountId"].is_null());
  auto entries = log();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_NE(header_of(entries[0], "Authorization"), "<none>");
  EXPECT_EQ(header_of(entries[1], "Authorization"), "<none>");
  EXPECT_EQ(header_of(entries[1], "Content-Type"), "application/json");
}

}  // namespace
}  // namespace kd::testing
