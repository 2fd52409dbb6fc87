// The fixed settings of the cloud service's HTTP client, seen from a loopback server.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "cloud_auth/http_client.hpp"

namespace kd::cloud_auth {
namespace {

// Accepts one connection on 127.0.0.1, keeps the request head and answers with a fixed reply.
class OneShotServer {
 public:
  // Binds, listens and reads the port back before the thread starts, so port() is final once the
  // constructor returns. A client may connect before accept runs; the connection then waits in the
  // backlog.
  explicit OneShotServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    // sin_port was left at 0, which makes the kernel pick a free port; getsockname is how the test
    // learns which one, and ntohs turns it back to host order.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      char buffer[4096];
      // The head can arrive in several pieces and the blank line can be split between two of them,
      // so the search runs over what has been gathered, not over the last buffer.
      while (request_.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request_.append(buffer, static_cast<std::size_t>(n));
      }
      ::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      ::close(client);
    });
  }
  // On Linux the shutdown wakes a thread still waiting in accept. Without it, a test that stops
  // before connecting would hang in join; without the join, destroying a running std::thread would
  // end the program.
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  // Valid once the exchange is over.
  const std::string& request() const { return request_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string reply_;
  // Filled by the server thread without a lock. The reply is sent after the last append, so a test
  // reads this only once its transfer has returned.
  std::string request_;
  std::thread thread_;
};

// Covers https with a host and an optional numeric port, and plain http for the literal 127.0.0.1.
// A bare trailing slash is refused too, because callers append paths that begin with one. The
// 127.0.0.1.evil.example row would pass if the host were compared by prefix.
TEST(HttpClient, BaseAddressRule) {
  struct Case {
    std::string_view url;
    bool accepted;
  } cases[] = {
      {"https://cloud.kelpdawn.app", true},
      {"https://cloud.kelpdawn.app:8443", true},
      {"https://[::1]:8443", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.0.0.1", true},
      {"https://cloud.kelpdawn.app/", false},
      {"https://cloud.kelpdawn.app/api", false},
      {"https://user@cloud.kelpdawn.app", false},
      {"https://cloud.kelpdawn.app?x=1", false},
      {"https://cloud.kelpdawn.app:", false},
      {"https://cloud.kelpdawn.app:port", false},
      {"https://", false},
      {"http://cloud.kelpdawn.app", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://localhost:8080", false},
      {"ftp://cloud.kelpdawn.app", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_base_url(c.url), c.accepted) << c.url;
  EXPECT_TRUE(valid_base_url(built_in_base_url()));
  EXPECT_EQ(cloud_http_config().base_url, built_in_base_url());
}

// The variables are set before the client exists, so a read at creation or at transfer time would
// both meet them. Port 1 serves as a dead end for the proxy and for the redirect target.
TEST(HttpClient, IgnoresEnvironmentProxiesFollowsNoRedirectAndSendsItsUserAgent) {
  OneShotServer server("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/elsewhere\r\nContent-Length: 0\r\n"
                       "Connection: close\r\n\r\n");
  // A proxy that does not exist: any use of it would fail the exchange.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:1", 1);

  HttpConfig config;
  config.base_url = "http://127.0.0.1:" + std::to_string(server.port());
  auto client = HttpClient::create(config);
  ASSERT_TRUE(client) << client.error();
  auto handle = (*client)->new_handle();
  ASSERT_TRUE(handle);
  const std::string url = (*client)->base_url() + std::string(kApiPrefix) + "/probe";
  curl_easy_setopt(handle->get(), CURLOPT_URL, url.c_str());
  ASSERT_EQ(curl_easy_perform(handle->get()), CURLE_OK);
  long status = 0;
  curl_easy_getinfo(handle->get(), CURLINFO_RESPONSE_CODE, &status);
  EXPECT_EQ(status, 302);
  // Starts at -1 so that a query which wrote nothing could not pass for zero redirects.
  long redirects = -1;
  curl_easy_getinfo(handle->get(), CURLINFO_REDIRECT_COUNT, &redirects);
  EXPECT_EQ(redirects, 0);
  handle->reset();
  // The path-only request line is further proof of a direct connection: through an HTTP proxy it
  // would carry the whole URL.
  EXPECT_TRUE(server.request().starts_with("GET /api/cloud/v1/probe HTTP/1.1\r\n")) << server.request();
  EXPECT_NE(server.request().find("\r\nUser-Agent: KelpDawn/CloudBeta (linux)\r\n"), std::string::npos)
      << server.request();

  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
}

// Clearing the optional must leave the header out altogether, not send it empty. libcurl adds no
// User-Agent of its own unless one is set.
TEST(HttpClient, ClientWithoutUserAgentSendsNone) {
  OneShotServer server("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  HttpConfig config;
  config.base_url = "http://127.0.0.1:" + std::to_string(server.port());
  config.user_agent.reset();
  auto client = HttpClient::create(config);
  ASSERT_TRUE(client);
  auto handle = (*client)->new_handle();
  ASSERT_TRUE(handle);
  const std::string url = config.base_url + "/";
  curl_easy_setopt(handle->get(), CURLOPT_URL, url.c_str());
  ASSERT_EQ(curl_easy_perform(handle->get()), CURLE_OK);
  handle->reset();
  EXPECT_EQ(server.request().find("User-Agent"), std::string::npos) << server.request();
}

// The restriction sits on the handle that new_handle returns, so a caller who sets another URL is
// still bound by it. Nothing has to listen on port 9, since the base address is never contacted.
TEST(HttpClient, RefusesOtherProtocols) {
  HttpConfig config;
  config.base_url = "http://127.0.0.1:9";
  auto client = HttpClient::create(config);
  ASSERT_TRUE(client);
  auto handle = (*client)->new_handle();
  ASSERT_TRUE(handle);
  curl_easy_setopt(handle->get(), CURLOPT_URL, "file:///etc/hostname");
  EXPECT_EQ(curl_easy_perform(handle->get()), CURLE_UNSUPPORTED_PROTOCOL);
}

}  // namespace
}  // namespace kd::cloud_auth
