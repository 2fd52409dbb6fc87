// End to end under Xvfb (label "gui"): the desktop program (the GUI test host) with a fixture page
// that uses the page-facing services through window.__KELPDAWN__; the test closes each dialog
// through the X server as a window manager would (WM_DELETE_WINDOW).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/release_server.hpp"
#include "support/gui_host_env.hpp"

// After the test headers: Xlib defines macros such as None.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the desktop program as a child process and follows it through the report file it is given:
// the constructor prepares the folders and starts the program, and wait_line polls the report for
// progress. The test alternates between the two sides, waiting here for a dialog's "-open" line
// and then closing that dialog over a separate X connection with close_window. The answers the
// page got are read from the same report at the end.
class Host {
 public:
  // report_ is declared before child_, so it is already set when the environment for the child is
  // built from it.
  explicit Host(const kd::test::TempDir& box) : report_(box.path() / "report.txt") {
    for (const char* d : {"data", "config", "cache"}) fs::create_directories(box.path() / d);
    std::vector<std::string> env =
        kd::test::gui_host_environment(box.path(), report_, "services", KD_SERVICES_WEB_DIR);
    child_ = std::make_unique<kd::test_support::Child>(KD_GUI_HOST, std::vector<std::string>{}, env,
                                                       box.path() / "host.log");
  }

  // Reads the file afresh on each call; a report that does not exist yet gives an empty list, so
  // polling may begin before the program has written anything.
  std::vector<std::string> lines() const {
    std::ifstream in(report_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Matches whole lines anywhere in the report, so a line written before the call counts too, and
  // a half-written one is simply met again on the next poll.
  bool wait_line(const std::string& line, std::chrono::milliseconds limit = 40s) const {
    auto end = Clock::now() + kd::test_support::bound(limit);
    while (Clock::now() < end) {
      for (const auto& l : lines()) {
        if (l == line) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::string all() const {
    std::string out;
    for (const auto& l : lines()) out += "  " + l + "\n";
    return out;
  }

 private:
  fs::path report_;
  std::unique_ptr<kd::test_support::Child> child_;
};

// The X window titled `title` that belongs to another window (a dialog), searched among the
// root's children and theirs.
Window find_window(Display* d, Window parent, const std::string& title, int depth = 0) {
  Window root = 0, up = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, parent, &root, &up, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    XTextProperty prop{};
    if (XGetTextProperty(d, children[i], &prop, XInternAtom(d, "_NET_WM_NAME", False)) && prop.value) {
      Window owner = 0;
      // The title is compared as raw bytes, nitems long. The transient-for hint tells a dialog
      // from a main window with the same title, as with the alert.
      if (std::string(reinterpret_cast<char*>(prop.value), prop.nitems) == title &&
          XGetTransientForHint(d, children[i], &owner)) {
        found = children[i];
      }
      XFree(prop.value);
    }
    // Depth 0 looks at the root's children and the calls at depths 1 and 2 go further down, so a
    // window may sit up to three levels below the root, for instance inside a window manager's
    // frame.
    if (!found && depth < 2) found = find_window(d, children[i], title, depth + 1);
  }
  if (children) XFree(children);
  return found;
}

// Asks the dialog to close, as a window manager does.
bool close_window(const std::string& title) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  Window w = 0;
  // The search is repeated because the dialog may be mapped only after its line reached the
  // report.
  auto end = Clock::now() + kd::test_support::bound(20s);
  while (!(w = find_window(d, DefaultRootWindow(d), title)) && Clock::now() < end) std::this_thread::sleep_for(50ms);
  if (w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    // Format 32 makes Xlib take the data from the array of longs, l.
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the event goes to the client that created the window.
    XSendEvent(d, w, False, NoEventMask, &ev);
    XFlush(d);
  }
  XCloseDisplay(d);
  // True means the window was found and asked to close, not that it has closed; the next report
  // line shows that.
  return w != 0;
}

TEST(ServicesEndToEnd, PageUsesTheServicesThroughTheShim) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
  kd::test::TempDir box;
  Host host(box);

  ASSERT_TRUE(host.wait_line("main: confirm-open")) << host.all();
  EXPECT_TRUE(close_window("E2E question")) << host.all();
  ASSERT_TRUE(host.wait_line("main: save-open", 20s)) << host.all();
  EXPECT_TRUE(close_window("E2E save")) << host.all();
  ASSERT_TRUE(host.wait_line("main: message-open", 20s)) << host.all();
  EXPECT_TRUE(close_window("E2E message")) << host.all();
  ASSERT_TRUE(host.wait_line("main: alert-open", 20s)) << host.all();
  // The alert is titled with its window's title; the main window itself is not a dialog.
  EXPECT_TRUE(close_window("岚苇")) << host.all();
  ASSERT_TRUE(host.wait_line("main: done", 20s)) << host.all();

  const char* expected[] = {
      "main: filename=.window-state.json",
      "main: state-save=null",
      "main: state-restore=null",
      "main: clipboard=e2e \u2713 \"quoted\"",
      "main: image=null",
      "main: bad-filter=error:invalid args `filters` for command `shell:dialog:open`: invalid extension `*.png`",
      "main: confirm=false",
      "main: save=null",
      "main: message=null",
      "main: alert=closed",
      "main: download=error:invalid args `timeout` for command `shell:updater:download`: expected 1 to 3600000 milliseconds",
      "main: spoof=error:event `updater-download-progress` is reserved for the shell",
  };
  auto lines = host.lines();
  for (const char* line : expected) {
    // Order and additional lines do not matter here, only that each expected line is present.
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n" << host.all();
  }
}

}  // namespace
