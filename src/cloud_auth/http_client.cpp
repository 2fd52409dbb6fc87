#include "cloud_auth/http_client.hpp"

#include <curl/curl.h>

#include <array>
#include <mutex>

#include "cloud_auth/session.hpp"

#ifndef KD_CLOUD_BASE_URL
#define KD_CLOUD_BASE_URL "https://cloud.kelpdawn.app"
#endif

namespace kd::cloud_auth {

namespace {

// libcurl's global state is set up once per process, before any handle exists.
bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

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
    auto colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (host.empty()) return false;
    for (char c : host) {
      if (!is_host_char(c)) return false;
    }
  }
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

void CurlHandleDeleter::operator()(CURL* handle) const {
  if (handle != nullptr) curl_easy_cleanup(handle);
}

// The connection, name and TLS session cache shared by every handle of one client.
struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
  ~Shared() {
    if (share != nullptr) curl_share_cleanup(share);
  }
};

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpConfig config) {
  if (!curl_ready() || !valid_base_url(config.base_url)) return fail_with(code::network_unavailable);
  auto shared = std::make_unique<Shared>();
  shared->share = curl_share_init();
  if (shared->share == nullptr) return fail_with(code::network_unavailable);
  bool set = curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock) == CURLSHE_OK &&
             curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock) == CURLSHE_OK &&
             curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get()) == CURLSHE_OK &&
             curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
             curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
             curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  if (!set) return fail_with(code::network_unavailable);
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(config), std::move(shared)));
}

HttpClient::HttpClient(HttpConfig config, std::unique_ptr<Shared> shared)
    : config_(std::move(config)), shared_(std::move(shared)) {}

HttpClient::~HttpClient() = default;

Result<CurlHandle> HttpClient::new_handle() const {
  CurlHandle handle(curl_easy_init());
  if (!handle) return fail_with(code::network_unavailable);
  CURL* h = handle.get();
  bool set = curl_easy_setopt(h, CURLOPT_SHARE, shared_->share) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config_.connect_timeout.count())) ==
                 CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(config_.total_timeout.count())) == CURLE_OK;
  if (set && config_.user_agent) set = curl_easy_setopt(h, CURLOPT_USERAGENT, config_.user_agent->c_str()) == CURLE_OK;
  if (set && config_.ca_file) set = curl_easy_setopt(h, CURLOPT_CAINFO, config_.ca_file->c_str()) == CURLE_OK;
  if (!set) return fail_with(code::network_unavailable);
  return handle;
}

}  // namespace kd::cloud_auth
