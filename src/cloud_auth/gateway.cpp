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
  auto lease = runtime.lease(expected_generation);
  if (!lease) return fail(std::move(lease.error().text));
  auto request = KD_TRY(prepare_gateway_request(method, path, body, revision));

  std::optional<std::string_view> bytes;
  if (request.body) bytes = *request.body;
  auto reply = send(runtime, *lease, method, path, bytes, request.headers, kGatewayReplyLimit);
  if (!reply) return fail(std::move(reply.error().text));
  auto etag = usable_etag(reply->header("etag"));
  auto read = read_json(std::move(*reply), kGatewayReplyLimit);
  if (!read) return fail(std::move(read.error().text));

  return runtime.with_lease(*lease, [&](SessionState&) -> Result<GatewayReply> {
    return GatewayReply{std::move(read->value), std::move(etag), read->status};
  });
}

}  // namespace kd::cloud_auth
