#pragma once
// The fixture of the browser sign-in tests: a scripted cloud service, a private data directory
// with a known device id, an in-memory credential store, a fixed clock, and a raw loopback client
// that plays the browser.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <thread>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "browser_login/browser_login.hpp"
#include "browser_login/result_page.hpp"
#include "cloud_auth/runtime.hpp"
#include "cloud_auth/support.hpp"
#include "cloud_auth/vault.hpp"
#include "core/json.hpp"
#include "fake_cloud.hpp"

namespace kd::browser_login::testing {

using cloud_auth::CloudRuntime;
using cloud_auth::CloudStatus;
using cloud_auth::testing::FixedClock;
using cloud_auth::testing::kAccount;
using cloud_auth::testing::kCredential;
using cloud_auth::testing::kDeviceId;
using cloud_auth::testing::kNow;
using cloud_auth::testing::kSessionId;
using cloud_auth::testing::TempDir;

inline constexpr std::string_view kLoginId = "7b1e6f0a-2c3d-4e5f-8a9b-0c1d2e3f4a5b";
inline constexpr std::string_view kCode = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("ok") : r.error();
}

inline std::string start_body(std::int64_t expires_at, std::string_view id = kLoginId) {
  std::string out;
  json::Writer(out).begin_object().member("id", id).member("expiresAt", expires_at).end_object();
  return out;
}

inline std::string login_body(std::int64_t expires_at = kNow + 3600) {
  std::string out;
  json::Writer(out)
      .begin_object()
      .member("credential", kCredential)
      .member("accountId", kAccount)
      .member("sessionId", kSessionId)
      .member("expiresAt", expires_at)
      .end_object();
  return out;
}

// A connection to 127.0.0.1:port (-1 when it cannot be made).
inline int connect_raw(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `bytes` on the connection `fd` (then closes the sending side unless told not to), reads
// the whole answer until the peer closes (at most about 5 s) and closes the connection.
inline std::string exchange_on(int fd, std::string_view bytes, bool close_sending = true) {
  if (fd < 0) return "<connect failed>";
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (close_sending) ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// One connection to 127.0.0.1:port: exchange_on a new connection.
inline std::string exchange_raw(std::uint16_t port, std::string_view bytes, bool close_sending = true) {
  return exchange_on(connect_raw(port), bytes, close_sending);
}

// Whether something accepts connections on 127.0.0.1:port.
inline bool accepts_connections(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

inline std::string status_line(std::string_view response) {
  return std::string(response.substr(0, response.find("\r\n")));
}

// A reply of the scripted service held back until the test lets it go (at the latest when the
// object goes, so a failed test never leaves the service waiting).
class HeldReply {
 public:
  explicit HeldReply(FakeResponse response) : state_(std::make_shared<State>()) { state_->response = std::move(response); }
  ~HeldReply() { release(); }
  HeldReply(const HeldReply&) = delete;
  HeldReply& operator=(const HeldReply&) = delete;

  // The handler to give the scripted service: it notes the request's arrival and waits.
  std::function<FakeResponse()> handler() const {
    return [state = state_] {
      std::unique_lock lock(state->mutex);
      state->arrived = true;
      state->changed.notify_all();
      state->changed.wait(lock, [&] { return state->released; });
      return state->response;
    };
  }
  // Whether the request has arrived within a generous bound.
  bool arrived() const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::seconds(30), [&] { return state_->arrived; });
  }
  void release() {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool arrived = false;
    bool released = false;
    FakeResponse response;
  };
  std::shared_ptr<State> state_;
};

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_auth::testing::seed(data.path());
    vault = std::make_shared<cloud_auth::MemoryVault>();
    cloud_auth::HttpConfig http;
    http.base_url = cloud.url();
    auto opened = CloudRuntime::open_with(data.path(), vault, http);
    ASSERT_TRUE(opened) << opened.error();
    runtime = *opened;
    on_start = [] { return FakeResponse{201, start_body(kNow + 300)}; };
    on_exchange = [] { return FakeResponse{200, login_body()}; };
    on_other = [] { return FakeResponse{404, "{\"code\":\"not_found\"}"}; };
    cloud.set_handler([this](const FakeRequest& request) {
      if (request.path == "/api/cloud/v1/auth/native/browser/start") return on_start();
      if (request.path == "/api/cloud/v1/auth/native/browser/exchange") return on_exchange();
      return on_other();
    });
  }

  void TearDown() override {
    // Nothing may stay registered: a cancel closes any listener left behind.
    (void)browser_cancel(runtime);
  }

  Result<json::Value> start(std::optional<std::string_view> language = std::nullopt,
                            std::string_view product = "KelpDawn") {
    auto reply = browser_start(*runtime, product, language);
    if (!reply) return fail(reply.error());
    return json::parse(*reply);
  }

  // The callback address the last start sent to the service.
  std::string callback_address() const {
    auto starts = cloud.requests_to("/auth/native/browser/start");
    if (starts.empty()) return {};
    auto body = json::parse(starts.back().body);
    return body ? (*body)["callback"].get<std::string>() : std::string();
  }
  std::uint16_t port() const {
    std::string address = callback_address();
    std::string_view rest = std::string_view(address).substr(std::string_view("http://127.0.0.1:").size());
    return static_cast<std::uint16_t>(std::stoi(std::string(rest.substr(0, rest.find('/')))));
  }
  std::string callback_path() const {
    std::string address = callback_address();
    return address.substr(address.find("/callback/"));
  }
  std::string request_for(std::string_view code, std::string_view extra_headers = "") const {
    return "GET " + callback_path() + "?code=" + std::string(code) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
           std::to_string(port()) + "\r\n" + std::string(extra_headers) + "\r\n";
  }

  FinishOptions fast_options() {
    FinishOptions options;
    options.bring_to_front = [this] { ++shown; };
    options.connection_deadline = std::chrono::milliseconds(500);
    return options;
  }
  std::future<Result<CloudStatus>> finish_async(FinishOptions options) {
    return std::async(std::launch::async, [this, options] { return browser_finish(*runtime, options); });
  }
  std::future<Result<CloudStatus>> finish_async() { return finish_async(fast_options()); }

  // What the tests read of the session state, copied under its lock (the state itself holds what
  // its generation keeps open and is not copied).
  struct SeenState {
    bool busy = false;
    std::uint64_t attempt = 0;
    std::uint64_t generation = 0;
    std::optional<std::string> pending_challenge;
  };
  SeenState state() {
    auto held = runtime->lock();
    if (!held) return {};
    const cloud_auth::SessionState& s = **held;
    return {s.busy, s.attempt, s.generation, s.pending_challenge};
  }
  bool slot_filled() {
    auto slot = runtime->browser_login().lock();
    return slot && **slot != nullptr;
  }
  // Waits until a finish started with finish_async has taken the registration over (it empties the
  // slot as it begins to wait); false if it has not after a generous bound.
  bool finish_waiting() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (slot_filled()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  FixedClock clock{kNow};
  FakeCloud cloud;
  TempDir data;
  std::shared_ptr<cloud_auth::MemoryVault> vault;
  std::shared_ptr<CloudRuntime> runtime;
  std::function<FakeResponse()> on_start, on_exchange, on_other;
  std::atomic<int> shown{0};
};

}  // namespace kd::browser_login::testing
