#pragma once
// The route gateway: the one way the interface reaches the cloud API. The native side adds the
// credential; only the allow-listed routes with checked identifiers and queries go out, and the
// service's answer comes back as data whatever its status.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kd::cloud_auth {

class CloudRuntime;

struct GatewayReply {
  json::Value body;
  std::optional<std::string> etag;
  long status = 0;

  // {"body","etag","status"} in this order, compact.
  std::string to_json() const;
};

// Takes a lease for the expected generation, checks and sends the request, and builds the reply
// while the lease still holds. Runs on the blocking pool; the first failure is the result.
Result<GatewayReply> api_request(CloudRuntime& runtime, std::uint64_t expected_generation, std::string_view method,
                                 std::string_view path, const std::optional<json::Value>& body,
                                 const std::optional<std::string>& revision);

}  // namespace kd::cloud_auth
