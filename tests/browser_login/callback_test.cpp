// The callback request checks, as a table on the parser and over a raw socket against a waiting
// finish, and the sign-in's random values.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "browser_login/callback.hpp"
#include "core/digest.hpp"
#include "support.hpp"

namespace kd::browser_login::testing {
namespace {

constexpr std::string_view kPath = "/callback/aaaabbbbccccddddeeeeffff00001111aaaabbbbccccddddeeeeffff00001111";
constexpr std::uint16_t kPort = 48123;

std::string line(std::string_view code, std::string_view path = kPath, std::string_view version = "HTTP/1.1") {
  return "GET " + std::string(path) + "?code=" + std::string(code) + " " + std::string(version) + "\r\n";
}

TEST(CallbackCode, Table) {
  const std::string code(kCode);
  const std::string host = "Host: 127.0.0.1:48123\r\n";
  struct Case {
    std::string name;
    std::string request;
    bool valid;
  };
  std::string upper = code;
  upper[10] = 'A';
  const Case cases[] = {
      {"plain", line(code) + host + "\r\n", true},
      {"other headers around", line(code) + "User-Agent: x\r\n" + host + "Accept: */*\r\n\r\n", true},
      {"host name case and spaces", line(code) + "HOST:   127.0.0.1:48123  \r\n\r\n", true},
      {"host with tab", line(code) + "hOsT:\t127.0.0.1:48123\r\n\r\n", true},
      {"upper-case hex", line(upper) + host + "\r\n", false},
      {"63 characters", line(code.substr(1)) + host + "\r\n", false},
      {"65 characters", line(code + "0") + host + "\r\n", false},
      {"non-hex letter", line(code.substr(1) + "g") + host + "\r\n", false},
      {"further parameter", line(code + "&state=1") + host + "\r\n", false},
      {"parameter first", "GET " + std::string(kPath) + "?x=1&code=" + code + " HTTP/1.1\r\n" + host + "\r\n", false},
      {"other path", line(code, "/callback/aaaabbbbccccddddeeeeffff00001111aaaabbbbccccddddeeeeffff00001112") + host +
                         "\r\n", false},
      {"path prefix only", line(code, "/callback") + host + "\r\n", false},
      {"HTTP/1.0", line(code, kPath, "HTTP/1.0") + host + "\r\n", false},
      {"HTTP/2", line(code, kPath, "HTTP/2") + host + "\r\n", false},
      {"POST", "POST" + line(code).substr(3) + host + "\r\n", false},
      {"leading space", " " + line(code) + host + "\r\n", false},
      {"double space", "GET  " + line(code).substr(4) + host + "\r\n", false},
      {"no host", line(code) + "\r\n", false},
      {"two hosts", line(code) + host + host + "\r\n", false},
      {"two hosts, one other", line(code) + host + "host: localhost\r\n\r\n", false},
      {"host names another host", line(code) + "Host: localhost:48123\r\n\r\n", false},
      {"host with another port", line(code) + "Host: 127.0.0.1:48124\r\n\r\n", false},
      {"host without port", line(code) + "Host: 127.0.0.1\r\n\r\n", false},
      {"host name with space", line(code) + "Host : 127.0.0.1:48123\r\n\r\n", false},
      {"bytes after the header end", line(code) + host + "\r\nx", false},
      {"body after the header end", line(code) + host + "Content-Length: 1\r\n\r\nx", false},
      {"second request after the end", line(code) + host + "\r\n" + line(code) + host + "\r\n", false},
      {"no header end", line(code) + host, false},
      {"bare line feeds", "GET " + std::string(kPath) + "?code=" + code + " HTTP/1.1\nHost: 127.0.0.1:48123\n\n", false},
      {"not UTF-8", line(code) + host + "X: \xc3\x28\r\n\r\n", false},
      {"empty", "", false},
      {"only the end", "\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    auto parsed = callback_code(c.request, kPath, kPort);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.name;
    if (parsed) {
      EXPECT_EQ(parsed->view(), code) << c.name;
    }
  }
}

TEST(CallbackCode, RandomValuesAreTwoVersion4Uuids) {
  const std::regex form("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  SecureBuffer first = random_hex();
  SecureBuffer second = random_hex();
  EXPECT_TRUE(std::regex_match(std::string(first.view()), form)) << first.view();
  EXPECT_TRUE(std::regex_match(std::string(second.view()), form)) << second.view();
  EXPECT_NE(first.view(), second.view());
  EXPECT_EQ(challenge_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Invalid requests over the socket each get the 400 page while the finish keeps waiting; then a
// valid callback signs in and gets the 204 reply.
TEST_F(BrowserTest, InvalidCallbacksGetThe400PageAndTheSignInGoesOn) {
  ASSERT_TRUE(start());
  auto finish = finish_async();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n";
  std::string upper(kCode);
  upper[0] = 'A';
  std::string path = callback_path();
  std::string other_path = path;
  other_path.back() = other_path.back() == '0' ? '1' : '0';
  struct Case {
    std::string name;
    std::string bytes;
    bool close_sending = true;
  };
  const Case cases[] = {
      {"wrong path", "GET " + other_path + "?code=" + std::string(kCode) + " HTTP/1.1\r\n" + host + "\r\n"},
      {"upper-case hex", "GET " + path + "?code=" + upper + " HTTP/1.1\r\n" + host + "\r\n"},
      {"63 characters", "GET " + path + "?code=" + std::string(kCode.substr(1)) + " HTTP/1.1\r\n" + host + "\r\n"},
      {"65 characters", "GET " + path + "?code=" + std::string(kCode) + "a HTTP/1.1\r\n" + host + "\r\n"},
      {"extra parameter", "GET " + path + "?code=" + std::string(kCode) + "&a=b HTTP/1.1\r\n" + host + "\r\n"},
      {"HTTP/1.0", "GET " + path + "?code=" + std::string(kCode) + " HTTP/1.0\r\n" + host + "\r\n"},
      {"wrong host", "GET " + path + "?code=" + std::string(kCode) + " HTTP/1.1\r\nHost: localhost:" +
                         std::to_string(port()) + "\r\n\r\n"},
      {"duplicate host", request_for(kCode, host)},
      {"over 4096 bytes", request_for(kCode).substr(0, 100) + std::string(5000, 'x')},
      {"bytes after the header end", request_for(kCode) + "GET / HTTP/1.1\r\n\r\n"},
      {"empty connection", ""},
      // A client that sends half a request and then nothing: its time runs out.
      {"silent client", "GET " + path, false},
  };
  for (const auto& c : cases) {
    const std::string answer = exchange_raw(port(), c.bytes, c.close_sending);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 400 Bad Request") << c.name;
    EXPECT_NE(answer.find("This sign-in link is invalid or has expired."), std::string::npos) << c.name;
    EXPECT_EQ(finish.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << c.name;
  }
  EXPECT_EQ(shown.load(), 0);
  EXPECT_TRUE(cloud.requests_to("/auth/native/browser/exchange").empty());

  const std::string answer = exchange_raw(port(), request_for(kCode, "Accept-Language: zh-TW\r\n"));
  EXPECT_EQ(answer, kSuccessReply);
  auto status = finish.get();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->generation, 1u);
  EXPECT_EQ(status->account_id, std::string(kAccount));
  EXPECT_EQ(shown.load(), 1);
}

TEST_F(BrowserTest, SilentConnectionsDoNotHoldUpTheCallback) {
  ASSERT_TRUE(start());
  auto finish = finish_async();
  // More connections than are read side by side, each sending nothing or half a request line.
  std::vector<int> silent;
  for (int i = 0; i < 24; ++i) {
    int fd = connect_raw(port());
    ASSERT_GE(fd, 0);
    if (i % 2) ::send(fd, "GET /callback/", 14, MSG_NOSIGNAL);
    silent.push_back(fd);
  }
  const std::string answer = exchange_raw(port(), request_for(kCode));
  EXPECT_EQ(answer, kSuccessReply);
  auto status = finish.get();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->account_id, std::string(kAccount));
  for (int fd : silent) ::close(fd);
}

// A browser opens connections ahead of its requests and, on a loaded machine, may send the
// callback on one well after the request line's deadline: a connection that has sent nothing made
// no invalid request, and carries the callback when it comes.
TEST_F(BrowserTest, AConnectionOpenedAheadOfItsRequestCarriesTheCallback) {
  ASSERT_TRUE(start());
  FinishOptions options = fast_options();
  options.request_line_deadline = std::chrono::milliseconds(20);
  options.connection_deadline = std::chrono::seconds(120);
  auto finish = finish_async(options);
  int early = connect_raw(port());
  ASSERT_GE(early, 0);
  // A connection made after it has its invalid request answered: the early one is accepted too.
  EXPECT_EQ(status_line(exchange_raw(port(), "GET /callback/x HTTP/1.1\r\n\r\n")), "HTTP/1.1 400 Bad Request");
  // Time for its request line runs out over a few turns of the waiting loop. (Nothing is waited
  // for here: the callback below must sign in however long this takes.)
  std::this_thread::sleep_for(options.request_line_deadline + 3 * options.poll_interval);
  const std::string answer = exchange_on(early, request_for(kCode));
  EXPECT_EQ(answer, kSuccessReply);
  if (answer != kSuccessReply) {
    ASSERT_EQ(browser_cancel(runtime), ok());  // the finish would wait on
  }
  auto status = finish.get();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->account_id, std::string(kAccount));
}

TEST_F(BrowserTest, BadRequestPageFollowsTheBrowserLanguage) {
  ASSERT_TRUE(start());
  auto finish = finish_async();
  const std::string answer =
      exchange_raw(port(), "GET /callback/x HTTP/1.1\r\nAccept-Language: zh-CN;q=0.5, zh-TW;q=0.9\r\n\r\n");
  EXPECT_EQ(status_line(answer), "HTTP/1.1 400 Bad Request");
  EXPECT_NE(answer.find("<html lang=\"zh-TW\">"), std::string::npos);
  EXPECT_NE(answer.find("這個登入連結無效或已過期，請回到岚苇重新登入。"), std::string::npos);
  ASSERT_EQ(browser_cancel(runtime), ok());
  EXPECT_EQ(error_of(finish.get()), "cloud_stale_session");
}

}  // namespace
}  // namespace kd::browser_login::testing
