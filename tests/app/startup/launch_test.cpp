// Deep links and launch markers through the setup hook and the command table on the fake platform.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/startup/deep_links.hpp"
#include "app/harness.hpp"
#include "app/startup/startup.hpp"

namespace kd::app {
namespace {

using test::Harness;
using test::obj;
using test::TempDir;

namespace fs = std::filesystem;

// An id starts with a letter or digit, continues with letters, digits, "-" or "_", and has at most
// 128 characters. Nothing is decoded or trimmed: a%62 is refused rather than read as "ab", and a
// second parameter, a fragment or a scheme in capitals makes the whole link invalid.
TEST(DeepLinks, LinkFormsAndIds) {
  const std::string id128(128, 'a');
  struct Case {
    std::string link;
    std::optional<std::string> id;
  } cases[] = {
      {"kelpdawn://open?canvas=abc", "abc"},
      {"kelpdawn://open/?canvas=abc", "abc"},
      {"kelpdawn://open?canvas=A-b_9", "A-b_9"},
      {"kelpdawn://open?canvas=9", "9"},
      {"kelpdawn://open?canvas=" + id128, id128},
      {"kelpdawn://open?canvas=" + id128 + "a", std::nullopt},
      {"kelpdawn://open?canvas=", std::nullopt},
      {"kelpdawn://open/?canvas=", std::nullopt},
      {"kelpdawn://open?canvas=-abc", std::nullopt},
      {"kelpdawn://open?canvas=_abc", std::nullopt},
      {"kelpdawn://open?canvas=a&b=c", std::nullopt},
      {"kelpdawn://open?canvas=a%62", std::nullopt},
      {"kelpdawn://open?canvas=a.b", std::nullopt},
      {"kelpdawn://open?canvas=ab\xc3\xa9", std::nullopt},
      {"kelpdawn://open?canvas=abc#top", std::nullopt},
      {"kelpdawn://open?canvas=ab c", std::nullopt},
      {"KELPDAWN://open?canvas=abc", std::nullopt},
      {"kelpdawn://other?canvas=abc", std::nullopt},
      {"kelpdawn://open?board=abc", std::nullopt},
      {"kelpdawn:", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto id = startup::canvas_id_from_link(c.link);
    // Converted to an optional string so that a refused link compares as no value, not as an empty
    // id.
    EXPECT_EQ(id ? std::optional<std::string>(*id) : std::nullopt, c.id) << c.link;
  }
}

// A program that has already run its setup hook. Links, arguments and data folder have to be in
// place before `setup()`, which reads them. `dir` is declared before `h`, so the folder is removed
// only after the harness is gone.
struct Started {
  TempDir dir;
  Harness h;
  explicit Started(std::vector<std::string> startup_links = {}, std::vector<std::string> args = {"kelpdawn"}) {
    h.shell.add_window("collector");
    h.system.data = dir.path();
    h.system.args = std::move(args);
    h.deep_links.startup_links = std::move(startup_links);
    h.setup();
  }
  // Counts the events and checks that each went to the main window with a null payload. The event
  // carries no id; the page fetches it with `desktop_take_open_canvas`.
  int open_events() {
    int n = 0;
    for (const auto& e : h.shell.events()) {
      if (e.event == "desktop-open-canvas") {
        EXPECT_EQ(e.window, "main");
        EXPECT_EQ(e.payload, "null");
        ++n;
      }
    }
    return n;
  }
  // Gives the raw JSON reply, so an id appears in quotes. Taking also empties the slot, and a
  // second take gives null.
  std::string take(const std::string& window = "main") { return h.call("desktop_take_open_canvas", obj("{}"), window).data; }
};

// Three links with one invalid id give two events. The slot holds a single id, so "second"
// replaces "first". The collector's attempt gets null and must leave the id for the main window.
TEST(DeepLinks, EveryValidLinkOfADeliverySendsAnEventAndTheLastIdWaits) {
  Started s({}, {"kelpdawn", "--background"});
  ASSERT_FALSE(s.h.shell.shown("main"));
  s.h.deep_links.deliver({"kelpdawn://open?canvas=first", "kelpdawn://open?canvas=bad.id",
                          "kelpdawn://open/?canvas=second"});
  EXPECT_TRUE(s.h.shell.shown("main"));
  EXPECT_EQ(s.open_events(), 2);
  EXPECT_EQ(s.take("collector"), "null");  // only the main window takes it
  EXPECT_EQ(s.take(), "\"second\"");
  EXPECT_EQ(s.take(), "null");
}

// Started in the background, the window is hidden, so a link that wrongly counted as valid would
// show it.
TEST(DeepLinks, InvalidLinksAreIgnoredSilently) {
  Started s({}, {"kelpdawn", "--background"});
  s.h.deep_links.deliver({"kelpdawn://open?canvas=", "kelpdawn://open?canvas=-x", "https://example.com/?canvas=a"});
  EXPECT_FALSE(s.h.shell.shown("main"));
  EXPECT_EQ(s.open_events(), 0);
  EXPECT_EQ(s.take(), "null");
}

// The same link comes both as a start-up link and among the arguments, and still gives one event:
// it must not be handled twice.
TEST(DeepLinks, StartUpLinksAreHandledByTheSetupHook) {
  Started s({"kelpdawn://open?canvas=abc"}, {"kelpdawn", "--background", "kelpdawn://open?canvas=abc"});
  EXPECT_TRUE(s.h.shell.shown("main"));
  EXPECT_EQ(s.open_events(), 1);
  EXPECT_EQ(s.take(), "\"abc\"");
}

// The id is lost when its lock is poisoned, but the user still sees the window come up and the
// page is still told.
TEST(DeepLinks, APoisonedLockStoresNothingButStillShowsAndTells) {
  Started s({}, {"kelpdawn", "--background"});
  s.h.services->linked_canvas()->poison_for_tests();
  s.h.deep_links.deliver({"kelpdawn://open?canvas=abc"});
  EXPECT_TRUE(s.h.shell.shown("main"));
  EXPECT_EQ(s.open_events(), 1);
  EXPECT_EQ(s.take(), "null");
}

bool marker(const TempDir& dir, const char* name) { return fs::exists(dir.path() / name); }

// The marker files, not the login item, remember that the first start took place. Without them
// each start would switch the item on again after the user had switched it off.
TEST(LaunchMarkers, FirstStartRegistersTheLoginItemOnce) {
  TempDir dir;
  {
    Harness h;
    h.system.data = dir.path();
    h.setup();
    EXPECT_TRUE(h.login_item.enabled);
    // Registered, then renewed since it is enabled.
    EXPECT_EQ(h.login_item.enable_calls, 2);
  }
  EXPECT_TRUE(marker(dir, "startup-initialized-v1"));
  EXPECT_TRUE(marker(dir, "startup-background-v1"));
  std::ifstream in(dir.path() / "startup-initialized-v1");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "1");
  // A later start touches nothing: the user's choice (here: off) stays.
  Harness h;
  // The same folder with a new harness, whose login item is off, stands for a user who disabled it
  // between two starts.
  h.system.data = dir.path();
  h.setup();
  EXPECT_FALSE(h.login_item.enabled);
  EXPECT_EQ(h.login_item.enable_calls, 0);
}

// With the first marker present but the background one missing, an enabled item is registered once
// more and a disabled one stays off. The second marker is written in both cases, so this step is
// not repeated.
TEST(LaunchMarkers, ReRegistrationOnlyWhenEnabled) {
  for (bool enabled : {true, false}) {
    TempDir dir;
    std::ofstream(dir.path() / "startup-initialized-v1") << "1";
    Harness h;
    h.system.data = dir.path();
    h.login_item.enabled = enabled;
    h.setup();
    EXPECT_EQ(h.login_item.enabled, enabled);
    EXPECT_EQ(h.login_item.enable_calls, enabled ? 1 : 0);
    EXPECT_TRUE(marker(dir, "startup-background-v1"));
  }
}

// A build with another identifier must not touch the user's login item, and it leaves no markers
// either.
TEST(LaunchMarkers, OtherIdentifiersSkipTheRegistration) {
  TempDir dir;
  auto config = config::built_in();
  config.identifier = "com.orvel.reference.test";
  Harness h(config);
  h.system.data = dir.path();
  h.setup();
  EXPECT_FALSE(h.login_item.enabled);
  EXPECT_FALSE(marker(dir, "startup-initialized-v1"));
  EXPECT_FALSE(marker(dir, "startup-background-v1"));
}

TEST(LaunchMarkers, AFailedRegistrationIsReportedAndTriedAgainNextStart) {
  TempDir dir;
  {
    Harness h;
    h.system.data = dir.path();
    h.login_item.failure = "no autostart folder";
    // Capturing has to begin before `setup()`, which writes the line.
    testing::internal::CaptureStderr();
    h.setup();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "startup_initialization_failed\n");
    EXPECT_TRUE(h.state);  // start-up goes on
  }
  // No marker after a failure is what makes the next start try again; writing one early would
  // leave the item unregistered for good.
  EXPECT_FALSE(marker(dir, "startup-initialized-v1"));
  EXPECT_FALSE(marker(dir, "startup-background-v1"));
  Harness h;
  h.system.data = dir.path();
  h.setup();
  EXPECT_TRUE(h.login_item.enabled);
  EXPECT_TRUE(marker(dir, "startup-background-v1"));
}

// Both markers are written beforehand so that `setup()` leaves the login item off and the changes
// below come from the command alone.
TEST(Autostart, ReportsSwitchesAndWritesBothMarkers) {
  TempDir dir;
  const fs::path data = dir.path() / "nested" / "data";
  fs::create_directories(data);
  std::ofstream(data / "startup-initialized-v1") << "1";
  std::ofstream(data / "startup-background-v1") << "1";
  Harness h;
  h.system.data = data;
  h.setup();
  ASSERT_FALSE(h.login_item.enabled);
  fs::remove_all(dir.path() / "nested");  // the command creates the folder again
  // Without `enabled` it only reports.
  EXPECT_EQ(h.call("desktop_autostart", obj("{}")).data, "false");
  // An explicit null counts as a missing key: the state is reported, nothing is switched and no
  // marker is written.
  EXPECT_EQ(h.call("desktop_autostart", obj(R"({"enabled":null})")).data, "false");
  EXPECT_FALSE(fs::exists(dir.path() / "nested" / "data" / "startup-initialized-v1"));
  EXPECT_EQ(h.call("desktop_autostart", obj(R"({"enabled":true})")).data, "true");
  EXPECT_TRUE(h.login_item.enabled);
  EXPECT_TRUE(fs::exists(dir.path() / "nested" / "data" / "startup-initialized-v1"));
  EXPECT_TRUE(fs::exists(dir.path() / "nested" / "data" / "startup-background-v1"));
  EXPECT_EQ(h.call("desktop_autostart", obj(R"({"enabled":false})")).data, "false");
  EXPECT_FALSE(h.login_item.enabled);

  // A later start leaves the login item off.
  Harness again;
  // The fresh harness would register its login item on a first start; the markers written by the
  // command prevent that.
  again.system.data = dir.path() / "nested" / "data";
  again.setup();
  EXPECT_FALSE(again.login_item.enabled);
}

TEST(Autostart, FailuresAndCallers) {
  TempDir dir;
  Harness h;
  h.shell.add_window("collector");
  h.system.data = dir.path();
  h.setup();
  auto r = h.call("desktop_autostart", obj(R"({"enabled":true})"), "collector");
  EXPECT_TRUE(r.is_error());
  EXPECT_EQ(r.data, "unavailable");
  r = h.call("desktop_autostart", obj(R"({"enabled":"yes"})"));
  EXPECT_EQ(r.data,
            "invalid args `enabled` for command `desktop_autostart`: invalid type: string \"yes\", expected a boolean");
  h.login_item.failure = "the autostart entry cannot be written";
  // `setup()` had written this marker. It is removed so that its absence below shows that the
  // failed command wrote none.
  fs::remove(dir.path() / "startup-background-v1");
  r = h.call("desktop_autostart", obj(R"({"enabled":true})"));
  EXPECT_TRUE(r.is_error());
  EXPECT_EQ(r.data, "the autostart entry cannot be written");
  EXPECT_FALSE(marker(dir, "startup-background-v1"));
  // A folder where the marker should be: the file system's text.
  h.login_item.failure.reset();
  fs::remove(dir.path() / "startup-initialized-v1");
  // A folder with something in it cannot be opened as a file for writing, so the first marker
  // fails. The background marker is then not written either.
  fs::create_directories(dir.path() / "startup-initialized-v1" / "x");
  r = h.call("desktop_autostart", obj(R"({"enabled":true})"));
  EXPECT_TRUE(r.is_error());
  EXPECT_EQ(r.data, "Is a directory");
  EXPECT_FALSE(marker(dir, "startup-background-v1"));
}

// The marker carries one fact across a restart: the program was closed for an update and should
// come back visible. Only the main window may set or clear it.
TEST(ReopenAfterUpdate, WritesAndRemovesTheMarker) {
  TempDir dir;
  Harness h;
  h.shell.add_window("collector");
  h.system.data = dir.path();
  h.setup();
  // Clearing a marker that does not exist succeeds, so the page need not know whether one was set.
  EXPECT_EQ(h.call("desktop_reopen_after_update", obj(R"({"pending":false})")).data, "null");
  EXPECT_EQ(h.call("desktop_reopen_after_update", obj(R"({"pending":true})")).data, "null");
  EXPECT_TRUE(marker(dir, "reopen-after-update"));
  auto r = h.call("desktop_reopen_after_update", obj(R"({"pending":false})"), "collector");
  EXPECT_EQ(r.data, "unavailable");
  EXPECT_TRUE(marker(dir, "reopen-after-update"));
  EXPECT_EQ(h.call("desktop_reopen_after_update", obj(R"({"pending":false})")).data, "null");
  EXPECT_FALSE(marker(dir, "reopen-after-update"));
  // Unlike `enabled` of the autostart command, `pending` is required, because this command has
  // nothing to report.
  r = h.call("desktop_reopen_after_update", obj("{}"));
  EXPECT_EQ(r.data,
            "invalid args `pending` for command `desktop_reopen_after_update`: command desktop_reopen_after_update "
            "missing required key pending");
  // The restarted program shows its window even when started in the background, once.
  h.call("desktop_reopen_after_update", obj(R"({"pending":true})"));
  Harness next;
  next.system.data = dir.path();
  // The argument would normally keep the window hidden, so a visible window can only come from the
  // marker. Setup removes it, and the next background start is hidden again.
  next.system.args = {"kelpdawn", "--background"};
  next.setup();
  EXPECT_TRUE(next.shell.shown("main"));
  EXPECT_FALSE(marker(dir, "reopen-after-update"));
}

// Without a data folder the marker has no place, and the command says so instead of reporting
// success; `setup()` itself still works.
TEST(ReopenAfterUpdate, WithoutADataDirectory) {
  Harness h;
  h.setup();
  auto r = h.call("desktop_reopen_after_update", obj(R"({"pending":true})"));
  EXPECT_TRUE(r.is_error());
  EXPECT_EQ(r.data, "No data directory");
}

}  // namespace
}  // namespace kd::app
