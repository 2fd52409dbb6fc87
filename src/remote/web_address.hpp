#pragma once
// The address check of every fetch on the user's behalf: only http and https addresses without
// credentials whose host is not this machine or the local network.
#include <cstddef>
#include <string_view>

#include "core/result.hpp"
#include "core/url.hpp"
#include "remote/address_guard.hpp"

namespace kd::remote {

namespace address_text {
inline constexpr std::string_view too_long = "图片地址过长";
inline constexpr std::string_view invalid = "图片地址无效";
inline constexpr std::string_view not_http = "仅支持不含登录凭据的 HTTP 或 HTTPS 图片地址";
inline constexpr std::string_view local = "不支持访问本机或局域网地址";
}  // namespace address_text

// Longest address accepted, in bytes.
inline constexpr std::size_t kMaxAddressBytes = 32'768;

// http or https, a host, an empty user name and no password.
bool http_url(const url::Url& address);
// An IP host must be allowed by the policy; a name (trailing dots removed, ASCII lower case) must
// be neither "localhost" nor end in ".localhost".
bool reachable_host(const url::Url& address, const AddressPolicy& policy = public_policy());
// The checked address without its fragment, or one of the address texts above.
Result<url::Url> parse_url(std::string_view text, const AddressPolicy& policy = public_policy());

}  // namespace kd::remote
