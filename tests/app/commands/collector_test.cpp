// The collector commands, native actions, menu choices and refresh, and the presentation command,
// through the command table on the fake platform.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/harness.hpp"
#include "background/collector.hpp"
#include "platform/fake/fake_desktop.hpp"

namespace kd::app {
namespace {

using platform::Rect;
using test::Harness;
using test::obj;
using test::TempDir;

// Commands and refreshes put their window work on the fake shell's queue, and run_pending carries
// it out. Tests therefore call, run the queue, and only then look at the desktop or the events.
// The commands and the tests share one CollectorState, so a test can set a flag such as `moving`
// directly.
struct Collector {
  TempDir dir;
  Harness h;
  // Bound to the shell inside `h`, so it must be declared after `h`.
  platform::fake::FakeDesktop& desktop = h.shell.fake_desktop();

  Collector() {
    h.system.data = dir.path();
    // The arguments must be in place before setup runs. Later tests rely on the main window
    // staying hidden until an action shows it.
    h.system.args = {"kelpdawn", "--background"};
    h.setup();
    // Work queued by setup is run and its events are dropped, so each test counts events from
    // zero.
    h.shell.run_pending();
    h.shell.clear_events();
  }
  std::shared_ptr<background::CollectorState> state() { return h.services->collector(); }
  Reply call(const std::string& name, const std::string& args = "{}") { return h.call(name, obj(args)); }
  // The name goes through the JSON writer, so quotes in it are escaped and the argument text stays
  // valid. The queue is run before returning, so the window is already placed and shown for the
  // caller.
  void enable(const std::string& name = "Board") {
    ASSERT_EQ(call("desktop_collector", R"({"enabled":true,"canvasName":)" + json::to_compact(json::Value(name)) + "}").data,
              "null");
    h.shell.run_pending();
  }
  // Returns copies in the order they were sent, so `back()` is the latest event of that name.
  std::vector<platform::fake::SentEvent> events_named(std::string_view name) {
    std::vector<platform::fake::SentEvent> out;
    for (const auto& e : h.shell.events()) {
      if (e.event == name) out.push_back(e);
    }
    return out;
  }
};

TEST(Collector, SwitchingOffBeforeAnyEnablingCreatesNothing) {
  Collector c;
  EXPECT_EQ(c.call("desktop_collector", R"({"enabled":false,"canvasName":"Board"})").data, "null");
  c.h.shell.run_pending();
  EXPECT_FALSE(c.h.shell.has_window("collector"));
  EXPECT_TRUE(c.desktop.created().empty());
  EXPECT_TRUE(c.events_named("collector-canvas").empty());
  // The name is stored even though the collector stays off and no window hears of it.
  EXPECT_EQ(c.call("desktop_collector_canvas").data, "\"Board\"");
}

TEST(Collector, FirstEnablingCreatesTheWindowOnce) {
  Collector c;
  c.enable("Board");
  auto created = c.desktop.created();
  ASSERT_EQ(created.size(), 1u);
  const auto& spec = created[0];
  EXPECT_EQ(spec.label, "collector");
  EXPECT_EQ(spec.page, "index.html?collector=1");
  EXPECT_EQ(spec.title, "KelpDawn Collector");
  EXPECT_EQ(spec.size, 48);
  EXPECT_EQ(c.desktop.configurations(), 1);
  EXPECT_TRUE(c.desktop.has_input());
  EXPECT_TRUE(c.desktop.visible());
  EXPECT_EQ(c.desktop.frame(), (Rect{1446, 140, 48, 48}));
  auto canvas = c.events_named("collector-canvas");
  ASSERT_EQ(canvas.size(), 1u);
  EXPECT_EQ(canvas[0].window, "collector");
  // Payloads are JSON text, so a string carries its own quotes.
  EXPECT_EQ(canvas[0].payload, "\"Board\"");
  auto hover = c.events_named("collector-hover");
  ASSERT_EQ(hover.size(), 1u);
  // The hover goes to all windows, while the canvas name goes to the collector alone.
  EXPECT_EQ(hover[0].window, "*");
  EXPECT_EQ(hover[0].payload, "false");

  // A second enabling reuses the window: no new creation or configuration, only the new name is
  // sent.
  c.enable("Other \"one\"");
  EXPECT_EQ(c.desktop.created().size(), 1u);
  EXPECT_EQ(c.desktop.configurations(), 1);
  EXPECT_EQ(c.events_named("collector-canvas").back().payload, "\"Other \\\"one\\\"\"");
  EXPECT_EQ(c.call("desktop_collector_canvas").data, "\"Other \\\"one\\\"\"");
}

TEST(Collector, ABuildFailureIsTheShellsText) {
  Collector c;
  c.desktop.set_create_failure("cannot open the display");
  auto r = c.call("desktop_collector", R"({"enabled":true,"canvasName":"Board"})");
  EXPECT_TRUE(r.is_error());
  // Error data is the plain message, without the JSON quotes a string result would have.
  EXPECT_EQ(r.data, "cannot open the display");
  EXPECT_FALSE(c.h.shell.has_window("collector"));
}

TEST(Collector, SwitchingOffHidesThroughTheRefresh) {
  Collector c;
  c.enable();
  ASSERT_TRUE(c.desktop.visible());
  // The command answers at once; the window is hidden only when the queued refresh runs, and it is
  // kept for the next enabling.
  EXPECT_EQ(c.call("desktop_collector", R"({"enabled":false,"canvasName":"Board"})").data, "null");
  c.h.shell.run_pending();
  EXPECT_FALSE(c.desktop.visible());
  EXPECT_TRUE(c.h.shell.has_window("collector"));
}

TEST(Collector, RefreshHidesBehindFullScreenAndReportsHover) {
  Collector c;
  c.enable();
  auto state = c.state();
  // Inside the collector's frame, which covers x from 1446 to 1494 and y from 140 to 188.
  c.desktop.set_pointer(platform::Point{1460, 150});
  // Requests made while one is waiting are merged: three calls leave one queued task.
  background::refresh(c.h.shell, state);
  background::refresh(c.h.shell, state);
  background::refresh(c.h.shell, state);
  EXPECT_EQ(c.h.shell.run_pending(), 1);
  EXPECT_EQ(c.events_named("collector-hover").back().payload, "true");
  // Sent on every refresh, also unchanged.
  background::refresh(c.h.shell, state);
  c.h.shell.run_pending();
  // One from enabling, one from the three merged requests, one from the unchanged refresh.
  EXPECT_EQ(c.events_named("collector-hover").size(), 3u);
  // During a drag the hover is reported as false, although the pointer is still over the frame.
  state->moving = true;
  background::refresh(c.h.shell, state);
  c.h.shell.run_pending();
  EXPECT_EQ(c.events_named("collector-hover").back().payload, "false");
  state->moving = false;
  c.desktop.set_fullscreen(true);
  background::refresh(c.h.shell, state);
  c.h.shell.run_pending();
  EXPECT_FALSE(c.desktop.visible());
  // The pointer has not moved; a hidden collector simply counts as not hovered.
  EXPECT_EQ(c.events_named("collector-hover").back().payload, "false");
  c.desktop.set_fullscreen(false);
  background::refresh(c.h.shell, state);
  c.h.shell.run_pending();
  EXPECT_TRUE(c.desktop.visible());
}

TEST(Collector, ThePeriodicCheckSendsTheHoverOnlyWhenItChangesAndAskedRefreshesAlways) {
  Collector c;
  c.enable();
  auto state = c.state();
  const auto hovers = [&] { return c.events_named("collector-hover"); };
  const std::size_t at_start = hovers().size();
  // Gives back the number of tasks run, so a check that finds nothing to send still shows up as 1.
  const auto check = [&] {
    background::periodic_refresh(c.h.shell, state);
    return c.h.shell.run_pending();
  };
  // At rest the checks find nothing new: nothing is sent to the windows.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(check(), 1);
  EXPECT_EQ(hovers().size(), at_start);
  // The pointer over the collector is sent once, by the next check.
  c.desktop.set_pointer(platform::Point{1460, 150});
  // The first check sees the change and sends it; the second finds the same value and stays
  // silent.
  check();
  check();
  ASSERT_EQ(hovers().size(), at_start + 1);
  EXPECT_EQ(hovers().back().payload, "true");
  // A full-screen application in front hides it at the next check, and the hover ends.
  c.desktop.set_fullscreen(true);
  check();
  EXPECT_FALSE(c.desktop.visible());
  ASSERT_EQ(hovers().size(), at_start + 2);
  EXPECT_EQ(hovers().back().payload, "false");
  // An asked refresh sends the hover, unchanged as it is; a check meanwhile queues nothing more.
  background::refresh(c.h.shell, state);
  background::periodic_refresh(c.h.shell, state);
  // The two requests share one task, and the asked one keeps its effect: the hover is sent
  // although the periodic check alone would have left it out.
  EXPECT_EQ(c.h.shell.run_pending(), 1);
  ASSERT_EQ(hovers().size(), at_start + 3);
  EXPECT_EQ(hovers().back().payload, "false");
  c.desktop.set_fullscreen(false);
  check();
  EXPECT_TRUE(c.desktop.visible());
  ASSERT_EQ(hovers().size(), at_start + 4);
  // The pointer stayed in place throughout, so the hover returns as soon as the window is visible
  // again.
  EXPECT_EQ(hovers().back().payload, "true");
}

TEST(Collector, ExpandStoresTheWidthByTheRule) {
  Collector c;
  auto state = c.state();
  // The rows share one state, so their order matters: the first finds the width never set and
  // leaves 0, and the null row keeps the 101 stored just before it.
  struct Case {
    std::string args;
    std::uint32_t stored;
  } cases[] = {
      {R"({"expanded":true})", 0},           {R"({"expanded":true,"width":20})", 48},
      {R"({"expanded":true,"width":500})", 216}, {R"({"expanded":true,"width":100.5})", 101},
      {R"({"expanded":true,"width":null})", 101}, {R"({"expanded":false,"width":-3})", 48},
      {R"({"expanded":true,"width":1e308})", 216}, {R"({"expanded":true,"width":99.4})", 99},
  };
  // Widths are rounded and held between 48 and 216: 100.5 becomes 101, 99.4 becomes 99, 20 becomes
  // 48 and 500 becomes 216. The rule also applies when collapsing, as -3 shows. 1e308 does not fit
  // the stored integer type, so it has to be limited before it is converted.
  for (const auto& cs : cases) {
    auto r = c.call("desktop_collector_expand", cs.args);
    EXPECT_EQ(r.data, "false") << cs.args;  // no collector window: no layout
    EXPECT_EQ(state->width.load(), cs.stored) << cs.args;
  }
  // Called directly because JSON has no way to write infinity or NaN. NaN compares false with
  // every number, so an ordinary range limit would let it through; here it must give the upper
  // bound.
  EXPECT_EQ(background::stored_collector_width(std::numeric_limits<double>::infinity()), 216u);
  EXPECT_EQ(background::stored_collector_width(std::numeric_limits<double>::quiet_NaN()), 216u);
  auto r = c.call("desktop_collector_expand", R"({"expanded":true,"width":"wide"})");
  EXPECT_TRUE(r.is_error());
  // Only the start is compared; the rest is the parser's own wording.
  EXPECT_EQ(r.data.rfind("invalid args `width` for command `desktop_collector_expand`: ", 0), 0u) << r.data;
}

TEST(Collector, ExpandLaysOutWithTheStoredWidth) {
  Collector c;
  c.enable();
  // Never set: 216; the panel sits on the right half, so it widens to the left.
  EXPECT_EQ(c.call("desktop_collector_expand", R"({"expanded":true})").data, "true");
  // The right edge stays put: 216 - 48 = 168 to the left, and 1278 + 216 is again 1494.
  EXPECT_EQ(c.desktop.frame(), (Rect{1446 - 168, 140, 216, 48}));
  EXPECT_TRUE(c.state()->expanded);
  EXPECT_EQ(c.call("desktop_collector_expand", R"({"expanded":true,"width":100})").data, "true");
  // The same rule with the given width: 100 - 48 = 52, so the right edge is still at 1494.
  EXPECT_EQ(c.desktop.frame(), (Rect{1446 - 52, 140, 100, 48}));
  EXPECT_EQ(c.call("desktop_collector_expand", R"({"expanded":false})").data, "true");
  EXPECT_EQ(c.desktop.frame(), (Rect{1446, 140, 48, 48}));
  EXPECT_FALSE(c.state()->expanded);
  // While a drag runs nothing is laid out.
  c.state()->moving = true;
  int layouts = c.desktop.layouts();
  // The reply is still "true" during a drag, so it does not tell whether anything was laid out;
  // the layout counter does.
  EXPECT_EQ(c.call("desktop_collector_expand", R"({"expanded":true})").data, "true");
  EXPECT_EQ(c.desktop.layouts(), layouts);
}

TEST(Collector, DragCollapsesWithoutSnappingUnlessADragRuns) {
  Collector c;
  auto r = c.call("desktop_collector_drag");
  EXPECT_EQ(r.data, "Collector is unavailable");
  // The failed start must not leave the flag set, since a set flag stops layouts and reports the
  // hover as false.
  EXPECT_FALSE(c.state()->moving);
  c.enable();
  // Close to the left edge, where a snapping layout would move it.
  c.desktop.set_frame({10, 140, 48, 48});
  EXPECT_EQ(c.call("desktop_collector_drag").data, "false");
  EXPECT_EQ(c.desktop.frame(), (Rect{10, 140, 48, 48}));  // not snapped
  EXPECT_FALSE(c.state()->moving);
  // Stands for a drag already under way. The second call must neither lay out anything nor clear
  // the flag, which belongs to the first drag.
  c.state()->moving = true;
  int layouts = c.desktop.layouts();
  EXPECT_EQ(c.call("desktop_collector_drag").data, "false");
  EXPECT_EQ(c.desktop.layouts(), layouts);
  EXPECT_TRUE(c.state()->moving);
}

TEST(Collector, MenuNeedsTheWindowAndRefusesNulBytes) {
  Collector c;
  const std::string labels = R"({"openLabel":"Open","settingsLabel":"Settings","hideLabel":"Hide","quitLabel":"Quit"})";
  EXPECT_EQ(c.call("desktop_collector_menu", labels).data, "Collector is unavailable");
  c.enable();
  EXPECT_EQ(c.call("desktop_collector_menu", labels).data, "null");
  c.h.shell.run_pending();
  ASSERT_EQ(c.desktop.menus().size(), 1u);
  EXPECT_EQ(c.desktop.menus()[0], (std::array<std::string, 4>{"Open", "Settings", "Hide", "Quit"}));
  // Two labels hold a nul byte, in `hideLabel` at index 2 and in `quitLabel` at index 1. The
  // reported 2 shows that the labels are checked in menu order and the first bad one is named.
  auto r = c.call("desktop_collector_menu",
                  R"({"openLabel":"Open","settingsLabel":"Set","hideLabel":"Hi\u0000de","quitLabel":"Q\u0000"})");
  EXPECT_TRUE(r.is_error());
  EXPECT_EQ(r.data, "nul byte found in provided data at position: 2");
  r = c.call("desktop_collector_menu", R"({"openLabel":"Open"})");
  EXPECT_EQ(r.data,
            "invalid args `settingsLabel` for command `desktop_collector_menu`: command desktop_collector_menu missing "
            "required key settingsLabel");
}

TEST(Collector, NativeActionCodes) {
  Collector c;
  c.enable();
  auto state = c.state();
  c.h.shell.clear_events();
  // Codes without a meaning here are ignored: no event, no window shown.
  c.desktop.act(4);
  c.desktop.act(5);
  c.desktop.act(99);
  EXPECT_TRUE(c.h.shell.events().empty());
  EXPECT_FALSE(c.h.shell.shown("main"));

  // Opening only shows the main window; nothing is sent to it.
  c.desktop.act(3);
  EXPECT_TRUE(c.h.shell.shown("main"));
  EXPECT_TRUE(c.h.shell.events().empty());

  // A drag: collapsed without snapping at its start, snapped at its end.
  c.call("desktop_collector_expand", R"({"expanded":true})");
  c.h.shell.clear_events();
  // The start of a drag takes effect at once, without running the queue: the flag is set and the
  // wide panel shrinks to 48.
  c.desktop.act(1);
  EXPECT_TRUE(state->moving);
  EXPECT_EQ(c.desktop.frame(), (Rect{1446, 140, 48, 48}));
  // Moves the window as the user's drag would, to a place from which the end of the drag must snap
  // it back from 1570 to 1552.
  c.desktop.set_frame({1570, 140, 48, 48});
  c.desktop.act(2);
  EXPECT_FALSE(state->moving);
  EXPECT_EQ(c.desktop.frame(), (Rect{1552, 140, 48, 48}));
  auto moves = c.events_named("collector-native-move");
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[0].window, "collector");
  EXPECT_EQ(moves[0].payload, "true");
  EXPECT_EQ(moves[1].payload, "false");

  c.desktop.act(6);
  auto actions = c.events_named("collector-action");
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].window, "main");
  EXPECT_EQ(actions[0].payload, "\"settings\"");

  // The enabled flag drops at once, but the window disappears only when the queued refresh runs.
  c.desktop.act(7);
  EXPECT_FALSE(state->enabled);
  c.h.shell.run_pending();
  EXPECT_FALSE(c.desktop.visible());
  EXPECT_EQ(c.events_named("collector-action").back().payload, "\"hide\"");

  c.h.shell.clear_events();
  c.desktop.act(8);
  auto quit = c.events_named("desktop-quit-request");
  ASSERT_EQ(quit.size(), 1u);
  EXPECT_EQ(quit[0].window, "main");
  // The main window is only asked to quit; the action itself sets no exit code.
  EXPECT_FALSE(c.h.shell.exit_code());
}

TEST(Collector, MenuItemIds) {
  Collector c;
  c.enable();
  auto state = c.state();
  c.h.shell.clear_events();
  // Neither an unknown ending nor a different capital letter matches: ids are compared exactly.
  background::on_collector_menu_item(c.h.shell, state, "collector-other");
  background::on_collector_menu_item(c.h.shell, state, "Collector-open");
  EXPECT_TRUE(c.h.shell.events().empty());
  EXPECT_FALSE(c.h.shell.shown("main"));
  background::on_collector_menu_item(c.h.shell, state, "collector-open");
  EXPECT_TRUE(c.h.shell.shown("main"));
  background::on_collector_menu_item(c.h.shell, state, "collector-settings");
  background::on_collector_menu_item(c.h.shell, state, "collector-hide");
  background::on_collector_menu_item(c.h.shell, state, "collector-quit");
  auto events = c.h.shell.events();
  // Opening sends no event, which leaves settings, hide and quit. The queue is not run here, so
  // the refresh after hiding adds no hover event to the count.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].payload, "\"settings\"");
  EXPECT_EQ(events[1].payload, "\"hide\"");
  EXPECT_EQ(events[2].event, "desktop-quit-request");
  EXPECT_FALSE(state->enabled);
}

TEST(Collector, InputIsInstalledOnceAndReleasesItsContext) {
  Collector c;
  c.enable();
  // The use count shows who still holds the handler: a stored lambda would keep its copy of the
  // pointer and the count would stay at 2.
  auto context = std::make_shared<int>(1);
  c.desktop.install_collector_input("collector", [context](int) {});
  EXPECT_EQ(context.use_count(), 1);  // the second handler was released at once
}

TEST(Collector, PoisonedNameAndArgumentChecks) {
  Collector c;
  // Only the name's lock is poisoned. Reading the name and enabling fail with the lock's text,
  // while refreshes, which do not need the name, still answer.
  c.state()->canvas_name.poison_for_tests();
  EXPECT_EQ(c.call("desktop_collector_canvas").data, "poisoned lock: another task failed inside");
  EXPECT_EQ(c.call("desktop_collector", R"({"enabled":true,"canvasName":"x"})").data,
            "poisoned lock: another task failed inside");
  EXPECT_EQ(c.call("desktop_collector_refresh").data, "null");
  // For the refresh `settled` may be missing or null, but a value of another type is refused. The
  // settled command below requires it.
  EXPECT_EQ(c.call("desktop_collector_refresh", R"({"settled":null})").data, "null");
  EXPECT_TRUE(c.call("desktop_collector_refresh", R"({"settled":1})").is_error());
  EXPECT_EQ(c.call("desktop_collector_settled", R"({"settled":false})").data, "null");
  EXPECT_EQ(c.call("desktop_collector_settled").data,
            "invalid args `settled` for command `desktop_collector_settled`: command desktop_collector_settled "
            "missing required key settled");
  // The lock is still poisoned, yet the missing key is reported: arguments are checked before the
  // state is touched.
  EXPECT_EQ(c.call("desktop_collector", R"({"canvasName":"x"})").data,
            "invalid args `enabled` for command `desktop_collector`: command desktop_collector missing required key "
            "enabled");
}

TEST(Presentation, AppliesToTheCallingWindow) {
  Collector c;
  EXPECT_EQ(c.call("set_mac_window_presentation", R"({"immersive":true})").data, "null");
  EXPECT_EQ(c.call("set_mac_window_presentation", R"({"immersive":false,"dark":false})").data, "null");
  EXPECT_EQ(c.call("set_mac_window_presentation", R"({"immersive":true,"dark":true})").data, "null");
  EXPECT_EQ(c.call("set_mac_window_presentation", R"({"immersive":true,"dark":null})").data, "null");
  c.h.shell.run_pending();
  auto p = c.desktop.presentations();
  // Each accepted call is applied separately and in order; unlike refreshes, they are not merged.
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0].label, "main");
  EXPECT_TRUE(p[0].immersive);
  // The optional `dark` has three outcomes: -1 when missing or null, 0 for false, 1 for true.
  EXPECT_EQ(p[0].appearance, -1);
  EXPECT_FALSE(p[1].immersive);
  EXPECT_EQ(p[1].appearance, 0);
  EXPECT_EQ(p[2].appearance, 1);
  EXPECT_EQ(p[3].appearance, -1);
  auto r = c.call("set_mac_window_presentation", R"({"dark":true})");
  EXPECT_EQ(r.data,
            "invalid args `immersive` for command `set_mac_window_presentation`: command set_mac_window_presentation "
            "missing required key immersive");
  r = c.call("set_mac_window_presentation", R"({"immersive":true,"dark":"dark"})");
  EXPECT_TRUE(r.is_error());
  c.h.shell.run_pending();
  // Still four after running the queue: the two refused calls queued nothing.
  EXPECT_EQ(c.desktop.presentations().size(), 4u);
}

}  // namespace
}  // namespace kd::app
