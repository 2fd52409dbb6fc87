#pragma once
// The trackpad bridge of the main web view: pinch and scroll samples of the toolkit, in the
// toolkit's terms, become the board's native input payloads and the script that delivers them.
// Pure; the GTK side (platform/gtk/canvas_input_gtk) makes the samples.
#include <optional>
#include <string>

namespace kd::platform {

// Precise scroll deltas are the toolkit's smooth deltas times this factor (points per unit).
inline constexpr double kPreciseScrollScale = 10.0;
// Line-based wheels count 16 points per line.
inline constexpr double kLineScrollPoints = 16.0;
// Zoom per point of a line-based wheel or a modified scroll.
inline constexpr double kWheelZoomRate = 0.0016;
// The smallest zoom factor one pinch step gives.
inline constexpr double kMinPinchFactor = 0.01;

enum class ScrollDirection { up, down, left, right, smooth };
enum class PinchPhase { begin, update, end, cancel };

struct InputModifiers {
  bool shift = false;
  bool control = false;
  bool super = false;  // the Command key of the board's shortcuts
};

// Where the pointer is and how the view is shown: positions in the view's own pixels.
struct ViewPoint {
  double x = 0;
  double y = 0;
  double width = 0;   // the view's allocation
  double height = 0;
  double zoom_level = 1;  // the web view's zoom level: page points = view pixels / zoom level
};

struct ScrollSample {
  ViewPoint at;
  ScrollDirection direction = ScrollDirection::smooth;
  double delta_x = 0;  // toolkit convention: positive = right / down
  double delta_y = 0;
  bool precise = false;  // the source device is a touchpad or trackpoint
  InputModifiers modifiers;
};

struct PinchSample {
  ViewPoint at;
  PinchPhase phase = PinchPhase::update;
  double scale = 1;  // cumulative scale since the pinch began
};

struct CanvasInputPayload {
  enum class Kind { pan, zoom } kind = Kind::pan;
  double x = 0;
  double y = 0;
  double dx = 0;
  double dy = 0;
  double factor = 1;
};

// One mapper per web view: it keeps the pinch's previous scale.
class CanvasInputMapper {
 public:
  std::optional<CanvasInputPayload> scroll(const ScrollSample& sample) const;
  std::optional<CanvasInputPayload> pinch(const PinchSample& sample);

 private:
  double previous_scale_ = 1;
};

// The payload as compact JSON ({"kind":"pan","x":..,"y":..,"dx":..,"dy":..} or
// {"kind":"zoom","x":..,"y":..,"factor":..}).
std::string canvas_input_json(const CanvasInputPayload& payload);

// The script that dispatches the payload on the page's window as "kelpdawn:native-canvas-input".
std::string canvas_input_script(const CanvasInputPayload& payload);

}  // namespace kd::platform
