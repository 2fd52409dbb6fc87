// The cloud commands through kdcall (the command table, argument texts and AppState of the real
// program) against the stand-in.
#include <cstdio>
#include <vector>

#include "support/cloud_fixture.hpp"
#include "support/kdcall_runner.hpp"

#ifndef KD_KDCALL
#error "KD_KDCALL must name the kdcall program"
#endif

namespace kd::testing {
namespace {

using test_support::shell_quoted;

class Commands : public CloudTest {
 protected:
  // Runs kdcall with the calls (name, JSON) in order; one parsed output line per call.
  std::vector<json::Value> run(const std::vector<std::pair<std::string, std::string>>& calls,
                               const std::vector<std::string>& options = {}) {
    // Each part is quoted on its own, because the JSON arguments hold quotes and braces that the
    // shell would otherwise interpret.
    std::string command = shell_quoted(KD_KDCALL) + " --data " + shell_quoted(data.path().string()) + " --cloud " +
                          shell_quoted(standin().url());
    // Options go in ahead of the name and JSON pairs, and they are left out of the expected number
    // of reply lines.
    for (const auto& o : options) command += " " + shell_quoted(o);
    for (const auto& [name, args] : calls) command += " " + shell_quoted(name) + " " + shell_quoted(args);
    return test_support::kdcall_replies(command, calls.size());
  }
};

// A fresh program counts its first sign-in as generation 1, which is why the gateway call can name
// that number before the run begins.
TEST_F(Commands, PasswordSignInAgreesWithMetadataAndBadGatewayPathsSendNothing) {
  auto lines = run({{"cloud_auth_password", R"({"email":"a@b.c","password":"pw"})"},
                    {"cloud_auth_metadata", "{}"},
                    {"cloud_api_request", R"({"expectedGeneration":1,"method":"GET","path":"/quota?"})"}});
  auto accounts = standin().must("GET", "accounts");
  ASSERT_EQ(accounts.size(), 1u);
  const auto& status = lines[0]["ok"];
  EXPECT_EQ(status["generation"], 1);
  EXPECT_EQ(status["accountId"], accounts[0]["accountId"]);
  EXPECT_EQ(lines[1]["ok"], status);
  EXPECT_EQ(lines[2], json::Value({{"err", "cloud_invalid_path"}}));
  // The login is the sole entry, so neither the metadata call nor the refused path caused a
  // request.
  auto entries = log();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["url"], "/api/cloud/v1/auth/native/password/login");
}

// Two runs: the first collects refusals and signed-out answers, the second goes through a whole
// session from code request to sign-out. A failed call does not stop the ones after it.
TEST_F(Commands, EveryCommandEndToEnd) {
  // The calls are fixed before the program starts, so the code has to be known in advance.
  standin().must("POST", "config", json::Value{{"fixedOtpCode", "424242"}});
  const std::string id = "0b7d3b7e-5a8f-4c1e-9f55-2b1c3d4e5f60";
  // Set up for the second run; no call in the first asks for the manifest.
  script({{"method", "GET"}, {"path", "/canvases/" + id + "/manifest"}, {"status", 200},
          {"body", {{"revision", "r2"}}}, {"etag", "\"r2\""}});
  auto lines = run({
      {"cloud_auth_request", R"({"email":"code@b.c"})"},
      {"cloud_auth_verify", R"({"challenge":"wrong","token":"424242"})"},
      {"cloud_auth_status", "{}"},
      {"cloud_feedback", R"({"feedback":null})"},
      {"cloud_feedback", R"({"feedback":{"text":"hi"}})"},
      {"cloud_auth_logout", "{}"},
      {"cloud_auth_password", R"({"email":"a@b.c"})"},
  });
  ASSERT_TRUE(lines[0].contains("ok")) << lines[0].dump();
  const auto& reply = lines[0]["ok"];
  // Exactly two fields may reach the caller, so an extra one in the reply fails here.
  EXPECT_EQ(reply.size(), 2u);
  EXPECT_TRUE(reply["challenge"].is_string());
  EXPECT_TRUE(reply["expiresAt"].is_number_integer());
  // The token is the configured one, so it is the challenge, not the code, that gets this call
  // refused.
  EXPECT_EQ(lines[1], json::Value({{"err", "cloud_auth_request_required"}}));
  EXPECT_EQ(lines[2]["ok"]["accountId"], nullptr);
  EXPECT_EQ(lines[3], json::Value({{"err", "cloud_feedback_invalid"}}));
  EXPECT_EQ(lines[4], json::Value({{"ok", nullptr}}));
  // Argument errors are sentences naming the command and the missing key, not cloud_ codes, and
  // they come up before the command does its work.
  EXPECT_EQ(lines[5]["err"],
            "invalid args `expectedGeneration` for command `cloud_auth_logout`: command cloud_auth_logout missing "
            "required key expectedGeneration");
  EXPECT_EQ(lines[6]["err"],
            "invalid args `password` for command `cloud_auth_password`: command cloud_auth_password missing required "
            "key password");

  // The code flow, the gateway, the status check and the sign-out in one run (the credential store
  // lives as long as kdcall does). The code request and verification are scripted so that the
  // challenge is known before the run; the login reply names a session the stand-in knows.
  auto seeded = standin().must("POST", "sessions", json::Value{{"email", "code@b.c"}});
  // 43 base64url characters hold 258 bits, two more than 32 bytes need. 'E' is 4, binary 000100,
  // so the two spare bits are zero and the text is in canonical form.
  const std::string challenge = std::string(42, 'A') + "E";
  script({{"method", "POST"}, {"path", "/auth/native/otp/request"}, {"times", 1}, {"status", 202},
          {"body", {{"challenge", challenge}, {"expiresAt", 4'000'000'000LL}}}});
  script({{"method", "POST"}, {"path", "/auth/native/otp/verify"}, {"times", 1}, {"status", 200},
          {"body", {{"credential", seeded["credential"]}, {"accountId", seeded["accountId"]},
                    {"sessionId", seeded["sessionId"]}, {"expiresAt", seeded["expiresAt"]}}}});
  // Removes what the first run logged, so the list of URLs at the end covers the second run alone.
  clear_log();
  auto flow = run({
      {"cloud_auth_request", R"({"email":"code@b.c"})"},
      {"cloud_auth_verify", R"({"challenge":")" + challenge + R"(","token":"424242"})"},
      {"cloud_api_request", R"({"expectedGeneration":1,"method":"GET","path":"/canvases/)" + id + R"(/manifest"})"},
      {"cloud_api_request", R"({"expectedGeneration":0,"method":"GET","path":"/quota"})"},
      {"cloud_auth_status", "{}"},
      {"cloud_auth_logout", R"({"expectedGeneration":1})"},
      {"cloud_auth_metadata", "{}"},
  });
  // 4,000,000,000 is above 2,147,483,647, so the expiry would not survive a signed 32-bit integer.
  EXPECT_EQ(flow[0]["ok"], json::Value({{"challenge", challenge}, {"expiresAt", 4'000'000'000LL}}));
  EXPECT_EQ(flow[1]["ok"]["accountId"], seeded["accountId"]);
  EXPECT_EQ(flow[1]["ok"]["generation"], 1);
  EXPECT_EQ(flow[2], json::Value({{"ok", {{"body", {{"revision", "r2"}}}, {"etag", "\"r2\""}, {"status", 200}}}}));
  // The session is at generation 1, so a call naming 0 is turned away even though its path is
  // good.
  EXPECT_EQ(flow[3], json::Value({{"err", "cloud_stale_session"}}));
  // The status check asks the service again, yet the answer must equal the one from the
  // verification: confirming a session does not raise its generation.
  EXPECT_EQ(flow[4]["ok"], flow[1]["ok"]);
  // Signing out raises the generation from 1 to 2, so a call still holding 1 is recognised as
  // stale.
  EXPECT_EQ(flow[5]["ok"]["generation"], 2);
  EXPECT_EQ(flow[5]["ok"]["accountId"], nullptr);
  EXPECT_EQ(flow[6]["ok"], flow[5]["ok"]);
  std::vector<std::string> urls;
  for (const auto& e : log()) urls.push_back(e["method"].get<std::string>() + " " + e["url"].get<std::string>());
  // Seven calls make five requests, in call order: the stale gateway call and the final metadata
  // call are answered locally.
  EXPECT_EQ(urls, (std::vector<std::string>{
                      "POST /api/cloud/v1/auth/native/otp/request",
                      "POST /api/cloud/v1/auth/native/otp/verify",
                      "GET /api/cloud/v1/canvases/" + id + "/manifest",
                      "GET /api/cloud/v1/auth/native/me",
                      "POST /api/cloud/v1/auth/native/logout",
                  }));
}

}  // namespace
}  // namespace kd::testing
