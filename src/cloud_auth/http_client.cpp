/*
 * Decides which base addresses the cloud client accepts and builds the client on a net::Transport.
 * create() tests the address, then makes the transport, and only then runs the private
 * constructor, so a client that exists has passed both steps. new_handle() draws its handles from
 * that same transport, and a failure of any of these steps comes back as the one code
 * network_unavailable.
 */
#include "cloud_auth/http_client.hpp"

#include "cloud_auth/session.hpp"

#ifndef KD_CLOUD_BASE_URL
#define KD_CLOUD_BASE_URL "https://cloud.kelpdawn.app"
#endif

namespace kd::cloud_auth {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' || c == '.';
}

// "host" or "host:port" with a plain name or address (or a bracketed IPv6 address).
bool valid_authority(std::string_view authority) {
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    // Empty brackets are refused here: "[]" gives close 1, while "[::1]" gives close 4 and the
    // loop below tests "::1".
    if (close == std::string_view::npos || close < 2) return false;
    for (char c : authority.substr(1, close - 1)) {
      if (!(c == ':' || c == '.' || is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    host = {};
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else {
    // The split is at the first colon, so in "a:1:2" the port becomes "1:2" and fails the digit
    // test below.
    auto colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (host.empty()) return false;
    // This also keeps out paths, queries, fragments and credentials, since '/', '?', '#' and '@'
    // are not host characters.
    for (char c : host) {
      if (!is_host_char(c)) return false;
    }
  }
  // An absent port is still empty here and passes both tests.
  if (port.size() > 5) return false;
  for (char c : port) {
    if (!is_digit(c)) return false;
  }
  return true;
}

}  // namespace

std::string_view built_in_base_url() { return KD_CLOUD_BASE_URL; }

HttpConfig cloud_http_config() {
  HttpConfig config;
  config.base_url = std::string(built_in_base_url());
  return config;
}

bool valid_base_url(std::string_view url) {
  if (url.starts_with("https://")) return valid_authority(url.substr(8));
  // Plain http only to a stand-in on this machine.
  constexpr std::string_view loopback = "http://127.0.0.1";
  if (!url.starts_with(loopback)) return false;
  std::string_view rest = url.substr(loopback.size());
  return rest.empty() || (rest.front() == ':' && valid_authority(url.substr(7)));
}

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpConfig config) {
  if (!valid_base_url(config.base_url)) return fail_with(code::network_unavailable);
  // Every exchange gets a connection of its own: on a reused connection that closes without an
  // answer, libcurl would send the request once more by itself, and no request may be sent twice.
  auto transport = net::Transport::create({.schemes = net::Schemes::http_and_https,
                                           .connect_timeout = config.connect_timeout,
                                           .total_timeout = config.total_timeout,
                                           .ca_file = config.ca_file,
                                           .user_agent = config.user_agent,
                                           .share_cache = true,
                                           .fresh_connections = true});
  if (!transport) return fail_with(code::network_unavailable);
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(config), std::move(*transport)));
}

HttpClient::HttpClient(HttpConfig config, std::shared_ptr<const net::Transport> transport)
    : config_(std::move(config)), transport_(std::move(transport)) {}

HttpClient::~HttpClient() = default;

Result<CurlHandle> HttpClient::new_handle() const {
  auto handle = transport_->new_handle();
  if (!handle) return fail_with(code::network_unavailable);
  return std::move(*handle);
}

}  // namespace kd::cloud_auth
