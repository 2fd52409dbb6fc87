// The public-address guard at every range boundary, in IPv4 and IPv6 and in the IPv6 forms that
// carry an IPv4 address.
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <cstring>
#include <string>

#include "remote/address_guard.hpp"

namespace {

using kd::remote::IpAddress;
using kd::remote::parse_ip;
using kd::remote::public_ip;

// One address text and whether the guard must let it through.
struct AddressCase {
  const char* address;
  bool allowed;
};

// Adds nothing to the gtest base; it exists so that the IPv4 and IPv6 tables can run through the
// same test body.
class AddressTable : public ::testing::TestWithParam<AddressCase> {};

TEST_P(AddressTable, PublicOrRefused) {
  auto ip = parse_ip(GetParam().address);
  // Stops the case here when the text does not parse, since the next lines dereference the result.
  ASSERT_TRUE(ip) << GetParam().address;
  EXPECT_EQ(public_ip(*ip), GetParam().allowed) << GetParam().address;
  // The policy object must give the same answer as the plain function, so the two cannot drift
  // apart.
  EXPECT_EQ(kd::remote::public_policy().allows(*ip), GetParam().allowed) << GetParam().address;
}

INSTANTIATE_TEST_SUITE_P(
    V4, AddressTable,
    ::testing::Values(
        AddressCase{"0.0.0.0", false}, AddressCase{"0.255.255.255", false}, AddressCase{"1.0.0.0", true},
        AddressCase{"9.255.255.255", true}, AddressCase{"10.0.0.0", false}, AddressCase{"10.255.255.255", false},
        AddressCase{"11.0.0.0", true},
        AddressCase{"100.63.255.255", true}, AddressCase{"100.64.0.0", false}, AddressCase{"100.64.0.1", false},
        AddressCase{"100.127.255.255", false}, AddressCase{"100.128.0.0", true}, AddressCase{"100.128.0.1", true},
        AddressCase{"126.255.255.255", true}, AddressCase{"127.0.0.0", false}, AddressCase{"127.0.0.1", false},
        AddressCase{"127.255.255.255", false}, AddressCase{"128.0.0.0", true},
        AddressCase{"169.253.255.255", true}, AddressCase{"169.254.0.0", false},
        AddressCase{"169.254.255.255", false}, AddressCase{"169.255.0.0", true},
        AddressCase{"172.15.255.255", true}, AddressCase{"172.16.0.0", false}, AddressCase{"172.31.255.255", false},
        AddressCase{"172.32.0.0", true},
        AddressCase{"191.255.255.255", true}, AddressCase{"192.0.0.0", false}, AddressCase{"192.0.0.255", false},
        AddressCase{"192.0.1.0", true}, AddressCase{"192.0.1.255", true}, AddressCase{"192.0.2.0", false},
        AddressCase{"192.0.2.255", false}, AddressCase{"192.0.3.0", true},
        AddressCase{"192.167.255.255", true}, AddressCase{"192.168.0.0", false},
        AddressCase{"192.168.255.255", false}, AddressCase{"192.169.0.0", true},
        AddressCase{"198.17.255.255", true}, AddressCase{"198.18.0.0", false}, AddressCase{"198.19.255.255", false},
        AddressCase{"198.20.0.0", true},
        AddressCase{"198.51.99.255", true}, AddressCase{"198.51.100.0", false},
        AddressCase{"198.51.100.255", false}, AddressCase{"198.51.101.0", true},
        AddressCase{"203.0.112.255", true}, AddressCase{"203.0.113.0", false}, AddressCase{"203.0.113.255", false},
        AddressCase{"203.0.114.0", true},
        AddressCase{"223.255.255.255", true}, AddressCase{"224.0.0.0", false}, AddressCase{"239.255.255.255", false},
        AddressCase{"240.0.0.1", false}, AddressCase{"255.255.255.255", false},
        AddressCase{"8.8.8.8", true}, AddressCase{"93.184.216.34", true}));

INSTANTIATE_TEST_SUITE_P(
    V6, AddressTable,
    ::testing::Values(
        // ::/96: unspecified, loopback, IPv4-compatible.
        AddressCase{"::", false}, AddressCase{"::1", false}, AddressCase{"::8.8.8.8", false},
        AddressCase{"::ffff:ffff", false}, AddressCase{"0:0:0:0:0:1::", true},
        // IPv4-mapped and NAT64: the IPv4 table decides.
        AddressCase{"::ffff:10.0.0.1", false}, AddressCase{"::ffff:127.0.0.1", false},
        AddressCase{"::ffff:8.8.8.8", true}, AddressCase{"::ffff:100.63.255.255", true},
        AddressCase{"::ffff:100.64.0.0", false}, AddressCase{"::ffff:0.0.0.0", false},
        AddressCase{"::fffe:8.8.8.8", true},
        AddressCase{"64:ff9b::8.8.8.8", true}, AddressCase{"64:ff9b::192.168.1.1", false},
        AddressCase{"64:ff9b::7f00:1", false}, AddressCase{"64:ff9b:0:0:0:1:808:808", true},
        // 64:ff9b:1::/48, local-use NAT64.
        AddressCase{"64:ff9b:1::808:808", false}, AddressCase{"64:ff9b:1:ffff:ffff:ffff:ffff:ffff", false},
        AddressCase{"64:ff9b:2::808:808", true}, AddressCase{"64:ff9b:0:ffff::808:808", true},
        // Multicast, link-local, site-local, unique local.
        AddressCase{"feff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false}, AddressCase{"ff00::", false},
        AddressCase{"ff02::1", false}, AddressCase{"fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
        AddressCase{"fe80::", false}, AddressCase{"febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
        AddressCase{"fec0::", false}, AddressCase{"feff::1", false},
        AddressCase{"fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true}, AddressCase{"fc00::", false},
        AddressCase{"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false}, AddressCase{"fe00::", true},
        // Documentation.
        AddressCase{"2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", true}, AddressCase{"2001:db8::", false},
        AddressCase{"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", false}, AddressCase{"2001:db9::", true},
        // 6to4 2002::/16 with the IPv4 address in the second and third groups.
        AddressCase{"2002:808:808::1", true}, AddressCase{"2002:a00:1::1", false},
        AddressCase{"2002:7f00:1::", false}, AddressCase{"2002:c0a8:101::1", false},
        AddressCase{"2001:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true}, AddressCase{"2003::1", true},
        // Teredo 2001::/32: server IPv4 in groups 3-4, client IPv4 inverted in groups 7-8.
        AddressCase{"2001:0:808:808::f7f7:f7f7", true},       // server 8.8.8.8, client 8.8.8.8
        AddressCase{"2001:0:808:808::f5ff:fffe", false},      // client 10.0.0.1
        AddressCase{"2001:0:808:808::80ff:fffe", false},      // client 127.0.0.1
        AddressCase{"2001:0:a00:1::f7f7:f7f7", false},        // server 10.0.0.1
        AddressCase{"2001:1::f7f7:f7f7", true},                // not Teredo
        // Ordinary public addresses.
        AddressCase{"2606:4700:4700::1111", true}, AddressCase{"2a00:1450:4001:81b::200e", true}));

// Covers the conversions between socket structures, IpAddress and text, including the inputs that
// must yield no address.
TEST(IpAddress, FromSocketAddressesAndBack) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  // The socket field is in network byte order while v4() returns host order, so the conversion
  // here and the plain number expected below belong together.
  v4.sin_addr.s_addr = htonl(0x7F000001);
  auto a = kd::remote::ip_from_sockaddr(reinterpret_cast<sockaddr*>(&v4), sizeof v4);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->v6);
  EXPECT_EQ(a->v4(), 0x7F000001u);
  EXPECT_EQ(a->to_string(), "127.0.0.1");

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_addr = in6addr_loopback;
  auto b = kd::remote::ip_from_sockaddr(reinterpret_cast<sockaddr*>(&v6), sizeof v6);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->v6);
  EXPECT_EQ(b->to_string(), "::1");
  // An address taken from a socket structure must meet the same guard as one parsed from text.
  EXPECT_FALSE(public_ip(*b));

  // A truncated address or another family is no address.
  EXPECT_FALSE(kd::remote::ip_from_sockaddr(reinterpret_cast<sockaddr*>(&v6), sizeof v6 - 1));
  // On Linux a plain sockaddr is as long as sockaddr_in, so the length would do for IPv4 and only
  // the family rules this one out.
  sockaddr other{};
  other.sa_family = AF_UNIX;
  EXPECT_FALSE(kd::remote::ip_from_sockaddr(&other, sizeof other));

  // Builds addresses from numbers, an IPv4 one from a host-order integer and an IPv6 one from its
  // eight groups, and expects them to equal the parsed forms.
  EXPECT_EQ(IpAddress::from_v4(0x08080808), *parse_ip("8.8.8.8"));
  EXPECT_EQ(IpAddress::from_v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), *parse_ip("2001:db8::1"));
}

}  // namespace
