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

// Xlib last: its macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kHost = KD_GUI_HOST;

// Polls `done` every 50 ms until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

struct Sandbox {
  fs::path root;
  Sandbox() {
    char tmpl[] = "/tmp/kd-desktop-gui-XXXXXX";
    root = ::mkdtemp(tmpl);
    for (const char* d : {"data", "config", "cache"}) fs::create_directories(root / d);
  }
  ~Sandbox() {
    std::error_code ec;
    fs::remove_all(root, ec);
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

class Child {
 public:
  // Runs `binary` with `args`; `environment` replaces the XDG and fixture variables.
  Child(const std::string& binary, const std::vector<std::string>& args, const std::vector<std::string>& environment,
        const fs::path& log) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (entry.starts_with("XDG_") || entry.starts_with("KD_GUI_")) continue;
      env.push_back(entry);
    }
    env.insert(env.end(), environment.begin(), environment.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      std::vector<std::string> copy = args;
      std::string bin = binary;
      std::vector<char*> argv{bin.data()};
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execvpe(binary.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
  }
  Child(const Child&) = delete;
  ~Child() { stop(); }

  // Asks the process to end, then ends it.
  void terminate(std::chrono::milliseconds grace) {
    if (!running()) return;
    ::kill(pid_, SIGTERM);
    wait_exit(grace);
    stop();
  }
  void stop() {
    if (!running()) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
  }
  bool running() {
    if (exited_ || pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = status;
      return false;
    }
    return true;
  }
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    if (!eventually([this] { return !running(); }, limit)) return std::nullopt;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }
  void signal(int sig) { ::kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

std::vector<std::string> program_env(const Sandbox& box, const std::string& scenario) {
  return {"XDG_DATA_HOME=" + (box.root / "data").string(),
          "XDG_CONFIG_HOME=" + (box.root / "config").string(),
          "XDG_CACHE_HOME=" + (box.root / "cache").string(),
          "XDG_RUNTIME_DIR=" + box.root.string(),
          "NO_AT_BRIDGE=1",
          "KD_GUI_REPORT=" + box.report().string(),
          "KD_GUI_SCENARIO=" + scenario,
          std::string("KD_GUI_WEB_DIR=") + KD_DESKTOP_GUI_WEB_DIR};
}

struct Program : Child {
  Program(const Sandbox& box, const std::string& scenario, std::vector<std::string> args = {},
          const std::string& log = "program.log")
      : Child(kHost, args, program_env(box, scenario), box.root / log) {}
};

// ---- X11 -------------------------------------------------------------------------------------------

// Windows may go away while the tests look at them; their errors are ignored.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

Display* display() {
  static Display* d = [] {
    XSetErrorHandler(ignore_x_errors);
    return XOpenDisplay(nullptr);
  }();
  return d;
}

Atom atom(const char* name) { return XInternAtom(display(), name, False); }

std::vector<unsigned long> property(Window w, const char* name, Atom type) {
  Atom actual = None;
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

bool has_state(Window w, const char* state) {
  for (unsigned long a : property(w, "_NET_WM_STATE", XA_ATOM)) {
    if (a == atom(state)) return true;
  }
  return false;
}

std::string utf8_name(Window w) {
  Atom actual = None;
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

Window find_window(Window parent, const std::string& name) {
  if (utf8_name(parent) == name) return parent;
  Window root = None, up = None, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(display(), parent, &root, &up, &children, &n)) return None;
  Window found = None;
  for (unsigned i = 0; i < n && found == None; ++i) found = find_window(children[i], name);
  if (children) XFree(children);
  return found;
}

Window find_window(const std::string& name) {
  XSync(display(), False);
  return find_window(DefaultRootWindow(display()), name);
}

struct Geometry {
  int x = 0, y = 0, w = 0, h = 0;
  bool viewable = false;
  int depth = 0;
};

Geometry geometry(Window w) {
  XSync(display(), False);
  Geometry g;
  XWindowAttributes a;
  if (!XGetWindowAttributes(display(), w, &a)) return g;
  Window child = None;
  XTranslateCoordinates(display(), w, DefaultRootWindow(display()), 0, 0, &g.x, &g.y, &child);
  g.w = a.width;
  g.h = a.height;
  g.viewable = a.map_state == IsViewable;
  g.depth = a.depth;
  return g;
}

void pointer_to(int x, int y) {
  XTestFakeMotionEvent(display(), -1, x, y, CurrentTime);
  XSync(display(), False);
  std::this_thread::sleep_for(30ms);
}

void button(bool down) {
  XTestFakeButtonEvent(display(), 1, down ? True : False, CurrentTime);
  XSync(display(), False);
  std::this_thread::sleep_for(30ms);
}

// Drags with the left button from (x, y) by (dx, dy) in small steps.
void drag(int x, int y, int dx, int dy) {
  pointer_to(x, y);
  button(true);
  const int steps = 12;
  for (int i = 1; i <= steps; ++i) pointer_to(x + dx * i / steps, y + dy * i / steps);
  button(false);
}

// A window manager for the whole test program: the one already running, or openbox started here.
class WindowManager : public testing::Environment {
 public:
  void SetUp() override {
    ASSERT_NE(display(), nullptr) << "no display: run under xvfb-run";
    if (running()) return;
    fs::path log = fs::temp_directory_path() / "kd-desktop-gui-openbox.log";
    openbox_ = std::make_unique<Child>("openbox", std::vector<std::string>{"--sm-disable"}, std::vector<std::string>{},
                                       log);
    ASSERT_TRUE(eventually([this] { return running(); }, 15s)) << "openbox did not start";
  }
  void TearDown() override {
    if (openbox_) openbox_->terminate(5s);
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
  std::unique_ptr<Child> openbox_;
};

const auto* const kWindowManager = testing::AddGlobalTestEnvironment(new WindowManager);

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
  pointer_to(g.x + 24, g.y + 24);
  XTestFakeButtonEvent(display(), 3, True, CurrentTime);
  XTestFakeButtonEvent(display(), 3, False, CurrentTime);
  XSync(display(), False);
  ASSERT_TRUE(box.wait("collector: menu=null", 10s)) << box.dump();
  std::this_thread::sleep_for(500ms);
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
  button(true);
  button(false);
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
  button(true);
  ASSERT_TRUE(box.wait("main: dragging=null", 10s)) << box.dump();
  const int steps = 12;
  for (int i = 1; i <= steps; ++i) pointer_to(x - 200 * i / steps, y - 100 * i / steps);
  button(false);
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

  // Grabbing the left edge resizes the window and the page never sees that press.
  Geometry before;
  ASSERT_TRUE(eventually([&] {
    before = geometry(w);
    return before.w == 1440 && before.x > 60;
  }, 10s)) << before.x << " " << before.w;
  drag(before.x + 1, before.y + before.h / 2, -50, 0);
  EXPECT_TRUE(eventually([&] { return geometry(w).w >= before.w + 40; }, 10s))
      << "width " << geometry(w).w << " after a drag of the left edge";

  // The first quit request switches back to the standard frame.
  p.signal(SIGTERM);
  ASSERT_TRUE(box.wait("main: standard=null", 15s)) << box.dump();
  EXPECT_TRUE(eventually(decorated, 10s)) << "standard windows have the system frame";
  quit(p, box);
}

}  // namespace
