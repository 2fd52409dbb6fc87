#pragma once
// The guarded HTTP client for addresses the user gives: GET over http or https on the program's
// transport (net/transport.hpp), which brings no proxy of any kind and no redirect followed by
// libcurl, with
//  - names resolved by our own resolver against a deadline, keeping only the addresses the policy
//    allows, handed to libcurl as its only answer for that host and port;
//  - the policy enforced again on every socket libcurl opens (CURLOPT_OPENSOCKETFUNCTION);
//  - redirects followed by hand, at most four, each target checked like the first address;
//  - one deadline for the whole exchange over every hop, body included, and a connection
//    time-out per hop;
//  - the caller's check of the final response head before any body byte is read, and a cap on
//    the bytes read.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/url.hpp"
#include "net/transport.hpp"
#include "remote/address_guard.hpp"
#include "remote/resolver.hpp"

namespace kd::remote {

inline constexpr std::string_view kWebUserAgent = "KelpDawn/0.1";

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{30'000};
  std::string user_agent = std::string(kWebUserAgent);
  std::size_t max_redirects = 4;
  const AddressPolicy* policy = &public_policy();
  const Resolver* resolver = &system_resolver();
};

// The settings of every fetch on the user's behalf: 10 s to connect, 30 s in all, the user
// agent, the public-address policy and the system resolver.
ClientOptions client_builder();

struct Header {
  std::string name;   // lower case
  std::string value;  // as received, surrounding white space removed
};

struct ResponseHead {
  long status = 0;
  url::Url url;  // the address this response came from
  std::vector<Header> headers;

  // The first value of a header (name in lower case).
  const std::string* find(std::string_view name) const;
  // The declared body length, when the first Content-Length is a plain decimal number.
  std::optional<std::uint64_t> content_length() const;
};

struct Request {
  // Extra request headers, "Name: value".
  std::vector<std::string> headers;
  // Looks at the final response's head; a text stops the exchange before the body is read.
  std::function<std::optional<std::string>(const ResponseHead&)> check_head;
  // Reading stops, without an error, once this many body bytes are in.
  std::size_t body_limit = 0;
};

struct Response {
  ResponseHead head;
  std::string body;
  bool cut = false;  // the server offered more than body_limit bytes
};

struct FetchError {
  enum class Kind {
    build,               // the client could not be set up
    refused,             // check_head refused the response (text is its text)
    timeout,             // connection or whole-exchange deadline before the response head
    redirect_refused,    // a redirect to an address the checks refuse (or no address at all)
    too_many_redirects,  // a fifth redirect
    no_public_address,   // a name with only refused addresses, or a socket the policy refused
    send,                // any other failure before the response head (connection, TLS, name lookup)
    body,                // reading the body failed (time-out included)
  };
  Kind kind = Kind::send;
  std::string text;  // a description naming the kind of failure and the address
};

// "404 Not Found", "599 <unknown status code>".
std::string status_line(long status);

class GuardedClient {
 public:
  static std::expected<GuardedClient, FetchError> build(ClientOptions options);
  const ClientOptions& options() const { return options_; }

  // GET `address` (already checked by parse_url).
  std::expected<Response, FetchError> get(const url::Url& address, const Request& request) const;

 private:
  GuardedClient(ClientOptions options, std::shared_ptr<const net::Transport> transport)
      : options_(std::move(options)), transport_(std::move(transport)) {}
  ClientOptions options_;
  std::shared_ptr<const net::Transport> transport_;
};

}  // namespace kd::remote
