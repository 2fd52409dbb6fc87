#pragma once
// The public-address guard: which IP addresses a fetch on the user's behalf may connect to.
// Loopback, private, link-local, shared, documentation, benchmarking, multicast and reserved
// ranges are refused, in IPv4 and IPv6 and in every IPv6 form that carries an IPv4 address
// (mapped, NAT64, 6to4, Teredo).
#include <array>
#include <cstdint>
#include <optional>
#include <string>

struct sockaddr;

namespace kd::remote {

struct IpAddress {
  bool v6 = false;
  // IPv4: the first four bytes, network order. IPv6: all sixteen.
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress from_v4(std::uint32_t host_order);
  static IpAddress from_v6(const std::array<std::uint16_t, 8>& groups);
  std::uint32_t v4() const;  // host order (IPv4 only)
  // "127.0.0.1", "::1" (no brackets).
  std::string to_string() const;
  bool operator==(const IpAddress&) const = default;
};

// The address of a socket address of family AF_INET or AF_INET6, or nothing.
std::optional<IpAddress> ip_from_sockaddr(const sockaddr* address, std::size_t length);
// The address written as IPv4 dotted decimal or IPv6 text, or nothing.
std::optional<IpAddress> parse_ip(const std::string& text);

// The IPv4 table: false for 0/8, 10/8, 100.64/10, 127/8, 169.254/16, 172.16/12, 192.0.0/24,
// 192.0.2/24, 192.168/16, 198.18/15, 198.51.100/24, 203.0.113/24 and 224/3 and above.
bool public_v4(std::uint32_t address);
// IPv4 by the table above; IPv6: mapped (::ffff:0:0/96) and NAT64 (64:ff9b::/96) addresses by
// their IPv4 part, then refuses ::/96, ff00::/8, fe80::/10, fec0::/10, fc00::/7, 2001:db8::/32,
// 64:ff9b:1::/48, and 6to4 (2002::/16) and Teredo (2001::/32) addresses whose embedded IPv4
// addresses are refused.
bool public_ip(const IpAddress& address);

// Which addresses a client may resolve to and connect to. The program only ever uses
// public_policy(); tests supply their own to reach a fixture on the loopback interface.
class AddressPolicy {
 public:
  virtual ~AddressPolicy() = default;
  virtual bool allows(const IpAddress& address) const = 0;
};

// public_ip.
const AddressPolicy& public_policy();

}  // namespace kd::remote
