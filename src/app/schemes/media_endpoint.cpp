#include "app/schemes/media_endpoint.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/random.hpp"

namespace kd::app {

namespace {

constexpr std::size_t kMaxHeader = 16 * 1024;
constexpr int kMaxConnections = 32;
constexpr auto kHandlerTimeout = std::chrono::seconds(120);

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 503: return "Service Unavailable";
    default: return status < 400 ? "OK" : "Error";
  }
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

struct MediaEndpoint::Impl {
  files::Fd listen_fd;
  std::uint16_t port = 0;
  std::string token;
  std::map<std::string, platform::SchemeHandler> handlers;
  std::atomic<bool> stopping{false};
  std::atomic<int> connections{0};
  std::thread acceptor;

  void serve(int fd);
  void reply(int fd, bool head, const platform::SchemeResponse& r);
};

void MediaEndpoint::Impl::reply(int fd, bool head, const platform::SchemeResponse& r) {
  std::uint64_t length = r.file ? r.file->length : r.body.size();
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
  bool has_length = false;
  bool has_cache_control = false;
  for (const auto& [name, value] : r.headers) {
    const std::string lowered = lower(name);
    if (lowered == "content-length") has_length = true;
    if (lowered == "cache-control") has_cache_control = true;
    out += name + ": " + value + "\r\n";
  }
  // A streamed body announces its length itself.
  if (!has_length) out += "content-length: " + std::to_string(length) + "\r\n";
  if (!has_cache_control) out += "cache-control: no-store\r\n";
  out += "connection: close\r\n\r\n";
  if (!send_all(fd, out) || head) return;
  if (r.stream) {
    // One piece at a time; a piece that cannot be made ends the body early (the connection closes
    // short of the announced length, which the client sees as a failed transfer).
    for (;;) {
      auto piece = r.stream();
      if (!piece || piece->empty() || !send_all(fd, *piece)) return;
    }
  }
  if (!r.file) {
    send_all(fd, r.body);
    return;
  }
  auto in = files::open_regular_no_follow(r.file->path);
  if (!in) return;
  off_t offset = static_cast<off_t>(r.file->offset);
  std::uint64_t left = r.file->length;
  while (left > 0) {
    ssize_t n = ::sendfile(fd, in->get(), &offset, std::min<std::uint64_t>(left, 1 << 20));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    left -= static_cast<std::uint64_t>(n);
  }
}

void MediaEndpoint::Impl::serve(int fd) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
    if (head.size() > kMaxHeader) return;
  }
  head.resize(head.find("\r\n\r\n"));
  auto line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  platform::SchemeRequest req;
  auto sp1 = request_line.find(' ');
  auto sp2 = request_line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return reply(fd, false, platform::SchemeResponse::text(400, "bad request"));
  req.method = request_line.substr(0, sp1);
  std::string target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      req.headers.emplace_back(lower(line.substr(0, colon)), value);
    }
    pos = end + 2;
  }
  const bool head_only = req.method == "HEAD";
  // Only requests addressed to this endpoint itself (no other host name can reach it through DNS).
  auto host = platform::header_value(req.headers, "host");
  if (!host || *host != "127.0.0.1:" + std::to_string(port)) {
    return reply(fd, head_only, platform::SchemeResponse::text(403, "forbidden"));
  }
  // /<token>/<scheme>/<rest>
  auto query = target.find('?');
  std::string path = target.substr(0, query);
  if (!path.starts_with('/')) return reply(fd, head_only, platform::SchemeResponse::text(404, "not found"));
  auto t_end = path.find('/', 1);
  auto s_end = t_end == std::string::npos ? std::string::npos : path.find('/', t_end + 1);
  if (s_end == std::string::npos || !equal_constant_time(path.substr(1, t_end - 1), token)) {
    return reply(fd, head_only, platform::SchemeResponse::text(404, "not found"));
  }
  auto handler = handlers.find(path.substr(t_end + 1, s_end - t_end - 1));
  if (handler == handlers.end()) return reply(fd, head_only, platform::SchemeResponse::text(404, "not found"));
  // Account media answer every method themselves (405 with "Allow"); the others take GET and HEAD.
  if (handler->first != "cloudasset" && req.method != "GET" && !head_only) {
    return reply(fd, false, platform::SchemeResponse::text(405, "method not allowed"));
  }
  req.path = path.substr(s_end);
  req.uri = target;
  req.query = query == std::string::npos ? "" : target.substr(query + 1);

  auto promise = std::make_shared<std::promise<platform::SchemeResponse>>();
  auto future = promise->get_future();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  try {
    handler->second(std::move(req), [promise, answered](platform::SchemeResponse r) {
      if (!answered->exchange(true)) promise->set_value(std::move(r));
    });
  } catch (...) {
    return reply(fd, head_only, platform::SchemeResponse::text(500, "request failed"));
  }
  if (future.wait_for(kHandlerTimeout) != std::future_status::ready) return;
  reply(fd, head_only, future.get());
}

Result<std::unique_ptr<MediaEndpoint>> MediaEndpoint::start(std::map<std::string, platform::SchemeHandler> handlers) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return fail(files::describe_errno(errno));
  files::Fd fd(s);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 64) != 0) {
    return fail(files::describe_errno(errno));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(files::describe_errno(errno));

  std::unique_ptr<MediaEndpoint> endpoint(new MediaEndpoint());
  auto impl = std::make_shared<Impl>();
  impl->listen_fd = std::move(fd);
  impl->port = ntohs(addr.sin_port);
  impl->token = hex_lower(random_bytes(32));
  impl->handlers = std::move(handlers);
  impl->acceptor = std::thread([raw = impl.get(), keep = std::weak_ptr<Impl>(impl)] {
    while (!raw->stopping) {
      pollfd p{raw->listen_fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      int client = ::accept4(raw->listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      if (raw->connections.load() >= kMaxConnections) {
        ::close(client);
        continue;
      }
      auto self = keep.lock();
      if (!self) {
        ::close(client);
        break;
      }
      ++raw->connections;
      std::thread([self, client] {
        files::Fd owned(client);
        try {
          self->serve(client);
        } catch (...) {
        }
        --self->connections;
      }).detach();
    }
  });
  endpoint->impl_ = std::move(impl);
  return endpoint;
}

MediaEndpoint::~MediaEndpoint() {
  if (!impl_) return;
  impl_->stopping = true;
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
}

std::uint16_t MediaEndpoint::port() const { return impl_->port; }
std::string MediaEndpoint::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
std::string MediaEndpoint::base_url() const { return origin() + "/" + impl_->token + "/"; }

std::string policy_with_media_origin(const std::string& policy, const std::string& origin) {
  const std::string directive = "media-src ";
  auto pos = policy.find(directive);
  if (pos == std::string::npos) return policy + "; media-src " + origin;
  auto end = policy.find(';', pos);
  if (end == std::string::npos) end = policy.size();
  std::string out = policy;
  out.insert(end, " " + origin);
  return out;
}

}  // namespace kd::app
