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

// What the callbacks of one exchange collect.
struct Transfer {
  CloudReply reply;
  std::size_t read_limit = 0;
  bool head_done = false;   // a final (non-1xx) status line arrived
  bool cut_off = false;     // we stopped the transfer on purpose
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response head (an interim 1xx reply comes before the final one).
    t->reply.headers.clear();
    t->reply.announced_length.reset();
    auto space = line.find(' ');
    long status = 0;
    if (space != std::string_view::npos) {
      auto digits = line.substr(space + 1, 3);
      std::from_chars(digits.data(), digits.data() + digits.size(), status);
    }
    t->reply.status = status;
    t->head_done = status >= 200;
    return n;
  }
  std::string_view content = text::trim_field(line);
  if (content.empty()) return n;  // the end of a head
  auto colon = content.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(text::trim_field(content.substr(0, colon)));
  std::string value(text::trim_field(content.substr(colon + 1)));
  if (t->reply.status >= 200 && text::equals_ignoring_case(name, "content-length")) {
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec == std::errc() && end == value.data() + value.size()) {
      t->reply.announced_length = length;
      if (length > t->read_limit) {
        // Refused before any of the body is read.
        t->reply.over_limit = true;
        t->cut_off = true;
        return 0;
      }
    }
  }
  t->reply.headers.emplace_back(std::move(name), std::move(value));
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::size_t room = t->read_limit + 1 - t->reply.body.size();
  if (n > room || (n == room && n > 0)) {
    // More than the limit: keep limit + 1 bytes and stop.
    t->reply.body.append(std::string_view(data, room));
    t->reply.over_limit = true;
    t->cut_off = true;
    return 0;
  }
  t->reply.body.append(std::string_view(data, n));
  return n;
}

// A header list whose lines live in wiped buffers (curl_slist_append would copy them into memory
// that is freed without wiping).
struct HeaderLines {
  std::vector<SecureBuffer> lines;
  std::vector<curl_slist> nodes;

  void add(std::string_view name, std::string_view value, bool removal = false) {
    SecureBuffer line;
    line.reserve(name.size() + value.size() + 3);
    line.append(name);
    line.append(removal ? ":" : ": ");
    line.append(value);
    line.push_back('\0');
    lines.push_back(std::move(line));
  }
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
                            std::optional<std::string_view> body, std::size_t read_limit) {
  auto handle = client.new_handle();
  if (!handle) return fail(handle.error());
  CURL* h = handle->get();

  HeaderLines lines;
  for (const auto& header : request.headers) lines.add(header.name, header.value.view());
  for (const auto& [name, value] : extra) lines.add(name, value);
  // libcurl adds these on its own for some requests; they are not ours to send.
  lines.add("Expect", "", true);
  if (!has_header(request, extra, "content-type")) lines.add("Content-Type", "", true);

  Transfer transfer;
  transfer.read_limit = read_limit;
  // Every exchange gets a connection of its own: on a reused connection that closes without an
  // answer, libcurl would send the request once more by itself, and no request may be sent twice.
  bool set = curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_HTTPHEADER, lines.list()) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer) == CURLE_OK;
  if (set) {
    if (body) {
      // The body is read from our own buffer, never copied by libcurl's option handling.
      set = curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size())) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data()) == CURLE_OK;
      if (set && request.method != "POST") {
        set = curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str()) == CURLE_OK;
      }
    } else if (request.method == "GET") {
      set = curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    } else if (request.method == "POST") {
      set = curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0)) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, "") == CURLE_OK;
    } else {
      set = curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str()) == CURLE_OK;
    }
  }
  if (!set) return fail_with(code::network_unavailable);

  CURLcode result = curl_easy_perform(h);
  if (result != CURLE_OK) {
    if (transfer.cut_off) {
      // Stopped on purpose: the reply stands, read_json reports it as too large.
    } else if (transfer.head_done) {
      transfer.reply.body_failed = true;
    } else {
      return fail_with(code::network_unavailable);
    }
  }
  if (!transfer.head_done && !transfer.cut_off) return fail_with(code::network_unavailable);
  return std::move(transfer.reply);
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

std::optional<std::string_view> CloudReply::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (text::equals_ignoring_case(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

bool valid_header_name(std::string_view name) { return http_method_token(name); }

bool valid_header_value(std::string_view value) {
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
    if (!is_valid_utf8(*credential) || !valid_header_value(value.view())) return fail_with(code::invalid_credential);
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
  return exchange(client, request, {}, body, read_limit);
}

Kinded<CloudReply> send(CloudRuntime& runtime, const NativeLease& lease, std::string_view method, std::string_view path,
                        std::optional<std::string_view> body, const HeaderList& extra_headers,
                        std::size_t read_limit) {
  {
    auto held = runtime.lock();
    if (!held) return fail_other(held.error());
    if (auto valid = check_native(**held, lease); !valid) return fail_other(valid.error());
  }
  auto request = request_builder(runtime, method, path, &lease.secret);
  if (!request) return fail_other(request.error());

  Kinded<CloudReply> outcome = fail_as(ErrorKind::network_unavailable, code::network_unavailable);
  bool headers_ok = true;
  for (const auto& [name, value] : extra_headers) {
    headers_ok = headers_ok && valid_header_name(name) && valid_header_value(value);
  }
  if (headers_ok) {
    // Every way an exchange fails means the service did not answer.
    auto exchanged = exchange(runtime.client(), *request, extra_headers, body, read_limit);
    if (exchanged) {
      outcome = std::move(*exchanged);
    } else {
      outcome = std::unexpected(Error{ErrorKind::network_unavailable, std::move(exchanged.error())});
    }
  }

  auto held = runtime.lock();
  if (!held) return fail_other(held.error());
  if (auto valid = check_native(**held, lease); !valid) return fail_other(valid.error());  // the reply is dropped unread
  return outcome;
}

Kinded<JsonReply> read_json(CloudReply reply, std::size_t limit) {
  // `reply` owns the body buffer, which wipes itself on every way out.
  if (reply.announced_length && *reply.announced_length > limit) return fail_as(ErrorKind::other, code::invalid_response);
  if (reply.body_failed) return fail_as(ErrorKind::network_unavailable, code::network_unavailable);
  if (reply.over_limit || reply.body.size() > limit) return fail_as(ErrorKind::other, code::invalid_response);
  if (reply.status >= 300 && reply.status <= 399) return fail_as(ErrorKind::other, code::invalid_response);
  auto value = json::parse(reply.body.view());
  if (!value) return fail_as(ErrorKind::other, code::invalid_response);
  return JsonReply{reply.status, std::move(*value)};
}

Result<JsonReply> post_json(CloudRuntime& runtime, std::string_view path, std::string_view body) {
  auto request = request_builder(runtime, "POST", path, nullptr);
  if (!request) return fail(request.error());
  request->add_header("Content-Type", "application/json");
  auto reply = perform(runtime.client(), *request, body, kSessionReplyLimit);
  if (!reply) return fail_with(code::network_unavailable);
  return text_only(read_json(std::move(*reply), kSessionReplyLimit));
}

std::optional<std::int64_t> integer_member(const json::Value& reply, std::string_view key) {
  if (!reply.is_object()) return std::nullopt;
  auto found = reply.find(key);
  if (found == reply.end()) return std::nullopt;
  if (found->is_number_unsigned()) {
    auto u = found->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (found->is_number_integer()) return found->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace kd::cloud_auth
