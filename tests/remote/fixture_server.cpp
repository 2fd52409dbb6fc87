/*
 * Runs a scripted HTTP server for tests: one thread accepts connections, and each connection gets
 * a worker that reads a request head, asks the handler for an Answer and sends it. The mutex
 * guards the request log and the worker list, and the condition variable lets a stopping server
 * wake workers that are delaying or hanging. Waits on sockets are short polls, so that the stop
 * flag is noticed soon. The policy and resolver at the end let a client reach this server by
 * made-up names.
 */
#include "remote/fixture_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace kd::remote::fixtures {

Answer Answer::with(int status, std::vector<std::string> headers, std::string body, std::uint64_t filler) {
  Answer a;
  a.head = "HTTP/1.1 " + std::to_string(status) + " Fixture";
  for (const auto& h : headers) a.head += "\r\n" + h;
  // The length counts body and filler together, so a body of 2 bytes with a filler of 10 declares
  // 12. It has to be computed before the body is moved away below.
  a.head += "\r\nContent-Length: " + std::to_string(body.size() + filler) + "\r\nConnection: close";
  a.body = std::move(body);
  a.filler = filler;
  return a;
}

Answer Answer::html(std::string body, std::string content_type) {
  return with(200, {"Content-Type: " + content_type}, std::move(body));
}

Answer Answer::redirect(std::string location, int status) { return with(status, {"Location: " + location}); }

FixtureServer::FixtureServer(Handler handler, std::string address, std::uint16_t port)
    : handler_(std::move(handler)), address_(std::move(address)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address_.c_str(), &sa.sin_addr);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener_, 64) != 0) {
    ::close(listener_);
    throw std::runtime_error("bind " + address_ + ":" + std::to_string(port));
  }
  socklen_t len = sizeof sa;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
  // With port 0 the system picks a free port, so the real number is read back from the socket.
  // This happens before the accept thread starts, so url() is right as soon as the constructor
  // returns.
  port_ = ntohs(sa.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FixtureServer::~FixtureServer() {
  {
    // Setting the flag under the mutex keeps a worker from testing it, finding it false and then
    // missing the notification.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_signal_.notify_all();
  // Joining the acceptor first means no worker can be added after the list is taken.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  // Joined without holding the mutex, because workers may still need it to finish.
  for (auto& w : workers) w.join();
  ::close(listener_);
}

std::string FixtureServer::url(const std::string& path) const {
  return "http://" + address_ + ":" + std::to_string(port_) + path;
}

std::vector<std::string> FixtureServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FixtureServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    // The 20 ms timeout brings the loop back to the stop flag when nobody connects.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    std::lock_guard lock(mutex_);
    // The worker owns the descriptor and closes it once serve returns.
    workers_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

namespace {

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error instead of a signal that would end the test process.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

void FixtureServer::serve(int fd) {
  // Kept across requests, since a read may already bring in the start of the next one.
  std::string request;
  while (serve_one(fd, request)) {
  }
}

bool FixtureServer::serve_one(int fd, std::string& request) {
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (stopping_) return false;
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  const std::size_t head_end = request.find("\r\n\r\n");
  {
    std::lock_guard lock(mutex_);
    // Logged before the handler runs, so requests that are left hanging appear in the log too.
    requests_.push_back(request.substr(0, head_end));
  }
  std::string path;
  auto first_space = request.find(' ');
  if (first_space != std::string::npos) {
    auto second = request.find(' ', first_space + 1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives two characters from position 4:
    // "/a".
    path = request.substr(first_space + 1, second - first_space - 1);
  }
  Answer answer = handler_(path);
  if (answer.hang || answer.delay_ms > 0) {
    std::unique_lock lock(mutex_);
    if (answer.hang) {
      // Waiting releases the mutex, so other connections carry on meanwhile.
      stop_signal_.wait(lock, [&] { return stopping_.load(); });
      return false;
    }
    if (stop_signal_.wait_for(lock, std::chrono::milliseconds(answer.delay_ms), [&] { return stopping_.load(); })) return false;
  }
  std::string head = answer.head + "\r\n\r\n";
  if (!send_all(fd, head.data(), head.size())) return false;
  if (!send_all(fd, answer.body.data(), answer.body.size())) return false;
  if (answer.close_early) return false;
  std::string zeros(1 << 16, '\0');
  std::uint64_t left = answer.filler;
  while (left > 0) {
    // Filler goes out in blocks of up to 65536 bytes, so 100000 is sent as 65536 and then 34464.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    if (!send_all(fd, zeros.data(), n)) return false;
    left -= n;
  }
  if (answer.keep_open) {
    request.erase(0, head_end + 4);  // requests here carry no body
    return true;
  }
  ::shutdown(fd, SHUT_WR);
  // Let the client read everything before the socket closes.
  for (int i = 0; i < 100 && !stopping_; ++i) {
    pollfd p{fd, POLLIN, 0};
    // Stops when the client closes its side, or after 100 rounds of at most 20 ms, about two
    // seconds.
    if (::poll(&p, 1, 20) > 0 && ::recv(fd, buffer, sizeof buffer, 0) <= 0) break;
  }
  return false;
}

bool LoopbackOnlyPolicy::allows(const IpAddress& address) const {
  return !address.v6 && address.v4() == 0x7F000001;
}

Resolution TableResolver::resolve(const std::string& host, Deadline) const {
  // Counted before the lookup, so failed names count too.
  ++lookups_;
  auto it = table_.find(host);
  if (it == table_.end()) return std::unexpected(ResolveError{ResolveError::Kind::failed, "unknown host " + host});
  std::vector<IpAddress> out;
  // Table entries must be valid address texts, as the parse result is dereferenced unchecked.
  for (const auto& text : it->second) out.push_back(*parse_ip(text));
  return out;
}

}  // namespace kd::remote::fixtures
