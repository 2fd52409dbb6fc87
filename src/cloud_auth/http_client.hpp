#pragma once
// The HTTP client of the cloud service: the program's transport (net/transport.hpp) with one shared
// name and TLS session cache, TLS verified against the system store (or a CA file given by tests),
// http and https only, fixed time-outs, and a fresh connection for every exchange.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "net/transport.hpp"

namespace kd::cloud_auth {

inline constexpr std::string_view kCloudUserAgent = "KelpDawn/CloudBeta (linux)";
// Requests go to <base address> + kApiPrefix + <path>.
inline constexpr std::string_view kApiPrefix = "/api/cloud/v1";

struct HttpConfig {
  // The service's origin without a trailing slash: "https://host[:port]", or
  // "http://127.0.0.1:<port>" for a local stand-in.
  std::string base_url;
  // Extra trust anchors (tests); the system store otherwise.
  std::optional<std::filesystem::path> ca_file;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{60'000};
  // No User-Agent header when absent.
  std::optional<std::string> user_agent = std::string(kCloudUserAgent);
};

// The cloud service address built into this program.
std::string_view built_in_base_url();
// The client settings of the account session with the built-in address.
HttpConfig cloud_http_config();

// Whether a base address is acceptable: an https origin, or plain http to 127.0.0.1 only; no
// path, query, fragment, credentials or trailing slash.
bool valid_base_url(std::string_view url);

using CurlHandle = net::Handle;

class HttpClient {
 public:
  // The client, or "cloud_network_unavailable" when it cannot be built (libcurl unusable or the
  // address refused).
  static Result<std::shared_ptr<HttpClient>> create(HttpConfig config);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpConfig& config() const { return config_; }
  const std::string& base_url() const { return config_.base_url; }

  // A fresh easy handle with every fixed setting of this client applied (time-outs, no
  // redirects, no proxy, http/https only, TLS verification, user agent, shared cache). The caller
  // adds the address, method, headers and body. "cloud_network_unavailable" when it cannot be made.
  Result<CurlHandle> new_handle() const;

  // The transport every exchange of this client runs on.
  const net::Transport& transport() const { return *transport_; }

 private:
  HttpClient(HttpConfig config, std::shared_ptr<const net::Transport> transport);
  HttpConfig config_;
  std::shared_ptr<const net::Transport> transport_;
};

}  // namespace kd::cloud_auth
