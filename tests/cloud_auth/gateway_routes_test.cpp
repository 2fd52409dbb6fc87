/*
 * Checks how a method and a path with its query are matched to one numbered gateway route, and how
 * a request for that route is then given its body and headers. Preparing a request runs its checks
 * in a fixed order, path first, then body, then revision, and reports the first fault as an error
 * string. The later tests cover the smaller rules on their own: entity tags and the looser check
 * on request paths. The tests work from tables of cases and share one valid id and one valid
 * token.
 */
#include "cloud_auth/gateway_routes.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kd::cloud_auth {
namespace {

const std::string kId = "0b7d3b7e-5a8f-4c1e-9f55-2b1c3d4e5f60";
// 43 characters of six bits carry 258 bits, two more than 32 bytes need, so the last character
// must have its two lowest bits clear. E stands for 4 and A for 0, which fit; B stands for 1 and
// is refused further down.
const std::string kToken = std::string(42, 'A') + "E";  // 43 characters for 32 bytes

// A failed match gives 0, which no case below uses as a route number.
int route_number(std::string_view method, const std::string& path) {
  auto route = match_gateway_route(method, path);
  return route ? (*route)->number : 0;
}

// Gives "matched" on success so that a table can hold both outcomes as plain text.
std::string match_error(std::string_view method, const std::string& path) {
  auto route = match_gateway_route(method, path);
  return route ? "matched" : route.error();
}

TEST(GatewayRoutes, EveryRouteMatchesItsOwnPathAndNoOther) {
  struct Case {
    const char* method;
    std::string path;
    int number;
  };
  const std::string c = "/canvases/" + kId;
  // The live, wait and mode samples carry a query because those routes do not match without one;
  // the others are given as bare paths.
  const Case cases[] = {
      {"GET", "/quota", 1},
      {"GET", "/changes", 2},
      {"GET", "/canvases", 3},
      {"GET", "/collaborations", 4},
      {"GET", "/account/profile", 5},
      {"GET", "/account/sessions", 6},
      {"GET", "/assets/" + kId, 7},
      {"GET", "/mutations/" + kId, 8},
      {"GET", "/assets/uploads/" + kId, 9},
      {"GET", c + "/sharing", 10},
      {"GET", c + "/manifest", 11},
      {"GET", c + "/live?after=0", 12},
      {"GET", c + "/live/wait?after=12", 13},
      {"GET", c + "/live/mode?generation=3", 14},
      {"GET", c + "/live/history", 15},
      {"GET", c + "/live/removed", 16},
      {"GET", c + "/live/snapshot", 17},
      {"GET", c + "/live/history/7", 18},
      {"DELETE", "/assets/uploads/" + kId, 19},
      {"POST", "/account/sessions/" + kId + "/revoke", 20},
      {"POST", "/account/welcome/complete", 21},
      {"POST", "/assets/uploads", 22},
      {"POST", "/assets/uploads/" + kId + "/complete", 23},
      {"POST", "/shared/" + kToken + "/leave", 24},
      {"POST", c + "/sharing", 25},
      {"POST", c + "/commits", 26},
      {"POST", c + "/live/ops", 27},
      {"POST", c + "/live/open", 28},
      {"POST", c + "/live/enable", 29},
      {"POST", c + "/live/remove", 30},
      {"POST", c + "/live/disable", 31},
  };
  // Collects the numbers that came up, to show at the end that the samples cover the whole table.
  std::set<int> seen;
  for (const auto& k : cases) {
    EXPECT_EQ(route_number(k.method, k.path), k.number) << k.method << " " << k.path;
    seen.insert(k.number);
    // Other methods, a trailing slash and an empty segment never match.
    for (const char* other : {"GET", "POST", "DELETE", "PUT", "PATCH", "HEAD", "get", "post"}) {
      // The route's own method is skipped. The lower-case spellings stay in, since methods are
      // compared with regard to case.
      if (std::string_view(other) == k.method) continue;
      int n = route_number(other, k.path);
      if (n != 0) {
        // The same path may exist under another method (GET and POST of sharing, GET and DELETE of uploads).
        EXPECT_NE(n, k.number) << other << " " << k.path;
      }
    }
    // Without a question mark, find returns npos and substr takes the whole path, so the query
    // below stays empty.
    std::string path_part = k.path.substr(0, k.path.find('?'));
    // The query keeps its question mark, so it can be put back after the path has been changed.
    std::string query = k.path.size() > path_part.size() ? k.path.substr(path_part.size()) : "";
    // The slash goes in before the query: "/live?after=0" becomes "/live/?after=0", which leaves
    // the path at fault and not the query.
    EXPECT_EQ(match_error(k.method, path_part + "/" + query), "cloud_invalid_path") << k.path;
    auto cut = path_part.rfind('/');
    // The second piece still begins with its slash, so adding one more leaves an empty segment:
    // "/account/profile" becomes "/account//profile".
    EXPECT_EQ(match_error(k.method, path_part.substr(0, cut) + "/" + path_part.substr(cut) + query), "cloud_invalid_path");
  }
  // With 31 different numbers matched and 31 entries in the table, no entry is left without a
  // sample.
  EXPECT_EQ(seen.size(), 31u);
  EXPECT_EQ(gateway_routes().size(), 31u);
}

TEST(GatewayRoutes, MethodAndPathForms) {
  struct Case {
    std::string method;
    std::string path;
    const char* result;
  };
  // Two errors are told apart here. A method of proper form that no route uses, such as "get" or
  // "PATCH", counts as an unknown path, while an empty one or one with a space or line break is an
  // invalid method. A route without parameters refuses any query, even a bare question mark. A
  // history number goes up to 9007199254740991, which is 2^53 - 1, with no leading zero.
  const Case cases[] = {
      {"get", "/quota", "cloud_invalid_path"},
      {"PUT", "/quota", "cloud_invalid_path"},
      {"PATCH", "/canvases/" + kId + "/sharing", "cloud_invalid_path"},
      {"GE T", "/quota", "cloud_invalid_method"},
      {"", "/quota", "cloud_invalid_method"},
      {"GET\r\n", "/quota", "cloud_invalid_method"},
      {"GET", "", "cloud_invalid_path"},
      {"GET", "quota", "cloud_invalid_path"},
      {"GET", "//quota", "cloud_invalid_path"},
      {"GET", "/", "cloud_invalid_path"},
      {"GET", "?", "cloud_invalid_path"},
      {"GET", "/quota?", "cloud_invalid_path"},
      {"GET", "/quota?a=1", "cloud_invalid_path"},
      {"GET", "/quota/", "cloud_invalid_path"},
      {"GET", "/account//profile", "cloud_invalid_path"},
      {"GET", "/assets/" + std::string("0B7D3B7E-5A8F-4C1E-9F55-2B1C3D4E5F60"), "cloud_invalid_path"},
      {"GET", "/assets/00000000-0000-0000-0000-000000000000", "cloud_invalid_path"},
      {"GET", "/assets/0b7d3b7e5a8f4c1e9f552b1c3d4e5f60", "cloud_invalid_path"},
      {"POST", "/shared/" + std::string(43, 'A') + "/leave", "matched"},
      {"POST", "/shared/" + std::string(42, 'A') + "B/leave", "cloud_invalid_path"},
      {"POST", "/shared/" + std::string(44, 'A') + "/leave", "cloud_invalid_path"},
      {"GET", "/canvases/" + kId + "/live/history/9007199254740991", "matched"},
      {"GET", "/canvases/" + kId + "/live/history/9007199254740992", "cloud_invalid_path"},
      {"GET", "/canvases/" + kId + "/live/history/01", "cloud_invalid_path"},
      {"GET", "/canvases/" + kId + "/live/history/0", "matched"},
  };
  for (const auto& k : cases) EXPECT_EQ(match_error(k.method, k.path), k.result) << k.method << " " << k.path;
}

TEST(GatewayRoutes, QueryRules) {
  struct Case {
    std::string path;
    bool ok;
  };
  const std::string live = "/canvases/" + kId + "/live";
  // Paging is optional, but a question mark must be followed by well-formed pairs, each name once.
  // The limit runs from 1 to 100 and may have leading zeros, so 007 passes. /changes pages by
  // after and /canvases by cursor, and neither takes the other's. The live routes differ: their
  // one parameter is required, and 01 is refused there.
  const Case cases[] = {
      {"/changes", true},
      {"/changes?limit=100&after=0", true},
      {"/changes?after=9007199254740991&limit=1", true},
      {"/changes?limit=007", true},
      {"/changes?", false},
      {"/changes?limit=0", false},
      {"/changes?limit=101", false},
      {"/changes?limit=+1", false},
      {"/changes?limit=", false},
      {"/changes?limit=1&limit=2", false},
      {"/changes?after=1&after=1", false},
      {"/changes?cursor=" + kId, false},
      {"/changes?after=9007199254740992", false},
      {"/changes?after=99999999999999999999999", false},
      {"/changes?&limit=1", false},
      {"/changes?limit=1&", false},
      {"/changes?limit=1&&after=2", false},
      {"/changes?limit", false},
      {"/changes?other=1", false},
      {"/canvases?cursor=" + kId, true},
      {"/canvases?limit=50&cursor=" + kId, true},
      {"/canvases?cursor=0B7D3B7E-5A8F-4C1E-9F55-2B1C3D4E5F60", false},
      {"/canvases?after=1", false},
      {live, false},
      {live + "?after=0", true},
      {live + "?after=01", false},
      {live + "?after=", false},
      {live + "?after=1&after=2", false},
      {live + "?after=1&limit=2", false},
      {live + "?generation=1", false},
      {live + "/wait?after=9007199254740991", true},
      {live + "/wait", false},
      {live + "/mode?generation=0", true},
      {live + "/mode?after=0", false},
      {live + "/mode", false},
      {live + "/history?after=1", false},
  };
  for (const auto& k : cases) {
    // Query faults share the code of an unknown path, so a caller learns that the request doesn't
    // match but not which part was wrong.
    EXPECT_EQ(match_error("GET", k.path), k.ok ? "matched" : "cloud_invalid_path") << k.path;
  }
}

TEST(GatewayRoutes, LiveSequenceAndPaginationHelpers) {
  EXPECT_TRUE(live_sequence("0"));
  EXPECT_TRUE(live_sequence("9007199254740991"));
  // This is 2^53, one past the largest accepted value. The check works on the text, so signs,
  // exponents and a doubled zero fail too.
  EXPECT_FALSE(live_sequence("9007199254740992"));
  EXPECT_FALSE(live_sequence("00"));
  EXPECT_FALSE(live_sequence(""));
  EXPECT_FALSE(live_sequence("-1"));
  EXPECT_FALSE(live_sequence("1e3"));
  // An empty query is refused, in line with "/changes?" failing above while "/changes" without the
  // question mark matches.
  EXPECT_FALSE(pagination_query("", true));
  EXPECT_TRUE(pagination_query("limit=1", false));
}

// Reduces a prepared request to "ok" or its error. The revision may be left out, since most cases
// have none.
std::string prepare_error(std::string method, std::string path, std::optional<json::Value> body,
                          std::optional<std::string> revision = std::nullopt) {
  auto r = prepare_gateway_request(method, path, body, revision);
  return r ? "ok" : r.error();
}

TEST(GatewayRequests, BodiesAreRefusedOnGetAndDeleteAndLimitedInSize) {
  const std::string upload = "/assets/uploads/" + kId;
  EXPECT_EQ(prepare_error("GET", "/quota", json::Value::object()), "cloud_invalid_body");
  // Any value other than null counts as a body, even the number 0. A JSON null is treated like no
  // body at all, as the next check shows.
  EXPECT_EQ(prepare_error("GET", "/quota", json::Value(0)), "cloud_invalid_body");
  EXPECT_EQ(prepare_error("GET", "/quota", json::Value(nullptr)), "ok");
  EXPECT_EQ(prepare_error("GET", "/quota", std::nullopt), "ok");
  EXPECT_EQ(prepare_error("DELETE", upload, json::Value::array()), "cloud_invalid_body");
  // The path is checked before the body.
  EXPECT_EQ(prepare_error("GET", "/quota?", json::Value::object()), "cloud_invalid_path");

  // {"a":"..."} is 8 bytes plus the text.
  const std::size_t limit = kGatewayBodyLimit;
  // The letter x takes one byte and no escape, so the length of the text sets the size of the body
  // exactly: the first value reaches the limit and the second goes one byte over.
  json::Value at_limit = {{"a", std::string(limit - 8, 'x')}};
  json::Value over = {{"a", std::string(limit - 7, 'x')}};
  auto ok = prepare_gateway_request("POST", "/assets/uploads", at_limit, std::nullopt);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body->size(), limit);
  EXPECT_EQ(prepare_error("POST", "/assets/uploads", over), "cloud_description_too_large");
}

TEST(GatewayRequests, BodyIsCompactWithKeysInByteOrderAndContentTypeAlwaysFirst) {
  // Byte order puts capitals before small letters, so Alpha comes first although it is written
  // second here. The nested object has to be sorted as well.
  json::Value body = {{"zeta", 1}, {"Alpha", {{"b", true}, {"a", nullptr}}}, {"mid", 1.5}};
  auto r = prepare_gateway_request("POST", "/account/welcome/complete", body, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->body, R"({"Alpha":{"a":null,"b":true},"mid":1.5,"zeta":1})");
  ASSERT_EQ(r->headers.size(), 1u);
  EXPECT_EQ(r->headers[0], (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
  auto get = prepare_gateway_request("GET", "/quota", std::nullopt, std::nullopt);
  ASSERT_TRUE(get);
  EXPECT_FALSE(get->body);
  // Content-Type is sent on a GET too, although there is no body for it to describe.
  EXPECT_EQ(get->headers.size(), 1u);
  // A null body on a POST leaves the request without a body; it is not sent as the text "null".
  auto post_without_body = prepare_gateway_request("POST", "/assets/uploads", json::Value(nullptr), std::nullopt);
  ASSERT_TRUE(post_without_body);
  EXPECT_FALSE(post_without_body->body);
}

TEST(GatewayRequests, RevisionRulesOfTheCommitRoute) {
  const std::string commits = "/canvases/" + kId + "/commits";
  // The revision is given twice, in the body and as an argument, and the two must agree. It then
  // goes out in If-Match, in the double quotes an entity tag needs.
  auto with = prepare_gateway_request("POST", commits, json::Value{{"baseRevision", "r-1"}, {"x", 1}}, "r-1");
  ASSERT_TRUE(with);
  ASSERT_EQ(with->headers.size(), 2u);
  EXPECT_EQ(with->headers[0].first, "Content-Type");
  EXPECT_EQ(with->headers[1], (std::pair<std::string, std::string>{"If-Match", "\"r-1\""}));

  // A null baseRevision without a revision argument stands for a first commit. In HTTP,
  // If-None-Match with a star lets the request through where nothing exists yet.
  auto without = prepare_gateway_request("POST", commits, json::Value{{"baseRevision", nullptr}}, std::nullopt);
  ASSERT_TRUE(without);
  EXPECT_EQ(without->headers[1], (std::pair<std::string, std::string>{"If-None-Match", "*"}));
  // An object without the member is treated as if baseRevision were null.
  EXPECT_EQ(prepare_error("POST", commits, json::Value::object()), "ok");

  struct Case {
    std::optional<json::Value> body;
    std::optional<std::string> revision;
    const char* result;
  };
  const std::string r128(128, 'r');
  // The commit route needs a body even when there is no revision. Types must agree as well, so the
  // number 1 does not match the text "1". Equal values are still refused when their form is wrong:
  // a space, a quote, an empty text, a letter outside ASCII or 129 bytes, where 128 pass.
  const Case cases[] = {
      {json::Value{{"baseRevision", "r-1"}}, std::nullopt, "cloud_invalid_revision"},
      {json::Value{{"baseRevision", "r-1"}}, "r-2", "cloud_invalid_revision"},
      {json::Value{{"baseRevision", 1}}, "1", "cloud_invalid_revision"},
      {json::Value::object(), "r-1", "cloud_invalid_revision"},
      {std::nullopt, "r-1", "cloud_invalid_revision"},
      {std::nullopt, std::nullopt, "cloud_invalid_revision"},
      {json::Value(nullptr), std::nullopt, "cloud_invalid_revision"},
      {json::Value{{"baseRevision", "a b"}}, "a b", "cloud_invalid_revision"},
      {json::Value{{"baseRevision", "a\"b"}}, "a\"b", "cloud_invalid_revision"},
      {json::Value{{"baseRevision", ""}}, "", "cloud_invalid_revision"},
      {json::Value{{"baseRevision", r128}}, r128, "ok"},
      {json::Value{{"baseRevision", r128 + "r"}}, r128 + "r", "cloud_invalid_revision"},
      {json::Value{{"baseRevision", "!#~"}}, "!#~", "ok"},
      {json::Value{{"baseRevision", "é"}}, "é", "cloud_invalid_revision"},
  };
  for (const auto& k : cases) {
    // On a failure this prints the body and the revision, with "none" for an absent one, because
    // the table has no names for its rows.
    EXPECT_EQ(prepare_error("POST", commits, k.body, k.revision), k.result)
        << (k.body ? k.body->dump() : "none") << " / " << k.revision.value_or("none");
  }
  // A revision on any other route, even an empty one.
  EXPECT_EQ(prepare_error("POST", "/assets/uploads", json::Value::object(), "r-1"), "cloud_invalid_revision");
  EXPECT_EQ(prepare_error("GET", "/quota", std::nullopt, ""), "cloud_invalid_revision");
  // A body fault wins over a revision fault.
  EXPECT_EQ(prepare_error("GET", "/quota", json::Value::object(), "r"), "cloud_invalid_body");
}

// A usable tag comes back unchanged, with its quotes and any weak prefix. Up to 132 bytes of
// printable ASCII pass, and the space is allowed here, unlike in a revision. Quotes are not
// required.
TEST(GatewayRequests, EntityTags) {
  EXPECT_EQ(usable_etag("\"abc\""), "\"abc\"");
  EXPECT_EQ(usable_etag("W/\"a b\""), "W/\"a b\"");
  EXPECT_EQ(usable_etag(std::string(132, 'e')), std::string(132, 'e'));
  EXPECT_EQ(usable_etag(std::string(133, 'e')), std::nullopt);
  EXPECT_EQ(usable_etag("a\x7f"), std::nullopt);
  EXPECT_EQ(usable_etag("a\tb"), std::nullopt);
  EXPECT_EQ(usable_etag("caf\xc3\xa9"), std::nullopt);
  EXPECT_EQ(usable_etag(std::nullopt), std::nullopt);
  // An empty tag stays a present, empty value and is not turned into the missing one above.
  EXPECT_EQ(usable_etag(""), "");
}

TEST(RequestPaths, BuilderRules) {
  struct Case {
    std::string path;
    bool ok;
  };
  // This check looks at the form of a path and not at the routes, so "/" passes here although no
  // route matches it. Two dots in a row are refused anywhere, inside a segment and in the query
  // too, as are the percent sign, the hash, the backslash and line breaks.
  const Case cases[] = {
      {"/quota", true},
      {"/changes?limit=1", true},
      {"/", true},
      {"", false},
      {"quota", false},
      {"/a/../b", false},
      {"/a..b", false},
      {"/quota?x=..", false},
      {"/a%2F", false},
      {"/a#b", false},
      {"/a\\b", false},
      {"/a\rb", false},
      {"/a\nb", false},
  };
  for (const auto& k : cases) EXPECT_EQ(valid_request_path(k.path), k.ok) << k.path;
}

}  // namespace
}  // namespace kd::cloud_auth
