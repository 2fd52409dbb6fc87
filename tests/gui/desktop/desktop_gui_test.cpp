// The desktop integration under Xvfb with a small window manager (openbox): a deep link handed to
// the running program, the collector window's properties, a drag moving it, the full-screen check
// against another client's full-screen window, and the immersive frame with its resize band. Each
// test runs the program as a child process with its own XDG folders and waits with bounded
// time-outs; the pointer is driven through XTest.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/gui_host_env.hpp"
#include "support/temp_files.hpp"
// Xlib last: its macros (None, Bool, Status) would clash with the headers above.
#include "support/x11.hpp"

#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kd::test_support::Child;
using kd::test_support::eventually;
using namespace kd::test_support::x11;
namespace x11 = kd::test_support::x11;

const std::string kHost = KD_GUI_HOST;

struct Sandbox {
  kd::test_support::TempDir temp{"kd-desktop-gui"};
  fs::path root = temp.path();
  Sandbox() {
    for (const char* d : {"data", "config", "cache"}) fs::create_directories(root / d);
  }
  fs::path report() const { return root / "report.txt"; }
  std::vector<std::string> lines() const {
    std::ifstream in(report());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  bool has(const std::string& line) const {
    for (const auto& l : lines()) {
      if (l == line) return true;
    }
    return false;
  }
  bool wait(const std::string& line, std::chrono::milliseconds limit = 40s) const {
    return eventually([&] { return has(line); }, limit);
  }
  std::string dump() const {
    std::string out;
    for (const auto& l : lines()) out += "  " + l + "\n";
    return out;
  }
};

struct Program : Child {
  Program(const Sandbox& box, const std::string& scenario, std::vector<std::string> args = {},
          const std::string& log = "program.log")
      : Child(kHost, args, kd::test::gui_host_environment(box.root, box.report(), scenario, KD_DESKTOP_GUI_WEB_DIR),
              box.root / log) {}
};

const auto* const kWindowManager =
    testing::AddGlobalTestEnvironment(new x11::WindowManager("kd-desktop-gui-openbox.log"));

void quit(Program& p, const Sandbox& box) {
  p.signal(SIGTERM);
  EXPECT_TRUE(box.wait("main: exiting", 15s)) << box.dump();
  EXPECT_EQ(p.wait_exit(15s), 0);
}

// ---- Tests -----------------------------------------------------------------------------------------

TEST(DesktopGui, SecondLaunchWithADeepLinkReachesTheRunningProgram) {
  Sandbox box;
  Program first(box, "deeplink", {"--background"});
  ASSERT_TRUE(box.wait("main: listening")) << box.dump();
  EXPECT_TRUE(box.has("main: loaded visibility=hidden") || !box.has("main: visibility=visible")) << box.dump();

  Program second(box, "deeplink", {"kelpdawn://open?canvas=abc"}, "second.log");
  EXPECT_EQ(second.wait_exit(15s), 0);
  ASSERT_TRUE(box.wait("main: open-canvas payload=null id=\"abc\"", 20s)) << box.dump();
  EXPECT_TRUE(box.wait("main: again=null", 10s)) << box.dump();
  EXPECT_TRUE(box.wait("main: visibility=visible", 10s)) << box.dump();

  // Links of another form change nothing.
  Program third(box, "deeplink", {"--background", "kelpdawn://open?canvas=a.b"}, "third.log");
  EXPECT_EQ(third.wait_exit(15s), 0);
  std::this_thread::sleep_for(1s);
  int opened = 0;
  for (const auto& l : box.lines()) opened += l.starts_with("main: open-canvas") ? 1 : 0;
  EXPECT_EQ(opened, 1) << box.dump();

  // The first start registered the login item: an XDG autostart entry with the program quoted.
  std::ifstream entry(box.root / "config" / "autostart" / "com.orvel.reference.desktop");
  std::string text((std::istreambuf_iterator<char>(entry)), {});
  EXPECT_NE(text.find("Exec=\"" + fs::canonical(kHost).string() + "\" --background\n"), std::string::npos) << text;
  EXPECT_TRUE(fs::exists(box.root / "data" / "com.orvel.reference" / "startup-initialized-v1"));
  EXPECT_TRUE(fs::exists(box.root / "data" / "com.orvel.reference" / "startup-background-v1"));
  quit(first, box);
}

TEST(DesktopGui, CollectorWindowFloatsAndMovesWithADrag) {
  Sandbox box;
  Program p(box, "collector");
  ASSERT_TRUE(box.wait("main: collector=null")) << box.dump();
  ASSERT_TRUE(box.wait("collector: loaded")) << box.dump();
  EXPECT_TRUE(box.has("collector: take=null")) << box.dump();
  EXPECT_TRUE(box.has("collector: autostart=error:unavailable")) << box.dump();
  EXPECT_TRUE(box.has("collector: name=\"Board\"")) << box.dump();

  Window w = None;
  ASSERT_TRUE(eventually([&] { return (w = find_window("KelpDawn Collector")) != None && geometry(w).viewable; }))
      << box.dump();
  const int screen_w = DisplayWidth(display(), DefaultScreen(display()));
  Geometry g = geometry(w);
  EXPECT_EQ(g.w, 48);
  EXPECT_EQ(g.h, 48);
  EXPECT_EQ(g.x, screen_w - 154);
  EXPECT_EQ(g.y, 140);
  EXPECT_EQ(g.depth, 32) << "not a transparent visual";
  EXPECT_TRUE(eventually([&] { return has_state(w, "_NET_WM_STATE_ABOVE"); }, 5s));
  EXPECT_TRUE(has_state(w, "_NET_WM_STATE_SKIP_TASKBAR"));
  EXPECT_TRUE(eventually([&] {
    auto desktop = property(w, "_NET_WM_DESKTOP", XA_CARDINAL);
    return has_state(w, "_NET_WM_STATE_STICKY") || (!desktop.empty() && (desktop[0] & 0xFFFFFFFFul) == 0xFFFFFFFFul);
  }, 5s)) << "the collector is not on every workspace";
  XWMHints* hints = XGetWMHints(display(), w);
  ASSERT_NE(hints, nullptr);
  EXPECT_TRUE((hints->flags & InputHint) && !hints->input) << "the collector takes keyboard focus";
  XFree(hints);
  auto motif = property(w, "_MOTIF_WM_HINTS", atom("_MOTIF_WM_HINTS"));
  ASSERT_GE(motif.size(), 3u);
  EXPECT_TRUE((motif[0] & 2) && motif[2] == 0) << "the collector is decorated";

  // Hovering is reported to every window.
  pointer_to(g.x + 24, g.y + 24);
  EXPECT_TRUE(box.wait("main: hover=true", 10s)) << box.dump();

  // A drag moves the panel; the web content never sees the press.
  drag(g.x + 24, g.y + 24, -300, 200);
  ASSERT_TRUE(box.wait("collector: native-move=false", 10s)) << box.dump();
  EXPECT_TRUE(box.has("collector: native-move=true")) << box.dump();
  EXPECT_TRUE(eventually([&] {
    Geometry moved = geometry(w);
    return moved.x == g.x - 300 && moved.y == g.y + 200;
  }, 10s)) << geometry(w).x << "," << geometry(w).y;
  EXPECT_FALSE(box.has("collector: mousedown")) << box.dump();

  // Dropped near the left edge, it snaps to it.
  g = geometry(w);
  drag(g.x + 24, g.y + 24, -g.x + 10, 0);
  EXPECT_TRUE(eventually([&] { return geometry(w).x == 0; }, 10s)) << geometry(w).x;
  pointer_to(800, 900);
  quit(p, box);
}

void key(const char* name) {
  KeyCode code = XKeysymToKeycode(display(), XStringToKeysym(name));
  XTestFakeKeyEvent(display(), code, True, CurrentTime);
  XTestFakeKeyEvent(display(), code, False, CurrentTime);
  XSync(display(), False);
  std::this_thread::sleep_for(100ms);
}

TEST(DesktopGui, CollectorContextMenuHidesIt) {
  Sandbox box;
  Program p(box, "collector");
  ASSERT_TRUE(box.wait("collector: loaded")) << box.dump();
  Window w = None;
  ASSERT_TRUE(eventually([&] { return (w = find_window("KelpDawn Collector")) != None && geometry(w).viewable; }))
      << box.dump();
  Geometry g = geometry(w);
  // A right click reaches the page, which asks for the native menu; the keyboard picks "Hide".
  // The button comes up as a person's does, a moment after it went down (the server holds the
  // release back 150 ms): the menu may well be up by then, and it stays up for that release.
  pointer_to(g.x + 24, g.y + 24);
  XTestFakeButtonEvent(display(), 3, True, CurrentTime);
  XTestFakeButtonEvent(display(), 3, False, 150);
  XSync(display(), False);
  ASSERT_TRUE(box.wait("collector: menu=null", 10s)) << box.dump();
  // The keys go to the menu once it is up: a shown window of the popup-menu type.
  const auto menu_shown = [] {
    XSync(display(), False);
    return find_window_where(DefaultRootWindow(display()), [](Window w) {
             XWindowAttributes a;
             if (!XGetWindowAttributes(display(), w, &a) || a.map_state != IsViewable) return false;
             for (unsigned long type : property(w, "_NET_WM_WINDOW_TYPE", XA_ATOM)) {
               if (type == atom("_NET_WM_WINDOW_TYPE_POPUP_MENU")) return true;
             }
             return false;
           }) != 0;
  };
  ASSERT_TRUE(eventually(menu_shown, 10s)) << "no menu shown\n" << box.dump();
  for (const char* k : {"Down", "Down", "Down", "Return"}) key(k);
  EXPECT_TRUE(box.wait("main: collector-action=\"hide\"", 10s)) << box.dump();
  EXPECT_TRUE(eventually([&] { return !geometry(w).viewable; }, 10s)) << "the collector stayed shown";
  quit(p, box);
}

TEST(DesktopGui, CollectorHidesWhileAnotherClientIsFullScreen) {
  Sandbox box;
  Program p(box, "collector");
  ASSERT_TRUE(box.wait("collector: loaded")) << box.dump();
  Window w = None;
  ASSERT_TRUE(eventually([&] { return (w = find_window("KelpDawn Collector")) != None && geometry(w).viewable; }))
      << box.dump();

  // Another client's window asks for full screen before it maps.
  Display* d = display();
  Window other = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 400, 300, 0, 0, 0x202020);
  XStoreName(d, other, "kd-fullscreen-client");
  Atom fullscreen = atom("_NET_WM_STATE_FULLSCREEN");
  XChangeProperty(d, other, atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&fullscreen), 1);
  XMapWindow(d, other);
  XSync(d, False);
  auto active = [&] {
    auto a = property(DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    return !a.empty() && a.front() == other;
  };
  // The window manager may keep the focus where the user last acted: the user clicks the new
  // window (left of the main window, away from the collector).
  ASSERT_TRUE(eventually([&] { return geometry(other).viewable; }, 10s));
  pointer_to(20, 500);
  button(1, true);
  button(1, false);
  ASSERT_TRUE(eventually(active, 10s)) << "the full-screen client did not become active";
  EXPECT_TRUE(has_state(other, "_NET_WM_STATE_FULLSCREEN"));
  EXPECT_TRUE(eventually([&] { return !geometry(w).viewable; }, 10s)) << "the collector stayed in front";

  XDestroyWindow(d, other);
  XSync(d, False);
  EXPECT_TRUE(eventually([&] { return geometry(w).viewable; }, 10s)) << "the collector did not come back";
  quit(p, box);
}

// The pin keeps the main window above others until it is released; a press on the page that asks
// for a window drag lets the window manager move the window with the pointer.
TEST(DesktopGui, MainWindowPinsAndMovesFromAPressOnItsPage) {
  Sandbox box;
  Program p(box, "window-modes");
  ASSERT_TRUE(box.wait("main: pinned=null")) << box.dump();
  Window w = None;
  ASSERT_TRUE(eventually([&] { return (w = find_window("\345\262\232\350\213\207")) != None && geometry(w).viewable; }))
      << box.dump();
  // The state lands on the frame window that the manager wraps around the client.
  auto above = [&] {
    XSync(display(), False);
    return has_state(w, "_NET_WM_STATE_ABOVE");
  };
  EXPECT_TRUE(eventually(above, 10s)) << "the pinned window is not kept above";

  Geometry g = geometry(w);
  const int x = g.x + g.w / 2, y = g.y + g.h / 2;
  pointer_to(x, y);
  XTestFakeButtonEvent(display(), 3, True, CurrentTime);
  XTestFakeButtonEvent(display(), 3, False, CurrentTime);
  XSync(display(), False);
  ASSERT_TRUE(box.wait("main: unpinned=null", 10s)) << box.dump();
  EXPECT_TRUE(eventually([&] { return !above(); }, 10s)) << "the released window stayed above";

  // Press, wait until the page has asked for the drag, then move and let go.
  pointer_to(x, y);
  button(1, true);
  ASSERT_TRUE(box.wait("main: dragging=null", 10s)) << box.dump();
  const int steps = 12;
  for (int i = 1; i <= steps; ++i) pointer_to(x - 200 * i / steps, y - 100 * i / steps);
  button(1, false);
  EXPECT_TRUE(eventually([&] {
    Geometry moved = geometry(w);
    return moved.x == g.x - 200 && moved.y == g.y - 100;
  }, 10s)) << "at " << geometry(w).x << "," << geometry(w).y << ", was " << g.x << "," << g.y;
  pointer_to(800, 900);
  quit(p, box);
}

TEST(DesktopGui, ImmersiveFrameHasItsOwnResizeBand) {
  Sandbox box;
  Program p(box, "present");
  ASSERT_TRUE(box.wait("main: immersive=null")) << box.dump();
  Window w = None;
  ASSERT_TRUE(eventually([&] { return (w = find_window("\345\262\232\350\213\207")) != None && geometry(w).viewable; }))
      << box.dump();
  auto decorated = [&] {
    auto motif = property(w, "_MOTIF_WM_HINTS", atom("_MOTIF_WM_HINTS"));
    return !(motif.size() >= 3 && (motif[0] & 2) && motif[2] == 0);
  };
  ASSERT_TRUE(eventually([&] { return !decorated(); }, 10s)) << "immersive windows have no system frame";

  // Grabbing the left edge resizes the window and the page never sees that press. The band is
  // offered while the window is active; the window manager takes the drag over when it gets to the
  // program's request, so the button stays down (the pointer still moving) until the window grew.
  Geometry before;
  ASSERT_TRUE(eventually([&] {
    before = geometry(w);
    return before.w == 1440 && before.x > 60;
  }, 10s)) << before.x << " " << before.w;
  ASSERT_TRUE(box.wait("main: focused", 20s)) << box.dump();
  const int x = before.x + 1, y = before.y + before.h / 2;
  pointer_to(x, y);
  button(1, true);
  for (int i = 1; i <= 12; ++i) pointer_to(x - 50 * i / 12, y);
  int nudge = 0;
  const bool grew = eventually([&] {
    pointer_to(x - 50 - (++nudge % 2), y);
    return geometry(w).w >= before.w + 40;
  }, 20s);
  button(1, false);
  EXPECT_TRUE(grew) << "width " << geometry(w).w << " after a drag of the left edge";

  // The first quit request switches back to the standard frame.
  p.signal(SIGTERM);
  ASSERT_TRUE(box.wait("main: standard=null", 15s)) << box.dump();
  EXPECT_TRUE(eventually(decorated, 10s)) << "standard windows have the system frame";
  quit(p, box);
}

}  // namespace
