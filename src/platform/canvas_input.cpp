/*
 * Turns scroll and pinch samples of the toolkit into pan or zoom payloads, and a payload into a
 * script for the page. A sample whose pointer is outside the view or unreadable gives no payload,
 * nor does a scroll without movement. scroll depends on its sample alone, while pinch needs its
 * samples in order, as it keeps the last scale between calls.
 */
#include "platform/canvas_input.hpp"

#include <algorithm>
#include <cmath>

#include "core/json.hpp"

namespace kd::platform {

namespace {

// The pointer in page points, or nothing when it lies outside the view or is unreadable.
std::optional<std::pair<double, double>> page_point(const ViewPoint& at) {
  if (!std::isfinite(at.x) || !std::isfinite(at.y) || !std::isfinite(at.zoom_level) || at.zoom_level <= 0) {
    return std::nullopt;
  }
  // Checked in view pixels, borders included, before the division: at zoom level 1.5, x = 300
  // becomes 200 page points.
  if (at.x < 0 || at.y < 0 || at.x > at.width || at.y > at.height) return std::nullopt;
  return std::make_pair(at.x / at.zoom_level, at.y / at.zoom_level);
}

}  // namespace

std::optional<CanvasInputPayload> CanvasInputMapper::scroll(const ScrollSample& sample) const {
  auto point = page_point(sample.at);
  if (!point) return std::nullopt;
  // Into the board's terms: scrolling deltas positive towards the top and the left.
  double scroll_x = 0;
  double scroll_y = 0;
  // Stays false for the four stepped directions, so they count as lines even when the sample is
  // marked precise.
  bool precise = false;
  switch (sample.direction) {
    case ScrollDirection::up:
      scroll_y = 1;
      break;
    case ScrollDirection::down:
      scroll_y = -1;
      break;
    case ScrollDirection::left:
      scroll_x = 1;
      break;
    case ScrollDirection::right:
      scroll_x = -1;
      break;
    case ScrollDirection::smooth:
      precise = sample.precise;
      scroll_x = -sample.delta_x * (precise ? kPreciseScrollScale : 1.0);
      scroll_y = -sample.delta_y * (precise ? kPreciseScrollScale : 1.0);
      break;
  }
  const double k = precise ? 1.0 : kLineScrollPoints;
  // Back to the toolkit's signs, positive for right and down: one line down gives scroll_y = -1
  // and b = 16.
  const double a = -(scroll_x * k);
  const double b = -(scroll_y * k);
  if (!std::isfinite(a) || !std::isfinite(b)) return std::nullopt;
  // A stop event of a kinetic scroll carries no movement.
  if (a == 0 && b == 0) return std::nullopt;
  const InputModifiers& m = sample.modifiers;
  CanvasInputPayload payload;
  payload.x = point->first;
  payload.y = point->second;
  if (precise && !m.control && !m.super) {
    payload.kind = CanvasInputPayload::Kind::pan;
    payload.dx = a;
    payload.dy = b;
  } else if (m.shift && !m.control && !m.super) {
    payload.kind = CanvasInputPayload::Kind::pan;
    // Shift turns a vertical wheel into a sideways pan; the horizontal delta is used just when
    // there is no vertical one.
    payload.dx = b != 0 ? b : a;
    payload.dy = 0;
  } else {
    payload.kind = CanvasInputPayload::Kind::zoom;
    // One line down gives exp(-0.0016 * 16), about 0.975. The clamp keeps the exponent within 16
    // either way, so the factor stays finite and above zero.
    payload.factor = std::exp(-kWheelZoomRate * std::clamp(b, -10000.0, 10000.0));
  }
  return payload;
}

std::optional<CanvasInputPayload> CanvasInputMapper::pinch(const PinchSample& sample) {
  switch (sample.phase) {
    case PinchPhase::begin:
      previous_scale_ = 1;
      return std::nullopt;
    case PinchPhase::end:
    case PinchPhase::cancel:
      return std::nullopt;
    case PinchPhase::update:
      break;
  }
  if (!std::isfinite(sample.scale) || sample.scale <= 0) return std::nullopt;
  const double factor = std::max(sample.scale / previous_scale_, kMinPinchFactor);
  // Stored even when the pointer proves to be outside, so the next step does not include this one.
  // Scales of 1.2 and then 1.5 give a factor of 1.25.
  previous_scale_ = sample.scale;
  auto point = page_point(sample.at);
  if (!point || !std::isfinite(factor)) return std::nullopt;
  CanvasInputPayload payload;
  payload.kind = CanvasInputPayload::Kind::zoom;
  payload.x = point->first;
  payload.y = point->second;
  payload.factor = factor;
  return payload;
}

std::string canvas_input_json(const CanvasInputPayload& payload) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  if (payload.kind == CanvasInputPayload::Kind::pan) {
    w.member("kind", "pan").member("x", payload.x).member("y", payload.y);
    w.member("dx", payload.dx).member("dy", payload.dy);
  } else {
    w.member("kind", "zoom").member("x", payload.x).member("y", payload.y);
    w.member("factor", payload.factor);
  }
  w.end_object();
  return out;
}

std::string canvas_input_script(const CanvasInputPayload& payload) {
  return "window.dispatchEvent(new CustomEvent('kelpdawn:native-canvas-input',{detail:" + canvas_input_json(payload) +
         "}))";
}

}  // namespace kd::platform
