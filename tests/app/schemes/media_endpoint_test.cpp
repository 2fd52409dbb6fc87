#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/schemes/media_endpoint.hpp"
#include "app/schemes/schemes.hpp"
#include "app/harness.hpp"

namespace kd::app {
namespace {

// One raw HTTP exchange with the endpoint; returns the whole response.
std::string exchange(std::uint16_t port, const std::string& request) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(s);
    return "";
  }
  ::send(s, request.data(), request.size(), 0);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(s);
  return out;
}

// Requests of "/held" wait in their handler until the gate opens.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0;
  bool open = false;

  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  bool wait_entered(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return entered >= n; });
  }
};

class Endpoint : public ::testing::Test {
 protected:
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  test::TempDir dir;
  std::shared_ptr<platform::AssetScope> scope = std::make_shared<platform::AssetScope>();
  std::unique_ptr<MediaEndpoint> endpoint;
  std::string token;

  void SetUp() override {
    std::filesystem::create_directories(dir.path() / "assets");
    std::ofstream(dir.path() / "assets" / "a.mp3", std::ios::binary) << "0123456789";
    ASSERT_TRUE(scope->allow_directory(dir.path() / "assets"));
    std::map<std::string, platform::SchemeHandler> handlers;
    handlers["asset"] = [this](platform::SchemeRequest req, platform::Responder respond) {
      respond(asset_response(*scope, "kdapp://localhost", req));
    };
    // Stands in for the account media function: every method reaches it; "/stream" answers with a
    // streamed body of three pieces, "/short" with one that ends after its first piece, "/held"
    // only once the gate opens (as a reader stalled on a large file holds its connection).
    handlers["cloudasset"] = [gate = gate](platform::SchemeRequest req, platform::Responder respond) {
      if (req.path == "/held") {
        std::unique_lock lock(gate->mutex);
        ++gate->entered;
        gate->changed.notify_all();
        gate->changed.wait(lock, [&] { return gate->open; });
        return respond(platform::SchemeResponse::text(200, "held"));
      }
      platform::SchemeResponse r;
      if (req.method != "GET" && req.method != "HEAD") {
        r.status = 405;
        r.headers = {{"Allow", "GET, HEAD"}, {"Cache-Control", "no-store"}, {"Content-Length", "0"}};
        return respond(std::move(r));
      }
      r.headers = {{"Cache-Control", "no-store"}, {"Content-Length", "9"}};
      auto pieces = std::make_shared<std::vector<std::optional<std::string>>>();
      if (req.path == "/stream") *pieces = {"abc", "def", "ghi", ""};
      if (req.path == "/short") *pieces = {"abc", std::nullopt};
      r.stream = [pieces, i = std::make_shared<std::size_t>(0)]() -> std::optional<std::string> {
        return *i < pieces->size() ? (*pieces)[(*i)++] : std::optional<std::string>();
      };
      respond(std::move(r));
    };
    auto started = MediaEndpoint::start(std::move(handlers));
    ASSERT_TRUE(started) << started.error();
    endpoint = std::move(*started);
    std::string base = endpoint->base_url();
    token = base.substr(endpoint->origin().size() + 1);
    token.pop_back();
  }

  void TearDown() override { gate->release(); }

  std::string get(const std::string& path, const std::string& extra = "", const std::string& method = "GET",
                  std::string host = "") {
    if (host.empty()) host = "127.0.0.1:" + std::to_string(endpoint->port());
    return exchange(endpoint->port(), method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n");
  }

  std::string file_path() {
    std::string p = (dir.path() / "assets" / "a.mp3").string();
    std::string out;
    for (char c : p) out += c == '/' ? std::string("%2F") : std::string(1, c);
    return out;
  }
};

TEST_F(Endpoint, ServesScopedFilesWithRanges) {
  EXPECT_EQ(token.size(), 64u);
  auto whole = get("/" + token + "/asset/" + file_path());
  EXPECT_TRUE(whole.starts_with("HTTP/1.1 200 OK\r\n")) << whole;
  EXPECT_NE(whole.find("content-type: audio/mpeg\r\n"), std::string::npos);
  EXPECT_TRUE(whole.ends_with("\r\n\r\n0123456789")) << whole;
  auto part = get("/" + token + "/asset/" + file_path(), "Range: bytes=3-5\r\n");
  EXPECT_TRUE(part.starts_with("HTTP/1.1 206 Partial Content\r\n")) << part;
  EXPECT_TRUE(part.ends_with("\r\n\r\n345")) << part;
  auto head = get("/" + token + "/asset/" + file_path(), "", "HEAD");
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
  EXPECT_NE(head.find("content-length: 10\r\n"), std::string::npos);
}

TEST_F(Endpoint, RefusesWrongTokenHostMethodAndScope) {
  std::string wrong = token;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  EXPECT_TRUE(get("/" + wrong + "/asset/" + file_path()).starts_with("HTTP/1.1 404")) << "token";
  EXPECT_TRUE(get("/" + token + "/other/" + file_path()).starts_with("HTTP/1.1 404")) << "scheme";
  EXPECT_TRUE(get("/" + token + "/asset/" + file_path(), "", "GET", "evil.example").starts_with("HTTP/1.1 403"));
  EXPECT_TRUE(get("/" + token + "/asset/" + file_path(), "", "POST").starts_with("HTTP/1.1 405"));
  EXPECT_TRUE(get("/" + token + "/asset/%2Fetc%2Fpasswd").starts_with("HTTP/1.1 403"));
  EXPECT_TRUE(get("/" + token).starts_with("HTTP/1.1 404"));
}

TEST_F(Endpoint, DrainsStreamedBodiesAndLeavesMethodsToAccountMedia) {
  auto whole = get("/" + token + "/cloudasset/stream");
  EXPECT_TRUE(whole.starts_with("HTTP/1.1 200 OK\r\n")) << whole;
  EXPECT_TRUE(whole.ends_with("\r\n\r\nabcdefghi")) << whole;
  // The reply's own headers are not repeated.
  EXPECT_EQ(whole.find("cache-control"), std::string::npos) << whole;
  EXPECT_EQ(whole.find("content-length"), std::string::npos) << whole;
  EXPECT_NE(whole.find("Content-Length: 9\r\n"), std::string::npos) << whole;
  // A body that ends early is cut short of its announced length.
  auto cut = get("/" + token + "/cloudasset/short");
  EXPECT_TRUE(cut.ends_with("\r\n\r\nabc")) << cut;
  auto post = get("/" + token + "/cloudasset/stream", "", "POST");
  EXPECT_TRUE(post.starts_with("HTTP/1.1 405")) << post;
  EXPECT_NE(post.find("Allow: GET, HEAD\r\n"), std::string::npos) << post;
}

// A connection to the endpoint that sends `prefix` and then nothing more.
int open_slow(std::uint16_t port, std::string_view prefix) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(s);
    return -1;
  }
  if (!prefix.empty()) ::send(s, prefix.data(), prefix.size(), 0);
  return s;
}

TEST_F(Endpoint, SlowConnectionsWithoutTheTokenDoNotBlockMedia) {
  // More silent or half-sent heads than the cap and the waiting room together: none of them may
  // keep a request with the token from being served.
  std::vector<int> slow;
  for (int i = 0; i < 160; ++i) {
    int s = open_slow(endpoint->port(), i % 2 ? "G" : "");
    ASSERT_GE(s, 0);
    slow.push_back(s);
  }
  auto whole = get("/" + token + "/asset/" + file_path());
  EXPECT_TRUE(whole.starts_with("HTTP/1.1 200 OK\r\n")) << whole;
  EXPECT_TRUE(whole.ends_with("\r\n\r\n0123456789")) << whole;
  for (int s : slow) ::close(s);
}

// The whole reply on a connection, read until the endpoint closes it.
std::string read_reply(int s) {
  timeval bound{60, 0};  // an upper bound only
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(s);
  return out;
}

TEST_F(Endpoint, RequestsPastTheConnectionCapWaitTheirTurnAndPastTheWaitingRoomGet503) {
  const std::string held = "GET /" + token + "/cloudasset/held HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(endpoint->port()) + "\r\n\r\n";
  // 32 requests are served at once and hold their connections; 256 more wait their turn.
  std::vector<int> sockets;
  for (int i = 0; i < 32 + 256; ++i) {
    int s = open_slow(endpoint->port(), held);
    ASSERT_GE(s, 0);
    sockets.push_back(s);
  }
  ASSERT_TRUE(gate->wait_entered(32));
  // Heads are read in the order the connections came, so by this answer every request above has
  // found its place; the next one finds the waiting room full.
  auto busy = exchange(endpoint->port(), held);
  EXPECT_TRUE(busy.starts_with("HTTP/1.1 503")) << busy;
  EXPECT_NE(busy.find("Retry-After: 1\r\n"), std::string::npos) << busy;
  {
    std::lock_guard lock(gate->mutex);
    EXPECT_EQ(gate->entered, 32);
  }
  gate->release();
  int answered = 0;
  for (int s : sockets) {
    auto reply = read_reply(s);
    if (reply.starts_with("HTTP/1.1 200 OK\r\n") && reply.ends_with("\r\n\r\nheld")) ++answered;
  }
  EXPECT_EQ(answered, 32 + 256);
}

TEST_F(Endpoint, AWaitingRequestWhosePeerLeftIsNotServed) {
  const std::string held = "GET /" + token + "/cloudasset/held HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(endpoint->port()) + "\r\n\r\n";
  std::vector<int> sockets;
  for (int i = 0; i < 32; ++i) sockets.push_back(open_slow(endpoint->port(), held));
  ASSERT_TRUE(gate->wait_entered(32));
  int gone = open_slow(endpoint->port(), held);
  int stays = open_slow(endpoint->port(), held);
  // Answered at once: both requests above are waiting by now.
  EXPECT_TRUE(get("/" + token + "/other/x").starts_with("HTTP/1.1 404"));
  ::close(gone);
  gate->release();
  for (int s : sockets) EXPECT_TRUE(read_reply(s).ends_with("held"));
  EXPECT_TRUE(read_reply(stays).ends_with("held"));
  std::lock_guard lock(gate->mutex);
  EXPECT_EQ(gate->entered, 33);
}

TEST_F(Endpoint, DropsAHeadThatDoesNotArriveInTime) {
  int s = open_slow(endpoint->port(), "GET /" + token + "/asset/");
  ASSERT_GE(s, 0);
  timeval bound{30, 0};  // an upper bound only; the endpoint closes after its head deadline
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  char c;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(::recv(s, &c, 1, 0), 0);  // closed by the endpoint without an answer
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ::close(s);
}

// Requests with the query "long" wait for an answer the test gives: their handler keeps each
// request with its responder and returns at once, as the scheme handlers do with a picture copy.
class LongRequests : public ::testing::Test {
 protected:
  struct Held {
    platform::SchemeRequest request;
    platform::Responder respond;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Held> held;
  test::TempDir dir;
  std::shared_ptr<platform::AssetScope> scope = std::make_shared<platform::AssetScope>();
  std::unique_ptr<MediaEndpoint> endpoint;
  std::string prefix;

  void SetUp() override {
    std::filesystem::create_directories(dir.path() / "assets");
    std::ofstream(dir.path() / "assets" / "a.mp3", std::ios::binary) << "0123456789";
    ASSERT_TRUE(scope->allow_directory(dir.path() / "assets"));
    std::map<std::string, platform::SchemeHandler> handlers;
    handlers["asset"] = [this](platform::SchemeRequest req, platform::Responder respond) {
      if (req.query != "long") return respond(asset_response(*scope, "kdapp://localhost", req));
      std::lock_guard lock(mutex);
      held.push_back({std::move(req), std::move(respond)});
      changed.notify_all();
    };
    auto started = MediaEndpoint::start(std::move(handlers),
                                        [](const platform::SchemeRequest& req) { return req.query == "long"; });
    ASSERT_TRUE(started) << started.error();
    endpoint = std::move(*started);
    prefix = endpoint->base_url().substr(endpoint->origin().size());
  }

  void TearDown() override {
    // Whatever still waits is answered, so no connection outlives the test.
    std::lock_guard lock(mutex);
    for (auto& h : held) h.respond(platform::SchemeResponse::text(200, "late"));
  }

  std::string request_line(const std::string& query) {
    std::string encoded;
    for (char c : (dir.path() / "assets" / "a.mp3").string()) encoded += c == '/' ? std::string("%2F") : std::string(1, c);
    return "GET " + prefix + "asset/" + encoded + (query.empty() ? "" : "?" + query) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
           std::to_string(endpoint->port()) + "\r\n\r\n";
  }

  bool wait_held(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return held.size() >= n; });
  }
};

TEST_F(LongRequests, APlainRequestIsServedWhileMoreLongOnesWaitThanThereAreServingSlots) {
  std::vector<int> sockets;
  for (int i = 0; i < 64; ++i) {
    int s = open_slow(endpoint->port(), request_line("long"));
    ASSERT_GE(s, 0);
    sockets.push_back(s);
  }
  ASSERT_TRUE(wait_held(64));
  // Every long request waits for its answer; a plain one is answered all the same (the read's
  // time-out is an upper bound only: a plain request behind the long ones would never come).
  auto plain = read_reply(open_slow(endpoint->port(), request_line("")));
  EXPECT_TRUE(plain.starts_with("HTTP/1.1 200 OK\r\n")) << plain;
  EXPECT_TRUE(plain.ends_with("\r\n\r\n0123456789")) << plain;
  {
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < held.size(); ++i) held[i].respond(platform::SchemeResponse::text(200, "copy " + std::to_string(i)));
    held.clear();
  }
  int answered = 0;
  for (int s : sockets) answered += read_reply(s).starts_with("HTTP/1.1 200 OK\r\n") ? 1 : 0;
  EXPECT_EQ(answered, 64);
}

TEST_F(LongRequests, ALongRequestWhosePeerHangsUpIsAbandoned) {
  int gone = open_slow(endpoint->port(), request_line("long"));
  int stays = open_slow(endpoint->port(), request_line("long"));
  ASSERT_TRUE(wait_held(2));
  {
    std::lock_guard lock(mutex);
    ASSERT_TRUE(held[0].request.abandoned && held[1].request.abandoned);
    EXPECT_FALSE(*held[0].request.abandoned || *held[1].request.abandoned);
  }
  ::close(gone);
  // One of the two (they may have come in either order) is marked once the endpoint sees the
  // hang-up; the other is not.
  auto marked = [&] {
    std::lock_guard lock(mutex);
    return int{held[0].request.abandoned->load()} + int{held[1].request.abandoned->load()};
  };
  for (int i = 0; i < 6000 && marked() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(marked(), 1);
  {
    std::lock_guard lock(mutex);
    for (auto& h : held) h.respond(platform::SchemeResponse::text(200, "copy"));
    held.clear();
  }
  EXPECT_TRUE(read_reply(stays).ends_with("\r\n\r\ncopy"));
}

TEST(EndpointFiles, ServesTheCheckedFileEvenIfItsFolderIsSwappedAfterTheCheck) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "assets");
  std::filesystem::create_directories(dir.path() / "elsewhere");
  std::ofstream(dir.path() / "assets" / "a.mp3", std::ios::binary) << "checked!!!";
  std::ofstream(dir.path() / "elsewhere" / "a.mp3", std::ios::binary) << "elsewhere!";
  auto scope = std::make_shared<platform::AssetScope>();
  ASSERT_TRUE(scope->allow_directory(dir.path() / "assets"));
  std::map<std::string, platform::SchemeHandler> handlers;
  handlers["asset"] = [&](platform::SchemeRequest req, platform::Responder respond) {
    auto r = asset_response(*scope, "kdapp://localhost", req);
    // Between the check and the transfer the scope folder becomes a link to another folder.
    std::filesystem::rename(dir.path() / "assets", dir.path() / "assets-before");
    std::filesystem::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "assets");
    respond(std::move(r));
  };
  auto started = MediaEndpoint::start(std::move(handlers));
  ASSERT_TRUE(started) << started.error();
  auto& endpoint = **started;
  std::string encoded;
  for (char c : (dir.path() / "assets" / "a.mp3").string()) encoded += c == '/' ? std::string("%2F") : std::string(1, c);
  auto answer = exchange(endpoint.port(), "GET /" + endpoint.base_url().substr(endpoint.origin().size() + 1) +
                                              "asset/" + encoded + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                              std::to_string(endpoint.port()) + "\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nchecked!!!")) << answer;
}

TEST(MediaPolicy, AddsTheOriginToMediaSources) {
  EXPECT_EQ(policy_with_media_origin("default-src 'self'; media-src 'self' blob:; img-src data:", "http://127.0.0.1:5"),
            "default-src 'self'; media-src 'self' blob: http://127.0.0.1:5; img-src data:");
  EXPECT_EQ(policy_with_media_origin("default-src 'self'", "http://127.0.0.1:5"),
            "default-src 'self'; media-src http://127.0.0.1:5");
  auto built = policy_with_media_origin(config::built_in().content_security_policy, "http://127.0.0.1:5");
  EXPECT_NE(built.find("blob: http://127.0.0.1:5; style-src"), std::string::npos) << built;
}

}  // namespace
}  // namespace kd::app
