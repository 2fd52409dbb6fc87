/*
 * Accepts loopback connections and turns the bytes on each into requests for one shared handler,
 * which replies through an exchange object tied to the socket. An acceptor thread starts a
 * detached thread per connection, and that thread reads head, then body, calls the handler and
 * loops until a close condition. Bytes read past one request stay buffered for the next. The
 * acceptor and connection threads share one state object holding the stop flag, the connection
 * count and the handler, so the handler can run on several threads at once.
 */
#include "http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cctype>
#include <cerrno>
#include <thread>

#include "core/files.hpp"
#include "core/http_reply.hpp"

namespace kd::testhost {

namespace {

constexpr std::size_t kMaxHeader = 64 * 1024;
constexpr std::size_t kMaxBody = 512ull * 1024 * 1024;
constexpr int kMaxConnections = 256;

std::string lower(std::string s) {
  // tolower is undefined for negative char values, hence the unsigned char parameter.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

bool HttpExchange::send(const platform::SchemeResponse& r) {
  answered_ = true;
  std::uint64_t length = r.file ? r.file->length : r.body.size();
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + http::reason_phrase(r.status) + "\r\n";
  bool has_length = false;
  for (const auto& [name, value] : r.headers) {
    std::string lower = name;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A length given by the caller suppresses the computed one, so the header isn't sent twice.
    if (lower == "content-length") has_length = true;
    out += name + ": " + value + "\r\n";
  }
  // A streamed body announces its own length; without one the connection's end marks the body's.
  if (r.stream && !has_length) {
    out += "connection: close\r\n";
  } else if (!has_length && r.status != 204 && r.status != 304) {
    out += "content-length: " + std::to_string(length) + "\r\n";
  }
  out += "cache-control: no-store\r\n\r\n";
  // HEAD gets the same headers as GET, length included, but no body.
  if (head_) return http::send_all(fd_, out);
  if (r.stream) {
    if (!http::send_all(fd_, out)) return false;
    // An empty piece marks the end and a missing one a failure, so a producer with nothing ready
    // yet must block rather than return empty.
    for (;;) {
      auto piece = r.stream();
      if (!piece) return false;
      if (piece->empty()) return true;
      if (!http::send_all(fd_, *piece)) return false;
    }
  }
  if (!r.file) {
    // One write for small replies; two for large ones (no copy of the body).
    if (r.body.size() <= 64 * 1024) return http::send_all(fd_, out + r.body);
    return http::send_all(fd_, out) && http::send_all(fd_, r.body);
  }
  if (!http::send_all(fd_, out)) return false;
  auto in = files::open_regular_no_follow(r.file->path);
  if (!in) return false;
  off_t offset = static_cast<off_t>(r.file->offset);
  std::uint64_t left = r.file->length;
  // sendfile advances offset itself and may send less than asked, so only left is kept here. A 2.5
  // MiB range takes at least three calls. A return of 0 means the file ended before the promised
  // length.
  while (left > 0) {
    ssize_t n = ::sendfile(fd_, in->get(), &offset, std::min<std::uint64_t>(left, 1 << 20));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    left -= static_cast<std::uint64_t>(n);
  }
  return true;
}

bool HttpExchange::start_stream(int status, const platform::Headers& headers) {
  // Set before any byte goes out, so even a failed start counts as answered and serve() won't add
  // a second status line.
  answered_ = true;
  streaming_ = true;
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + http::reason_phrase(status) + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "cache-control: no-store\r\nconnection: close\r\n\r\n";
  return http::send_all(fd_, out);
}

bool HttpExchange::write(std::string_view data) { return http::send_all(fd_, data); }

bool HttpExchange::peer_closed() const {
  pollfd p{fd_, POLLIN | POLLRDHUP, 0};
  // A zero timeout makes this a check that never waits; no event means the peer is still there.
  if (::poll(&p, 1, 0) <= 0) return false;
  if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
  // Readable: the request was read whole, so this is its end unless the peer sent more.
  char byte;
  // MSG_PEEK leaves the byte for serve() to read. Only 0 means end of stream; -1 counts as still
  // open.
  return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

struct HttpServer::Impl {
  files::Fd listen_fd;
  std::uint16_t port = 0;
  HttpHandler handler;
  std::atomic<bool> stopping{false};
  std::atomic<int> connections{0};
  std::thread acceptor;

  void serve(int fd);
};

void HttpServer::Impl::serve(int fd) {
  // Without Nagle's delay, small stream pieces and the second write of a large reply leave at
  // once.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string buffer;
  char chunk[65536];
  auto fill = [&]() -> bool {
    for (;;) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  };
  while (!stopping) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      // The size is tested before each read, so an unfinished head can reach 65536 + 65536 =
      // 131072 bytes before the connection is dropped.
      if (buffer.size() > kMaxHeader || !fill()) return;
    }
    std::string head = buffer.substr(0, end);
    buffer.erase(0, end + 4);
    HttpRequest req;
    auto line_end = head.find("\r\n");
    std::string request_line = head.substr(0, line_end);
    auto sp1 = request_line.find(' ');
    auto sp2 = request_line.rfind(' ');
    // "GET /a?b=1 HTTP/1.1" has its spaces at 3 and 10, giving a 6-character target. "GET /" has
    // one space, so both searches agree and it is refused.
    if (sp1 == std::string::npos || sp2 == sp1) {
      HttpExchange(fd, false).send(platform::SchemeResponse::text(400, "bad request"));
      return;
    }
    req.method = request_line.substr(0, sp1);
    req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      auto e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        // For an all-blank value the search returns npos, which erases everything and leaves it
        // empty.
        value.erase(0, value.find_first_not_of(" \t"));
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
        req.headers.emplace_back(lower(line.substr(0, colon)), value);
      }
      pos = e + 2;
    }
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    const bool head_only = req.method == "HEAD";
    HttpExchange exchange(fd, head_only);
    // Bodies are delimited only by Content-Length, so after any other framing the next request's
    // start is unknown and the connection ends.
    if (platform::header_value(req.headers, "transfer-encoding")) {
      exchange.send(platform::SchemeResponse::text(411, "length required"));
      return;
    }
    std::uint64_t length = 0;
    if (auto cl = platform::header_value(req.headers, "content-length")) {
      try {
        length = std::stoull(*cl);
      } catch (...) {
        exchange.send(platform::SchemeResponse::text(400, "bad content-length"));
        return;
      }
    }
    // Checked before the reserve below, so a huge announced length allocates nothing.
    if (length > kMaxBody) {
      exchange.send(platform::SchemeResponse::text(413, "payload too large"));
      return;
    }
    // A client that asks first (curl does for bodies over 1 MiB) would otherwise wait a second.
    if (length > buffer.size() &&
        lower(platform::header_value(req.headers, "expect").value_or("")) == "100-continue" &&
        !http::send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
      return;
    }
    req.body.reserve(length);
    while (buffer.size() < length) {
      if (!fill()) return;
    }
    req.body.assign(buffer, 0, length);
    // What remains is the start of the next request, if the client sent it early.
    buffer.erase(0, length);
    bool close_after = lower(platform::header_value(req.headers, "connection").value_or("")) == "close";
    try {
      handler(req, exchange);
    } catch (...) {
      // Once an answer has begun, a 500 would land inside it, so the exception is just swallowed.
      if (!exchange.answered()) exchange.send(platform::SchemeResponse::text(500, "request failed"));
    }
    if (!exchange.answered()) exchange.send(platform::SchemeResponse::text(500, "no answer"));
    // A stream has no announced length; closing the socket is what ends it for the client.
    if (exchange.streaming() || close_after) return;
  }
}

Result<std::unique_ptr<HttpServer>> HttpServer::start(HttpHandler handler) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return fail(files::describe_errno(errno));
  files::Fd fd(s);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 128) != 0) {
    return fail(files::describe_errno(errno));
  }
  socklen_t len = sizeof addr;
  // Port 0 let the kernel choose; this reads back the port it picked.
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(files::describe_errno(errno));

  std::unique_ptr<HttpServer> server(new HttpServer());
  auto impl = std::make_shared<Impl>();
  impl->listen_fd = std::move(fd);
  impl->port = ntohs(addr.sin_port);
  impl->handler = std::move(handler);
  // A shared pointer here would make Impl keep itself alive through its own thread. The raw one
  // stays valid because the destructor joins this thread before releasing Impl.
  impl->acceptor = std::thread([raw = impl.get(), keep = std::weak_ptr<Impl>(impl)] {
    while (!raw->stopping) {
      pollfd p{raw->listen_fd.get(), POLLIN, 0};
      // The 200 ms timeout bounds how long the destructor waits for the stop flag to be noticed.
      if (::poll(&p, 1, 200) <= 0) continue;
      int client = ::accept4(raw->listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      auto self = keep.lock();
      if (!self || raw->connections.load() >= kMaxConnections) {
        ::close(client);
        continue;
      }
      // Counted before the thread starts, so the next accept already sees this connection against
      // the limit.
      ++raw->connections;
      std::thread([self, client] {
        files::Fd owned(client);
        // An exception leaving a thread function would terminate the whole process.
        try {
          self->serve(client);
        } catch (...) {
        }
        --self->connections;
      }).detach();
    }
  });
  server->impl_ = std::move(impl);
  return server;
}

// Only the acceptor is joined. Connection threads hold their own reference to Impl and may outlive
// this object, so whatever the handler refers to must outlive them too.
HttpServer::~HttpServer() {
  if (!impl_) return;
  impl_->stopping = true;
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
}

std::uint16_t HttpServer::port() const { return impl_->port; }

}  // namespace kd::testhost
