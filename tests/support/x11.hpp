#pragma once
// X11 for the GUI tests under Xvfb: one display connection for the test program, window
// properties, names and geometry, the pointer and keyboard driven through XTest, and a window
// manager for the whole program (the one already running, or openbox started as a child).
// Include it after the other headers: Xlib's macros (None, Bool, Status) clash with them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace kd::test_support::x11 {

// Windows may go away while the tests look at them; their errors are ignored.
inline int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// The test program's connection to $DISPLAY; null without one.
inline Display* display() {
  static Display* d = [] {
    XSetErrorHandler(ignore_x_errors);
    return XOpenDisplay(nullptr);
  }();
  return d;
}

inline Atom atom(const char* name) { return XInternAtom(display(), name, False); }

// A 32-bit property of `w` as a list; empty when it is missing or of another format.
inline std::vector<unsigned long> property(Window w, const char* name, Atom type) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(display(), w, atom(name), 0, 1024, False, type, &actual, &format, &count, &after, &data) ==
          Success &&
      data != nullptr) {
    if (format == 32) {
      auto* v = reinterpret_cast<unsigned long*>(data);
      out.assign(v, v + count);
    }
    XFree(data);
  }
  return out;
}

// Whether `state` ("_NET_WM_STATE_…") is among the window's states.
inline bool has_state(Window w, const char* state) {
  for (unsigned long a : property(w, "_NET_WM_STATE", XA_ATOM)) {
    if (a == atom(state)) return true;
  }
  return false;
}

// The window's _NET_WM_NAME.
inline std::string utf8_name(Window w) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(display(), w, atom("_NET_WM_NAME"), 0, 1024, False, atom("UTF8_STRING"), &actual, &format,
                         &count, &after, &data) == Success &&
      data != nullptr) {
    out.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return out;
}

// The first window at or below `parent` (depth first) that `match` accepts; 0 when none does.
inline Window find_window_where(Window parent, const std::function<bool(Window)>& match) {
  if (match(parent)) return parent;
  Window root = 0, up = 0, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(display(), parent, &root, &up, &children, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && found == 0; ++i) found = find_window_where(children[i], match);
  if (children) XFree(children);
  return found;
}

// The first window whose name `match` accepts; 0 when none does.
inline Window find_window(const std::function<bool(const std::string&)>& match) {
  XSync(display(), False);
  return find_window_where(DefaultRootWindow(display()), [&](Window w) { return match(utf8_name(w)); });
}

// The first window named `name`; 0 when there is none.
inline Window find_window(const std::string& name) {
  return find_window([&](const std::string& n) { return n == name; });
}

struct Geometry {
  int x = 0, y = 0, w = 0, h = 0;
  bool viewable = false;
  int depth = 0;
};

// Where the window is on the screen, its size, depth and whether it is viewable.
inline Geometry geometry(Window w) {
  XSync(display(), False);
  Geometry g;
  XWindowAttributes a;
  if (!XGetWindowAttributes(display(), w, &a)) return g;
  Window child = 0;
  XTranslateCoordinates(display(), w, DefaultRootWindow(display()), 0, 0, &g.x, &g.y, &child);
  g.w = a.width;
  g.h = a.height;
  g.viewable = a.map_state == IsViewable;
  g.depth = a.depth;
  return g;
}

inline void pointer_to(int x, int y) {
  XTestFakeMotionEvent(display(), -1, x, y, CurrentTime);
  XSync(display(), False);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
}

inline void button(unsigned number, bool down) {
  XTestFakeButtonEvent(display(), number, down ? True : False, CurrentTime);
  XSync(display(), False);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
}

// A left click at (x, y).
inline void click(int x, int y) {
  pointer_to(x, y);
  button(1, true);
  button(1, false);
}

// A left double click at (x, y). The four button events go to the server in one batch, so it
// stamps them within the same moment: a click pair timed by this process's sleeps and round trips
// can drift past the double-click time on a busy machine and arrive as two single clicks.
inline void double_click(int x, int y) {
  pointer_to(x, y);
  for (int i = 0; i < 2; ++i) {
    XTestFakeButtonEvent(display(), 1, True, CurrentTime);
    XTestFakeButtonEvent(display(), 1, False, CurrentTime);
  }
  XSync(display(), False);
}

// Drags with the left button from (x, y) by (dx, dy) in small steps.
inline void drag(int x, int y, int dx, int dy) {
  pointer_to(x, y);
  button(1, true);
  const int steps = 12;
  for (int i = 1; i <= steps; ++i) pointer_to(x + dx * i / steps, y + dy * i / steps);
  button(1, false);
}

// Presses `key` with the modifiers held.
inline void chord(std::initializer_list<KeySym> modifiers, KeySym key) {
  for (KeySym m : modifiers) XTestFakeKeyEvent(display(), XKeysymToKeycode(display(), m), True, CurrentTime);
  XTestFakeKeyEvent(display(), XKeysymToKeycode(display(), key), True, CurrentTime);
  XTestFakeKeyEvent(display(), XKeysymToKeycode(display(), key), False, CurrentTime);
  for (KeySym m : modifiers) XTestFakeKeyEvent(display(), XKeysymToKeycode(display(), m), False, CurrentTime);
  XSync(display(), False);
}

// A window manager for the whole test program: the one already running, or openbox started here
// (its output in `log_name` in the temporary folder). Register it with
// ::testing::AddGlobalTestEnvironment.
class WindowManager : public ::testing::Environment {
 public:
  explicit WindowManager(std::string log_name) : log_name_(std::move(log_name)) {}
  void SetUp() override {
    ASSERT_NE(display(), nullptr) << "no display: run under xvfb-run";
    if (running()) return;
    openbox_ = std::make_unique<Child>("openbox", std::vector<std::string>{"--sm-disable"}, base_environment(),
                                       std::filesystem::temp_directory_path() / log_name_);
    ASSERT_TRUE(eventually([] { return running(); }, std::chrono::seconds(15))) << "openbox did not start";
  }
  void TearDown() override {
    if (openbox_) openbox_->terminate(std::chrono::seconds(5));
  }

 private:
  // A window manager that has gone may leave its root property behind: its check window must
  // still exist and point at itself.
  static bool running() {
    auto check = property(DefaultRootWindow(display()), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
    if (check.empty()) return false;
    auto self = property(check.front(), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
    return !self.empty() && self.front() == check.front();
  }
  std::string log_name_;
  std::unique_ptr<Child> openbox_;
};

}  // namespace kd::test_support::x11
