// Page fetches against a loopback fixture, reached only through the test policy: content types
// and charsets, the 2 MiB cut, lossy decoding, status texts, redirects and their limit, resolver
// answers, the socket guard, environment proxies and time-outs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "remote/fixture_server.hpp"
#include "remote/web_page.hpp"

namespace {

using namespace kd::remote;
using fixtures::Answer;
using fixtures::FixtureServer;
using fixtures::LoopbackOnlyPolicy;
using fixtures::TableResolver;

// Tests the fetching of HTML pages, first the header, decoding and status helpers alone, then
// download_page from end to end. Loopback servers answer by request path and count their
// connections, so a test can show that a forbidden address was never contacted as well as which
// text came back. A fetch checks the address, resolves and filters the host, guards the socket,
// follows redirects under one deadline, and then judges status, content type and body. Options
// hold pointers to the policy and resolver, so both must outlive the call.
const LoopbackOnlyPolicy kPageLoopback;

// Keeps the real page settings, among them the headers, and swaps in the loopback policy, a table
// resolver and shorter time limits.
ClientOptions page_test_options(const Resolver* resolver = nullptr) {
  ClientOptions options = page_client_options();
  options.policy = &kPageLoopback;
  // Static because the options store only a pointer to it. Being empty, it makes any name fail to
  // resolve unless a test passes its own table.
  static const TableResolver empty(TableResolver::Table{});
  options.resolver = resolver != nullptr ? resolver : &empty;
  options.connect_timeout = std::chrono::milliseconds(2'000);
  options.total_timeout = std::chrono::milliseconds(5'000);
  return options;
}

// ---- Pure parts ----

struct TypeCase {
  std::string content_type;
  std::string media_type;
  std::optional<std::string> charset;
};

class ContentTypeTable : public ::testing::TestWithParam<TypeCase> {};

TEST_P(ContentTypeTable, MediaTypeAndCharset) {
  const auto& c = GetParam();
  // The two helpers read the same header independently: ";charset=utf-8" has an empty media type
  // and still yields a charset.
  EXPECT_EQ(header_media_type(c.content_type), c.media_type) << c.content_type;
  EXPECT_EQ(header_charset(c.content_type), c.charset) << c.content_type;
}

// Quotes of both kinds are stripped from the ends of a value, but a space left inside them makes
// it invalid, which separates "\"'utf-8'\"" from "\" 'utf-8' \"". A value may have 40 characters
// and not 41. An invalid charset is skipped and the search goes on, so "utf/8" followed by
// "latin1" gives latin1. A non-ASCII or control byte anywhere voids the whole header: both media
// type and charset come back empty. A tab still counts as ordinary space.
INSTANTIATE_TEST_SUITE_P(
    Table, ContentTypeTable,
    ::testing::Values(
        TypeCase{"text/html", "text/html", std::nullopt},
        TypeCase{"TEXT/HTML; CharSet=\"ISO-8859-1\"", "text/html", "iso-8859-1"},
        TypeCase{"  text/html  ;charset=utf-8", "text/html", "utf-8"},
        TypeCase{"application/xhtml+xml;charset='Shift_JIS'", "application/xhtml+xml", "shift_jis"},
        TypeCase{"text/html; charset = \" 'utf-8' \"", "text/html", std::nullopt},
        TypeCase{"text/html; charset=\"'utf-8'\"", "text/html", "utf-8"},
        TypeCase{"text/html; charset=\"\"utf-8\"\"", "text/html", "utf-8"},
        TypeCase{"text/html; charset=" + std::string(40, 'a'), "text/html", std::string(40, 'a')},
        TypeCase{"text/html; charset=" + std::string(41, 'a'), "text/html", std::nullopt},
        TypeCase{"text/html; charset=utf 8", "text/html", std::nullopt},
        TypeCase{"text/html; charset=", "text/html", std::nullopt},
        TypeCase{"text/html; charset=\"\"", "text/html", std::nullopt},
        TypeCase{"text/html; charset=utf/8; charset=latin1", "text/html", "latin1"},
        TypeCase{"text/html; foo=bar; CHARSET=Windows-1252", "text/html", "windows-1252"},
        TypeCase{"text/html; charsets=utf-8", "text/html", std::nullopt},
        TypeCase{"text/html; charset", "text/html", std::nullopt},
        // Parameters are split at every ";", quoted or not.
        TypeCase{"text/html; x=\"a;charset=koi8-r\"", "text/html", "koi8-r"},
        TypeCase{"text/html;\tcharset=ISO_8859-1:1987", "text/html", "iso_8859-1:1987"},
        TypeCase{"", "", std::nullopt},
        TypeCase{";charset=utf-8", "", "utf-8"},
        TypeCase{"text/h\xC3\xA9ml; charset=utf-8", "", std::nullopt},
        TypeCase{"text/html\x01; charset=utf-8", "", std::nullopt}));

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSequence) {
  EXPECT_EQ(utf8_lossy("plain"), "plain");
  EXPECT_EQ(utf8_lossy("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(utf8_lossy("caf\xE9"), "caf\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");                       // truncated sequence: one
  // The byte that interrupts a sequence is not swallowed: "x" survives after the replacement
  // character.
  EXPECT_EQ(utf8_lossy("\xE2\x82x"), "\xEF\xBF\xBDx");
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");           // overlong: two
  // After ED only 80 to 9F may follow, so A0 ends the sequence at once; ED, A0 and 80 are then
  // invalid one by one, giving three replacements.
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  // After F4 only 80 to 8F may follow; 90 breaks the sequence, and each of the four bytes is
  // replaced separately.
  EXPECT_EQ(utf8_lossy("\xF4\x90\x80\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // above U+10FFFF
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
  // The explicit length keeps the zero byte in the test string; it is valid UTF-8 and must pass
  // unchanged.
  EXPECT_EQ(utf8_lossy(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(StatusLine, ReasonPhrases) {
  EXPECT_EQ(status_line(404), "404 Not Found");
  EXPECT_EQ(status_line(500), "500 Internal Server Error");
  EXPECT_EQ(status_line(418), "418 I'm a teapot");
  // A code without a registered phrase gets a placeholder, which ends up in the error texts of
  // download_page.
  EXPECT_EQ(status_line(499), "499 <unknown status code>");
}

// ---- Against the fixture ----

TEST(DownloadPage, ReadsAPageWithItsCharsetAndSendsTheClientHeaders) {
  FixtureServer server([](const std::string&) {
    return Answer::html("<p>caf\xC3\xA9</p>", "TEXT/HTML; CharSet=\"UTF-8\"");
  });
  // The fragment must vanish from both the reported url and the request line, as checked below.
  auto page = download_page(server.url("/page#frag"), page_test_options());
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->html, "<p>caf\xC3\xA9</p>");
  EXPECT_EQ(page->url, server.url("/page"));
  EXPECT_EQ(page->raw_base64, kd::base64_encode(std::string_view("<p>caf\xC3\xA9</p>")));
  EXPECT_EQ(page->charset, "utf-8");
  // Pins the key order and the escaping: non-ASCII characters and slashes are written as they are,
  // not as escapes.
  EXPECT_EQ(page->to_json(), "{\"html\":\"<p>caf\xC3\xA9</p>\",\"url\":\"" + server.url("/page") +
                                 "\",\"rawBase64\":\"PHA+Y2Fmw6k8L3A+\",\"charset\":\"utf-8\"}");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find("GET /page HTTP/1.1"), std::string::npos);
  EXPECT_NE(requests[0].find("User-Agent: KelpDawn/0.1"), std::string::npos);
  EXPECT_NE(requests[0].find("Accept: text/html,application/xhtml+xml"), std::string::npos);
}

TEST(DownloadPage, NoCharsetKeyWhenNoneIsDeclared) {
  FixtureServer server([](const std::string&) { return Answer::html("x", "application/xhtml+xml"); });
  auto page = download_page(server.url(), page_test_options());
  ASSERT_TRUE(page) << page.error();
  EXPECT_FALSE(page->charset);
  // Without a declared charset the key is left out altogether, not written as null.
  EXPECT_EQ(page->to_json(), "{\"html\":\"x\",\"url\":\"" + server.url() + "\",\"rawBase64\":\"eA==\"}");
}

TEST(DownloadPage, Latin1BytesGiveReplacementCharactersAndExactRawBytes) {
  // E9, E0 and E8 stand alone here and are not valid UTF-8. The declared charset is reported but
  // not applied: html is decoded as UTF-8 and gets three replacement characters, while raw_base64
  // keeps the exact bytes for a caller that wants to decode them itself.
  const std::string latin1 = "caf\xE9 \xE0 la cr\xE8me";
  FixtureServer server([&](const std::string&) { return Answer::html(latin1, "text/html; charset=ISO-8859-1"); });
  auto page = download_page(server.url(), page_test_options());
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->html, "caf\xEF\xBF\xBD \xEF\xBF\xBD la cr\xEF\xBF\xBDme");
  auto raw = kd::base64_decode(*page->raw_base64);
  ASSERT_TRUE(raw);
  EXPECT_EQ(std::string(raw->begin(), raw->end()), latin1);
  EXPECT_EQ(page->charset, "iso-8859-1");
}

TEST(DownloadPage, CutsTheBodyAtTwoMebibytesWithoutAnError) {
  const std::string start = "<html>";
  FixtureServer server([&](const std::string&) {
    // The start and the filler add up to 3 MiB, one more than a page may have. The surplus is cut
    // off silently, and the raw copy stops at the same byte as the text.
    return Answer::with(200, {"Content-Type: text/html"}, start, 3 * 1024 * 1024 - start.size());
  });
  auto page = download_page(server.url(), page_test_options());
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->html.size(), kMaxPageBytes);
  EXPECT_TRUE(page->html.starts_with(start));
  auto raw = kd::base64_decode(*page->raw_base64);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), kMaxPageBytes);
}

TEST(DownloadPage, ExactlyTwoMebibytesArriveWhole) {
  // The boundary itself: a body of exactly the limit must be neither shortened nor refused.
  FixtureServer server([&](const std::string&) { return Answer::with(200, {"Content-Type: text/html"}, "", kMaxPageBytes); });
  auto page = download_page(server.url(), page_test_options());
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->html.size(), kMaxPageBytes);
}

TEST(DownloadPage, RefusesWhatIsNoHtmlPage) {
  // A missing header is refused too, and so is one with a control byte, since its media type reads
  // as empty. The body always looks like HTML, which must not rescue the page.
  for (auto headers : std::vector<std::vector<std::string>>{
           {"Content-Type: image/png"}, {}, {"Content-Type: text/plain; charset=utf-8"},
           {"Content-Type: text/html\x01"}, {"Content-Type: text/htmlx"}, {"Content-Type: ;text/html"}}) {
    FixtureServer server([&](const std::string&) { return Answer::with(200, headers, "<html>"); });
    auto page = download_page(server.url(), page_test_options());
    ASSERT_FALSE(page) << (headers.empty() ? "no header" : headers[0]);
    EXPECT_EQ(page.error(), "Unsupported page content type");
  }
}

TEST(DownloadPage, StatusTexts) {
  FixtureServer server([](const std::string& path) {
    if (path == "/missing") return Answer::with(404, {"Content-Type: text/html"}, "gone");
    if (path == "/down") return Answer::with(503, {"Content-Type: text/html"}, "down");
    // Has no Content-Type, so getting the status text proves that the status is judged before the
    // type.
    if (path == "/odd") return Answer::with(599, {}, "");
    return Answer::with(204, {"Content-Type: text/html"}, "");
  });
  auto missing = download_page(server.url("/missing"), page_test_options());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "HTTP status client error (404 Not Found) for url (" + server.url("/missing") + ")");
  auto down = download_page(server.url("/down"), page_test_options());
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error(), "HTTP status server error (503 Service Unavailable) for url (" + server.url("/down") + ")");
  auto odd = download_page(server.url("/odd"), page_test_options());
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "HTTP status server error (599 <unknown status code>) for url (" + server.url("/odd") + ")");
  // Other final statuses go on to the content type.
  auto empty = download_page(server.url("/empty"), page_test_options());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->html, "");
}

// /r/<n> redirects n more times, then serves the page.
Answer redirect_chain(const std::string& path) {
  if (path.starts_with("/r/")) {
    // The number after "/r/" is the count of redirects still to come: "/r/2" leads to "/r/1", then
    // to "/r/0", which answers with the page.
    int n = std::stoi(path.substr(3));
    if (n > 0) return Answer::redirect("/r/" + std::to_string(n - 1));
    return Answer::html("end");
  }
  return Answer::with(404, {}, "");
}

TEST(DownloadPage, FollowsFourRedirectsAndRefusesAFifth) {
  FixtureServer server(redirect_chain);
  auto four = download_page(server.url("/r/4"), page_test_options());
  ASSERT_TRUE(four) << four.error();
  EXPECT_EQ(four->url, server.url("/r/0"));
  EXPECT_EQ(four->html, "end");

  // The count is cumulative for the server, so the five requests of the first fetch must be
  // subtracted.
  auto before = server.connections();
  auto five = download_page(server.url("/r/5"), page_test_options());
  ASSERT_FALSE(five);
  // The url named is the target that was not followed. From /r/5 four redirects lead to /r/1,
  // whose redirect to /r/0 is the fifth. That makes five connections, for /r/5 down to /r/1.
  EXPECT_EQ(five.error(), "error following redirect for url (" + server.url("/r/0") + "): too many redirects");
  // The fifth target is never requested.
  EXPECT_EQ(server.connections() - before, 5);
}

TEST(DownloadPage, RelativeAndOddLocations) {
  FixtureServer server([](const std::string& path) {
    if (path == "/abs") return Answer::html("done");
    if (path == "/no-location") return Answer::with(302, {"Content-Type: text/html"}, "stay");
    return Answer::with(404, {}, "");
  });
  // A relative reference, then a scheme-relative one to another port.
  FixtureServer front([&](const std::string& path) {
    // Resolved against /a/b/start this gives /a/c/next?x=1; the next handler branch matches only
    // if the fragment was not sent.
    if (path == "/a/b/start") return Answer::redirect("../c/next?x=1#frag", 301);
    // The leading spaces must be trimmed, and the missing scheme is taken from the current URL.
    if (path == "/a/c/next?x=1") return Answer::redirect("  //127.0.0.1:" + std::to_string(server.port()) + "/abs", 308);
    return Answer::with(404, {}, "");
  });
  auto page = download_page(front.url("/a/b/start"), page_test_options());
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->url, server.url("/abs"));
  EXPECT_EQ(page->html, "done");

  // A redirect status without a Location is the final response.
  auto stay = download_page(server.url("/no-location"), page_test_options());
  ASSERT_TRUE(stay) << stay.error();
  EXPECT_EQ(stay->html, "stay");
}

TEST(DownloadPage, RedirectsToRefusedAddressesStopWithoutConnecting) {
  // Listens on a loopback address the test policy refuses, so a connection that slipped through
  // would be counted instead of simply failing.
  FixtureServer spy([](const std::string&) { return Answer::html("private"); }, "127.0.0.2");
  // The list mixes refused addresses, a refused name, credentials, a foreign scheme and two texts
  // that do not parse. All must give the same "unsupported redirect" ending.
  const std::vector<std::string> targets = {
      spy.url("/"), "http://10.0.0.1/", "http://[::1]/", "http://localhost/", "https://u:p@127.0.0.1/",
      "ftp://127.0.0.1/", "http://exa mple.com/", "http://%zz/"};
  for (const auto& target : targets) {
    FixtureServer server([&](const std::string&) { return Answer::redirect(target); });
    auto page = download_page(server.url("/"), page_test_options());
    ASSERT_FALSE(page) << target;
    EXPECT_TRUE(page.error().starts_with("error following redirect for url (")) << page.error();
    EXPECT_TRUE(page.error().ends_with("): unsupported redirect")) << page.error();
  }
  EXPECT_EQ(spy.connections(), 0);
}

TEST(DownloadPage, ConnectsOnlyToTheAllowedAddressesOfAName) {
  FixtureServer server([](const std::string&) { return Answer::html("public"); });
  // A refused address of the same name listens on the same port; it must never see a connection.
  FixtureServer spy([](const std::string&) { return Answer::html("private"); }, "127.0.0.2", server.port());
  // The refused address comes first on purpose: a client that took the first entry, or tried the
  // entries in turn without filtering, would reach the spy.
  TableResolver resolver(TableResolver::Table{{"mixed.test", {"127.0.0.2", "10.0.0.1", "127.0.0.1"}},
                          {"mixed.test.", {"127.0.0.2", "127.0.0.1"}},
                          {"private.test", {"127.0.0.2", "192.168.0.1"}}});
  auto options = page_test_options(&resolver);
  const std::string port = std::to_string(server.port());

  // The second spelling is lower-cased but keeps its trailing dot, which is why the table has a
  // separate "mixed.test." entry.
  for (const std::string host : {"mixed.test", "MIXED.test."}) {
    auto page = download_page("http://" + host + ":" + port + "/p", options);
    ASSERT_TRUE(page) << host << ": " << page.error();
    EXPECT_EQ(page->html, "public");
    EXPECT_EQ(page->url, "http://" + kd::url::parse("http://" + host)->host->name + ":" + port + "/p");
  }
  // The connection goes to an address, yet the Host header must still carry the name and port from
  // the URL.
  EXPECT_NE(server.requests().at(0).find("Host: mixed.test:" + port), std::string::npos);

  auto refused = download_page("http://private.test:" + port + "/", options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "error sending request for url (http://private.test:" + port +
                                 "/): 不支持访问本机或局域网地址");
  auto unknown = download_page("http://unknown.test:" + port + "/", options);
  ASSERT_FALSE(unknown);
  // Only the beginning is compared; what follows "dns error" is left open, unlike the fixed text
  // for a name with no allowed address.
  EXPECT_TRUE(unknown.error().starts_with("error sending request for url (http://unknown.test:" + port + "/): dns error"))
      << unknown.error();
  EXPECT_EQ(spy.connections(), 0);
}

// Allows an address the first time it is asked (the resolver's filter) and never again (the socket).
class OnceThenRefuse final : public AddressPolicy {
 public:
  bool allows(const IpAddress& address) const override {
    // 0x7F000001 is 127.0.0.1. Other addresses are refused without being counted, so they cannot
    // use up the single permission.
    if (address.v6 || address.v4() != 0x7F000001) return false;
    // The old value is compared: the first call sees 0 and allows, the second sees 1 and refuses,
    // as do later ones.
    return calls_++ == 0;
  }
  // Mutable because allows() is const; the test also reads it to see how often the policy was
  // asked.
  mutable int calls_ = 0;
};

TEST(DownloadPage, TheSocketIsGuardedAgain) {
  FixtureServer server([](const std::string&) { return Answer::html("reached"); });
  TableResolver resolver(TableResolver::Table{{"rebind.test", {"127.0.0.1"}}});
  OnceThenRefuse policy;
  auto options = page_test_options(&resolver);
  options.policy = &policy;
  // The address itself passes parse_url only through the resolver: use a name.
  auto page = download_page("http://rebind.test:" + std::to_string(server.port()) + "/", options);
  ASSERT_FALSE(page);
  // The name passed the resolver's filter, so this text must come from the second check, made
  // before the socket connects. With the filter alone the server would have answered "reached".
  EXPECT_EQ(page.error(), "error sending request for url (http://rebind.test:" + std::to_string(server.port()) +
                              "/): 不支持访问本机或局域网地址");
  EXPECT_EQ(server.connections(), 0);
  // At least one question from the resolver and one from the socket.
  EXPECT_GE(policy.calls_, 2);
}

TEST(DownloadPage, EnvironmentProxiesAreIgnored) {
  FixtureServer server([](const std::string&) { return Answer::html("direct"); });
  FixtureServer proxy([](const std::string&) { return Answer::html("via proxy"); });
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  // Both spellings of each variable are set, so whichever one a client library reads would send
  // the request to the proxy server.
  for (const char* name : names) ::setenv(name, proxy_url.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  TableResolver resolver(TableResolver::Table{{"site.test", {"127.0.0.1"}}});
  auto by_name = download_page("http://site.test:" + std::to_string(server.port()) + "/", page_test_options(&resolver));
  auto by_address = download_page(server.url("/"), page_test_options());
  // Cleared before the first ASSERT, since a failing one leaves the test at once and would leave
  // the proxies set for the tests that follow.
  for (const char* name : names) ::unsetenv(name);
  ASSERT_TRUE(by_name) << by_name.error();
  ASSERT_TRUE(by_address) << by_address.error();
  EXPECT_EQ(by_name->html, "direct");
  EXPECT_EQ(by_address->html, "direct");
  EXPECT_EQ(proxy.connections(), 0);
}

TEST(DownloadPage, TimesOutWhenNoAnswerComes) {
  FixtureServer server([](const std::string&) {
    Answer a;
    a.hang = true;
    return a;
  });
  auto options = page_test_options();
  // The server accepts the request and stays silent, so connecting succeeds and only the overall
  // limit can end the fetch.
  options.total_timeout = std::chrono::milliseconds(300);
  auto page = download_page(server.url("/"), options);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), "error sending request for url (" + server.url("/") + "): operation timed out");
}

TEST(DownloadPage, OneDeadlineCoversEveryHop) {
  // Each hop answers in time on its own; together they exceed the whole-exchange limit.
  FixtureServer server([](const std::string& path) {
    Answer a = redirect_chain(path);
    // Five hops of 150 ms need 750 ms. Each one alone fits into the 400 ms allowed, but together
    // they do not.
    a.delay_ms = 150;
    return a;
  });
  auto options = page_test_options();
  options.total_timeout = std::chrono::milliseconds(400);
  auto page = download_page(server.url("/r/4"), options);
  ASSERT_FALSE(page);
  // Searched for and not compared whole, because the hop at which time runs out, and so the url in
  // the text, depends on the machine.
  EXPECT_NE(page.error().find("operation timed out"), std::string::npos) << page.error();
  EXPECT_LT(server.connections(), 5);
}

TEST(DownloadPage, ABodyThatBreaksOffFailsTheFetch) {
  FixtureServer server([](const std::string&) {
    // Six bytes arrive of a longer announced body. A body cut by the sender is an error, while one
    // cut at the size limit is not.
    Answer a = Answer::with(200, {"Content-Type: text/html"}, "<html>", 1000);
    a.close_early = true;
    return a;
  });
  auto page = download_page(server.url("/"), page_test_options());
  ASSERT_FALSE(page);
  EXPECT_TRUE(page.error().starts_with("error reading response body: ")) << page.error();
}

TEST(DownloadPage, AddressTextsComeFirst) {
  // Uses the real options without the loopback policy. The bare text, with no "error sending
  // request" in front, shows that the address was refused before any request was tried.
  auto local = download_page("http://127.1/", page_client_options());
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error(), "不支持访问本机或局域网地址");
  auto creds = download_page("https://u:p@example.com/", page_client_options());
  ASSERT_FALSE(creds);
  EXPECT_EQ(creds.error(), "仅支持不含登录凭据的 HTTP 或 HTTPS 图片地址");
}

TEST(FetchUpdatePage, RepliesHtmlPlatformAndUrlOnly) {
  FixtureServer server([](const std::string& path) {
    if (path == "/") return Answer::redirect("/home");
    return Answer::html("<title>Release</title>", "text/html; charset=latin1");
  });
  auto reply = fetch_update_page(page_test_options(), server.url("/"));
  ASSERT_TRUE(reply) << reply.error();
  // The url is the one after the redirect. Raw bytes and charset are left out even though the page
  // declares a charset. The platform is a literal, so this line expects a Linux x86-64 build.
  EXPECT_EQ(*reply, "{\"html\":\"<title>Release</title>\",\"platform\":\"linux-x86_64\",\"url\":\"" +
                        server.url("/home") + "\"}");
  // The same server is refused under the real options, so it was the test policy that made the
  // first call possible.
  auto failed = fetch_update_page(page_client_options(), server.url("/"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "不支持访问本机或局域网地址");

  // Checks only the form of the built-in address, HTTPS and a closing slash, without contacting
  // it.
  EXPECT_TRUE(std::string(release_page_url()).starts_with("https://"));
  EXPECT_TRUE(std::string(release_page_url()).ends_with("/"));
}

}  // namespace
