#pragma once
// The routes of the cloud API that the interface may call through the gateway, and the request
// rules around them. Pure functions: nothing here touches the session or the network.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kd::cloud_auth {

namespace code {
inline constexpr std::string_view invalid_method = "cloud_invalid_method";
inline constexpr std::string_view invalid_path = "cloud_invalid_path";
inline constexpr std::string_view invalid_body = "cloud_invalid_body";
inline constexpr std::string_view invalid_revision = "cloud_invalid_revision";
inline constexpr std::string_view description_too_large = "cloud_description_too_large";
}  // namespace code

// Bodies are limited to 8 MiB plus 64 KiB in both directions.
inline constexpr std::size_t kGatewayBodyLimit = 8'454'144;

enum class QueryRule {
  none,                 // any "?" refuses
  changes_page,         // optional: pagination_query for /changes ("limit", "after")
  canvases_page,        // optional: pagination_query for /canvases ("limit", "cursor")
  after_sequence,       // required: exactly "after=" and a live sequence
  generation_sequence,  // required: exactly "generation=" and a live sequence
};

struct GatewayRoute {
  int number;                 // 1..31
  std::string_view method;    // "GET", "POST" or "DELETE"
  std::string_view template_; // segments; "{id}", "{token}" and "{N}" are placeholders
  QueryRule query;
};

// The 31 routes, in their fixed order.
std::span<const GatewayRoute> gateway_routes();

// The route that carries conditional commits: it needs the revision rules.
inline constexpr int kCommitRoute = 26;

// Decimal digits only, no leading zero except "0" itself, at most 9,007,199,254,740,991.
bool live_sequence(std::string_view text);
// Whether a query of /changes (for_changes) or /canvases is acceptable.
bool pagination_query(std::string_view query, bool for_changes);
// An HTTP method token (one or more token characters).
bool http_method_token(std::string_view text);

// The route a method and path (with its query, after "/api/cloud/v1") hit, or
// "cloud_invalid_method" / "cloud_invalid_path".
Result<const GatewayRoute*> match_gateway_route(std::string_view method, std::string_view path);

// The path rules every request to the service follows: non-empty, beginning with "/", without
// "..", backslash, "#", "%", CR or LF anywhere.
bool valid_request_path(std::string_view path);

// A gateway request ready for sending: its body (compact JSON, or none) and the extra headers.
struct GatewayRequest {
  const GatewayRoute* route = nullptr;
  std::optional<std::string> body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Checks a gateway request in the gateway's order (method, path and query, body, revision) and
// prepares it; the first failure is the result. `body` null counts as absent.
Result<GatewayRequest> prepare_gateway_request(std::string_view method, std::string_view path,
                                               const std::optional<json::Value>& body,
                                               const std::optional<std::string>& revision);

// The entity tag worth passing on: at most 132 bytes, each 0x20..0x7E; otherwise none.
std::optional<std::string> usable_etag(std::optional<std::string_view> value);

}  // namespace kd::cloud_auth
