/*
 * Turns address text into a Url, alone or against a base, and writes a Url back as text. The input
 * is checked for UTF-8 and cleaned, then a parser moves one cursor over it, each step filling in
 * its component and handing on to the next: scheme, authority, path, query, fragment. Host text
 * takes a path of its own, which tells IPv6, IPv4, domain and opaque hosts apart. Components are
 * percent-encoded as they are stored, so serializing only has to join them with their delimiters.
 */
#include "core/url.hpp"

#include <idn2.h>

#include <cstdlib>
#include <memory>

#include "core/encoding.hpp"
#include "core/text.hpp"

namespace kd::url {

namespace {

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a byte that passed is_hex; for other bytes the result is meaningless.
int hex_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
// ---- Percent-encode sets (bytes; every byte of a non-ASCII code point is above 0x7E) ----

bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
// None of these sets contains "%", so an escape already in the input passes through unchanged
// instead of being encoded twice.
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) { return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

template <class Set>
void percent_encode_into(std::string_view input, Set in_set, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Reading the bytes as unsigned keeps both table indexes within 0 to 15; the byte 0xE9 becomes
  // "%E9".
  for (unsigned char c : input) {
    if (in_set(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

template <class Set>
std::string percent_encode(std::string_view input, Set in_set) {
  std::string out;
  percent_encode_into(input, in_set, out);
  return out;
}

std::string percent_decode_bytes(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(input[i]);
    // An incomplete or malformed escape is copied as it stands: "%41" gives "A", but "%4" and
    // "%zz" stay as they are.
    if (c == '%' && i + 2 < input.size() && is_hex(input[i + 1]) && is_hex(input[i + 2])) {
      out.push_back(static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2])));
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// ---- Hosts ----

bool forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
bool forbidden_domain_code_point(unsigned char c) {
  // Applied after decoding, so a "%" found here was malformed or escaped itself: "%2541" decodes
  // to "%41" and is refused. Opaque hosts are not decoded, which is why "%" is missing from the
  // set for them.
  return forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// An IPv4 number part: decimal, octal after a leading "0", hexadecimal after "0x"; saturates
// above 2^32 so that the range checks still fail.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  // Tested before the prefix is removed, so a bare "0x" is not empty here and yields 0. "010"
  // yields 8, and "08" fails because 8 is not an octal digit.
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (unsigned char c : part) {
    int digit;
    if (radix == 16) {
      if (!is_hex(c)) return std::nullopt;
      digit = hex_value(c);
    } else {
      if (!is_digit(c)) return std::nullopt;
      digit = c - '0';
      if (digit >= radix) return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // The clamp keeps the next multiplication far from overflowing 64 bits, while 2^33 is still
    // above the largest limit parse_ipv4 compares with, 2^32.
    if (value > (1ull << 33)) value = (1ull << 33);
  }
  return value;
}

// Returns at least one part, even for empty input, so callers may use back() unchecked. The parts
// are views into `s`.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// Whether the last label (ignoring one trailing empty label) is a number, which makes the whole
// host an IPv4 address or an error.
bool ends_in_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (unsigned char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') && ipv4_number(last).has_value();
}

struct Idn2Free {
  void operator()(char* p) const { idn2_free(p); }
};

// One label through IDNA (UTS #46 mapping, non-transitional, no STD3 rules).
std::optional<std::string> idna_label(const std::string& label) {
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(label.c_str(), &out, IDN2_NONTRANSITIONAL);
  // Takes ownership before the result is tested, so that each return path releases the buffer from
  // libidn2.
  std::unique_ptr<char, Idn2Free> owned(out);
  if (rc != IDN2_OK || out == nullptr) return std::nullopt;
  return std::string(out);
}

// The label separators IDNA maps to ".": full stop, ideographic, full-width and half-width
// ideographic full stops.
std::vector<std::string> split_labels(std::string_view domain) {
  // Starts with one empty label and adds another at each separator, so "a." gives "a" and "" and
  // the trailing dot survives when domain_to_ascii joins them again.
  std::vector<std::string> labels(1);
  for (std::size_t i = 0; i < domain.size();) {
    std::string_view rest = domain.substr(i);
    std::size_t sep = 0;
    if (rest[0] == '.') sep = 1;
    else if (rest.starts_with("\xE3\x80\x82") || rest.starts_with("\xEF\xBC\x8E") || rest.starts_with("\xEF\xBD\xA1")) sep = 3;
    if (sep != 0) {
      labels.emplace_back();
      i += sep;
    } else {
      labels.back().push_back(domain[i]);
      ++i;
    }
  }
  return labels;
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c > 0x7F) return false;
  }
  return true;
}

// Domain to ASCII. ASCII labels are only lower-cased (a "xn--" label must be valid Punycode);
// labels with other characters go through libidn2.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  std::string out;
  // A flag is needed because an empty `out` does not mean the first label: in ".a" the first label
  // is empty, and the dot before "a" would be lost.
  bool first = true;
  for (const std::string& label : split_labels(domain)) {
    if (!first) out.push_back('.');
    first = false;
    if (is_ascii(label)) {
      std::string lowered = text::ascii_lower(label);
      // The conversion serves only as a validity test and its result is dropped. Lower-casing
      // comes first so that "XN--" is tested too.
      if (lowered.starts_with("xn--") && !idna_label(lowered)) return std::nullopt;
      out += lowered;
    } else {
      auto converted = idna_label(label);
      if (!converted) return std::nullopt;
      out += text::ascii_lower(*converted);
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The host of a scheme that is not special is neither decoded, lower-cased nor read as IPv4: it
// keeps its spelling, apart from the encoding of control and non-ASCII bytes.
Result<Host> parse_opaque_host(std::string_view input) {
  for (unsigned char c : input) {
    if (forbidden_host_code_point(c)) return fail("forbidden host code point");
  }
  Host host;
  host.kind = Host::Kind::opaque;
  host.name = percent_encode(input, in_c0_control_set);
  return host;
}

Result<Host> parse_any_host(std::string_view input, bool special) {
  // Brackets are looked at before the scheme, so IPv6 hosts work the same for special and other
  // schemes.
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return fail("unclosed IPv6 address");
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return fail("invalid IPv6 address");
    Host host;
    host.kind = Host::Kind::ipv6;
    host.ipv6 = *v6;
    return host;
  }
  if (!special) return parse_opaque_host(input);
  if (input.empty()) return fail("empty host");
  // Decoding has to come before the checks below, because escapes can produce any byte: "%FF"
  // fails as UTF-8, and "a%2Fb" becomes "a/b" and is refused for its slash.
  std::string decoded = percent_decode_bytes(input);
  if (!is_valid_utf8(decoded)) return fail("host is not UTF-8");
  auto ascii = domain_to_ascii(decoded);
  if (!ascii) return fail("invalid domain name");
  for (unsigned char c : *ascii) {
    if (forbidden_domain_code_point(c)) return fail("forbidden domain code point");
  }
  // From here there is no way back to a domain: the host is a valid IPv4 address or an error.
  // "0x7f.1" becomes 127.0.0.1.
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return fail("invalid IPv4 address");
    Host host;
    host.kind = Host::Kind::ipv4;
    host.ipv4 = *v4;
    return host;
  }
  Host host;
  host.kind = Host::Kind::domain;
  host.name = std::move(*ascii);
  return host;
}

// ---- The parser ----

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Path text reaches this test with its escapes intact, so an escaped dot has to be recognized in
// its "%2e" spelling, in either case.
bool is_single_dot(std::string_view s) { return s == "." || text::equals_ignoring_case(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || text::equals_ignoring_case(s, ".%2e") || text::equals_ignoring_case(s, "%2e.") || text::equals_ignoring_case(s, "%2e%2e");
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// One object serves one run, because the result is moved out of url_. Each step starts at pos_ and
// leaves it at the first character it did not consume. The scheme must be in url_ before other
// steps run, since special() and is_slash() depend on it.
class Parser {
 public:
  Parser(std::string input, const Url* base) : in_(std::move(input)), base_(base) {}

  Result<Url> run() {
    std::size_t scheme_end = scheme_length();
    if (scheme_end != 0) {
      url_.scheme = text::ascii_lower(std::string_view(in_).substr(0, scheme_end));
      // Skips the ":" as well, which scheme_length() found right after the scheme.
      pos_ = scheme_end + 1;
      return after_scheme();
    }
    if (base_ == nullptr) return fail("relative address without a base");
    if (base_->opaque_path) {
      // An opaque path has no segments to resolve against, so only a new fragment is accepted:
      // "#x" against "mailto:a" gives "mailto:a#x".
      if (pos_ < in_.size() && in_[pos_] == '#') {
        url_ = *base_;
        url_.fragment.reset();
        ++pos_;
        fragment();
        return std::move(url_);
      }
      return fail("relative address against an opaque base");
    }
    if (base_->scheme == "file") return fail("relative file addresses are not supported");
    return relative();
  }

 private:
  bool at_end() const { return pos_ >= in_.size(); }
  char cur() const { return in_[pos_]; }
  bool special() const { return is_special_scheme(url_.scheme); }
  bool is_slash(char c) const { return c == '/' || (special() && c == '\\'); }

  // Length of a valid scheme before ":" (0 when the input has none).
  std::size_t scheme_length() const {
    // A scheme needs a letter first, so its length is at least 1 and 0 is free to mean that there
    // is none.
    if (in_.empty() || !is_alpha(in_[0])) return 0;
    for (std::size_t i = 1; i < in_.size(); ++i) {
      unsigned char c = in_[i];
      if (c == ':') return i;
      if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return 0;
    }
    return 0;
  }

  Result<Url> after_scheme() {
    if (url_.scheme == "file") return file();
    if (special()) {
      if (base_ != nullptr && base_->scheme == url_.scheme) {
        // "http:foo" against an http base is relative; "http://host" is not.
        if (in_.compare(pos_, 2, "//") == 0) return authority_after_slashes();
        return relative();
      }
      return authority_after_slashes();
    }
    if (!at_end() && cur() == '/') {
      if (in_.compare(pos_, 2, "//") == 0) {
        pos_ += 2;
        return authority();
      }
      // A single slash means a path without a host, as in "foo:/a"; url_.host stays unset.
      return path_start();
    }
    // An opaque path ("mailto:x").
    url_.opaque_path = true;
    std::string opaque;
    while (!at_end() && cur() != '?' && cur() != '#') {
      // This set leaves spaces and quotes alone, so "x:a b" keeps its space. The whole text
      // becomes one path element, and "." and ".." in it are not resolved.
      percent_encode_into(std::string_view(&in_[pos_], 1), in_c0_control_set, opaque);
      ++pos_;
    }
    url_.path = {std::move(opaque)};
    return query_and_fragment();
  }

  Result<Url> authority_after_slashes() {
    while (!at_end() && (cur() == '/' || cur() == '\\')) ++pos_;
    return authority();
  }

  Result<Url> authority() {
    std::size_t end = pos_;
    while (end < in_.size() && !is_slash(in_[end]) && in_[end] != '?' && in_[end] != '#') ++end;
    std::string_view auth = std::string_view(in_).substr(pos_, end - pos_);
    pos_ = end;
    // The last "@" separates the credentials, so in "a@b@host" the user name is "a@b", stored as
    // "a%40b".
    std::size_t at = auth.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view userinfo = auth.substr(0, at);
      std::size_t colon = userinfo.find(':');
      // Without a colon, substr(0, npos) takes the whole text as the user name. With several, the
      // first one splits and the others go into the password as "%3A".
      url_.username = percent_encode(userinfo.substr(0, colon), in_userinfo_set);
      if (colon != std::string_view::npos) url_.password = percent_encode(userinfo.substr(colon + 1), in_userinfo_set);
      auth.remove_prefix(at + 1);
      if (auth.empty()) return fail("credentials without a host");
    }
    // The port separator is the first ":" outside brackets.
    std::size_t colon = std::string_view::npos;
    // Without this flag the search in "[::1]:80" would stop at the first colon of the address.
    bool in_brackets = false;
    for (std::size_t i = 0; i < auth.size(); ++i) {
      if (auth[i] == '[') in_brackets = true;
      else if (auth[i] == ']') in_brackets = false;
      else if (auth[i] == ':' && !in_brackets) {
        colon = i;
        break;
      }
    }
    std::string_view host_text = auth.substr(0, colon);
    if (host_text.empty()) {
      if (special() || colon != std::string_view::npos) return fail("empty host");
      if (!url_.username.empty() || !url_.password.empty()) return fail("credentials without a host");
      Host empty;
      url_.host = empty;
    } else {
      auto host = KD_TRY(parse_any_host(host_text, special()));
      url_.host = std::move(host);
    }
    if (colon != std::string_view::npos) {
      std::string_view port = auth.substr(colon + 1);
      std::uint32_t value = 0;
      for (unsigned char c : port) {
        if (!is_digit(c)) return fail("invalid port");
        value = value * 10 + (c - '0');
        // Checking after each digit keeps `value` small however long the port is; leading zeros
        // are harmless, so "00080" is 80.
        if (value > 65535) return fail("port out of range");
      }
      if (!port.empty()) {
        auto def = default_port(url_.scheme);
        if (!def || *def != value) url_.port = static_cast<std::uint16_t>(value);
      }
    }
    return path_start();
  }

  Result<Url> file() {
    // Set even when no host follows, so that href() writes "file:/x" with its "//".
    url_.host = Host{};
    if (!at_end() && (cur() == '/' || cur() == '\\') && pos_ + 1 < in_.size() &&
        (in_[pos_ + 1] == '/' || in_[pos_ + 1] == '\\')) {
      pos_ += 2;
      std::size_t end = pos_;
      while (end < in_.size() && in_[end] != '/' && in_[end] != '\\' && in_[end] != '?' && in_[end] != '#') ++end;
      std::string_view host_text = std::string_view(in_).substr(pos_, end - pos_);
      // pos_ still points at the letter here, so path_start() reads "C:" as the first segment.
      if (is_windows_drive_letter(host_text)) return path_start();  // "file://C:/": the letter is the path
      pos_ = end;
      if (!host_text.empty()) {
        auto host = KD_TRY(parse_any_host(host_text, true));
        // "localhost" is treated as if no host had been written.
        if (host.kind == Host::Kind::domain && host.name == "localhost") host = Host{};
        url_.host = std::move(host);
      }
    }
    return path_start();
  }

  // Relative to the base (same special scheme, or no scheme at all).
  Result<Url> relative() {
    // Has to come first, because is_slash() below accepts a backslash only for special schemes.
    url_.scheme = base_->scheme;
    if (!at_end() && is_slash(cur())) {
      if (pos_ + 1 < in_.size() && is_slash(in_[pos_ + 1])) {
        // Two slashes start a new authority, so only the scheme comes from the base.
        pos_ += 2;
        if (special()) return authority_after_slashes();
        return authority();
      }
      copy_authority_from_base();
      return path_start();
    }
    copy_authority_from_base();
    url_.path = base_->path;
    // Kept for an empty reference and for "#f"; a reference with "?" overwrites it in
    // query_and_fragment(). The base's fragment is not copied.
    url_.query = base_->query;
    if (at_end()) return std::move(url_);
    if (cur() == '?' || cur() == '#') return query_and_fragment();
    url_.query.reset();
    // The last segment is replaced: "c" against "/a/b" gives "/a/c". A base path "/a/" ends in an
    // empty segment, and dropping that gives "/a/c" too.
    if (!url_.path.empty()) url_.path.pop_back();
    return path(/*skip_leading_slash=*/false);
  }

  void copy_authority_from_base() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }

  Result<Url> path_start() {
    url_.path.clear();
    if (special()) return path(true);
    if (at_end() || cur() == '?' || cur() == '#') return query_and_fragment();
    return path(true);
  }

  // Reads path segments up to "?", "#" or the end, resolving "." and "..".
  Result<Url> path(bool skip_leading_slash) {
    // The first slash only introduces the path; left in place, it would put an empty segment
    // before "a" in "/a".
    if (skip_leading_slash && !at_end() && is_slash(cur())) ++pos_;
    std::string buffer;
    while (true) {
      bool end = at_end();
      char c = end ? '\0' : cur();
      if (end || is_slash(c) || c == '?' || c == '#') {
        bool slash = !end && is_slash(c);
        if (is_double_dot(buffer)) {
          if (!url_.path.empty() && !(url_.scheme == "file" && url_.path.size() == 1 &&
                                      is_windows_drive_letter(url_.path[0]) && url_.path[0][1] == ':')) {
            url_.path.pop_back();
          }
          // Dots at the very end leave a directory, which the empty segment expresses: "/a/b/.."
          // drops "b", adds "" and reads "/a/".
          if (!slash) url_.path.emplace_back();
        } else if (is_single_dot(buffer)) {
          if (!slash) url_.path.emplace_back();
        } else {
          url_.path.push_back(std::move(buffer));
        }
        // The buffer may have been moved from just above; clear() gives it a known state for the
        // next segment.
        buffer.clear();
        if (!slash) break;
        ++pos_;
        continue;
      }
      // Encodes byte by byte, so a character of several bytes becomes several escapes: "é" turns
      // into "%C3%A9".
      percent_encode_into(std::string_view(&in_[pos_], 1), in_path_set, buffer);
      ++pos_;
    }
    return query_and_fragment();
  }

  Result<Url> query_and_fragment() {
    if (!at_end() && cur() == '?') {
      ++pos_;
      std::size_t end = in_.find('#', pos_);
      if (end == std::string::npos) end = in_.size();
      std::string_view text = std::string_view(in_).substr(pos_, end - pos_);
      // A lone "?" sets an empty query, which is not the same as none: href() writes the "?" back.
      // Only special schemes also encode the apostrophe.
      url_.query = special() ? percent_encode(text, in_special_query_set) : percent_encode(text, in_query_set);
      pos_ = end;
    }
    if (!at_end() && cur() == '#') {
      ++pos_;
      fragment();
    }
    return std::move(url_);
  }

  void fragment() {
    // Takes everything that is left, further "#" characters included, since the fragment set does
    // not encode them.
    url_.fragment = percent_encode(std::string_view(in_).substr(pos_), in_fragment_set);
    pos_ = in_.size();
  }

  // Must stay unchanged during a run, because the steps hold views into it.
  std::string in_;
  // Borrowed, may be null, and must outlive run().
  const Url* base_;
  std::size_t pos_ = 0;
  Url url_;
};

// Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
std::string clean_input(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string out;
  out.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

}  // namespace

// The parser uses this to drop a redundant port and effective_port() to restore it, so both must
// agree on the table. "file" has no entry.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::special() const { return is_special_scheme(scheme); }

std::uint16_t Url::effective_port() const {
  if (port) return *port;
  // 0 means that the address has no port and its scheme no default.
  return default_port(scheme).value_or(0);
}

std::string Url::path_text() const {
  // An opaque path is written without a leading slash. In a list path each segment brings its own,
  // so one empty segment gives "/" and no segments give an empty text.
  if (opaque_path) return path.empty() ? std::string() : path.front();
  std::string out;
  for (const auto& segment : path) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme;
  out.push_back(':');
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out.push_back(':');
        out += password;
      }
      out.push_back('@');
    }
    out += host->serialize();
    if (port) {
      out.push_back(':');
      out += std::to_string(*port);
    }
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    out += "/.";
  }
  out += path_text();
  if (query) {
    out.push_back('?');
    out += *query;
  }
  if (fragment) {
    out.push_back('#');
    out += *fragment;
  }
  return out;
}

std::string Host::serialize() const {
  switch (kind) {
    case Kind::domain:
    case Kind::opaque: return name;
    case Kind::ipv4: return serialize_ipv4(ipv4);
    case Kind::ipv6: return "[" + serialize_ipv6(ipv6) + "]";
    case Kind::empty: return {};
  }
  return {};
}

Result<Url> parse(std::string_view input, const Url* base) {
  // Checked on the whole input, since the later steps handle single bytes and encode them without
  // looking at sequences.
  if (!is_valid_utf8(input)) return fail("address is not UTF-8");
  return Parser(clean_input(input), base).run();
}

// Treats the text as the host of a special scheme, so names are decoded and mapped and an opaque
// host is not a possible result.
Result<Host> parse_host(std::string_view input) { return parse_any_host(input, true); }

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  auto parts = split(input, '.');
  // One trailing dot is allowed, as in "1.2.3.4."; any other empty part fails in ipv4_number().
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills all the bytes the others leave: one part may go up to 2^32 - 1, the last
  // of four up to 255. "127.1" has the limit 2^24 and gives 127 * 2^24 + 1, which is 127.0.0.1.
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Yields -1 past the end, so the code below can look ahead without a bounds check of its own.
  auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    // Remembers the index of the first group after "::". The groups that follow are stored from
    // here and moved to the end once their number is known.
    compress = piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    // The colon after a group was consumed further down, so another one here completes a "::",
    // which may appear once.
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // Stops after four digits; a fifth is neither a dot nor a colon and fails below.
    while (length < 4 && at(p) != -1 && is_hex(static_cast<unsigned char>(at(p)))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits were read as hexadecimal, so the cursor goes back to read them again as
      // decimal. The four numbers take two groups, hence the limit of 6 on `piece`.
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int v4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return std::nullopt;
        }
        if (at(p) == -1 || !is_digit(static_cast<unsigned char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_digit(static_cast<unsigned char>(at(p)))) {
          int number = at(p) - '0';
          // A number that is already 0 accepts no further digit, so "01" is refused here, whereas
          // parse_ipv4 reads it as octal.
          if (v4_piece == -1) v4_piece = number;
          else if (v4_piece == 0) return std::nullopt;
          else v4_piece = v4_piece * 10 + number;
          if (v4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end, as in "1:", is an error; "1::" passes because its second colon
      // is still to come.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // The number of groups after "::", which are swapped to the end from the last one backwards.
    // For "1::2", `compress` is 2 and `piece` is 3, so one swap moves the 2 from index 2 to index
    // 7 and leaves zeros between.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv4(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero groups.
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    // best_len starts at 1 and the comparison is strict, so a lone zero group is not shortened and
    // the earlier of two equal runs wins: 1:0:0:2:0:0:3:4 is written "1::2:0:0:3:4".
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // After another group one colon is already written, so one more completes the "::"; at the
      // very start both are needed.
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::uint16_t v = address[static_cast<std::size_t>(i)];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (v >> shift) & 0xF;
      // Skips leading zeros but writes the last digit in any case: 0x0DB8 gives "db8" and a zero
      // group outside the shortened run gives "0".
      if (d != 0 || started || shift == 0) {
        out.push_back(kHex[d]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  return out;
}

}  // namespace kd::url
