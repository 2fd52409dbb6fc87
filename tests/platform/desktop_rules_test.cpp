// The resize band, the collector layout, the collector's input handling and the full-screen cover
// rule, as tables of cases.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "platform/desktop_rules.hpp"

namespace kd::platform {
namespace {

TEST(ResizeEdge, BandCornersAndTies) {
  const Rect f{100, 100, 800, 600};  // left 100, right 900, top 100, bottom 700
  struct Case {
    Point p;
    unsigned expected;
  } cases[] = {
      {{102, 110}, kResizeTop | kResizeLeft},      // 2 inside the left edge, 10 below the top
      {{102, 120}, kResizeLeft},                   // 20 below the top
      {{902, 400}, kResizeRight},                  // 2 outside the right edge
      {{903.5, 400}, 0},                           // beyond the band, within the margin
      {{905, 400}, 0},                             // beyond the margin
      {{500, 400}, 0},                             // inside
      {{100, 100}, kResizeTop | kResizeLeft},      // the corner itself
      {{888, 698}, kResizeBottom | kResizeRight},  // 12 from the corner along the bottom band
      {{887, 698}, kResizeBottom},                 // 13 from it
      {{500, 97}, kResizeTop},                     // 3 outside the top: still in the band
      {{500, 703}, kResizeBottom},
  };
  for (const auto& c : cases) EXPECT_EQ(resize_edge(f, c.p), c.expected) << c.p.x << "," << c.p.y;
  // A window narrower than two bands: equal distances go to the right and the top.
  EXPECT_EQ(resize_edge({0, 0, 6, 6}, {3, 3}), kResizeRight | kResizeTop);
}

TEST(ResizeDirections, LimitsDecideInwardAndOutward) {
  const SizeLimits limits{960, 640, 2000, 1500};
  struct Case {
    unsigned position;
    Rect frame;
    SizeLimits limits;
    unsigned expected;
  } cases[] = {
      {0, {0, 0, 960, 640}, limits, 3},
      {kResizeLeft, {0, 0, 1200, 800}, limits, 3},
      {kResizeLeft, {0, 0, 960.4, 800}, limits, kResizeOutward},  // at the minimum width
      {kResizeRight, {0, 0, 1999.6, 800}, limits, kResizeInward},  // at the maximum width
      {kResizeTop, {0, 0, 960, 800}, limits, 3},                   // the width does not matter
      {kResizeBottom, {0, 0, 1200, 640}, limits, kResizeOutward},
      {kResizeTop | kResizeLeft, {0, 0, 1200, 640}, limits, kResizeOutward},  // a corner needs both
      {kResizeRight, {0, 0, 500, 500}, {500, 500, 500, 500}, 0},              // fixed size
  };
  for (const auto& c : cases) EXPECT_EQ(resize_directions(c.position, c.frame, c.limits), c.expected) << c.position;
}

TEST(ResizeCursor, NamesFollowTheWayTheEdgeMoves) {
  const unsigned both = kResizeInward | kResizeOutward;
  struct Case {
    unsigned position, directions;
    const char* name;
  } cases[] = {
      {kResizeLeft, both, "ew-resize"},         {kResizeLeft, kResizeOutward, "w-resize"},
      {kResizeLeft, kResizeInward, "e-resize"},  {kResizeRight, kResizeOutward, "e-resize"},
      {kResizeTop, both, "ns-resize"},          {kResizeTop, kResizeOutward, "n-resize"},
      {kResizeBottom, kResizeInward, "n-resize"}, {kResizeTop | kResizeLeft, both, "nwse-resize"},
      {kResizeTop | kResizeRight, both, "nesw-resize"}, {kResizeTop | kResizeLeft, kResizeInward, "se-resize"},
      {kResizeBottom | kResizeLeft, kResizeOutward, "sw-resize"},
  };
  for (const auto& c : cases) EXPECT_STREQ(resize_cursor_name(c.position, c.directions), c.name);
  EXPECT_EQ(resize_cursor_name(0, both), nullptr);
  EXPECT_EQ(resize_cursor_name(kResizeLeft, 0), nullptr);
}

TEST(Appearance, DarkArgumentToCode) {
  EXPECT_EQ(appearance_code(std::nullopt), -1);
  EXPECT_EQ(appearance_code(false), 0);
  EXPECT_EQ(appearance_code(true), 1);
}

const std::vector<Rect> kOneScreen{{0, 0, 1000, 800}};

Rect collapsed_at(double x, double y) { return {x, y, kCollectorSize, kCollectorSize}; }

TEST(CollectorLayout, StartsNearTheTopRightOfTheFirstScreen) {
  EXPECT_EQ(initial_collector_frame({0, 0, 1600, 1000}), (Rect{1446, 140, 48, 48}));
  EXPECT_EQ(initial_collector_frame({100, 50, 800, 600}), (Rect{746, 190, 48, 48}));
}

TEST(CollectorLayout, SnappingClampingAndTheSideItWidensTo) {
  struct Case {
    const char* name;
    Rect frame;
    bool expanded, snap;
    double width;
    Rect expected;
    bool left;
  } cases[] = {
      {"24 from the left edge snaps", collapsed_at(24, 100), false, true, 216, collapsed_at(0, 100), false},
      {"25 from the left edge stays", collapsed_at(25, 100), false, true, 216, collapsed_at(25, 100), false},
      {"without snapping it stays", collapsed_at(10, 100), false, false, 216, collapsed_at(10, 100), false},
      {"24 from the right edge snaps", collapsed_at(928, 100), false, true, 216, collapsed_at(952, 100), true},
      {"partly off the top left comes back", collapsed_at(-30, -10), false, false, 216, collapsed_at(0, 0), false},
      {"partly off the bottom right comes back", collapsed_at(990, 790), false, false, 216, collapsed_at(952, 752),
       true},
      {"centre on the middle line widens right", collapsed_at(476, 100), true, false, 216, {476, 100, 216, 48}, false},
      {"one pixel right of it widens left", collapsed_at(477, 100), true, false, 216, {477 - 168, 100, 216, 48},
       true},
      {"width 30 lays out 48", collapsed_at(100, 100), true, false, 30, collapsed_at(100, 100), false},
      {"width that is not a number lays out 48", collapsed_at(800, 100), true, false,
       std::numeric_limits<double>::quiet_NaN(), collapsed_at(800, 100), true},
      {"expanded width on the left half", collapsed_at(100, 100), true, false, 150, {100, 100, 150, 48}, false},
  };
  for (const auto& c : cases) {
    auto placed = collector_layout(kOneScreen, c.frame, false, true, c.expanded, c.snap, c.width);
    EXPECT_EQ(placed.frame, c.expected) << c.name;
    EXPECT_EQ(placed.expands_left, c.left) << c.name;
  }
}

TEST(CollectorLayout, TheLeftSnapWinsOnANarrowScreen) {
  const std::vector<Rect> narrow{{0, 0, 80, 800}};  // right limit 32
  auto placed = collector_layout(narrow, collapsed_at(10, 0), false, true, false, true, 216);
  EXPECT_EQ(placed.frame.x, 0);
}

TEST(CollectorLayout, AnExpandedLeftPanelKeepsItsButtonWhenCollapsed) {
  auto wide = collector_layout(kOneScreen, collapsed_at(800, 100), false, true, true, false, 216);
  ASSERT_TRUE(wide.expands_left);
  EXPECT_EQ(wide.frame, (Rect{800 - 168, 100, 216, 48}));
  auto back = collector_layout(kOneScreen, wide.frame, true, true, false, false, 216);
  EXPECT_EQ(back.frame, collapsed_at(800, 100));
  // An expanded panel that widened right has its button at its left end.
  auto right = collector_layout(kOneScreen, {100, 100, 216, 48}, true, false, false, false, 216);
  EXPECT_EQ(right.frame, collapsed_at(100, 100));
}

TEST(CollectorLayout, NearestScreenByDistanceWithTiesToTheEarlier) {
  const std::vector<Rect> two{{0, 0, 1000, 800}, {1000, 0, 1000, 800}};
  EXPECT_EQ(nearest_screen(two, {500, 400}), 0u);
  EXPECT_EQ(nearest_screen(two, {1500, 400}), 1u);
  EXPECT_EQ(nearest_screen(two, {1000, 400}), 0u);   // on both: the first
  EXPECT_EQ(nearest_screen(two, {2100, -50}), 1u);   // outside both, nearer the second
  const std::vector<Rect> apart{{0, 0, 100, 100}, {300, 0, 100, 100}};
  EXPECT_EQ(nearest_screen(apart, {200, 50}), 0u);   // equally far: the first
  // A panel dragged beyond the second screen's right edge lands on that screen.
  auto placed = collector_layout(two, collapsed_at(2100, 100), false, true, false, true, 216);
  EXPECT_EQ(placed.frame, collapsed_at(1952, 100));
  EXPECT_TRUE(placed.expands_left);
  EXPECT_EQ(collector_layout({}, collapsed_at(5, 5), false, true, true, true, 216).frame, collapsed_at(5, 5));
}

TEST(CollectorLayout, ViewKeepsItsWidthPinnedToTheWideningSide) {
  EXPECT_EQ(collector_view_x(48, true), 48 - 216);
  EXPECT_EQ(collector_view_x(216, true), 0);
  EXPECT_EQ(collector_view_x(48, false), 0);
}

// Drives the input handler and records what it tells the shell.
struct InputProbe {
  CollectorInput input;
  std::vector<int> codes;
  Point origin{500, 300};
  std::vector<Point> moves;
  CollectorInput::Hooks hooks{[this](int code) {
                                codes.push_back(code);
                                if (code == kCollectorDragStart) origin = {600, 320};  // the shell collapses it
                              },
                              [this] { return origin; },
                              [this](Point p) {
                                moves.push_back(p);
                                origin = p;
                              }};
  bool click(Point p, double t, int count = 1) {
    bool a = input.press(p, false, hooks);
    bool b = input.release(p, t, count, 0.5, hooks);
    return a && b;
  }
};

TEST(CollectorInput, ClickDragAndThreshold) {
  {
    InputProbe probe;
    EXPECT_TRUE(probe.click({10, 10}, 1));
    EXPECT_EQ(probe.codes, (std::vector<int>{kCollectorPress, kCollectorClick}));
    EXPECT_TRUE(probe.moves.empty());
  }
  {
    // A press that moves exactly 5 pixels and is released is a click.
    InputProbe probe;
    probe.input.press({10, 10}, false, probe.hooks);
    probe.input.motion({13, 14}, probe.hooks);
    probe.input.release({13, 14}, 1, 1, 0.5, probe.hooks);
    EXPECT_EQ(probe.codes, (std::vector<int>{kCollectorPress, kCollectorClick}));
    EXPECT_TRUE(probe.moves.empty());
  }
  {
    // More than 5 starts a drag; the origin is read after the shell reacted to the start.
    InputProbe probe;
    probe.input.press({10, 10}, false, probe.hooks);
    EXPECT_TRUE(probe.input.motion({16, 10}, probe.hooks));
    EXPECT_TRUE(probe.input.moving());
    probe.input.motion({30, 50}, probe.hooks);
    EXPECT_TRUE(probe.input.release({31, 52}, 1, 1, 0.5, probe.hooks));
    EXPECT_EQ(probe.codes, (std::vector<int>{kCollectorPress, kCollectorDragStart, kCollectorDragEnd}));
    ASSERT_EQ(probe.moves.size(), 3u);
    EXPECT_EQ(probe.moves[0].x, 606);
    EXPECT_EQ(probe.moves[1].x, 620);
    EXPECT_EQ(probe.moves[1].y, 360);
    EXPECT_EQ(probe.moves[2].x, 621);  // the last move comes before the drag end
    EXPECT_FALSE(probe.input.pressed());
  }
  {
    // A release far from the press without any motion event is still a drag.
    InputProbe probe;
    probe.input.press({10, 10}, false, probe.hooks);
    probe.input.release({40, 10}, 1, 1, 0.5, probe.hooks);
    EXPECT_EQ(probe.codes, (std::vector<int>{kCollectorPress, kCollectorDragStart, kCollectorDragEnd}));
  }
}

TEST(CollectorInput, ControlClickAndStrayEventsPassThrough) {
  InputProbe probe;
  EXPECT_FALSE(probe.input.press({10, 10}, true, probe.hooks));
  EXPECT_FALSE(probe.input.motion({50, 50}, probe.hooks));
  EXPECT_FALSE(probe.input.release({50, 50}, 1, 1, 0.5, probe.hooks));
  EXPECT_TRUE(probe.codes.empty());
}

TEST(CollectorInput, DoubleClickNeedsCountTimeAndDistance) {
  struct Case {
    const char* name;
    Point second;
    double t;
    int count;
    int expected;
  } cases[] = {
      {"double click", {10, 10}, 0.3, 2, kCollectorDoubleClick},
      {"5 away still counts", {13, 14}, 0.3, 2, kCollectorDoubleClick},
      {"6 away is a single click", {16, 10}, 0.3, 2, kCollectorClick},
      {"later than the interval", {10, 10}, 0.6, 2, kCollectorClick},
      {"the system saw no double click", {10, 10}, 0.3, 1, kCollectorClick},
  };
  for (const auto& c : cases) {
    InputProbe probe;
    probe.click({10, 10}, 0);
    probe.click(c.second, c.t, c.count);
    EXPECT_EQ(probe.codes.back(), c.expected) << c.name;
  }
  // A single click that failed to pair becomes the new first click.
  InputProbe probe;
  probe.click({10, 10}, 0);
  probe.click({30, 10}, 0.2, 2);
  probe.click({30, 10}, 0.4, 2);
  EXPECT_EQ(probe.codes.back(), kCollectorDoubleClick);
  // After a double click the next click starts afresh.
  probe.click({30, 10}, 0.6, 2);
  EXPECT_EQ(probe.codes.back(), kCollectorClick);
}

TEST(CollectorInput, ADragForgetsThePreviousClick) {
  InputProbe probe;
  probe.click({10, 10}, 0);
  probe.input.press({10, 10}, false, probe.hooks);
  probe.input.release({30, 10}, 0.1, 1, 0.5, probe.hooks);
  probe.click({30, 10}, 0.2, 2);
  EXPECT_EQ(probe.codes.back(), kCollectorClick);
}

TEST(FullScreenCover, WindowMustCoverTheWholeDisplay) {
  const Rect display{0, 0, 1600, 1000};
  EXPECT_TRUE(covers_display({0, 0, 1600, 1000}, display));
  EXPECT_TRUE(covers_display({-5, -5, 1610, 1010}, display));
  EXPECT_FALSE(covers_display({0, 30, 1600, 970}, display));  // maximised below a panel
  EXPECT_TRUE(covers_display({1600, 0, 1280, 1024}, {1600, 0, 1280, 1024}));  // a secondary display
  EXPECT_FALSE(covers_display({0, 0, 0, 0}, {0, 0, 0, 0}));
  EXPECT_FALSE(covers_display({0, 0, 1600, 1000}, {0, 0, 0, 1000}));
}

}  // namespace
}  // namespace kd::platform
