// Web address parsing: the normalised text of absolute addresses, relative references against a
// base, host forms (IPv4 number forms, IPv6, IDNA) and the inputs that are no address at all.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/url.hpp"

namespace {

using kd::url::Host;
using kd::url::parse;

// One row of the absolute address table. Both members are C strings, so an input ends at its first
// NUL and a row cannot test a NUL inside an address.
struct Case {
  const char* input;
  const char* href;  // nullptr: the input is refused
};

// Carries nothing but the parameter type, which makes every table row a test of its own.
// GoogleTest numbers those tests by position, so a row put in the middle shifts the numbers of the
// rows after it.
class AbsoluteUrls : public ::testing::TestWithParam<Case> {};

// Calls parse without a base, which is why "example.com" and "//example.com/" must be refused here
// although both could be relative references. A row with an href compares the whole normalised
// text, so one row can cover several rules at once.
TEST_P(AbsoluteUrls, NormaliseOrRefuse) {
  const Case& c = GetParam();
  auto url = parse(c.input);
  if (c.href == nullptr) {
    EXPECT_FALSE(url.has_value()) << c.input << " parsed as " << (url ? url->href() : "");
  } else {
    // Has to be an ASSERT: it leaves the test when the address was refused, before the next line
    // dereferences url. The error text is read only on that failure, since streamed operands are
    // not evaluated when the check holds.
    ASSERT_TRUE(url.has_value()) << c.input << ": " << url.error();
    EXPECT_EQ(url->href(), c.href) << c.input;
  }
}

// Some rows depend on a rule their neighbours show. The last IPv4 part fills all bytes left over:
// in 1.2.65535 it covers two, giving 255.255, and 65536 no longer fits. A leading 0 means octal,
// so 0177 is 127 and 09 is refused. A numeric last label makes the whole host a number form, hence
// foo.1 fails while 1.foo is a name. In IPv6, [1:0:0:2::3:0] has two zero runs of equal length and
// the first is shortened. A port is dropped only if it is the scheme's own: https keeps 80.
INSTANTIATE_TEST_SUITE_P(
    Table, AbsoluteUrls,
    ::testing::Values(
        // Schemes, default ports, empty paths.
        Case{"http://example.com", "http://example.com/"},
        Case{"HTTPS://EXAMPLE.com:443/", "https://example.com/"},
        Case{"http://example.com:80/a", "http://example.com/a"},
        Case{"http://example.com:8080/a", "http://example.com:8080/a"},
        Case{"https://example.com:80/", "https://example.com:80/"},
        Case{"http://example.com:/", "http://example.com/"},
        Case{"http://example.com:0/", "http://example.com:0/"},
        Case{"http://example.com:65535/", "http://example.com:65535/"},
        Case{"http://example.com:65536/", nullptr},
        Case{"http://example.com:8o/", nullptr},
        Case{"ftp://example.com:21/x", "ftp://example.com/x"},
        // Surrounding spaces and control characters, tabs and newlines inside.
        Case{"  \t http://example.com/a \n", "http://example.com/a"},
        Case{"ht\ntp://exa\tmple.com/a\rb", "http://example.com/ab"},
        // Slashes and backslashes after a special scheme.
        Case{"http:example.com/a", "http://example.com/a"},
        Case{"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
        Case{"http:////example.com/", "http://example.com/"},
        // Dot segments, also percent-encoded.
        Case{"http://example.com/a/./b/../c", "http://example.com/a/c"},
        Case{"http://example.com/a/b/..", "http://example.com/a/"},
        Case{"http://example.com/../../x", "http://example.com/x"},
        Case{"http://example.com/a/%2e%2E/b/%2e", "http://example.com/b/"},
        Case{"http://example.com/a/.%2e", "http://example.com/"},
        Case{"http://example.com/a/..x", "http://example.com/a/..x"},
        // Percent-encoding of path, query and fragment.
        Case{"http://example.com/a b\"<>`{}", "http://example.com/a%20b%22%3C%3E%60%7B%7D"},
        Case{"http://example.com/?a b'\"<>`", "http://example.com/?a%20b%27%22%3C%3E`"},
        Case{"http://example.com/#a b<>`\"", "http://example.com/#a%20b%3C%3E%60%22"},
        Case{"http://example.com/caf\xC3\xA9?\xC3\xA9#\xC3\xA9", "http://example.com/caf%C3%A9?%C3%A9#%C3%A9"},
        Case{"http://example.com/%zz%41", "http://example.com/%zz%41"},
        Case{"http://example.com?q", "http://example.com/?q"},
        Case{"http://example.com#f", "http://example.com/#f"},
        // Credentials.
        Case{"https://u:p@example.com/", "https://u:p@example.com/"},
        Case{"https://u@example.com/", "https://u@example.com/"},
        Case{"https://:p@example.com/", "https://:p@example.com/"},
        Case{"https://@example.com/", "https://example.com/"},
        Case{"https://a@b@example.com/", "https://a%40b@example.com/"},
        Case{"https://u:p@/", nullptr},
        Case{"http://u@:80/", nullptr},
        // Hosts: IPv4 number forms.
        Case{"http://127.1/", "http://127.0.0.1/"},
        Case{"http://0x7f000001/", "http://127.0.0.1/"},
        Case{"http://0X7F.1/", "http://127.0.0.1/"},
        Case{"http://0177.0.0.1/", "http://127.0.0.1/"},
        Case{"http://2130706433/", "http://127.0.0.1/"},
        Case{"http://127.0.0.1./", "http://127.0.0.1/"},
        Case{"http://1.2.3.4.5/", nullptr},
        Case{"http://256.0.0.1/", nullptr},
        Case{"http://1.2.3.256/", nullptr},
        Case{"http://1.2.65535/", "http://1.2.255.255/"},
        Case{"http://1.2.65536/", nullptr},
        Case{"http://4294967295/", "http://255.255.255.255/"},
        Case{"http://4294967296/", nullptr},
        Case{"http://09.0.0.1/", nullptr},
        Case{"http://0x/", "http://0.0.0.0/"},
        Case{"http://foo.0x/", nullptr},
        Case{"http://foo.1/", nullptr},
        Case{"http://1.foo/", "http://1.foo/"},
        Case{"http://0xg.com/", "http://0xg.com/"},
        // Hosts: IPv6.
        Case{"http://[::1]/", "http://[::1]/"},
        Case{"http://[::ffff:10.0.0.1]/", "http://[::ffff:a00:1]/"},
        Case{"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/"},
        Case{"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
        Case{"http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/"},
        Case{"http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8]/"},
        Case{"http://[1:2:3:4:5:6:7:8:9]/", nullptr},
        Case{"http://[1::2::3]/", nullptr},
        Case{"http://[::1/", nullptr},
        Case{"http://[:1]/", nullptr},
        Case{"http://[1:]/", nullptr},
        Case{"http://[::127.0.0.1]/", "http://[::7f00:1]/"},
        Case{"http://[::1.2.3]/", nullptr},
        Case{"http://[::01.2.3.4]/", nullptr},
        Case{"http://[::1%25eth0]/", nullptr},
        Case{"http://[12345::]/", nullptr},
        // Hosts: names, IDNA and forbidden code points.
        Case{"http://LOCALHOST./", "http://localhost./"},
        Case{"http://%65xample.com/", "http://example.com/"},
        Case{"http://B\xC3\xBC" "cher.de/", "http://xn--bcher-kva.de/"},
        Case{"http://fa\xC3\x9F.de/", "http://xn--fa-hia.de/"},
        Case{"http://\xE4\xBE\x8B\xE5\xAD\x90\xE3\x80\x82\xE6\xB5\x8B\xE8\xAF\x95/", "http://xn--fsqu00a.xn--0zwm56d/"},
        Case{"http://\xEF\xBC\xA5\xEF\xBC\xB8.com/", "http://ex.com/"},
        Case{"http://XN--BCHER-KVA.de/", "http://xn--bcher-kva.de/"},
        Case{"http://xn--zz.com/", nullptr},
        Case{"http://a_b-.example/", "http://a_b-.example/"},
        Case{"http://a..b/", "http://a..b/"},
        Case{"http://exa mple.com/", nullptr},
        Case{"http://exa%20mple.com/", nullptr},
        Case{"http://exa<mple.com/", nullptr},
        Case{"http://exa%mple.com/", nullptr},
        Case{"http://%ff.com/", nullptr},
        Case{"http:///", nullptr},
        Case{"http://", nullptr},
        Case{"http://:80/", nullptr},
        // Other schemes: addresses, though not web ones.
        Case{"mailto:someone@example.com", "mailto:someone@example.com"},
        Case{"javascript:alert(1)", "javascript:alert(1)"},
        Case{"data:text/plain,hi there", "data:text/plain,hi there"},
        Case{"foo://host:99/p?q#f", "foo://host:99/p?q#f"},
        Case{"foo://ho st/", nullptr},
        Case{"foo://host:9x/", nullptr},
        Case{"file:///etc/passwd", "file:///etc/passwd"},
        Case{"file://localhost/etc", "file:///etc"},
        Case{"file://exa mple/", nullptr},
        // Not addresses.
        Case{"", nullptr},
        Case{"example.com", nullptr},
        Case{"//example.com/", nullptr},
        Case{"1http://example.com/", nullptr},
        Case{"\xFF" "http://x/", nullptr}));

// Same shape as Case, but the input is read against the base address in the test below. Here too a
// null href means that the input must be refused.
struct RelativeCase {
  const char* input;
  const char* href;
};

class RelativeUrls : public ::testing::TestWithParam<RelativeCase> {};

// Parses the base afresh for each row, then resolves the row's input against it. The base must
// outlive the second parse call, which gets a pointer to it.
TEST_P(RelativeUrls, ResolveAgainstBase) {
  // The base has a port, a path of three segments, a query and a fragment, so the results show
  // which parts are taken over. "d" replaces c and loses the query and fragment; an empty input
  // keeps path and query and loses only the fragment.
  auto base = parse("http://example.com:8080/a/b/c?x=1#top");
  ASSERT_TRUE(base);
  const RelativeCase& c = GetParam();
  auto url = parse(c.input, &*base);
  if (c.href == nullptr) {
    EXPECT_FALSE(url.has_value()) << c.input;
  } else {
    ASSERT_TRUE(url.has_value()) << c.input << ": " << url.error();
    EXPECT_EQ(url->href(), c.href) << c.input;
  }
}

// A scheme equal to the base's, with no slashes after it, still gives a relative reference:
// "http:d" resolves to /a/b/d. "https:d" differs from the base's scheme, so d becomes the host.
// Surplus ".." segments stop at the root: "../../../../d" removes b and a, then has nothing left
// to remove. Backslashes act as slashes under the base's http scheme.
INSTANTIATE_TEST_SUITE_P(
    Table, RelativeUrls,
    ::testing::Values(RelativeCase{"d", "http://example.com:8080/a/b/d"},
                      RelativeCase{"./d/", "http://example.com:8080/a/b/d/"},
                      RelativeCase{"../d", "http://example.com:8080/a/d"},
                      RelativeCase{"../../../../d", "http://example.com:8080/d"},
                      RelativeCase{"/d?y", "http://example.com:8080/d?y"},
                      RelativeCase{"\\d", "http://example.com:8080/d"},
                      RelativeCase{"?y=2", "http://example.com:8080/a/b/c?y=2"},
                      RelativeCase{"#frag", "http://example.com:8080/a/b/c?x=1#frag"},
                      RelativeCase{"", "http://example.com:8080/a/b/c?x=1"},
                      RelativeCase{"//other.example/p", "http://other.example/p"},
                      RelativeCase{"\\\\other.example\\p", "http://other.example/p"},
                      RelativeCase{"http:d", "http://example.com:8080/a/b/d"},
                      RelativeCase{"http://127.1/", "http://127.0.0.1/"},
                      RelativeCase{"https:d", "https://d/"},
                      RelativeCase{"ftp://x/", "ftp://x/"},
                      RelativeCase{"mailto:x", "mailto:x"},
                      RelativeCase{"//[::1", nullptr},
                      RelativeCase{"//", nullptr}));

// Looks at the separate fields, where the tables above compare only the joined text. The first
// address fills every part; the second leaves out port, path, query and fragment to show what
// stands in for them.
TEST(UrlParts, ComponentsOfAParsedAddress) {
  auto url = parse("https://user:pw@Example.COM:8443/a/%7E/b?q=1#f");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "user");
  EXPECT_EQ(url->password, "pw");
  ASSERT_TRUE(url->host);
  EXPECT_EQ(url->host->kind, Host::Kind::domain);
  EXPECT_EQ(url->host->name, "example.com");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->effective_port(), 8443);
  // Segments are stored without their slashes, and %7E stays encoded instead of turning into "~".
  EXPECT_EQ(url->path, (std::vector<std::string>{"a", "%7E", "b"}));
  EXPECT_EQ(url->query, "q=1");
  EXPECT_EQ(url->fragment, "f");

  auto plain = parse("http://example.com");
  ASSERT_TRUE(plain);
  // With no port in the address, the effective port comes from the scheme: 80 for http.
  EXPECT_EQ(plain->effective_port(), 80);
  EXPECT_FALSE(plain->query.has_value());
  // An address without a path still holds one empty segment, in line with the "/" that href()
  // gives for the same input in the first table.
  EXPECT_EQ(plain->path, (std::vector<std::string>{""}));
}

// Checks the numeric values behind the host text, then calls serialize_ipv6 and parse_ipv4
// directly for cases that need no whole address.
TEST(UrlHosts, NumberFormsAndGroups) {
  auto v4 = parse("http://0x7f.0.0.01/");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->host->kind, Host::Kind::ipv4);
  // The first part of the address is the highest byte: 0x7f is 127, and the octal 01 is 1, which
  // gives 127 << 24 | 1.
  EXPECT_EQ(v4->host->ipv4, 0x7F000001u);

  auto v6 = parse("http://[::ffff:192.168.0.1]/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host->kind, Host::Kind::ipv6);
  // The dotted tail fills the last two groups, two bytes each: 192.168 is 0xC0A8 and 0.1 is
  // 0x0001. The groups are compared as numbers, in the order they are written.
  EXPECT_EQ(v6->host->ipv6, (std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0xFFFF, 0xC0A8, 0x0001}));

  EXPECT_EQ(kd::url::serialize_ipv6({0, 0, 0, 0, 0, 0, 0, 0}), "::");
  EXPECT_EQ(kd::url::serialize_ipv6({1, 0, 0, 0, 0, 0, 0, 0}), "1::");
  // The lone zero in second place stays. Of the two runs of two zeros the first becomes "::", and
  // the later one is written out, because a second "::" would make the address ambiguous.
  EXPECT_EQ(kd::url::serialize_ipv6({1, 0, 1, 0, 0, 1, 0, 0}), "1:0:1::1:0:0");
  // A single zero group is not worth a "::" and is written as 0.
  EXPECT_EQ(kd::url::serialize_ipv6({1, 0, 2, 3, 4, 5, 6, 7}), "1:0:2:3:4:5:6:7");
  EXPECT_EQ(kd::url::parse_ipv4("1"), 1u);
  // Empty text must give no value, not 0, since 0 is itself a valid address: 0.0.0.0.
  EXPECT_EQ(kd::url::parse_ipv4(""), std::nullopt);
}

}  // namespace
