#pragma once
// A small HTTP/1.1 server on a loopback address for the guarded client's tests, and the test-only
// address policy and resolver that let the client reach it. Nothing here ever leaves the machine.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "remote/address_guard.hpp"
#include "remote/resolver.hpp"

namespace kd::remote::fixtures {

// What the server answers to one request.
struct Answer {
  std::string head;              // status line and headers, without the blank line
  std::string body;              // sent after the head
  std::uint64_t filler = 0;      // zero bytes sent after `body`
  int delay_ms = 0;              // wait before answering
  bool hang = false;             // never answer (until the server stops)
  bool close_early = false;      // close the connection right after `body` (whatever the head says)
  bool keep_open = false;        // keep the connection for the client's next request

  // "HTTP/1.1 <status>", the headers given, Content-Length of body + filler, Connection: close.
  static Answer with(int status, std::vector<std::string> headers, std::string body = {}, std::uint64_t filler = 0);
  static Answer html(std::string body, std::string content_type = "text/html; charset=utf-8");
  static Answer redirect(std::string location, int status = 302);
};

class FixtureServer {
 public:
  using Handler = std::function<Answer(const std::string& path)>;
  // Listens on `address` ("127.0.0.1" unless given) and `port` (any free one when 0).
  explicit FixtureServer(Handler handler, std::string address = "127.0.0.1", std::uint16_t port = 0);
  ~FixtureServer();
  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" + path.
  std::string url(const std::string& path = "/") const;
  int connections() const { return connections_.load(); }
  // The request heads received, in order.
  std::vector<std::string> requests() const;

 private:
  void accept_loop();
  void serve(int fd);
  // Answers one request on `fd` (bytes already read in `request`); true when the connection stays
  // open for the next one.
  bool serve_one(int fd, std::string& request);

  Handler handler_;
  std::string address_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::condition_variable stop_signal_;
  std::vector<std::string> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// Allows 127.0.0.1 and nothing else (not even public addresses): the only address tests reach.
class LoopbackOnlyPolicy final : public AddressPolicy {
 public:
  bool allows(const IpAddress& address) const override;
};

// Answers names from a table; unknown names fail.
class TableResolver final : public Resolver {
 public:
  using Table = std::map<std::string, std::vector<std::string>>;
  explicit TableResolver(Table table) : table_(std::move(table)) {}
  Resolution resolve(const std::string& host, Deadline deadline) const override;
  int lookups() const { return lookups_.load(); }

 private:
  std::map<std::string, std::vector<std::string>> table_;
  mutable std::atomic<int> lookups_{0};
};

}  // namespace kd::remote::fixtures
