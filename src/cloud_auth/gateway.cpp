/*
 * Carries one interface call to the cloud API and back: lease, request checks, send, JSON reading,
 * then the reply built under the same lease. Each step returns early on failure, so nothing is
 * sent for a refused route, body or revision.
 */
#include "cloud_auth/gateway.hpp"

#include "cloud_auth/gateway_routes.hpp"
#include "cloud_auth/requests.hpp"
#include "cloud_auth/runtime.hpp"

namespace kd::cloud_auth {

std::string GatewayReply::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.member("body", body);
  w.key("etag");
  etag ? w.string(*etag) : w.null();
  w.member("status", static_cast<std::int64_t>(status));
  w.end_object();
  return out;
}

Result<GatewayReply> api_request(CloudRuntime& runtime, std::uint64_t expected_generation, std::string_view method,
                                 std::string_view path, const std::optional<json::Value>& body,
                                 const std::optional<std::string>& revision) {
  // The lease comes first, so a stale generation always wins.
  const auto lease = KD_TRY_ELSE(runtime.lease(expected_generation), fail_with);
  auto request = KD_TRY(prepare_gateway_request(method, path, body, revision));

  std::optional<std::string_view> bytes;
  // A view into `request`, which must stay alive and unchanged until send returns.
  if (request.body) bytes = *request.body;
  auto reply = KD_TRY_ELSE(send(runtime, lease, method, path, bytes, request.headers, kGatewayReplyLimit), fail_with);
  // The tag is copied out here because the next line moves `reply` away, and its headers with it.
  auto etag = usable_etag(reply.header("etag"));
  auto read = KD_TRY_ELSE(read_json(std::move(reply), kGatewayReplyLimit), fail_with);

  return runtime.with_lease(lease, [&](SessionState&) -> Result<GatewayReply> {
    return GatewayReply{std::move(read.value), std::move(etag), read.status};
  });
}

}  // namespace kd::cloud_auth
