/*
 * Shapes requests, runs each as a single exchange on the client's transport, and turns the reply
 * into a status with JSON. build_request() makes the address and fixed headers, and exchange()
 * does the network work for both perform() and the lease-bound send functions. Those pass through
 * send_with(), which checks the lease before and after the exchange. The read limit given to
 * exchange() sets flags on the reply instead of failing it, and read_json() later turns those
 * flags into errors.
 */
#include "cloud_auth/requests.hpp"

#include <curl/curl.h>

#include <charconv>
#include <cstring>
#include <limits>

#include "cloud_auth/runtime.hpp"
#include "cloud_auth/session.hpp"
#include "core/encoding.hpp"
#include "core/text.hpp"

namespace kd::cloud_auth {

namespace {

// A header list whose lines live in wiped buffers (curl_slist_append would copy them into memory
// that is freed without wiping).
struct HeaderLines {
  std::vector<SecureBuffer> lines;
  std::vector<curl_slist> nodes;

  void add(std::string_view name, std::string_view value, bool removal = false) {
    SecureBuffer line;
    // The 3 extra bytes are the colon, the space and the closing NUL: "Accept" with
    // "application/json" needs 6 + 16 + 3 = 25.
    line.reserve(name.size() + value.size() + 3);
    line.append(name);
    // A name with a bare colon and no value is libcurl's way to suppress a header it would
    // otherwise add itself.
    line.append(removal ? ":" : ": ");
    line.append(value);
    line.push_back('\0');
    lines.push_back(std::move(line));
  }
  // Call this after the last add(). The nodes point into lines and at each other, so the list is
  // usable only while this object lives unchanged; resizing before the loop keeps the node
  // addresses fixed while they are linked.
  curl_slist* list() {
    nodes.resize(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      nodes[i].data = lines[i].data();
      nodes[i].next = i + 1 < lines.size() ? &nodes[i + 1] : nullptr;
    }
    return nodes.empty() ? nullptr : nodes.data();
  }
};

bool has_header(const CloudRequest& request, const HeaderList& extra, std::string_view name) {
  for (const auto& h : request.headers) {
    if (text::equals_ignoring_case(h.name, name)) return true;
  }
  for (const auto& h : extra) {
    if (text::equals_ignoring_case(h.first, name)) return true;
  }
  return false;
}

Result<CloudReply> exchange(const HttpClient& client, const CloudRequest& request, const HeaderList& extra,
                            std::optional<std::string_view> body, std::size_t read_limit, BodySink* sink) {
  HeaderLines lines;
  for (const auto& header : request.headers) lines.add(header.name, header.value.view());
  for (const auto& [name, value] : extra) lines.add(name, value);
  // libcurl adds these on its own for some requests; they are not ours to send.
  lines.add("Expect", "", true);
  // The removal line goes in only when neither header list names a content type, since it would
  // otherwise contradict the caller's own header.
  if (!has_header(request, extra, "content-type")) lines.add("Content-Type", "", true);

  CloudReply reply;
  net::Exchange e;
  e.url = request.url;
  e.method = request.method;
  e.body = body;
  e.headers = lines.list();
  // Never more than the read limit plus one byte: that byte shows the reply is too large.
  e.body_limit = read_limit < std::numeric_limits<std::size_t>::max() ? read_limit + 1 : read_limit;
  bool streaming = false;
  // Both callbacks refer to locals of this function, so they must not outlive it. The head decides
  // the route of the body by setting streaming before any piece arrives.
  e.on_head = [&reply, read_limit, sink, &streaming](const net::Head& head) {
    std::optional<std::uint64_t> reserve;
    for (const auto& [name, value] : head.headers) {
      if (!text::equals_ignoring_case(name, "content-length")) continue;
      std::uint64_t length = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      // A length with trailing characters, such as "12x", or one too big for 64 bits is passed
      // over as if it had not been announced.
      if (ec != std::errc() || end != value.data() + value.size()) continue;
      reply.announced_length = length;
      if (length > read_limit) {
        // Refused before any of the body is read.
        reply.over_limit = true;
        return false;
      }
      // The announced body fits a bounded limit: its buffer is made once, at its size, instead of
      // doubling (and copying) as the pieces arrive.
      if (read_limit < std::numeric_limits<std::size_t>::max()) reserve = length;
    }
    // The sink is asked only after the length test, so it never sees the head of a reply refused
    // for its announced size.
    streaming = sink != nullptr && sink->accept(head.status, head.headers, reply.announced_length);
    if (reserve && !streaming) reply.body.reserve(static_cast<std::size_t>(*reserve));
    return true;
  };
  // Streamed bytes are only counted, because the size test after the exchange needs the total of
  // both routes.
  e.on_body = [&reply, sink, &streaming](std::string_view piece) {
    if (streaming) {
      reply.streamed += piece.size();
      sink->take(piece);
    } else {
      reply.body.append(piece);
    }
    return true;
  };
  auto outcome = client.transport().perform(e);
  if (!outcome) return fail_with(code::network_unavailable);
  using Stop = net::Outcome::Stop;
  reply.status = outcome->head.status;
  reply.headers = std::move(outcome->head.headers);
  const bool status_seen = reply.status >= 200;  // a final status line arrived
  // With a final status the oversized head still yields a reply, marked as too large; without one
  // there is nothing to report but a network failure.
  if (outcome->stop == Stop::head_too_large) {
    if (!status_seen) return fail_with(code::network_unavailable);
    reply.over_limit = true;
  }
  // With a limit of 65,536 the transport may deliver 65,537 bytes: exactly 65,536 is accepted, and
  // the one byte more sets the flag.
  if (reply.body.size() + reply.streamed > read_limit) reply.over_limit = true;
  // Stopped on purpose: the reply stands, read_json reports it as too large.
  const bool cut_off = outcome->stop == Stop::by_head || outcome->stop == Stop::body_limit ||
                       outcome->stop == Stop::head_too_large;
  // The exchange broke off by itself. Once a final status is known the reply is kept, so the
  // caller can still see status and headers, and body_failed marks the body as incomplete.
  if (!outcome->completed() && !cut_off) {
    if (!status_seen) return fail_with(code::network_unavailable);
    reply.body_failed = true;
  }
  // This catches an exchange that completed without ever giving a final status.
  if (!status_seen && !cut_off) return fail_with(code::network_unavailable);
  return reply;
}

}  // namespace

void CloudRequest::add_header(std::string_view name, std::string_view value, bool sensitive) {
  headers.push_back(Header{std::string(name), SecureBuffer(value), sensitive});
}

HeaderList CloudRequest::header_texts() const {
  HeaderList out;
  for (const auto& h : headers) out.emplace_back(h.name, std::string(h.value.view()));
  return out;
}

std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (text::equals_ignoring_case(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

bool valid_header_name(std::string_view name) { return http_method_token(name); }

bool valid_header_value(std::string_view value) {
  // The bytes are taken as unsigned so that those from 0x80 up, as in UTF-8 text, are not negative
  // and mistaken for control characters.
  for (unsigned char c : value) {
    if (c == '\t') continue;
    if (c < 0x20 || c == 0x7F) return false;
  }
  if (!value.empty() && (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' || value.back() == '\t')) {
    return false;
  }
  return true;
}

Result<CloudRequest> build_request(std::string_view base_url, std::string_view method, std::string_view path,
                                   std::optional<std::string_view> credential) {
  // The path is tested before it is joined to the address, so a refused path never becomes part of
  // a URL.
  if (!valid_request_path(path)) return fail_with(code::invalid_path);
  CloudRequest request;
  request.method = std::string(method);
  request.url.reserve(base_url.size() + kApiPrefix.size() + path.size());
  request.url.append(base_url).append(kApiPrefix).append(path);
  request.add_header("X-KelpDawn-Client", "native-v1");
  request.add_header("Accept", "application/json");
  if (credential) {
    SecureBuffer value;
    value.reserve(7 + credential->size());
    value.append("Bearer ");
    value.append(*credential);
    // The test covers the whole value, prefix included: an empty credential leaves "Bearer " with
    // a trailing space and is refused.
    if (!is_valid_utf8(*credential) || !valid_header_value(value.view())) return fail_with(code::invalid_credential);
    // The buffer is moved in directly, because add_header() would make a second copy of the
    // credential.
    request.headers.push_back(CloudRequest::Header{"Authorization", std::move(value), true});
  }
  return request;
}

Result<CloudRequest> request_builder(const CloudRuntime& runtime, std::string_view method, std::string_view path,
                                     const RefreshSecret* credential) {
  std::optional<std::string_view> text;
  if (credential != nullptr) text = credential->view();
  return build_request(runtime.client().base_url(), method, path, text);
}

Result<CloudReply> perform(const HttpClient& client, const CloudRequest& request,
                           std::optional<std::string_view> body, std::size_t read_limit) {
  return exchange(client, request, {}, body, read_limit, nullptr);
}

namespace {

Kinded<CloudReply> send_with(CloudRuntime& runtime, const NativeLease& lease, std::string_view method,
                             std::string_view path, std::optional<std::string_view> body,
                             const HeaderList& extra_headers, std::size_t read_limit, BodySink* sink) {
  {
    // The lock is confined to this block, so other users of the session are not held up for the
    // length of an exchange. A session change in that time is caught by the second check below.
    auto held = KD_TRY_ELSE(runtime.lock(), fail_other);
    KD_TRY_ELSE(check_native(*held, lease), fail_other);
  }
  auto request = KD_TRY_ELSE(request_builder(runtime, method, path, &lease.secret), fail_other);

  // This starting value is the result when an extra header is invalid: nothing is sent, but the
  // second lease check still runs.
  Kinded<CloudReply> outcome = fail_as(ErrorKind::network_unavailable, code::network_unavailable);
  bool headers_ok = true;
  for (const auto& [name, value] : extra_headers) {
    headers_ok = headers_ok && valid_header_name(name) && valid_header_value(value);
  }
  if (headers_ok) {
    // Every way an exchange fails means the service did not answer.
    auto exchanged = exchange(runtime.client(), request, extra_headers, body, read_limit, sink);
    if (exchanged) {
      outcome = std::move(*exchanged);
    } else {
      outcome = std::unexpected(Error{ErrorKind::network_unavailable, std::move(exchanged.error())});
    }
  }

  // The outcome is held back until the lease is checked again, so a stale session hides success
  // and network failure alike.
  auto held = KD_TRY_ELSE(runtime.lock(), fail_other);
  KD_TRY_ELSE(check_native(*held, lease), fail_other);  // the reply is dropped unread
  return outcome;
}

}  // namespace

Kinded<CloudReply> send(CloudRuntime& runtime, const NativeLease& lease, std::string_view method, std::string_view path,
                        std::optional<std::string_view> body, const HeaderList& extra_headers,
                        std::size_t read_limit) {
  return send_with(runtime, lease, method, path, body, extra_headers, read_limit, nullptr);
}

Kinded<CloudReply> send_into(CloudRuntime& runtime, const NativeLease& lease, std::string_view method,
                             std::string_view path, const HeaderList& extra_headers, std::size_t read_limit,
                             BodySink& sink) {
  return send_with(runtime, lease, method, path, std::nullopt, extra_headers, read_limit, &sink);
}

Kinded<JsonReply> read_json(CloudReply reply, std::size_t limit) {
  // `reply` owns the body buffer, which wipes itself on every way out.
  if (reply.announced_length && *reply.announced_length > limit) return fail_as(ErrorKind::other, code::invalid_response);
  // The order matters: a body that broke off is reported as a network failure before its status is
  // judged or its partial text reaches the parser.
  if (reply.body_failed) return fail_as(ErrorKind::network_unavailable, code::network_unavailable);
  if (reply.over_limit || reply.body.size() > limit) return fail_as(ErrorKind::other, code::invalid_response);
  // Only redirects are refused by status. Replies such as 404 or 500 are parsed too, and the
  // caller judges them from JsonReply::status.
  if (reply.status >= 300 && reply.status <= 399) return fail_as(ErrorKind::other, code::invalid_response);
  auto value = json::parse(reply.body.view());
  if (!value) return fail_as(ErrorKind::other, code::invalid_response);
  return JsonReply{reply.status, std::move(*value)};
}

Result<JsonReply> post_json(CloudRuntime& runtime, std::string_view path, std::string_view body) {
  auto request = KD_TRY(request_builder(runtime, "POST", path, nullptr));
  request.add_header("Content-Type", "application/json");
  // The limit is given twice, here to bound what is received and below to judge it, and the two
  // must agree.
  auto reply = perform(runtime.client(), request, body, kSessionReplyLimit);
  if (!reply) return fail_with(code::network_unavailable);
  return text_only(read_json(std::move(*reply), kSessionReplyLimit));
}

std::optional<std::int64_t> integer_member(const json::Value& reply, std::string_view key) {
  if (!reply.is_object()) return std::nullopt;
  auto found = reply.find(key);
  if (found == reply.end()) return std::nullopt;
  if (found->is_number_unsigned()) {
    auto u = found->get<std::uint64_t>();
    // The largest value let through is 9223372036854775807; one more would not fit the signed
    // type, so it gives nothing.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (found->is_number_integer()) return found->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace kd::cloud_auth
