#pragma once
// Requests to the cloud service: shaping them (address, fixed headers, credential), running one
// exchange, and reading a bounded JSON reply. Every network call of the account session goes
// through here. Nothing is ever retried.
//
// A reply's body is received during the exchange, but never more than the caller's read limit
// plus one byte: a reply that announces a larger length is cut off after its head, and one that
// sends more is cut off at that point. read_json() then reports either as too large.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud_auth/gateway_routes.hpp"
#include "cloud_auth/http_client.hpp"
#include "cloud_auth/lease.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/secure_buffer.hpp"

namespace kd::cloud_auth {

class CloudRuntime;

// Reply limits of the callers.
inline constexpr std::size_t kSessionReplyLimit = 65'536;
inline constexpr std::size_t kGatewayReplyLimit = kGatewayBodyLimit;

using HeaderList = std::vector<std::pair<std::string, std::string>>;
// The first header of that name (ASCII case ignored).
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name);

// A request ready to send.
struct CloudRequest {
  struct Header {
    std::string name;
    SecureBuffer value;      // wiped on release: the Authorization value carries the credential
    bool sensitive = false;  // never shown anywhere
  };
  std::string method;
  std::string url;
  std::vector<Header> headers;

  void add_header(std::string_view name, std::string_view value, bool sensitive = false);
  // The headers as (name, value) texts, for tests; sensitive values included.
  HeaderList header_texts() const;
};

// A reply whose head arrived.
struct CloudReply {
  long status = 0;
  // The reply's headers in the order received, values trimmed.
  HeaderList headers;
  // The body bytes received, at most the read limit plus one; empty when a sink took the body.
  SecureBuffer body;
  // The body bytes handed to a sink instead (see BodySink).
  std::uint64_t streamed = 0;
  // The length the reply announced (Content-Length), if any.
  std::optional<std::uint64_t> announced_length;
  // The body was cut off: more than the read limit was announced or sent.
  bool over_limit = false;
  // The body could not be received in full (connection lost, time-out).
  bool body_failed = false;

  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

// Where a reply's body goes instead of CloudReply::body, for a caller that moves a large body
// straight to its destination. The body still counts against the read limit.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Looks at the final head: true hands the body to take(), false keeps it in CloudReply::body.
  virtual bool accept(long status, const HeaderList& headers, std::optional<std::uint64_t> announced_length) = 0;
  // One piece of an accepted body, in order.
  virtual void take(std::string_view piece) = 0;
};

struct JsonReply {
  long status = 0;
  json::Value value;
};

// Whether a text can be sent as a header name (a token) or a header value (no CR, LF, NUL or
// other control characters except tab, no leading or trailing white space).
bool valid_header_name(std::string_view name);
bool valid_header_value(std::string_view value);

// Shapes a request for `base_url` + "/api/cloud/v1" + `path`: the path rules
// ("cloud_invalid_path"), "X-KelpDawn-Client: native-v1", "Accept: application/json" and, with a
// credential, "Authorization: Bearer <credential>" marked sensitive ("cloud_invalid_credential"
// when the credential is not text usable in a header).
Result<CloudRequest> build_request(std::string_view base_url, std::string_view method, std::string_view path,
                                   std::optional<std::string_view> credential);
// The same with the runtime's own address.
Result<CloudRequest> request_builder(const CloudRuntime& runtime, std::string_view method, std::string_view path,
                                     const RefreshSecret* credential);

// Runs one exchange with no session check. Extra headers go after the request's own; the body, if
// any, is sent as it is. "cloud_network_unavailable" when the reply head does not arrive.
Result<CloudReply> perform(const HttpClient& client, const CloudRequest& request,
                           std::optional<std::string_view> body, std::size_t read_limit);

// One exchange for a lease: checks the lease under the session mutex, builds the request with its
// credential, runs the exchange with no lock held, and checks the lease again; the second check
// wins over the exchange's outcome ("cloud_stale_session"). An exchange that fails, and extra
// headers that are not valid headers, fail with the kind network_unavailable
// ("cloud_network_unavailable").
Kinded<CloudReply> send(CloudRuntime& runtime, const NativeLease& lease, std::string_view method, std::string_view path,
                        std::optional<std::string_view> body, const HeaderList& extra_headers,
                        std::size_t read_limit = kGatewayReplyLimit);
// The same for a request without body whose reply body goes to `sink` when its head is accepted.
Kinded<CloudReply> send_into(CloudRuntime& runtime, const NativeLease& lease, std::string_view method,
                             std::string_view path, const HeaderList& extra_headers, std::size_t read_limit,
                             BodySink& sink);

// The status and the body as one JSON value. Too large (announced or received), a redirect status,
// or not JSON: "cloud_invalid_response"; a body that could not be received: the kind
// network_unavailable ("cloud_network_unavailable"). The body buffer is wiped.
Kinded<JsonReply> read_json(CloudReply reply, std::size_t limit);

// POST of a compact JSON body without credential ("Content-Type: application/json"), read with
// the session reply limit. The body is sent as it is and never copied.
Result<JsonReply> post_json(CloudRuntime& runtime, std::string_view path, std::string_view body);

// An integer member of a reply that fits a signed 64-bit value, sent as a signed value or as an
// unsigned one below 2^63; nothing when the member is missing, of another type or out of range.
std::optional<std::int64_t> integer_member(const json::Value& reply, std::string_view key);

}  // namespace kd::cloud_auth
