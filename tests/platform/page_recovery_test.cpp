// A window's answer to the end of its page's web process: reload, and tell the user (once) when
// the page ends again within the window after a reload.
#include "platform/page_recovery.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kd::platform {
namespace {

using namespace std::chrono_literals;
using Step = PageRecovery::Step;

TEST(PageRecovery, ReloadsUnlessThePageEndsAgainWithinTheWindowOfTheReload) {
  // Times are passed in rather than read from the clock, so the edges can be tested to the
  // millisecond without sleeping. The offset keeps t0 apart from a default time point.
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> endings;  // after t0
    std::vector<Step> steps;
  };
  // The default window is 30 seconds with its end excluded: 29,999 ms after a reload tells the
  // user, 30,000 ms reloads again. In the fifth case the page reloads at 40 s, so the ending at 69
  // s is only 29 s later and is reported. Once the user has been told the state is final: even the
  // ending at 60 s, long after the last reload, yields nothing.
  const std::vector<Case> cases = {
      {"once", {0ms}, {Step::reload}},
      {"again just inside the window", {0ms, 29'999ms}, {Step::reload, Step::tell_the_user}},
      {"again at once", {0ms, 0ms}, {Step::reload, Step::tell_the_user}},
      {"again once the window has passed", {0ms, 30'000ms}, {Step::reload, Step::reload}},
      {"the window counts from the latest reload", {0ms, 40'000ms, 69'000ms}, {Step::reload, Step::reload, Step::tell_the_user}},
      {"told once, then left alone", {0ms, 1'000ms, 2'000ms, 60'000ms},
       {Step::reload, Step::tell_the_user, Step::nothing, Step::nothing}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, since the latest reload and whether the user was told carry over
    // between calls.
    PageRecovery recovery;
    std::vector<Step> steps;
    for (auto at : c.endings) steps.push_back(recovery.process_ended(t0 + at));
    EXPECT_EQ(steps, c.steps);
  }
  // With a window of 2 s, the ending at 2 s falls on the edge and reloads, which restarts the
  // count; the one at 3 s is then 1 s after that reload and is reported.
  PageRecovery short_window(2s);
  EXPECT_EQ(short_window.process_ended(t0), Step::reload);
  EXPECT_EQ(short_window.process_ended(t0 + 2s), Step::reload);
  EXPECT_EQ(short_window.process_ended(t0 + 3s), Step::tell_the_user);
}

TEST(PageRecovery, TheMessageSpeaksTheLanguageOfTheNativeTexts) {
  struct Case {
    const char* language;
    const char* message;
    const char* close;
  };
  // Language tags are matched whole and by exact case: a bare "zh" does not fall to either Chinese
  // text, and "EN" gets English only because it is the fallback.
  for (const Case& c : {Case{"zh-CN", "界面已停止运行，请重新启动岚苇。", "关闭"},
                        Case{"zh-TW", "介面已停止運作，請重新啟動岚苇。", "關閉"},
                        Case{"en", "The interface has stopped. Please restart KelpDawn.", "Close"},
                        // Before the interface names its language, and anything else: English.
                        Case{"", "The interface has stopped. Please restart KelpDawn.", "Close"},
                        Case{"fr", "The interface has stopped. Please restart KelpDawn.", "Close"},
                        Case{"zh", "The interface has stopped. Please restart KelpDawn.", "Close"},
                        Case{"EN", "The interface has stopped. Please restart KelpDawn.", "Close"}}) {
    SCOPED_TRACE(c.language);
    const InterfaceStoppedTexts texts = interface_stopped_texts(c.language);
    EXPECT_EQ(texts.message, c.message);
    EXPECT_EQ(texts.close, c.close);
  }
}

}  // namespace
}  // namespace kd::platform
