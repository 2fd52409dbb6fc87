// The address check of fetches on the user's behalf: texts in their order of precedence, hosts in
// every notation, credentials, fragments.
#include <gtest/gtest.h>

#include <string>

#include "remote/fixture_server.hpp"
#include "remote/web_address.hpp"

namespace {

using namespace kd::remote;

// Checks which addresses a fetch for the user may use, and which text a refused one gets. A
// parameterised table feeds parse_url and compares either success, marked by kOk, or the exact
// refusal text, so it also pins which check wins when several apply. Two further tests look at the
// normalised form of an accepted address and at reachable_host, where an address policy can be
// swapped in.
constexpr const char* kOk = "";

struct WebAddressCase {
  std::string input;
  std::string outcome;  // the refusal text, or kOk
};

class ParseUrlTable : public ::testing::TestWithParam<WebAddressCase> {};

TEST_P(ParseUrlTable, AcceptsOrRefusesWithItsText) {
  const auto& c = GetParam();
  auto url = parse_url(c.input);
  // An accepted row prints the unexpected refusal when it fails; a refused row must stop at the
  // ASSERT before error() is read.
  if (c.outcome == kOk) {
    EXPECT_TRUE(url.has_value()) << c.input << ": " << (url ? "" : url.error());
  } else {
    ASSERT_FALSE(url.has_value()) << c.input;
    EXPECT_EQ(url.error(), c.outcome) << c.input;
  }
}

// Taken from address_text, so the table pins which refusal applies and not its wording.
const std::string kLocal(address_text::local);
const std::string kNotHttp(address_text::not_http);
const std::string kInvalid(address_text::invalid);
const std::string kTooLong(address_text::too_long);

INSTANTIATE_TEST_SUITE_P(
    Table, ParseUrlTable,
    ::testing::Values(
        // This machine and the local network, in every notation.
        WebAddressCase{"http://127.1/", kLocal}, WebAddressCase{"http://0x7f000001/", kLocal},
        WebAddressCase{"http://2130706433/", kLocal}, WebAddressCase{"http://0177.0.0.1/", kLocal},
        WebAddressCase{"http://[::ffff:10.0.0.1]/", kLocal}, WebAddressCase{"http://[::1]/", kLocal},
        WebAddressCase{"http://[::]/", kLocal}, WebAddressCase{"http://0.0.0.0/", kLocal},
        WebAddressCase{"http://10.0.0.1/", kLocal}, WebAddressCase{"http://192.168.1.1:8080/", kLocal},
        WebAddressCase{"http://[fe80::1]/", kLocal}, WebAddressCase{"http://[fd00::1]/", kLocal},
        WebAddressCase{"http://[2002:a00:1::1]/", kLocal}, WebAddressCase{"http://[64:ff9b::a00:1]/", kLocal},
        WebAddressCase{"http://LOCALHOST./", kLocal}, WebAddressCase{"http://localhost/", kLocal},
        WebAddressCase{"http://localhost..:80/", kLocal}, WebAddressCase{"http://a.localhost/", kLocal},
        WebAddressCase{"http://A.B.LOCALHOST/", kLocal}, WebAddressCase{"http://%6cocalhost/", kLocal},
        WebAddressCase{"http://100.64.0.1/", kLocal},
        WebAddressCase{"http://100.63.255.255/", kOk}, WebAddressCase{"http://100.128.0.1/", kOk},
        WebAddressCase{"http://localhost.example/", kOk}, WebAddressCase{"http://notlocalhost/", kOk},
        WebAddressCase{"https://8.8.8.8/", kOk}, WebAddressCase{"https://[2606:4700::1111]/", kOk},
        // Schemes and credentials.
        WebAddressCase{"https://u:p@example.com/", kNotHttp}, WebAddressCase{"https://u@example.com/", kNotHttp},
        WebAddressCase{"https://:p@example.com/", kNotHttp}, WebAddressCase{"https://@example.com/", kOk},
        WebAddressCase{"ftp://example.com/a.png", kNotHttp}, WebAddressCase{"file:///etc/passwd", kNotHttp},
        WebAddressCase{"javascript:alert(1)", kNotHttp}, WebAddressCase{"data:image/png;base64,AA==", kNotHttp},
        WebAddressCase{"ws://example.com/", kNotHttp},
        // Credentials are checked before the host.
        WebAddressCase{"http://u:p@127.0.0.1/", kNotHttp},
        // Not addresses.
        WebAddressCase{"example.com", kInvalid}, WebAddressCase{"http://", kInvalid},
        WebAddressCase{"http://exa mple.com/", kInvalid}, WebAddressCase{"http://[::1/", kInvalid},
        WebAddressCase{"", kInvalid},
        // Length: counted in bytes before parsing.
        WebAddressCase{"https://example.com/" + std::string(32'768 - 20, 'a'), kOk},
        WebAddressCase{"https://example.com/" + std::string(32'769 - 20, 'a'), kTooLong},
        WebAddressCase{"http://127.1/" + std::string(40'000, 'a'), kTooLong}));

TEST(ParseUrl, DropsTheFragmentAndNormalises) {
  auto url = parse_url("  HTTPS://Example.COM:443/a/../b?q=1#section ");
  ASSERT_TRUE(url);
  // Outer spaces go, scheme and host turn lower case, the default port 443 is dropped, and /a/../b
  // collapses to /b; the query stays.
  EXPECT_EQ(url->href(), "https://example.com/b?q=1");
  EXPECT_FALSE(url->fragment.has_value());
}

TEST(ReachableHost, PolicyDecidesAddressesButNotNames) {
  fixtures::LoopbackOnlyPolicy loopback;
  // Parsed with kd::url::parse, because parse_url refuses loopback hosts itself and would leave
  // nothing to hand to reachable_host.
  auto fixture = kd::url::parse("http://127.0.0.1:9/");
  auto other = kd::url::parse("http://127.0.0.2/");
  auto name = kd::url::parse("http://localhost:9/");
  ASSERT_TRUE(fixture && other && name);
  EXPECT_TRUE(reachable_host(*fixture, loopback));
  // With no policy argument the default applies, and it refuses the very address the test policy
  // allows.
  EXPECT_FALSE(reachable_host(*fixture));
  EXPECT_FALSE(reachable_host(*other, loopback));
  // A localhost name is refused whatever the policy says about the address behind it.
  EXPECT_FALSE(reachable_host(*name, loopback));
  // http_url accepts a URL that the default reachable_host refuses, so a caller needs both checks.
  EXPECT_TRUE(http_url(*fixture));
}

}  // namespace
