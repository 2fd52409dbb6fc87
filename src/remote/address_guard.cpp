/*
 * Decides whether an IP address is publicly routable, and converts between socket addresses, text
 * and the IpAddress form. The conversions store bytes in network order, so the checks can read an
 * address at fixed offsets whatever its source. An IPv6 address that carries an IPv4 one is judged
 * by the IPv4 table, so both families share one set of rules. The policy object wraps that same
 * decision for callers that take an AddressPolicy.
 */
#include "remote/address_guard.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace kd::remote {

namespace {

bool in_v4(std::uint32_t address, std::uint32_t network, int prefix) {
  std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (address & mask) == network;
}

std::uint32_t v4_at(const std::array<std::uint8_t, 16>& b, std::size_t at) {
  // Each byte is widened to unsigned 32 bits first, because a byte promoted to int and shifted by
  // 24 could reach the sign bit. Bytes 127, 0, 0, 1 give 0x7F000001.
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         std::uint32_t{b[at + 3]};
}

// The range is half open: byte `to` is not looked at.
bool all_zero(const std::array<std::uint8_t, 16>& b, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

bool public_v6(const std::array<std::uint8_t, 16>& b) {
  // IPv4-mapped ::ffff:0:0/96 and NAT64 64:ff9b::/96: the IPv4 address decides.
  if (all_zero(b, 0, 10) && b[10] == 0xFF && b[11] == 0xFF) return public_v4(v4_at(b, 12));
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && all_zero(b, 4, 12)) return public_v4(v4_at(b, 12));
  if (all_zero(b, 0, 12)) return false;                      // ::/96: unspecified, loopback, IPv4-compatible
  if (b[0] == 0xFF) return false;                            // ff00::/8 multicast
  // The mask keeps the top two bits of the second byte, so fe80 through febf match here and fec0
  // through feff on the next line.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;   // fe80::/10 link-local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return false;   // fec0::/10 site-local
  // Dropping the lowest bit makes one test cover both fc and fd.
  if ((b[0] & 0xFE) == 0xFC) return false;                   // fc00::/7 unique local
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return false;  // 2001:db8::/32
  // 64:ff9b:1::/48, the NAT64 prefix for local use.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && b[4] == 0x00 && b[5] == 0x01) return false;
  // 6to4 2002::/16: the IPv4 address in bytes 2 to 5.
  if (b[0] == 0x20 && b[1] == 0x02) return public_v4(v4_at(b, 2));
  // Teredo 2001::/32: the server's IPv4 address in bytes 4 to 7, the client's inverted in 12 to 15.
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x00) {
    // Both embedded addresses must be public. Inverting restores the client's: stored 0x80FFFFFE
    // becomes 0x7F000001, which is loopback.
    return public_v4(v4_at(b, 4)) && public_v4(~v4_at(b, 12));
  }
  // What no rule above names counts as public, so a new range to refuse needs a line of its own.
  return true;
}

class PublicPolicy final : public AddressPolicy {
 public:
  bool allows(const IpAddress& address) const override { return public_ip(address); }
};

}  // namespace

IpAddress IpAddress::from_v4(std::uint32_t host_order) {
  IpAddress ip;
  ip.bytes[0] = static_cast<std::uint8_t>(host_order >> 24);
  ip.bytes[1] = static_cast<std::uint8_t>(host_order >> 16);
  ip.bytes[2] = static_cast<std::uint8_t>(host_order >> 8);
  ip.bytes[3] = static_cast<std::uint8_t>(host_order);
  return ip;
}

IpAddress IpAddress::from_v6(const std::array<std::uint16_t, 8>& groups) {
  IpAddress ip;
  ip.v6 = true;
  for (std::size_t i = 0; i < 8; ++i) {
    ip.bytes[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    ip.bytes[2 * i + 1] = static_cast<std::uint8_t>(groups[i]);
  }
  return ip;
}

// Reads the first four bytes without looking at the v6 flag, so callers check the family first.
std::uint32_t IpAddress::v4() const { return v4_at(bytes, 0); }

std::string IpAddress::to_string() const {
  // INET6_ADDRSTRLEN covers the longest text of either family with its terminator. A failed
  // conversion yields an empty string.
  char text[INET6_ADDRSTRLEN] = {};
  if (v6) {
    in6_addr a;
    std::memcpy(&a, bytes.data(), 16);
    if (inet_ntop(AF_INET6, &a, text, sizeof text) == nullptr) return {};
  } else {
    in_addr a;
    std::memcpy(&a, bytes.data(), 4);
    if (inet_ntop(AF_INET, &a, text, sizeof text) == nullptr) return {};
  }
  return text;
}

std::optional<IpAddress> ip_from_sockaddr(const sockaddr* address, std::size_t length) {
  if (address == nullptr) return std::nullopt;
  // The length is tested before the copy, so a truncated structure is never read past its end; it
  // falls through to nothing.
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in in;
    std::memcpy(&in, address, sizeof in);
    IpAddress ip;
    // sin_addr is already in network order, so the bytes are copied unswapped. The port is
    // dropped, which lets equal addresses compare equal.
    std::memcpy(ip.bytes.data(), &in.sin_addr, 4);
    return ip;
  }
  if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in;
    std::memcpy(&in, address, sizeof in);
    IpAddress ip;
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), &in.sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

std::optional<IpAddress> parse_ip(const std::string& text) {
  IpAddress ip;
  in_addr a4;
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    std::memcpy(ip.bytes.data(), &a4, 4);
    return ip;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), &a6, 16);
    return ip;
  }
  return std::nullopt;
}

bool public_v4(std::uint32_t a) {
  return !(in_v4(a, 0x00000000, 8) ||     // 0.0.0.0/8 this network
           in_v4(a, 0x0A000000, 8) ||     // 10.0.0.0/8
           in_v4(a, 0xAC100000, 12) ||    // 172.16.0.0/12
           in_v4(a, 0xC0A80000, 16) ||    // 192.168.0.0/16
           in_v4(a, 0x64400000, 10) ||    // 100.64.0.0/10 shared address space
           in_v4(a, 0x7F000000, 8) ||     // 127.0.0.0/8 loopback
           in_v4(a, 0xA9FE0000, 16) ||    // 169.254.0.0/16 link-local
           in_v4(a, 0xC0000000, 24) ||    // 192.0.0.0/24 protocol assignments
           in_v4(a, 0xC0000200, 24) ||    // 192.0.2.0/24 documentation
           in_v4(a, 0xC6336400, 24) ||    // 198.51.100.0/24 documentation
           in_v4(a, 0xCB007100, 24) ||    // 203.0.113.0/24 documentation
           in_v4(a, 0xC6120000, 15) ||    // 198.18.0.0/15 benchmarking
           a >= 0xE0000000);              // multicast, reserved, broadcast
}

bool public_ip(const IpAddress& address) {
  return address.v6 ? public_v6(address.bytes) : public_v4(address.v4());
}

const AddressPolicy& public_policy() {
  // Built on first use and kept until the program ends, so options can hold a plain pointer to it.
  static const PublicPolicy policy;
  return policy;
}

}  // namespace kd::remote
