#pragma once
// The HTTP transport of every request this program sends, over libcurl. The network rules live
// here and nowhere else; a client picks its settings and its callbacks, never the rules:
//  - no proxy, whatever the environment's proxy variables say;
//  - no redirect followed by libcurl: a client that follows redirects does it by hand and checks
//    every target before it asks for it;
//  - http and https only, or https only;
//  - TLS peers verified, host name included, against the system store or a given CA file;
//  - a connection time-out and a total time-out on every exchange, and no signals;
//  - a response head larger than the head limit is refused before any body byte is read;
//  - a response body is capped: bytes past an exchange's body limit are never delivered;
//  - fresh connections, never kept for another exchange, for the clients that ask for them (on a
//    reused connection that closes unanswered, libcurl would send the request a second time).
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/headers.hpp"
#include "core/result.hpp"

typedef void CURL;
struct curl_slist;

namespace kd::net {

enum class Schemes { http_and_https, https_only };

// The largest response head accepted by default (the status line and every header line of the
// final head; an interim 1xx head counts on its own).
inline constexpr std::size_t kDefaultHeadLimit = 256 * 1024;

struct Settings {
  Schemes schemes = Schemes::http_and_https;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{60'000};
  // Extra trust anchors (tests); the system store otherwise.
  std::optional<std::filesystem::path> ca_file{};
  // No User-Agent header when absent.
  std::optional<std::string> user_agent{};
  // One connection, name and TLS session cache shared by every handle of the transport.
  bool share_cache = false;
  // Every exchange on a new connection, closed after it.
  bool fresh_connections = false;
  std::size_t head_limit = kDefaultHeadLimit;
};

struct HandleDeleter {
  void operator()(CURL* handle) const;
};
using Handle = std::unique_ptr<CURL, HandleDeleter>;

// A response head: the status and the header fields in the order received (names as sent,
// values without surrounding blanks).
struct Head {
  long status = 0;
  Headers headers;

  // The first value of a field, ASCII case ignored in the name.
  const std::string* find(std::string_view name) const;
  // The declared body length, when the first Content-Length is a plain decimal number.
  std::optional<std::uint64_t> content_length() const;
};

// One request and what its caller wants to see of the response.
struct Exchange {
  std::string url;
  // "GET" and "POST" are sent as such; any other method as a custom request line.
  std::string method = "GET";
  // Sent as it is and never copied; the caller keeps it alive during perform().
  std::optional<std::string_view> body;
  // Extra request header lines ("Name: value"), kept by the caller during perform().
  curl_slist* headers = nullptr;
  // Tighter time-outs for this exchange (never looser than the transport's).
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> total_timeout;
  // Looks at the final head once it is complete; false stops the exchange before the body.
  std::function<bool(const Head&)> on_head;
  // Receives the body piece by piece; false stops the exchange.
  std::function<bool(std::string_view)> on_body;
  // At most this many body bytes are delivered; a longer body stops the exchange there.
  std::uint64_t body_limit = std::numeric_limits<std::uint64_t>::max();
  // Asked before every connection libcurl opens; false refuses that address.
  std::function<bool(const sockaddr* address, socklen_t length)> allow_address;
  // Fixed answers of the name lookup ("host:port:address[,address...]").
  curl_slist* resolve = nullptr;
  // The address's path is sent exactly as given.
  bool path_as_is = false;
};

struct Outcome {
  enum class Stop {
    none,
    by_head,         // on_head answered false
    by_body,         // on_body answered false
    body_limit,      // the body went past the exchange's body limit
    head_too_large,  // the response head went past the transport's head limit
  };
  enum class Failure {
    none,              // libcurl completed the exchange
    timed_out,         // the connection or the total time-out passed
    address_refused,   // every address was refused by allow_address; no connection was opened
    other,             // anything else (connection, TLS, protocol), or the exchange was stopped
  };

  Head head;           // the head as far as it arrived
  bool head_done = false;  // the final head is complete
  Stop stop = Stop::none;
  Failure failure = Failure::none;
  std::string detail;  // libcurl's description of the failure; "" without one
  std::uint64_t body_bytes = 0;

  bool completed() const { return failure == Failure::none; }
};

class Transport {
 public:
  // The transport, or a text when libcurl cannot be set up.
  static Result<std::shared_ptr<const Transport>> create(Settings settings);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  const Settings& settings() const { return settings_; }

  // A fresh easy handle with every rule applied; the caller adds the address and the rest.
  Result<Handle> new_handle() const;

  // Runs one exchange. Fails only when the exchange cannot be set up; whatever happens on the
  // network is in the outcome.
  Result<Outcome> perform(const Exchange& exchange) const;

 private:
  struct Shared;
  Transport(Settings settings, std::unique_ptr<Shared> shared);
  Settings settings_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace kd::net
