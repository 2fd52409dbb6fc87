#pragma once
// A scripted cloud service on 127.0.0.1 for the browser sign-in tests: it records every request
// (method, path, headers, body) and answers each with what the test's handler returns, after an
// optional delay. One thread per connection, so a slow answer holds nothing else up.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kd::browser_login::testing {

struct FakeRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  std::string header(std::string_view name) const;
};

struct FakeResponse {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
};

class FakeCloud {
 public:
  using Handler = std::function<FakeResponse(const FakeRequest&)>;

  FakeCloud();
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  // "http://127.0.0.1:<port>"
  std::string url() const;
  void set_handler(Handler handler);
  std::vector<FakeRequest> requests() const;
  // The requests to one path (below "/api/cloud/v1").
  std::vector<FakeRequest> requests_to(std::string_view path) const;

 private:
  void accept_loop();
  void serve(int fd);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<FakeRequest> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace kd::browser_login::testing
