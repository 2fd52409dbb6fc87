/*
 * Carries the callback's TCP traffic on the loopback interface, from listening to the final close.
 * A listener is opened, its port read back, and connections are accepted from it; each is
 * prepared, read in repeated non-blocking calls until reading is over, answered, and closed
 * gently. Preparation has to come before the answer, because the blocking mode and time limits
 * that writing relies on are set there. A Socket owns its descriptor and hands it on when moved,
 * with -1 marking an empty one.
 */
#include "browser_login/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kd::browser_login {

namespace {

constexpr std::size_t kPiece = 512;
// Tested before each receive, so the buffer can pass it by less than one piece: 4095 bytes held
// may still grow to 4607.
constexpr std::size_t kRequestLimit = 4096;
constexpr std::chrono::milliseconds kPieceTimeout{500};  // per receive and send of an answer

// Accept errors that concern only the connection being accepted (see accept(2) on Linux).
bool connection_error(int error) {
  switch (error) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
#ifdef ENONET
    case ENONET:
#endif
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
      return true;
    default:
      return false;
  }
}

// Searches the whole buffer each time, so an ending split across two receives is still found.
bool holds_header_end(const SecureBuffer& buffer) {
  return buffer.size() >= 4 && buffer.view().find("\r\n\r\n") != std::string_view::npos;
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this check, assigning a socket to itself would close its own descriptor.
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

// The caller takes over the descriptor; a later close() on this object then does nothing.
int Socket::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Socket::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Makes a second close() harmless; the system may already have given the same number to
    // another open file.
    fd_ = -1;
  }
}

Result<Socket> open_listener() {
  Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return fail("socket");
  int on = 1;
  if (::setsockopt(listener.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail("reuse");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 lets the system pick a free port, which local_port reads back after the bind.
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return fail("bind");
  if (::listen(listener.fd(), 128) != 0) return fail("listen");
  // A connection reported by poll can be gone before it is accepted; on a blocking listener the
  // accept would then hang.
  int flags = ::fcntl(listener.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.fd(), F_SETFL, flags | O_NONBLOCK) != 0) return fail("non-blocking");
  return listener;
}

Result<std::uint16_t> local_port(const Socket& socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (!socket.valid() || ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.sin_family != AF_INET) {
    return fail("getsockname");
  }
  return ntohs(address.sin_port);
}

// Has three outcomes: a connection, an empty Socket when there is none to serve this time, and a
// failure when polling or the listener itself fails.
Result<Socket> accept_connection(const Socket& listener, std::chrono::milliseconds wait) {
  pollfd waiting{listener.fd(), POLLIN, 0};
  // poll takes a negative time as "wait for ever", so a negative wait is raised to 0.
  int ready = ::poll(&waiting, 1, static_cast<int>(std::max<std::int64_t>(0, wait.count())));
  if (ready < 0 && errno != EINTR) return fail("poll");
  if (ready <= 0) return Socket();
  for (;;) {
    int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return Socket(fd);
    if (errno == EINTR) continue;
    // The loss of one incoming connection must not end the listening, so it counts as no
    // connection.
    if (errno == EAGAIN || errno == EWOULDBLOCK || connection_error(errno)) return Socket();
    return fail("accept");
  }
}

Status prepare_connection(const Socket& connection) {
  int flags = ::fcntl(connection.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(connection.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail("blocking");
  // 500 ms become 500,000 microseconds. This field must stay below 1,000,000, so a limit of a
  // second or more would have to use the seconds field too.
  timeval timeout{0, static_cast<suseconds_t>(kPieceTimeout.count() * 1000)};
  (void)::setsockopt(connection.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  (void)::setsockopt(connection.fd(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  return ok();
}

// True means reading is over: headers complete, size limit reached, peer closed, or receive
// failed. It does not mean the request is valid. False means nothing more has arrived yet; call
// again with the same buffer.
bool read_available(const Socket& connection, SecureBuffer& request) {
  while (request.size() < kRequestLimit && !holds_header_end(request)) {
    const std::size_t used = request.size();
    // Receives straight into the enlarged buffer, so no second copy of the request arises, and
    // then shrinks it to the bytes that came.
    request.resize(used + kPiece);
    ssize_t got = ::recv(connection.fd(), request.data() + used, kPiece, MSG_DONTWAIT);
    // Saved at once, because the resize below may change errno.
    const int error = errno;
    request.resize(used + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    if (got < 0 && error == EINTR) continue;
    if (got < 0 && (error == EAGAIN || error == EWOULDBLOCK)) return false;
    if (got <= 0) return true;
  }
  return true;
}

bool holds_request_line(const SecureBuffer& request) { return request.view().find("\r\n") != std::string_view::npos; }

// Sends may be partial, so the rest is tried again. MSG_NOSIGNAL turns a vanished peer into an
// error instead of a process-ending SIGPIPE. An error or a timed-out send abandons the remainder
// without a report.
void write_all(const Socket& connection, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(connection.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// Ends the sending side first and then discards what still arrives. Closing with unread data can
// make TCP reset the connection, and the browser might lose the answer.
void close_after_answer(Socket& connection, std::chrono::milliseconds linger) {
  if (!connection.valid()) return;
  if (::shutdown(connection.fd(), SHUT_WR) == 0) {
    const auto deadline = std::chrono::steady_clock::now() + linger;
    char sink[kPiece];
    std::size_t dropped = 0;
    // The byte limit stops a peer that keeps sending, the deadline one that stays silent.
    while (dropped < 65'536) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd waiting{connection.fd(), POLLIN, 0};
      int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      ssize_t got = ::recv(connection.fd(), sink, sizeof sink, MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      dropped += static_cast<std::size_t>(got);
    }
    // The discarded bytes may hold parts of a request, including its code.
    secure_wipe(sink, sizeof sink);
  }
  connection.close();
}

}  // namespace kd::browser_login
