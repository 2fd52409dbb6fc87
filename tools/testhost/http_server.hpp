#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the test host: one thread per connection, keep-alive,
// bodies by Content-Length, responses whole or as a stream (the event stream). Test only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/scheme.hpp"

namespace kd::testhost {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // still percent-encoded, without query
  std::string query;
  platform::Headers headers;  // names in lower case
  std::string body;
};

// The answer to one request: exactly one of send() or start_stream() (then write() until it fails).
class HttpExchange {
 public:
  HttpExchange(int fd, bool head) : fd_(fd), head_(head) {}
  bool send(const platform::SchemeResponse& response);
  bool start_stream(int status, const platform::Headers& headers);
  bool write(std::string_view data);
  // Whether the peer has closed its side of the connection. A stream's reader that went away (a
  // page that reloaded) shows as a connection at its end, though a write into it still succeeds.
  bool peer_closed() const;
  bool answered() const { return answered_; }
  bool streaming() const { return streaming_; }

 private:
  int fd_;
  bool head_;
  bool answered_ = false;
  bool streaming_ = false;
};

using HttpHandler = std::function<void(HttpRequest&, HttpExchange&)>;

class HttpServer {
 public:
  // Binds 127.0.0.1 on a free port and serves on its own threads.
  static Result<std::unique_ptr<HttpServer>> start(HttpHandler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;

  struct Impl;

 private:
  HttpServer() = default;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kd::testhost
