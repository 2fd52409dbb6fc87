/*
 * Runs a small HTTP server on a loopback port, so that tests can script the cloud's answers and
 * look at what was sent to it. One thread accepts connections and starts a further thread for
 * each, which reads a single request, records it, asks the handler for a response, sends it and
 * closes. The handler, the recorded requests and the list of threads are shared under one mutex. A
 * handler should be set before the client's first request, since without one the answer is 404.
 */
#include "fake_cloud.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace kd::browser_login::testing {

namespace {

std::string lower(std::string s) {
  // tolower is undefined for negative values, hence the step through unsigned char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 302: return "Found";
    case 401: return "Unauthorized";
    default: return "Status";
  }
}

}  // namespace

// Names are stored in lower case, so ask for "content-type", not "Content-Type". The first match
// wins, and a missing header looks the same as an empty one.
std::string FakeRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return {};
}

FakeCloud::FakeCloud() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays 0, so the system picks a free one, which getsockname then reads back.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::abort();
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The acceptor is joined first, so no new connection can appear and the listener is no longer in
// use when it closes. The connection threads are joined outside the lock because serve takes it
// too; joining under it could deadlock.
FakeCloud::~FakeCloud() {
  stopping_ = true;
  acceptor_.join();
  ::close(listener_);
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
}

std::string FakeCloud::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeCloud::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<FakeRequest> FakeCloud::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<FakeRequest> FakeCloud::requests_to(std::string_view path) const {
  std::vector<FakeRequest> out;
  for (auto& r : requests()) {
    // Compares the whole request target, so a query string would have to be part of the given
    // path.
    if (r.path == "/api/cloud/v1" + std::string(path)) out.push_back(r);
  }
  return out;
}

void FakeCloud::accept_loop() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    // Waits at most 20 ms at a time, so that stopping_ is noticed without a connection arriving.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeCloud::serve(int fd) {
  std::string data;
  char buf[4096];
  std::size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    data.append(buf, static_cast<std::size_t>(n));
    // Searches all the data so far, because the blank line may be split between two reads.
    head_end = data.find("\r\n\r\n");
  }
  FakeRequest request;
  std::string head = data.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  std::string line = head.substr(0, line_end);
  std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  request.method = line.substr(0, sp1);
  request.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t length = 0;
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string h = head.substr(pos, end - pos);
    std::size_t colon = h.find(':');
    if (colon != std::string::npos) {
      std::string name = lower(h.substr(0, colon));
      std::string value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "content-length") length = std::strtoul(value.c_str(), nullptr, 10);
      request.headers.emplace_back(name, value);
    }
    pos = end + 2;
  }
  // The reads for the head may already have brought part of the body; only the rest is awaited.
  request.body = data.substr(head_end + 4);
  while (request.body.size() < length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.body.append(buf, static_cast<std::size_t>(n));
  }
  // The handler is copied under the lock but called outside it, so a slow one does not hold up
  // other connections and may itself call requests(). The request is recorded first, so it is
  // already listed by then.
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    handler = handler_;
  }
  FakeResponse response = handler ? handler(request) : FakeResponse{404, "{\"code\":\"not_found\"}"};
  if (response.delay.count() > 0) std::this_thread::sleep_for(response.delay);
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
  out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(response.body.size()) +
         "\r\nConnection: close\r\n\r\n" + response.body;
  std::string_view rest = out;
  while (!rest.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL keeps a client that has
    // gone away from ending the test process with SIGPIPE.
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace kd::browser_login::testing
