/*
 * Checks how a window's host values reach its page: page_flag_host_json turns them into one JSON
 * object, and page_flag_script places that object in a script as a literal. The tests cover the
 * field names and defaults, the escaping of awkward text, and the agreement between the names
 * written and the names the script reads. A field added on one side alone breaks that last check.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "core/json.hpp"
#include "platform/page_flag.hpp"

namespace kd::platform {
namespace {

PageFlagValues sample() {
  PageFlagValues v;
  v.window_label = "main";
  v.product_name = "KelpDawn";
  v.channel = "http://127.0.0.1:4000/ipc/";
  v.headers = {{"x-kelpdawn-window-token", "abc"}};
  // The braces are part of the value and must reach the page unchanged, as the first test expects.
  v.file_src = "http://127.0.0.1:4000/{scheme}/";
  v.event_stream = "http://127.0.0.1:4000/events";
  v.cloud_web_url = "http://127.0.0.1:5000";
  v.release_page_url = "https://maker.example/";
  v.support_email = "help@maker.example";
  v.canvas_input = true;
  return v;
}

TEST(PageFlag, HostValuesBecomeOneObject) {
  auto parsed = json::parse(page_flag_host_json(sample()));
  ASSERT_TRUE(parsed) << parsed.error();
  const auto& v = *parsed;
  EXPECT_EQ(v["windowLabel"], "main");
  EXPECT_EQ(v["channel"], "http://127.0.0.1:4000/ipc/");
  EXPECT_EQ(v["headers"]["x-kelpdawn-window-token"], "abc");
  EXPECT_EQ(v["fileSrc"], "http://127.0.0.1:4000/{scheme}/");
  // The sample never sets this value, yet the key is still written, as an empty string.
  EXPECT_EQ(v["mediaBase"], "");
  EXPECT_EQ(v["events"]["kind"], "stream");
  EXPECT_EQ(v["events"]["url"], "http://127.0.0.1:4000/events");
  EXPECT_EQ(v["cloudWebUrl"], "http://127.0.0.1:5000");
  EXPECT_EQ(v["releasePageUrl"], "https://maker.example/");
  EXPECT_EQ(v["supportEmail"], "help@maker.example");
  EXPECT_EQ(v["canvasInput"], true);

  PageFlagValues evaluate;
  auto plain = json::parse(page_flag_host_json(evaluate));
  ASSERT_TRUE(plain);
  // Without an event stream the kind switches from "stream" to "evaluate", and the whole object is
  // compared, so no url key may be left in it.
  EXPECT_EQ((*plain)["events"], json::Value({{"kind", "evaluate"}}));
  EXPECT_EQ((*plain)["canvasInput"], false);
}

TEST(PageFlag, ScriptCarriesTheValuesAsOneLiteral) {
  PageFlagValues v = sample();
  // The label holds U+2028 and then text that would close a string literal and start a call. The
  // C++ literal is split in two because b is a hex digit and would otherwise be read as part of
  // the \xA8 escape.
  v.window_label = "a\xE2\x80\xA8" "b\");alert(1);//";
  std::string script = page_flag_script(v);
  // The placeholder must be gone, which shows that the values were put in its place.
  EXPECT_EQ(script.find("})(__KELPDAWN_HOST__);"), std::string::npos);
  EXPECT_NE(script.find("window.__KELPDAWN__"), std::string::npos);
  EXPECT_NE(script.find("\"windowLabel\":\"a\\u2028b\\\");alert(1);//\""), std::string::npos);
  // U+2028 may appear only as an escape: older JavaScript engines treat the raw character as a
  // line end, which breaks a string literal.
  EXPECT_EQ(script.find("\xE2\x80\xA8"), std::string::npos);
}

// The script reads the host values as HOST.<name>: every value written is read under the same
// name, and the script reads no value the hosts do not write.
TEST(PageFlag, ScriptReadsEveryHostValueByItsName) {
  auto parsed = json::parse(page_flag_host_json(sample()));
  ASSERT_TRUE(parsed) << parsed.error();
  std::set<std::string> written;
  for (const auto& [name, value] : parsed->items()) written.emplace(name);

  const std::string script = page_flag_script(sample());
  std::set<std::string> read;
  // Captures just the first name after the dot, so HOST.events.url would count as events, matching
  // the top-level keys collected above. The word boundary keeps longer identifiers ending in HOST
  // out.
  const std::regex member(R"(\bHOST\.(\w+))");
  for (auto it = std::sregex_iterator(script.begin(), script.end(), member); it != std::sregex_iterator(); ++it) {
    read.insert((*it)[1].str());
  }
  EXPECT_EQ(read, written);
  // Two empty sets would also be equal, so one known name proves that something was compared.
  EXPECT_TRUE(written.contains("releasePageUrl"));
}

}  // namespace
}  // namespace kd::platform
