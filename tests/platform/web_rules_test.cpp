/*
 * Pins down the text rules between the native side and the web page: escaping JSON for scripts,
 * event names, URL origins, locale names and byte ranges. The functions are called directly with
 * fixed strings, so the tests need no web view and no order among themselves.
 */
#include <gtest/gtest.h>

#include "platform/scheme.hpp"
#include "platform/web_rules.hpp"

namespace kd::platform {
namespace {

TEST(WebRules, ScriptLiteralEscapesLineAndParagraphSeparators) {
  // The bytes E2 80 A8 and E2 80 A9 are U+2028 and U+2029; U+2027, just below them, must stay
  // unescaped. The literal is split because b and c are hex digits and would otherwise join the
  // escape before them.
  std::string json = "\"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c\xE2\x80\xA7\"";
  EXPECT_EQ(json_as_script_literal(json), "\"a\\u2028b\\u2029c\xE2\x80\xA7\"");
}

TEST(WebRules, EventScriptCarriesNameAndPayloadAsLiterals) {
  // The name tries to close its string and call, so its quote must come out escaped.
  std::string s = event_script("x\");alert(1);//", "{\"k\":\"</script>\xE2\x80\xA8\"}");
  EXPECT_NE(s.find("dispatch(\"x\\\");alert(1);//\",{\"k\":\"</script>\\u2028\"})"), std::string::npos) << s;
}

TEST(WebRules, EventNames) {
  EXPECT_TRUE(is_valid_event_name("collector-drop"));
  EXPECT_TRUE(is_valid_event_name("a/b:c_d"));
  EXPECT_FALSE(is_valid_event_name(""));
  EXPECT_FALSE(is_valid_event_name("a b"));
  EXPECT_FALSE(is_valid_event_name(std::string(129, 'a')));
  EXPECT_TRUE(is_native_event("desktop-quit-request"));
  EXPECT_TRUE(is_native_event("desktop-close-request"));
  EXPECT_TRUE(is_native_event("desktop-file-drop"));
  EXPECT_FALSE(is_native_event("collector-drop"));
  EXPECT_FALSE(is_native_event("Desktop-quit-request"));
}

TEST(WebRules, Origins) {
  EXPECT_EQ(url_origin("kdapp://localhost/index.html?x#y"), "kdapp://localhost");
  EXPECT_EQ(url_origin("KDAPP://LocalHost"), "kdapp://localhost");
  // User information is dropped from the origin, while an explicit port is kept.
  EXPECT_EQ(url_origin("https://user@evil.example:8443/x"), "https://evil.example:8443");
  EXPECT_EQ(url_origin("about:blank"), std::nullopt);
  EXPECT_EQ(url_origin("kdapp:localhost"), std::nullopt);
}

TEST(WebRules, LocaleNames) {
  EXPECT_EQ(locale_to_bcp47("zh_CN.UTF-8"), "zh-CN");
  EXPECT_EQ(locale_to_bcp47("en_US@euro"), "en-US");
  EXPECT_EQ(locale_to_bcp47("de"), "de");
  EXPECT_EQ(locale_to_bcp47("C"), std::nullopt);
  EXPECT_EQ(locale_to_bcp47("POSIX"), std::nullopt);
  EXPECT_EQ(locale_to_bcp47("C.UTF-8"), std::nullopt);
  EXPECT_EQ(locale_to_bcp47("x"), std::nullopt);
}

TEST(Ranges, Parse) {
  // Range ends are inclusive, so 0-0 is one byte. A suffix longer than the content, such as -10 of
  // 5, starts at 0. A malformed or reversed range counts as no range, not as an unsatisfiable one.
  auto r = parse_range("bytes=0-0", 5);
  EXPECT_EQ(r.kind, RangeKind::satisfiable);
  EXPECT_EQ(r.range.end, 0u);
  EXPECT_EQ(parse_range("bytes=-0", 5).kind, RangeKind::unsatisfiable);
  EXPECT_EQ(parse_range("bytes=0-", 0).kind, RangeKind::unsatisfiable);
  EXPECT_EQ(parse_range("bytes=3-2", 5).kind, RangeKind::none);
  EXPECT_EQ(parse_range("bytes=a-2", 5).kind, RangeKind::none);
  EXPECT_EQ(parse_range("bytes=-10", 5).range.start, 0u);
  EXPECT_EQ(parse_range("Bytes= 1 - 2 ", 5).kind, RangeKind::satisfiable);
}

}  // namespace
}  // namespace kd::platform
