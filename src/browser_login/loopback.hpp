#pragma once
// The loopback side of the browser sign-in: a listener on 127.0.0.1 and the one request each
// browser connection sends. Every write uses MSG_NOSIGNAL, so a browser that went away never
// raises SIGPIPE.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "core/result.hpp"
#include "core/secure_buffer.hpp"

namespace kd::browser_login {

// An owned socket descriptor, closed on release.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void close();

 private:
  int fd_ = -1;
};

// A TCP listener on 127.0.0.1 with a port the system picks: address reuse on, backlog 128,
// non-blocking. Nothing when any step fails.
Result<Socket> open_listener();

// The local port of a socket.
Result<std::uint16_t> local_port(const Socket& socket);

// Waits up to `wait` for a connection and accepts it. Nothing (no error) when none arrived; an
// interrupted call is repeated, and errors that concern only the one connection (it was aborted,
// a protocol or network error on it) count as no connection. Other errors fail.
Result<Socket> accept_connection(const Socket& listener, std::chrono::milliseconds wait);

// Puts an accepted connection into blocking mode with 0.5-second receive and send time-outs
// (failures to set the time-outs are ignored).
Status prepare_connection(const Socket& connection);

// Reads what has already arrived on `connection` into `request`, without waiting, in pieces of at
// most 512 bytes, until it holds CR LF CR LF or 4,096 bytes or more. True when the request is as
// complete as it will get: the head's end or the size limit is reached, the peer closed, or a
// receive failed.
bool read_available(const Socket& connection, SecureBuffer& request);

// Whether `request` holds a whole request line (its CR LF).
bool holds_request_line(const SecureBuffer& request);

// Writes all of `bytes` (MSG_NOSIGNAL). A failed or timed-out write is given up silently.
void write_all(const Socket& connection, std::string_view bytes);

// Ends an answered connection: stops sending, then reads and drops what the browser still sends
// until it closes too, for at most `linger`, so that unread request bytes do not make the close a
// reset that could cost the browser the answer. Closes the socket.
void close_after_answer(Socket& connection, std::chrono::milliseconds linger = std::chrono::milliseconds(200));

}  // namespace kd::browser_login
