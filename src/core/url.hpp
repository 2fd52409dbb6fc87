#pragma once
// Web addresses as browsers read them (the WHATWG URL rules), for the special schemes (http,
// https, ws, wss, ftp, file) in full and for other schemes as far as deciding whether the text is
// an address at all: IPv4 hosts in every number form browsers accept (127.1, 0x7f000001, 0177.0.0.1),
// IPv6 hosts with compression and an embedded IPv4 tail, internationalised names through IDNA
// (libidn2, non-transitional), percent-encoding, dot segments and default ports.
//
// The parsed address is normalised: serialising it gives the text a browser would show.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kd::url {

struct Host {
  enum class Kind {
    domain,  // an ASCII domain after IDNA, lower case
    ipv4,
    ipv6,
    opaque,  // the host of a non-special scheme, kept as written (percent-encoded)
    empty,   // a non-special or file address with an empty host
  };
  Kind kind = Kind::empty;
  std::string name;                     // domain or opaque text
  std::uint32_t ipv4 = 0;               // host byte order: 127.0.0.1 is 0x7f000001
  std::array<std::uint16_t, 8> ipv6{};  // the eight groups

  // "example.com", "127.0.0.1", "[::1]".
  std::string serialize() const;
  bool operator==(const Host&) const = default;
};

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<Host> host;
  std::optional<std::uint16_t> port;  // absent when not given or equal to the scheme's default
  // The path segments ("/a/b" is {"a","b"}; "/" is {""}), or the opaque path of an address such
  // as "mailto:x" when `opaque_path` is set.
  std::vector<std::string> path;
  bool opaque_path = false;
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool special() const;
  // The port to connect to: the given one or the scheme's default (0 when it has none).
  std::uint16_t effective_port() const;
  // "/a/b", or the opaque path.
  std::string path_text() const;
  // The whole address in its normalised text form.
  std::string href() const;
  bool operator==(const Url&) const = default;
};

// Parses `input` as an absolute address, or as a reference relative to `base` when one is given.
// The error text is a short English description (for diagnostics only).
Result<Url> parse(std::string_view input, const Url* base = nullptr);

// The default port of a special scheme ("http" 80, "https" 443, "ws" 80, "wss" 443, "ftp" 21).
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Host parsing on its own (special schemes): IPv6 in brackets, IPv4 number forms, domains through
// IDNA with the forbidden code points refused.
Result<Host> parse_host(std::string_view input);
// The IPv4 address of the text, in any of the number forms browsers accept, or nothing.
std::optional<std::uint32_t> parse_ipv4(std::string_view input);
// The IPv6 address of the text (without brackets), or nothing.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input);
std::string serialize_ipv4(std::uint32_t address);
// Lower-case hexadecimal with the longest run of zero groups (two or more) written as "::".
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address);

}  // namespace kd::url
