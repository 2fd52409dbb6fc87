/*
 * Decides which gateway requests may go out and prepares their body and headers. A method and path
 * are matched against a fixed table: the path is split into segments, each is compared with the
 * template's, and the query is then held to the route's rule. The matched route's number in turn
 * selects the revision rules for commits. Text is refused rather than corrected, and the functions
 * share no state apart from the constant table.
 */
#include "cloud_auth/gateway_routes.hpp"

#include <array>
#include <cstdint>

#include "cloud_auth/identity.hpp"
#include "cloud_auth/session.hpp"
#include "core/text.hpp"

namespace kd::cloud_auth {

namespace {

// Each number is the entry's place counted from 1, and `kCommitRoute` refers to one of them, so
// inserting or reordering rows means changing that constant too. The table has static storage,
// which keeps the route pointers handed out by match_gateway_route valid.
constexpr std::array<GatewayRoute, 31> kRoutes{{
    {1, "GET", "/quota", QueryRule::none},
    {2, "GET", "/changes", QueryRule::changes_page},
    {3, "GET", "/canvases", QueryRule::canvases_page},
    {4, "GET", "/collaborations", QueryRule::none},
    {5, "GET", "/account/profile", QueryRule::none},
    {6, "GET", "/account/sessions", QueryRule::none},
    {7, "GET", "/assets/{id}", QueryRule::none},
    {8, "GET", "/mutations/{id}", QueryRule::none},
    {9, "GET", "/assets/uploads/{id}", QueryRule::none},
    {10, "GET", "/canvases/{id}/sharing", QueryRule::none},
    {11, "GET", "/canvases/{id}/manifest", QueryRule::none},
    {12, "GET", "/canvases/{id}/live", QueryRule::after_sequence},
    {13, "GET", "/canvases/{id}/live/wait", QueryRule::after_sequence},
    {14, "GET", "/canvases/{id}/live/mode", QueryRule::generation_sequence},
    {15, "GET", "/canvases/{id}/live/history", QueryRule::none},
    {16, "GET", "/canvases/{id}/live/removed", QueryRule::none},
    {17, "GET", "/canvases/{id}/live/snapshot", QueryRule::none},
    {18, "GET", "/canvases/{id}/live/history/{N}", QueryRule::none},
    {19, "DELETE", "/assets/uploads/{id}", QueryRule::none},
    {20, "POST", "/account/sessions/{id}/revoke", QueryRule::none},
    {21, "POST", "/account/welcome/complete", QueryRule::none},
    {22, "POST", "/assets/uploads", QueryRule::none},
    {23, "POST", "/assets/uploads/{id}/complete", QueryRule::none},
    {24, "POST", "/shared/{token}/leave", QueryRule::none},
    {25, "POST", "/canvases/{id}/sharing", QueryRule::none},
    {26, "POST", "/canvases/{id}/commits", QueryRule::none},
    {27, "POST", "/canvases/{id}/live/ops", QueryRule::none},
    {28, "POST", "/canvases/{id}/live/open", QueryRule::none},
    {29, "POST", "/canvases/{id}/live/enable", QueryRule::none},
    {30, "POST", "/canvases/{id}/live/remove", QueryRule::none},
    {31, "POST", "/canvases/{id}/live/disable", QueryRule::none},
}};

constexpr std::uint64_t kMaxSequence = 9'007'199'254'740'991ULL;  // 2^53 - 1

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The value of decimal digits (leading zeros allowed), or nothing when it exceeds `max`.
std::optional<std::uint64_t> bounded_number(std::string_view digits, std::uint64_t max) {
  std::uint64_t value = 0;
  for (char c : digits) {
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value can neither pass `max` nor wrap. With max 100 and
    // value 10, a next digit 0 gives (100 - 0) / 10 = 10 and is accepted as 100; a next digit 1
    // gives 99 / 10 = 9, and 101 is refused. `max` must be at least 9, or `max - d` could wrap.
    if (value > (max - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

// Empty parts are kept: "a//b" gives three parts and an empty text gives one. The parts are views
// into `text` and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// A placeholder stands for a whole segment, never for part of one; any other template segment must
// be equal byte for byte, case included.
bool placeholder_matches(std::string_view placeholder, std::string_view segment) {
  if (placeholder == "{id}") return canonical_id(segment);
  if (placeholder == "{token}") return opaque(segment);
  if (placeholder == "{N}") return live_sequence(segment);
  return placeholder == segment;
}

// An absent query differs from an empty one: "/quota?" carries an empty query and is refused, and
// "/changes?" fails too, because pagination_query rejects empty text.
bool query_matches(QueryRule rule, std::optional<std::string_view> query) {
  switch (rule) {
    case QueryRule::none:
      return !query;
    case QueryRule::changes_page:
      return !query || pagination_query(*query, true);
    case QueryRule::canvases_page:
      return !query || pagination_query(*query, false);
    case QueryRule::after_sequence:
      // The whole rest after the 6 characters of "after=" must be a number, so "after=5&limit=1"
      // fails at the "&".
      return query && query->starts_with("after=") && live_sequence(query->substr(6));
    case QueryRule::generation_sequence:
      return query && query->starts_with("generation=") && live_sequence(query->substr(11));
  }
  return false;
}

// Takes an unsigned char so that bytes above 0x7F stay positive; they match no range and are
// refused, as are spaces and separators such as ":" and "/".
bool tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return extra.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::span<const GatewayRoute> gateway_routes() { return kRoutes; }

// The digit check has to come first, since bounded_number subtracts '0' from every character
// unchecked.
bool live_sequence(std::string_view text) {
  if (!all_digits(text)) return false;
  if (text.size() > 1 && text.front() == '0') return false;
  return bounded_number(text, kMaxSequence).has_value();
}

// Keys may come in either order but not twice, and an unknown key refuses the whole query. A stray
// "&", as in "limit=20&", leaves an empty part and is refused. Leading zeros pass here, unlike in
// live_sequence: "limit=050" counts as 50, while "limit=0" and "limit=101" fail.
bool pagination_query(std::string_view query, bool for_changes) {
  if (query.empty()) return false;
  bool seen_limit = false, seen_after = false, seen_cursor = false;
  for (std::string_view part : split(query, '&')) {
    auto eq = part.find('=');
    if (part.empty() || eq == std::string_view::npos) return false;
    std::string_view key = part.substr(0, eq);
    std::string_view value = part.substr(eq + 1);
    if (key == "limit") {
      if (seen_limit || !all_digits(value)) return false;
      auto n = bounded_number(value, 100);
      if (!n || *n < 1) return false;
      seen_limit = true;
    } else if (key == "after" && for_changes) {
      if (seen_after || !all_digits(value) || !bounded_number(value, kMaxSequence)) return false;
      seen_after = true;
    } else if (key == "cursor" && !for_changes) {
      if (seen_cursor || !canonical_id(value)) return false;
      seen_cursor = true;
    } else {
      return false;
    }
  }
  return true;
}

bool http_method_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (!tchar(c)) return false;
  }
  return true;
}

Result<const GatewayRoute*> match_gateway_route(std::string_view method, std::string_view path) {
  // Checks the syntax alone. "get" is a well-formed token, so it passes here and ends as an
  // invalid path, because the table compares methods exactly.
  if (!http_method_token(method)) return fail_with(code::invalid_method);
  std::string_view part = path;
  std::optional<std::string_view> query;
  if (auto q = path.find('?'); q != std::string_view::npos) {
    part = path.substr(0, q);
    query = path.substr(q + 1);
  }
  if (part.empty() || part.front() != '/' || part.starts_with("//")) return fail_with(code::invalid_path);
  while (part.starts_with('/')) part.remove_prefix(1);
  // A trailing slash yields one more, empty segment: "/quota/" has two segments and so misses the
  // one-segment route "/quota".
  const auto segments = split(part, '/');
  for (const GatewayRoute& route : kRoutes) {
    if (route.method != method) continue;
    // Dropping the template's leading "/" lines its segments up with those of the path, which lost
    // its own above.
    const auto parts = split(route.template_.substr(1), '/');
    if (parts.size() != segments.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < parts.size() && same; ++i) same = placeholder_matches(parts[i], segments[i]);
    if (same && query_matches(route.query, query)) return &route;
  }
  return fail_with(code::invalid_path);
}

bool valid_request_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.find("..") != std::string_view::npos) return false;
  // The length 5 counts the listed characters: backslash, "#", "%", CR and LF. It must change with
  // the list, or added characters go unchecked.
  return path.find_first_of(std::string_view("\\#%\r\n", 5)) == std::string_view::npos;
}

Result<GatewayRequest> prepare_gateway_request(std::string_view method, std::string_view path,
                                               const std::optional<json::Value>& body,
                                               const std::optional<std::string>& revision) {
  auto route = KD_TRY(match_gateway_route(method, path));
  GatewayRequest request;
  request.route = route;

  // A POST without a body is accepted on routes other than the commit route, and `request.body`
  // then stays unset.
  const bool has_body = body && !body->is_null();
  if (has_body && (method == "GET" || method == "DELETE")) return fail_with(code::invalid_body);
  if (has_body) {
    try {
      request.body = json::to_compact(*body);
    } catch (...) {
      return fail_with(code::invalid_body);
    }
    // Measured in bytes of the compact text, not of the caller's formatting; a body of exactly the
    // limit passes.
    if (request.body->size() > kGatewayBodyLimit) return fail_with(code::description_too_large);
  }

  request.headers.emplace_back("Content-Type", "application/json");
  if (route->number == kCommitRoute) {
    // Stays null when the body is no object or lacks the key, which the branches below treat
    // differently from a key holding JSON null or a string. It points into `body`, not into a
    // copy.
    const json::Value* base = nullptr;
    if (has_body && body->is_object()) {
      auto found = body->find("baseRevision");
      if (found != body->end()) base = &*found;
    }
    // The revision must be stated twice and agree: for a revision R the body needs "baseRevision"
    // equal to R, and the header then carries R in double quotes, the form HTTP gives entity tags.
    if (revision) {
      if (!valid_revision(*revision) || !has_body || base == nullptr || !base->is_string() ||
          base->get_ref<const json::String&>() != *revision) {
        return fail_with(code::invalid_revision);
      }
      request.headers.emplace_back("If-Match", "\"" + *revision + "\"");
    } else {
      // Without a revision a body is still required, and its "baseRevision" must be missing or
      // null. "If-None-Match: *" makes the request conditional on nothing existing yet at the
      // target.
      if (!has_body || (base != nullptr && !base->is_null())) {
        return fail_with(code::invalid_revision);
      }
      request.headers.emplace_back("If-None-Match", "*");
    }
  } else if (revision) {
    // On other routes a revision is an error instead of being silently ignored.
    return fail_with(code::invalid_revision);
  }
  return request;
}

// An unusable tag is dropped without failing the request, and a usable one is returned as an owned
// copy, independent of the buffer behind `value`.
std::optional<std::string> usable_etag(std::optional<std::string_view> value) {
  if (!value || value->size() > 132 || !text::visible_ascii(*value)) return std::nullopt;
  return std::string(*value);
}

}  // namespace kd::cloud_auth
