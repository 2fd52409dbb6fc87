/*
 * Performs a GET as a chain of hops, following redirects in its own loop and checking each target
 * before contacting it. A hop resolves its host name, pins the allowed addresses into the
 * transfer, and runs the request with callbacks that inspect the socket address, the head and the
 * body. One deadline is shared by the hops, so time spent on earlier ones shortens what is left.
 * The callbacks note in a Hop why they stopped a transfer, and those notes are read before the
 * transport's outcome, because a deliberate stop is not a completed transfer.
 */
#include "remote/guarded_client.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include "core/encoding.hpp"
#include "core/text.hpp"
#include "net/curl_library.hpp"
#include "remote/web_address.hpp"

namespace kd::remote {

namespace {

struct ListDeleter {
  void operator()(curl_slist* l) const { net::curl().slist_free_all(l); }
};
using List = std::unique_ptr<curl_slist, ListDeleter>;

// Adds a copy of the line to the list. On failure curl leaves the old list intact and `list` still
// owns it, so the caller can simply return.
bool append(List& list, const std::string& line) {
  curl_slist* next = net::curl().slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  (void)list.release();
  // Once the list has a node, curl returns the same head pointer it was given. Without the release
  // above, this reset would free the very nodes it is about to hold.
  list.reset(next);
  return true;
}

// Other 3xx statuses, such as 300 and 304, are treated as final responses and reach check_head.
bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one hop (one request and its response head) leaves behind.
struct Hop {
  ResponseHead head;
  bool redirect = false;               // the head asked for a redirect; the transfer was stopped
  std::optional<std::string> refusal;  // check_head's text; the transfer was stopped
  std::string body;
  bool cut = false;
};

FetchError error(FetchError::Kind kind, std::string text) { return FetchError{kind, std::move(text)}; }

std::string sending(const url::Url& address, std::string_view detail) {
  return "error sending request for url (" + address.href() + "): " + std::string(detail);
}
std::string following(const url::Url& address, std::string_view detail) {
  return "error following redirect for url (" + address.href() + "): " + std::string(detail);
}

// Sends one request and reads its head (and, for the final response, its body).
std::expected<Hop, FetchError> run_hop(const net::Transport& transport, const ClientOptions& options,
                                       const url::Url& address, const Request& request, Deadline deadline) {
  Hop hop;
  hop.head.url = address;

  const auto started = Clock::now();
  // The connection limit can only shorten the time: with 4 s left overall and 10 s allowed to
  // connect, the hop has 4 s to connect.
  const auto connect_deadline = std::min(deadline, started + options.connect_timeout);
  const std::string host = address.host->serialize();
  const std::uint16_t port = address.effective_port();

  // Names are resolved here; libcurl gets the allowed addresses as its only answer.
  List resolve;
  // An IP literal needs no lookup and leaves `resolve` empty; the socket check below still applies
  // to it.
  if (address.host->kind == url::Host::Kind::domain) {
    // The lookup is charged to the connection allowance. Both pointers are dereferenced unchecked,
    // relying on build having rejected nulls.
    auto found = PublicResolver(*options.resolver, *options.policy).resolve(address.host->name, connect_deadline);
    if (!found) {
      // Each kind returns, so the code after this block runs only with a list of addresses.
      switch (found.error().kind) {
        case ResolveError::Kind::timed_out: return std::unexpected(error(FetchError::Kind::timeout, sending(address, "operation timed out")));
        case ResolveError::Kind::no_public: return std::unexpected(error(FetchError::Kind::no_public_address, sending(address, found.error().text)));
        case ResolveError::Kind::failed: return std::unexpected(error(FetchError::Kind::send, sending(address, "dns error: " + found.error().text)));
      }
    }
    std::string list;
    for (const auto& ip : *found) {
      if (!list.empty()) list.push_back(',');
      if (ip.v6) list.push_back('[');
      list += ip.to_string();
      if (ip.v6) list.push_back(']');
    }
    std::string bare = address.host->name;
    while (!bare.empty() && bare.back() == '.') bare.pop_back();
    // curl finds an entry by its host name, so the name is entered both as written and without
    // trailing dots; a spelling with no entry would go to curl's own lookup. A name without a
    // trailing dot just gets the same entry twice.
    for (const std::string& name : {address.host->name, bare}) {
      if (name.empty()) continue;
      if (!append(resolve, name + ":" + std::to_string(port) + ":" + list)) {
        return std::unexpected(error(FetchError::Kind::build, "builder error: out of memory"));
      }
    }
  }

  // Read again after the lookup, so that its time is deducted: 3 s spent resolving out of 10 s
  // leaves 7 s to connect.
  const auto now = Clock::now();
  if (now >= deadline) return std::unexpected(error(FetchError::Kind::timeout, sending(address, "operation timed out")));
  auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
  auto connect_left = std::chrono::duration_cast<std::chrono::milliseconds>(connect_deadline - now);

  List headers;
  for (const auto& line : request.headers) {
    if (!append(headers, line)) return std::unexpected(error(FetchError::Kind::build, "builder error: out of memory"));
  }
  net::Exchange e;
  e.url = address.href();
  // The exchange only borrows these raw pointers. `headers` and `resolve` keep ownership and must
  // stay alive until perform returns.
  e.headers = headers.get();
  e.resolve = resolve.get();
  e.path_as_is = true;
  e.connect_timeout = connect_left;
  e.total_timeout = remaining;
  e.body_limit = request.body_limit;
  // The guard at the socket: every address libcurl is about to connect to passes the policy again.
  e.allow_address = [&options](const sockaddr* address, socklen_t length) {
    // A socket address of another family converts to nothing and is refused.
    auto ip = ip_from_sockaddr(address, length);
    return ip && options.policy->allows(*ip);
  };
  e.on_head = [&hop, &request](const net::Head& head) {
    hop.head.status = head.status;
    // Cleared first, so that a further head replaces the earlier one's fields instead of adding to
    // them.
    hop.head.headers.clear();
    // Names are lowered here because ResponseHead::find compares them exactly.
    for (const auto& [name, value] : head.headers) hop.head.headers.push_back(Header{text::ascii_lower(name), value});
    // A redirect status without a Location is handled as a final response. This test comes before
    // check_head, so the caller's check never sees a head that is being followed.
    if (is_redirect_status(head.status) && hop.head.find("location") != nullptr) {
      hop.redirect = true;
      return false;  // stop here: the body of a redirect is never read
    }
    // check_head is optional, and calling an empty std::function would throw.
    if (request.check_head) {
      hop.refusal = request.check_head(hop.head);
      if (hop.refusal) return false;
    }
    return true;
  };
  e.on_body = [&hop](std::string_view piece) {
    // No size test is needed here: the cap was given to the exchange as body_limit, and reaching
    // it shows up as the stop reason read below.
    hop.body.append(piece);
    return true;
  };

  auto outcome = transport.perform(e);
  if (!outcome) return std::unexpected(error(FetchError::Kind::build, "builder error: " + outcome.error()));
  using Outcome = net::Outcome;
  // Reaching the cap is a success with a shortened body, so it is recorded before the failures are
  // sorted out.
  hop.cut = outcome->stop == Outcome::Stop::body_limit;
  const std::string& detail = outcome->detail;
  // From here the order matters. The head callback ended redirects and refusals itself, so they
  // must be recognised before the completion test, which would report them as errors.
  if (hop.redirect) return hop;
  if (hop.refusal) return std::unexpected(error(FetchError::Kind::refused, *hop.refusal));
  if (outcome->completed() || hop.cut) return hop;
  // With the head already in, what went wrong concerns the body, and a time-out here is therefore
  // reported as `body`, not `timeout`. The cases below all happened before the head was complete.
  if (outcome->head_done) return std::unexpected(error(FetchError::Kind::body, "error reading response body: " + detail));
  // Uses the same kind and text as a name with no allowed address, so callers see one error
  // whichever check refused.
  if (outcome->failure == Outcome::Failure::address_refused) {
    return std::unexpected(error(FetchError::Kind::no_public_address, sending(address, address_text::local)));
  }
  if (outcome->failure == Outcome::Failure::timed_out) {
    return std::unexpected(error(FetchError::Kind::timeout, sending(address, "operation timed out")));
  }
  if (outcome->stop == Outcome::Stop::head_too_large) {
    return std::unexpected(error(FetchError::Kind::send, sending(address, "response head too large")));
  }
  return std::unexpected(error(FetchError::Kind::send, sending(address, detail)));
}

}  // namespace

ClientOptions client_builder() { return ClientOptions{}; }

const std::string* ResponseHead::find(std::string_view name) const {
  for (const auto& h : headers) {
    // The comparison is exact, so a name with capitals finds nothing. The pointer refers into
    // `headers` and is valid only while that vector is unchanged.
    if (h.name == name) return &h.value;
  }
  return nullptr;
}

std::optional<std::uint64_t> ResponseHead::content_length() const {
  const std::string* value = find("content-length");
  // Nineteen digits at most reach 9,999,999,999,999,999,999, which fits in 64 bits, so the loop
  // below cannot overflow. Longer values count as undeclared, even when they are only padded with
  // zeros.
  if (value == nullptr || value->empty() || value->size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *value) {
    // One character that is not a digit voids the whole value, so "-1" and "5, 5" give nothing.
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

std::string status_line(long status) {
  static constexpr std::pair<long, std::string_view> kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
      {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
      {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {426, "Upgrade Required"},
      {428, "Precondition Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  // A code missing from the table keeps its number: 306 gives "306 <unknown status code>".
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return std::to_string(status) + " " + std::string(reason);
  }
  return std::to_string(status) + " <unknown status code>";
}

std::expected<GuardedClient, FetchError> GuardedClient::build(ClientOptions options) {
  // Each hop runs on a connection of its own: no cache is shared between hops or fetches.
  auto transport = net::Transport::create({.schemes = net::Schemes::http_and_https,
                                           .connect_timeout = options.connect_timeout,
                                           .total_timeout = options.total_timeout,
                                           .user_agent = options.user_agent});
  if (!transport) return std::unexpected(error(FetchError::Kind::build, "builder error: " + transport.error()));
  // The client keeps these as borrowed pointers and each hop uses them, so both objects must
  // outlive it.
  if (options.policy == nullptr || options.resolver == nullptr) {
    return std::unexpected(error(FetchError::Kind::build, "builder error: no address policy or resolver"));
  }
  // The options are moved last, since the transport settings and the checks above read them.
  return GuardedClient(std::move(options), std::move(*transport));
}

std::expected<Response, FetchError> GuardedClient::get(const url::Url& address, const Request& request) const {
  // Fixed once, before the first hop; computing it inside the loop would give each redirect a
  // fresh allowance.
  const Deadline deadline = Clock::now() + options_.total_timeout;
  // Holds the first address and each accepted target. Only its size is used, so a redirect loop is
  // ended by the limit, not by spotting a repeat.
  std::vector<url::Url> visited{address};
  url::Url current = address;
  while (true) {
    auto hop = KD_TRY(run_hop(*transport_, options_, current, request, deadline));
    if (!hop.redirect) return Response{std::move(hop.head), std::move(hop.body), hop.cut};

    // The target: the Location, relative to this address, checked like the first address.
    const std::string& location = *hop.head.find("location");
    std::optional<url::Url> next;
    // Text that is not UTF-8 is never parsed; `next` stays empty and the redirect is refused.
    if (is_valid_utf8(location)) {
      // Passing the current address as base resolves relative targets: "/b" received from /a/x
      // leads to /b on the same host.
      auto parsed = url::parse(location, &current);
      if (parsed) next = std::move(*parsed);
    }
    // There is no target to name yet, so the error carries the address that sent the redirect.
    if (!next) return std::unexpected(error(FetchError::Kind::redirect_refused, following(current, "unsupported redirect")));
    next->fragment.reset();
    // This catches refused IP literals and localhost names. A name that merely resolves to a
    // refused address passes here and fails in the next hop's lookup.
    if (!http_url(*next) || !reachable_host(*next, *options_.policy)) {
      return std::unexpected(error(FetchError::Kind::redirect_refused, following(*next, "unsupported redirect")));
    }
    // The size is one more than the redirects followed so far. With a limit of 4, the fourth sees
    // size 4 and goes on; the fifth sees 5 and fails.
    if (visited.size() > options_.max_redirects) {
      return std::unexpected(error(FetchError::Kind::too_many_redirects, following(*next, "too many redirects")));
    }
    // Copied before the next line moves it away.
    visited.push_back(*next);
    current = std::move(*next);
  }
}

}  // namespace kd::remote
