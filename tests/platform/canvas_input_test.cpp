/*
 * Checks how scroll and pinch samples become pan or zoom payloads, and how a payload becomes JSON
 * and a script for the page. Scroll cases run as a table in which the serialised payload, or the
 * word nothing, is compared as text. Pinch cases share one mapper across calls, because each
 * factor depends on the scale the mapper kept from the step before. The last test builds its
 * payload by hand and compares the whole script text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "platform/canvas_input.hpp"

namespace kd::platform {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The defaults lie inside an 800 by 600 view at zoom 1, so a case that names no position cannot be
// dropped for being outside, and its pixels equal page points.
ViewPoint at(double x = 100, double y = 50, double zoom = 1) { return ViewPoint{x, y, 800, 600, zoom}; }

ScrollSample smooth(double dx, double dy, bool precise, InputModifiers m = {}, ViewPoint where = at()) {
  return ScrollSample{where, ScrollDirection::smooth, dx, dy, precise, m};
}

// Both deltas are zero, so the expected 16 points can come only from the direction.
ScrollSample notch(ScrollDirection d, InputModifiers m = {}) { return ScrollSample{at(), d, 0, 0, false, m}; }

// A new mapper serves each sample, so no row can depend on the one before it.
std::string mapped(const ScrollSample& s) {
  auto p = CanvasInputMapper{}.scroll(s);
  return p ? canvas_input_json(*p) : "nothing";
}

// Takes the delta after scaling: a touchpad delta of 1 is passed as 10, and a positive value gives
// a factor below 1, which zooms out.
double zoom_factor(double b) { return std::exp(-kWheelZoomRate * b); }

// Goes through the real serialiser so that the digits of a computed factor match exactly; the zero
// deltas do not show up in zoom JSON.
std::string zoom_json(double x, double y, double factor) {
  return canvas_input_json(CanvasInputPayload{CanvasInputPayload::Kind::zoom, x, y, 0, 0, factor});
}

struct ScrollRow {
  const char* name;
  ScrollSample sample;
  std::string expected;
};

TEST(CanvasInput, ScrollTable) {
  const InputModifiers shift{true, false, false};
  const InputModifiers control{false, true, false};
  const InputModifiers super{false, false, true};
  const InputModifiers shift_control{true, true, false};
  // In the zoomed row only the position is divided by the zoom: 300 / 1.5 = 200 and 150 / 1.5 =
  // 100, while the delta of 1 stays 10. The view's bounds are inclusive, so y = 600 pans and 601
  // sends nothing. In the two huge rows the exponent stops at 16 in either direction.
  const ScrollRow rows[] = {
      // Touchpad: GDK deltas times ten, signs as the page subtracts them.
      {"touchpad pans", smooth(1.5, -2, true), R"({"kind":"pan","x":100.0,"y":50.0,"dx":15.0,"dy":-20.0})"},
      {"touchpad with Shift still pans both ways", smooth(0.5, 1, true, shift),
       R"({"kind":"pan","x":100.0,"y":50.0,"dx":5.0,"dy":10.0})"},
      {"touchpad with Control zooms", smooth(0, 1, true, control), zoom_json(100, 50, zoom_factor(10))},
      {"touchpad with Super zooms", smooth(0, -1, true, super), zoom_json(100, 50, zoom_factor(-10))},
      // Wheel notches: up zooms in, down zooms out, 16 points per line.
      {"notch up zooms in", notch(ScrollDirection::up), zoom_json(100, 50, std::exp(0.0016 * 16))},
      {"notch down zooms out", notch(ScrollDirection::down), zoom_json(100, 50, std::exp(-0.0016 * 16))},
      {"notch down with Shift pans right", notch(ScrollDirection::down, shift),
       R"({"kind":"pan","x":100.0,"y":50.0,"dx":16.0,"dy":0.0})"},
      {"notch up with Shift pans left", notch(ScrollDirection::up, shift),
       R"({"kind":"pan","x":100.0,"y":50.0,"dx":-16.0,"dy":0.0})"},
      {"notch right with Shift pans by the horizontal delta", notch(ScrollDirection::right, shift),
       R"({"kind":"pan","x":100.0,"y":50.0,"dx":16.0,"dy":0.0})"},
      {"notch left without Shift zooms by nothing", notch(ScrollDirection::left), zoom_json(100, 50, 1)},
      {"notch with Shift and Control zooms", notch(ScrollDirection::down, shift_control),
       zoom_json(100, 50, std::exp(-0.0016 * 16))},
      {"notch with Control zooms", notch(ScrollDirection::up, control), zoom_json(100, 50, std::exp(0.0016 * 16))},
      // A smooth mouse wheel counts its deltas as lines.
      {"smooth mouse wheel is line based", smooth(0, 1, false), zoom_json(100, 50, std::exp(-0.0016 * 16))},
      {"smooth mouse wheel with Shift", smooth(0, 2, false, shift),
       R"({"kind":"pan","x":100.0,"y":50.0,"dx":32.0,"dy":0.0})"},
      {"huge delta clamps the factor", smooth(0, 1e9, false), zoom_json(100, 50, std::exp(-16))},
      {"huge negative delta clamps the factor", smooth(0, -1e9, false), zoom_json(100, 50, std::exp(16))},
      // What sends nothing.
      {"stop event", smooth(0, 0, true), "nothing"},
      {"non-finite delta", smooth(kNaN, 1, true), "nothing"},
      {"infinite delta", smooth(0, kInf, false), "nothing"},
      {"outside the view", smooth(1, 1, true, {}, at(-1, 10)), "nothing"},
      {"below the view", smooth(1, 1, true, {}, at(10, 601)), "nothing"},
      {"non-finite position", smooth(1, 1, true, {}, at(kNaN, 10)), "nothing"},
      // The view's zoom level turns pixels into page points.
      {"zoomed view", smooth(1, 0, true, {}, at(300, 150, 1.5)), R"({"kind":"pan","x":200.0,"y":100.0,"dx":10.0,"dy":0.0})"},
      {"edge of the view", smooth(0, 1, true, {}, at(800, 600)), R"({"kind":"pan","x":800.0,"y":600.0,"dx":0.0,"dy":10.0})"},
  };
  for (const auto& row : rows) EXPECT_EQ(mapped(row.sample), row.expected) << row.name;
}

TEST(CanvasInput, PinchSequences) {
  CanvasInputMapper mapper;
  // Reduces a step to its factor, with an empty result when the mapper sends nothing; a payload of
  // another kind fails here.
  auto step = [&](PinchPhase phase, double scale, ViewPoint where = at()) -> std::optional<double> {
    auto p = mapper.pinch(PinchSample{where, phase, scale});
    if (!p) return std::nullopt;
    EXPECT_EQ(p->kind, CanvasInputPayload::Kind::zoom);
    return p->factor;
  };
  EXPECT_EQ(step(PinchPhase::begin, 1), std::nullopt);
  EXPECT_DOUBLE_EQ(*step(PinchPhase::update, 1.25), 1.25);
  EXPECT_DOUBLE_EQ(*step(PinchPhase::update, 1.5), 1.2);
  // Each factor is the new scale over the previous one: 1.5 / 1.25 = 1.2, then 0.75 / 1.5 = 0.5.
  EXPECT_DOUBLE_EQ(*step(PinchPhase::update, 0.75), 0.5);
  // A collapse to almost nothing gives at least 0.01 (a magnification of -1.5 on the Mac).
  EXPECT_DOUBLE_EQ(*step(PinchPhase::update, 0.0015), 0.01);
  EXPECT_EQ(step(PinchPhase::update, 0), std::nullopt);
  EXPECT_EQ(step(PinchPhase::update, -1), std::nullopt);
  EXPECT_EQ(step(PinchPhase::update, kNaN), std::nullopt);
  // The end phase sends nothing even though its scale of 2 would be usable in an update.
  EXPECT_EQ(step(PinchPhase::end, 2), std::nullopt);
  // A new pinch starts from scale 1 again.
  EXPECT_EQ(step(PinchPhase::begin, 1), std::nullopt);
  EXPECT_DOUBLE_EQ(*step(PinchPhase::update, 2), 2);
  // Outside the view nothing is sent, but the scale is kept for the next step.
  EXPECT_EQ(step(PinchPhase::update, 4, at(900, 10)), std::nullopt);
  // 6 / 4 = 1.5; had the step outside the view not been remembered, this would be 6 / 2 = 3.
  EXPECT_DOUBLE_EQ(*step(PinchPhase::update, 6), 1.5);
  EXPECT_EQ(step(PinchPhase::cancel, 6), std::nullopt);
}

TEST(CanvasInput, PinchPositionInPagePoints) {
  CanvasInputMapper mapper;
  mapper.pinch(PinchSample{at(), PinchPhase::begin, 1});
  // The position is halved by the zoom of 2, but the factor stays 1.1 because it is a ratio of
  // scales.
  auto p = mapper.pinch(PinchSample{at(200, 100, 2), PinchPhase::update, 1.1});
  ASSERT_TRUE(p);
  EXPECT_EQ(canvas_input_json(*p), R"({"kind":"zoom","x":100.0,"y":50.0,"factor":1.1})");
}

TEST(CanvasInput, ScriptDispatchesThePayloadOnTheWindow) {
  // The tiny factor pins the exponent form 1e-7, while the whole number 1 is written as 1.0.
  CanvasInputPayload p{CanvasInputPayload::Kind::zoom, 1, 2.5, 0, 0, 1e-7};
  EXPECT_EQ(canvas_input_script(p),
            "window.dispatchEvent(new CustomEvent('kelpdawn:native-canvas-input',{detail:"
            R"({"kind":"zoom","x":1.0,"y":2.5,"factor":1e-7})"
            "}))");
}

}  // namespace
}  // namespace kd::platform
