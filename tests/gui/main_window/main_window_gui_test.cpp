// The program with its built-in interface under Xvfb and openbox, against the stand-in cloud
// service and the real Secret Service (with_keyring.sh gives the test program a session bus and an
// unlocked keyring of its own). The program is the GUI test host with no fixture pages; the test
// reads and points at the page through the host's page probes and drives it with XTest, the
// clipboard and drags coming from GTK clients of its own (kd_gui_helper). The system browser is
// a script that the test's own desktop entry for http addresses names: it follows the sign-in
// address with the stand-in's approval. Screenshots are kept under test-results/gui in the build
// folder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gdk/gdk.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <zlib.h>

#include "core/json.hpp"
#include "imaging/fixtures.hpp"
#include "platform/desktop_rules.hpp"
#include "support/child_process.hpp"
#include "support/standin_process.hpp"
#include "support/temp_files.hpp"
// Xlib last: its macros (None, Bool, Status) would clash with the headers above.
#include "support/x11.hpp"

#include <X11/keysym.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kd::json::Value;
using kd::test_support::base_environment;
using kd::test_support::Child;
using kd::test_support::eventually;
using namespace kd::test_support::x11;
namespace x11 = kd::test_support::x11;

// Whether the environment variable `name` is set to "1" (a benchmark's switch).
bool env_is_one(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::string_view(value) == "1";
}

// KD_BENCH_HOST names another build of the program for the benchmarks to measure.
const std::string kHost = std::getenv("KD_BENCH_HOST") != nullptr ? std::getenv("KD_BENCH_HOST") : KD_GUI_HOST;
const std::string kHelper = KD_GUI_HELPER;
const fs::path kScreens = KD_GUI_SCREENS_DIR;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& text, fs::perms perms = fs::perms::owner_read |
                                                                                 fs::perms::owner_write) {
  fs::create_directories(path.parent_path());
  fs::path part = path;
  part += ".part";
  std::ofstream(part, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(part, perms);
  fs::rename(part, path);
}

// ---- X11 -------------------------------------------------------------------------------------------

// GDK grabs the screenshots: it needs the display too.
class GdkDisplay : public testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(gdk_init_check(nullptr, nullptr)) << "no display for GDK"; }
};

const auto* const kWindowManager =
    testing::AddGlobalTestEnvironment(new x11::WindowManager("kd-main-window-gui-openbox.log"));
const auto* const kGdkDisplay = testing::AddGlobalTestEnvironment(new GdkDisplay);

// The screen region as RGB pixels (three bytes each, rows of w).
struct Shot {
  int w = 0, h = 0;
  std::vector<unsigned char> rgb;
  std::size_t count(const std::function<bool(int, int, int)>& match) const {
    std::size_t n = 0;
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) n += match(rgb[i], rgb[i + 1], rgb[i + 2]) ? 1 : 0;
    return n;
  }
};

// Grabs a screen region, and keeps it as `name`.png when a name is given.
Shot grab(const Geometry& g, const std::string& name = "") {
  Shot shot;
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), g.x, g.y, g.w, g.h);
  if (pixbuf == nullptr) return shot;
  if (!name.empty()) {
    fs::create_directories(kScreens);
    gdk_pixbuf_save(pixbuf, (kScreens / (name + ".png")).c_str(), "png", nullptr, nullptr);
  }
  shot.w = gdk_pixbuf_get_width(pixbuf);
  shot.h = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  shot.rgb.reserve(static_cast<std::size_t>(shot.w) * shot.h * 3);
  for (int row = 0; row < shot.h; ++row) {
    for (int col = 0; col < shot.w; ++col) {
      const guchar* p = pixels + row * stride + col * channels;
      shot.rgb.insert(shot.rgb.end(), {p[0], p[1], p[2]});
    }
  }
  g_object_unref(pixbuf);
  return shot;
}

// ---- The world around the program ------------------------------------------------------------------

struct Sandbox {
  kd::test_support::TempDir temp{"kd-main-window-gui"};
  fs::path root = temp.path();
  Sandbox() {
    for (const char* d : {"data", "config", "cache", "probe"}) fs::create_directories(root / d);
    ::chmod(root.c_str(), 0700);
  }
  fs::path data_dir() const { return root / "data" / "com.orvel.reference"; }
  fs::path opened() const { return root / "browser-opened.txt"; }
};

// Makes the script `browser` the desktop's default handler of http and https addresses for
// programs that run with this sandbox's XDG folders: a desktop entry in its own data folder and
// the default in its mimeapps.list. The script records each address and follows it (and its
// redirects: the stand-in's page sends the browser on to the program's callback) with the
// stand-in's approval.
fs::path write_browser_script(const Sandbox& box) {
  const fs::path script = box.root / "browser.sh";
  write_file(script,
             "#!/bin/sh\n"
             "printf '%s\\n' \"$1\" >> '" + box.opened().string() + "'\n"
             "exec curl --silent --show-error --location --max-time 30 --noproxy '*' --output /dev/null \"$1&auto=1\" "
             "2>> '" + (box.root / "browser.log").string() + "'\n",
             fs::perms::owner_all);
  return script;
}

void install_browser(const Sandbox& box) {
  const fs::path script = write_browser_script(box);
  write_file(box.root / "data" / "applications" / "kd-test-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=KelpDawn test browser\nExec=" + script.string() +
                 " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
  write_file(box.root / "config" / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/http=kd-test-browser.desktop\n"
             "x-scheme-handler/https=kd-test-browser.desktop\n");
}

// How the program is started: by a launcher (the program's path is its last argument), with more
// environment.
struct Launch {
  std::vector<std::string> launcher;
  std::vector<std::string> env;
};

// The parent process of `pid` (0 when unknown).
unsigned long parent_of(unsigned long pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  unsigned long parent = 0;
  rest >> state >> parent;
  return parent;
}

// The program (the GUI test host with its built-in interface), pointed at the stand-in.
class Program {
 public:
  Program(const Sandbox& box, const std::string& cloud_url, const std::string& log, const Launch& launch = {})
      : box_(box), probe_dir_(box.root / "probe" / log) {
    fs::create_directories(probe_dir_);
    std::vector<std::string> env = base_environment();
    env.push_back("XDG_DATA_HOME=" + (box.root / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (box.root / "config").string());
    env.push_back("XDG_CACHE_HOME=" + (box.root / "cache").string());
    env.push_back("XDG_RUNTIME_DIR=" + box.root.string());
    env.push_back("NO_AT_BRIDGE=1");
    env.push_back("KD_GUI_WEB_DIR=");
    env.push_back("KD_GUI_REPORT=" + (box.root / "report.txt").string());
    env.push_back("KD_GUI_CLOUD_URL=" + cloud_url);
    env.push_back("KD_GUI_PROBE=" + probe_dir_.string());
    env.insert(env.end(), launch.env.begin(), launch.env.end());
    if (launch.launcher.empty()) {
      child_ = std::make_unique<Child>(kHost, std::vector<std::string>{}, env, box.root / (log + ".log"));
    } else {
      std::vector<std::string> args(launch.launcher.begin() + 1, launch.launcher.end());
      args.push_back(kHost);
      child_ = std::make_unique<Child>(launch.launcher.front(), args, env, box.root / (log + ".log"));
    }
  }

  Child& process() { return *child_; }
  std::string log() const { return read_file(box_.root / (probe_dir_.filename().string() + ".log")); }

  // The value of a JavaScript expression in the main view (JSON), or nullopt when the host did
  // not answer within `limit`.
  std::optional<Value> probe(const std::string& expression, std::chrono::milliseconds limit = 15s) {
    const int n = next_++;
    write_file(probe_dir_ / (std::to_string(n) + ".js"), expression);
    const fs::path answer = probe_dir_ / (std::to_string(n) + ".json");
    if (!eventually([&] { return fs::exists(answer); }, limit)) return std::nullopt;
    auto parsed = kd::json::parse(read_file(answer));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  }

  // Probes until the expression is true.
  bool wait_true(const std::string& expression, std::chrono::milliseconds limit = 40s) {
    return eventually(
        [&] {
          auto v = probe(expression, 5s);
          return v && v->is_boolean() && v->get<bool>();
        },
        limit);
  }

  // The main window once it is viewable: the program's window that is not the collector (the
  // interface retitles it for its language). A launched program is the launcher's child.
  Window window() {
    Window w = 0;
    const unsigned long pid = static_cast<unsigned long>(child_->pid());
    eventually([&] {
      XSync(display(), False);
      w = find_window_where(DefaultRootWindow(display()), [&](Window candidate) {
        auto owner = property(candidate, "_NET_WM_PID", XA_CARDINAL);
        return !owner.empty() && (owner.front() == pid || parent_of(owner.front()) == pid) &&
               utf8_name(candidate) != "KelpDawn Collector" &&
               geometry(candidate).viewable;
      });
      return w != 0;
    }, 40s);
    return w;
  }

  // The screen point of a point of the page: the web view fills the window below the menu bar.
  std::optional<std::pair<int, int>> screen_point(double page_x, double page_y) {
    Window w = window();
    if (w == 0) return std::nullopt;
    auto inner = probe("[window.innerWidth, window.innerHeight]");
    if (!inner || !inner->is_array() || inner->size() != 2) return std::nullopt;
    Geometry g = geometry(w);
    const int left = g.x + (g.w - (*inner)[0].get<int>());
    const int top = g.y + (g.h - (*inner)[1].get<int>());
    return std::make_pair(left + static_cast<int>(page_x), top + static_cast<int>(page_y));
  }

  // Clicks the middle of the first element the selector finds (real pointer input).
  bool click_element(const std::string& selector) {
    auto centre = probe("(() => { const e = document.querySelector(" + kd::json::to_compact(Value(selector)) +
                        "); if (!e) return null; const r = e.getBoundingClientRect(); "
                        "return [r.x + r.width / 2, r.y + r.height / 2]; })()");
    if (!centre || !centre->is_array()) return false;
    auto at = screen_point((*centre)[0].get<double>(), (*centre)[1].get<double>());
    if (!at) return false;
    click(at->first, at->second);
    return true;
  }

 private:
  const Sandbox& box_;
  fs::path probe_dir_;
  int next_ = 1;
  std::unique_ptr<Child> child_;
};

// Makes a canvas named `name` (lower-case letters) from the sidebar's new-canvas button and its
// name dialog (typed and submitted with real input); it opens on the board.
void new_canvas(Program& program, const std::string& name = "smoke") {
  const std::string button =
      "[...document.querySelectorAll('button[aria-label]')].find((b) => "
      "['\346\226\260\345\273\272\347\224\273\345\270\203', '\346\226\260\345\273\272\347\225\253\345\270\203', 'New canvas'].includes(b.getAttribute('aria-label')))";
  ASSERT_TRUE(program.wait_true("!!" + button)) << program.log();
  ASSERT_TRUE(program.probe("(" + button + ").click(), true"));
  ASSERT_TRUE(program.wait_true("!!document.querySelector('.sb-form input')")) << program.log();
  ASSERT_TRUE(program.click_element(".sb-form input"));
  chord({XK_Control_L}, XK_a);
  for (char letter : name) chord({}, XStringToKeysym(std::string(1, letter).c_str()));
  ASSERT_TRUE(program.wait_true("document.querySelector('.sb-form input').value === '" + name + "'"))
      << kd::json::to_compact(program.probe("document.querySelector('.sb-form input').value").value_or(Value()));
  ASSERT_TRUE(program.click_element(".sb-form button[type=submit]"));
  ASSERT_TRUE(program.wait_true("!document.querySelector('.sb-form') && !!document.querySelector('[data-testid=board-canvas]')",
                                30s))
      << program.log();
}

// A 96 x 96 PNG of one colour (#ff00d0), written by GDK.
fs::path write_magenta_png(const fs::path& dir) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 96, 96);
  gdk_pixbuf_fill(pixbuf, 0xff00d0ff);
  fs::path path = dir / "magenta.png";
  gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return path;
}

// Distinct colours in a shot (up to 64): an empty frame has one or two.
std::size_t distinct_colours(const Shot& shot) {
  std::set<std::uint32_t> colours;
  for (std::size_t i = 0; i + 2 < shot.rgb.size() && colours.size() <= 64; i += 3 * 7) {
    colours.insert((std::uint32_t(shot.rgb[i]) << 16) | (std::uint32_t(shot.rgb[i + 1]) << 8) | shot.rgb[i + 2]);
  }
  return colours.size();
}

// The page is on the screen below the menu bar (its card and texts), not an empty frame.
bool painted(Window w) {
  return eventually([&] {
    Geometry page = geometry(w);
    page.y += 40;
    page.h -= 40;
    return distinct_colours(grab(page)) >= 8;
  }, 20s);
}

bool magenta(int r, int g, int b) { return r > 235 && g < 30 && b > 190 && b < 230; }

// Signs in from the sign-in page: its button opens the stand-in's page through the desktop's
// handler, which approves it; the native session is then signed in.
void sign_in(Program& program, const Sandbox& box, const std::string& screen_prefix) {
  ASSERT_TRUE(program.wait_true("!!document.querySelector('.sign-in-page .sign-in-button')"))
      << "no sign-in page\n" << program.log();
  Window w = program.window();
  ASSERT_NE(w, 0u);
  EXPECT_TRUE(painted(w)) << "the sign-in page is not painted";
  grab(geometry(w), screen_prefix + "-1-sign-in");
  // The page keeps the screens it shows from here on (with the page's clock), for the message of
  // a sign-in that does not arrive; a reload of the page loses them.
  ASSERT_TRUE(program.probe(
      "(() => { const seen = window.__kdScreens = []; const note = () => { const now = "
      "document.querySelector('.main-area') ? 'main' : document.querySelector('.sign-in-button:disabled') ? "
      "'signing-in' : document.querySelector('.sign-in-page') ? 'sign-in' : 'other'; "
      "if (seen.length === 0 || seen[seen.length - 1][0] !== now) seen.push([now, Math.round(performance.now())]); }; "
      "note(); new MutationObserver(note).observe(document.body, {subtree: true, childList: true, attributes: true}); "
      "return true; })()"));
  ASSERT_TRUE(program.click_element(".sign-in-button"));
  ASSERT_TRUE(eventually([&] { return read_file(box.opened()).find("/auth?desktop=") != std::string::npos; }, 20s))
      << "the sign-in address did not reach the desktop's browser\n" << program.log();
  ASSERT_TRUE(program.wait_true("window.__KELPDAWN__.invoke('cloud_auth_status', {}).then((s) => s.accountId !== null)",
                                40s))
      << "the native session is not signed in\nbrowser: " << read_file(box.root / "browser.log") << "\n"
      << program.log();
}

// After a browser sign-in, the main view replaces the sign-in page.
void wait_main_view(Program& program, const Sandbox& box) {
  ASSERT_TRUE(program.wait_true("!document.querySelector('.sign-in-page') && !!document.querySelector('.main-area')",
                                60s))
      << "no main view after the sign-in\n"
      << kd::json::to_compact(program.probe("document.body.innerText").value_or(Value())) << "\nsession: "
      << kd::json::to_compact(program.probe("window.__KELPDAWN__.invoke('cloud_auth_status', {})").value_or(Value()))
      << "\npage age (ms), navigation, screens since the sign-in: "
      << kd::json::to_compact(program.probe("[performance.now(), performance.getEntriesByType('navigation').map((n) => "
                                            "n.type), window.__kdScreens ?? 'lost']")
                                  .value_or(Value()))
      << "\nbrowser: " << read_file(box.root / "browser.log") << "\n" << program.log();
}

// The steps after the sign-in need the main view to follow the native session.
constexpr bool kMainViewFollowsTheSignIn = true;

#if KD_MAIN_VIEW_BUILT
constexpr bool kMainViewBuilt = true;
#else
constexpr bool kMainViewBuilt = false;
#endif
#if KD_COLLECTOR_VIEW_BUILT
constexpr bool kCollectorViewBuilt = true;
#else
constexpr bool kCollectorViewBuilt = false;
#endif

struct World {
  Sandbox box;
  std::unique_ptr<kd::testing::StandinProcess> standin;
  // `browser`: the desktop has a default handler of http addresses (the test's browser script).
  void start(bool browser = true) {
    auto started = kd::testing::StandinProcess::start();
    ASSERT_TRUE(started) << started.error();
    standin = std::move(*started);
    if (browser) install_browser(box);
  }
};

// The test program runs inside with_keyring.sh; a run outside it would use the desktop's keyring.
void require_keyring_session() {
  ASSERT_NE(std::getenv("KD_KEYRING_SESSION"), nullptr)
      << "run through with_keyring.sh (the CTest tests MainViewSmoke, CollectorView, BoardFileDrop, BoardNotes, "
         "NativeLanguage, NativeShell and StartupQuit do)";
}

// The parts every step relies on: the built-in interface in the main window of the program, the
// page probes, and the desktop's http handler reaching the stand-in's sign-in page.
TEST(MainViewSmoke, ProgramShowsTheBuiltInInterfaceAndTheBrowserHandlerReachesTheStandin) {
  require_keyring_session();
  if (HasFatalFailure()) return;
  World world;
  world.start();
  if (HasFatalFailure()) return;
  Program program(world.box, world.standin->url(), "first");
  ASSERT_NE(program.window(), 0u) << program.log();
  ASSERT_TRUE(program.wait_true("document.readyState === 'complete' && !!document.getElementById('root')"))
      << program.log();
  auto label = program.probe("window.__KELPDAWN__ && window.__KELPDAWN__.windowLabel");
  ASSERT_TRUE(label);
  EXPECT_EQ(*label, Value("main"));
  auto thrown = program.probe("(() => { throw new Error('planted'); })()");
  ASSERT_TRUE(thrown);
  EXPECT_EQ((*thrown)["error"], Value("Error: planted"));

  // The page's opener goes through the desktop's default handler: the test's browser script.
  const std::string address = world.standin->url() + "/auth?desktop=00000000-0000-4000-8000-000000000001";
  ASSERT_TRUE(program.probe("(window.__KELPDAWN__.invoke('shell:opener:open_url', {url: " +
                            kd::json::to_compact(Value(address)) + "}), true)"));
  EXPECT_TRUE(eventually([&] { return read_file(world.box.opened()) == address + "\n"; }, 20s))
      << read_file(world.box.opened()) << program.log();
  program.process().signal(SIGKILL);
}

// Empty data folder → sign-in page → browser sign-in → main view with the welcome canvas; a new
// canvas gets the X clipboard's image with Ctrl+V and shows its pixels; SIGTERM ends the program
// with status 0; a restart signs in from the stored session and shows the canvas again.
TEST(MainViewSmoke, EmptyDataFolderSignsInThroughTheDesktopsBrowser) {
  if (!kMainViewBuilt) GTEST_SKIP() << "the built-in interface has no sign-in page yet";
  require_keyring_session();
  if (HasFatalFailure()) return;
  World world;
  world.start();
  if (HasFatalFailure()) return;
  Program program(world.box, world.standin->url(), "first");
  sign_in(program, world.box, "MainViewSmoke");
  program.process().signal(SIGKILL);
}

TEST(MainViewSmoke, SignInPasteQuitAndRestart) {
  if (!kMainViewBuilt) GTEST_SKIP() << "the built-in interface has no sign-in page and main view yet";
  if (!kMainViewFollowsTheSignIn) GTEST_SKIP() << "the main view does not follow the sign-in yet (see kMainViewFollowsTheSignIn)";
  require_keyring_session();
  if (HasFatalFailure()) return;
  World world;
  world.start();
  if (HasFatalFailure()) return;
  const fs::path image = write_magenta_png(world.box.root);
  {
    Program program(world.box, world.standin->url(), "first");
    sign_in(program, world.box, "MainViewSmoke");
    if (HasFatalFailure()) return;
    wait_main_view(program, world.box);
    if (HasFatalFailure()) return;
    Window w = program.window();
    grab(geometry(w), "MainViewSmoke-2-main-view");

    // A new canvas, then the image from the clipboard.
    new_canvas(program);
    if (HasFatalFailure()) return;
    grab(geometry(w), "MainViewSmoke-3-new-canvas");
    const fs::path status = world.box.root / "clipboard-status.txt";
    Child clipboard(kHelper, {"clipboard-image", image.string(), status.string()}, base_environment(),
                    world.box.root / "clipboard.log");
    ASSERT_TRUE(eventually([&] { return read_file(status).find("ready") != std::string::npos; }, 15s))
        << read_file(world.box.root / "clipboard.log");
    ASSERT_TRUE(program.click_element("[data-testid=board-canvas]"));
    chord({XK_Control_L}, XK_v);
    Shot shot;
    EXPECT_TRUE(eventually([&] {
      shot = grab(geometry(w));
      return shot.count([](int r, int g, int b) { return magenta(r, g, b); }) > 2000;
    }, 30s)) << "the pasted image is not on the board\n" << program.log();
    grab(geometry(w), "MainViewSmoke-4-pasted");

    program.process().signal(SIGTERM);
    EXPECT_EQ(program.process().wait_exit(30s), 0) << program.log();
  }
  Program again(world.box, world.standin->url(), "second");
  ASSERT_TRUE(again.wait_true("!!document.querySelector('.main-area')", 60s)) << "no main view after the restart\n"
                                                                             << again.log();
  Window w = again.window();
  EXPECT_TRUE(eventually([&] {
    return grab(geometry(w)).count([](int r, int g, int b) { return magenta(r, g, b); }) > 2000;
  }, 40s)) << "the canvas with the image is not shown after the restart\n" << again.log();
  grab(geometry(w), "MainViewSmoke-5-restarted");
  again.process().signal(SIGTERM);
  EXPECT_EQ(again.process().wait_exit(30s), 0) << again.log();
}

#ifdef KD_KDCALL
// The reply lines of one kdcall run on the data folder ("" for a line that is not JSON).
std::vector<Value> kdcall(const fs::path& data_dir, const std::vector<std::string>& args) {
  std::string command = std::string("'") + KD_KDCALL + "' --data '" + data_dir.string() + "'";
  for (const auto& a : args) {
    std::string quoted = "'";
    for (char c : a) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += " " + quoted + "'";
  }
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  std::vector<Value> lines;
  if (pipe == nullptr) return lines;
  std::string out;
  char buf[65536];
  while (std::fgets(buf, sizeof buf, pipe)) out += buf;
  ::pclose(pipe);
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    auto parsed = kd::json::parse(out.substr(start, end - start));
    lines.push_back(parsed ? std::move(*parsed) : Value(""));
    start = end + 1;
  }
  return lines;
}

// The image items of the canvas the workspace has open (a `load_workspace` reply holds it under
// "workspace").
std::size_t image_items_on_active_canvas(const Value& loaded) {
  const Value& workspace = loaded.is_object() && loaded.contains("workspace") ? loaded["workspace"] : loaded;
  if (!workspace.is_object() || !workspace.contains("projects") || !workspace.contains("activeProjectId")) return 0;
  std::size_t n = 0;
  for (const auto& project : workspace["projects"]) {
    if (!project.contains("id") || project["id"] != workspace["activeProjectId"] || !project.contains("items")) continue;
    for (const auto& item : project["items"]) {
      n += item.contains("type") && item["type"] == Value("image") && item.contains("assetId") &&
                   item["assetId"].is_string() && !item["assetId"].get<std::string>().empty()
               ? 1
               : 0;
    }
  }
  return n;
}
#endif

// WebKitGTK (2.50, GTK 3, X11) hands the page a file dragged in from another X client without its
// files; the shell's file-drop bridge hands them to the page by path.
constexpr bool kForeignFileDropsReachThePage = true;

// Drags from another program's window (kd_gui_helper in the drag mode and with the arguments of
// `source_args`, driven by XTest) to the screen point: press on the source, move in small steps (a
// drag starts past GTK's threshold, and the target sees motion before the drop), let go. Returns
// the source's status lines once the drag has ended ("drag-failed" among them when the target
// refused the drop). `settle`, when given, runs once the pointer has arrived and returns the point
// to let go at (a target that changes its shape under the drag).
std::string drag_from_another_program(const World& world, std::vector<std::string> source_args, int x1, int y1,
                                      const std::string& tag, const std::function<std::pair<int, int>()>& settle = {},
                                      std::chrono::system_clock::time_point* released = nullptr,
                                      const std::function<bool()>& arrived = {}) {
  const fs::path status = world.box.root / (tag + "-drag-status.txt");
  source_args.insert(source_args.end(), {"200", "300", status.string()});
  Child source(kHelper, source_args, base_environment(), world.box.root / (tag + "-drag-source.log"));
  EXPECT_TRUE(eventually([&] { return read_file(status).find("ready") != std::string::npos; }, 15s))
      << read_file(world.box.root / (tag + "-drag-source.log"));
  Window source_window = 0;
  EXPECT_TRUE(eventually([&] {
    source_window = find_window([](const std::string& name) { return name == "kd-drag-source"; });
    return source_window != 0 && geometry(source_window).viewable;
  }, 15s));
  if (source_window == 0) return read_file(status);
  Geometry from = geometry(source_window);
  const int x0 = from.x + from.w / 2, y0 = from.y + from.h / 2;
  pointer_to(x0, y0);
  button(1, true);
  for (int i = 1; i <= 30; ++i) pointer_to(x0 + (x1 - x0) * i / 30, y0 + (y1 - y0) * i / 30);
  for (int i = 0; i < 5; ++i) pointer_to(x1 + (i % 2), y1);
  int x_end = x1, y_end = y1;
  if (settle) {
    std::tie(x_end, y_end) = settle();
    for (int i = 0; i < 5; ++i) pointer_to(x_end + (i % 2), y_end);
  }
  // The drop lands where the target last heard the drag: a busy target answers the source's
  // position messages late, and the source sends the next one only after the answer. Keep the
  // pointer moving on the spot until the target has heard it there.
  if (arrived) {
    int wiggle = 0;
    EXPECT_TRUE(eventually([&] {
      pointer_to(x_end + (++wiggle % 2), y_end);
      return arrived();
    }, 20s)) << "the drop target did not hear the drag at " << x_end << "," << y_end;
  }
  if (released) *released = std::chrono::system_clock::now();
  button(1, false);
  EXPECT_TRUE(eventually([&] { return read_file(status).find("drag-end") != std::string::npos; }, 15s))
      << read_file(status);
  return read_file(status);
}

// A file dragged from a GTK drag source (text/uri-list), as drag_from_another_program.
std::string drag_file_from_another_program(const World& world, const fs::path& file, int x1, int y1,
                                           const std::string& tag,
                                           const std::function<std::pair<int, int>()>& settle = {},
                                           std::chrono::system_clock::time_point* released = nullptr,
                                           const std::function<bool()>& arrived = {}) {
  return drag_from_another_program(world, {"drag-source", file.string()}, x1, y1, tag, settle, released, arrived);
}

// Drags `file` from another program onto the page point (page_x, page_y) of the main window, and
// lets go once the page has heard the drag there.
std::string drag_file_onto_page(Program& program, const World& world, const fs::path& file, int page_x, int page_y,
                                const std::string& tag,
                                std::chrono::system_clock::time_point* released = nullptr) {
  auto at = program.screen_point(page_x, page_y);
  EXPECT_TRUE(at);
  if (!at) return "";
  EXPECT_TRUE(program.probe(
      "(document.addEventListener('dragover', (e) => { window.__kdDragAt = [e.clientX, e.clientY]; }, true), true)"));
  const auto heard_there = [&] {
    auto seen = program.probe("window.__kdDragAt ?? null");
    return seen && seen->is_array() && std::abs((*seen)[0].get<double>() - page_x) <= 1.5 &&
           std::abs((*seen)[1].get<double>() - page_y) <= 1.5;
  };
  return drag_file_from_another_program(world, file, at->first, at->second, tag, {}, released, heard_there);
}

// The collector window once the main view has shown it, sized, placed and painted: `target` is
// the collapsed panel.
void wait_for_collector(Program& program, Window& collector, Geometry& target) {
  ASSERT_TRUE(eventually([&] {
    collector = find_window([](const std::string& name) { return name == "KelpDawn Collector"; });
    return collector != 0 && geometry(collector).viewable;
  }, 40s)) << "no collector window\n" << program.log();
  // The panel is sized and placed after it is shown, however late a loaded machine gets there: aim
  // once it is the collapsed square where a fresh profile starts it, below the first screen's top
  // right corner.
  const int screen_w = DisplayWidth(display(), DefaultScreen(display()));
  const int size = static_cast<int>(kd::platform::kCollectorSize);
  const int start_x = screen_w - static_cast<int>(kd::platform::kCollectorRightInset);
  const int start_y = static_cast<int>(kd::platform::kCollectorTopInset);
  ASSERT_TRUE(eventually([&] {
    target = geometry(collector);
    return target.viewable && target.w == size && target.h == size && target.x == start_x && target.y == start_y;
  }, 20s)) << "the collector panel is not at its start: " << target.x << "," << target.y << " " << target.w << "x"
           << target.h << ", not " << start_x << "," << start_y << " " << size << "x" << size;
  // Its page has painted the button (an unpainted panel is one flat colour).
  EXPECT_TRUE(eventually([&] { return distinct_colours(grab(target)) >= 4; }, 30s)) << "the collector is not painted";
}

// The collector widens while something is dragged over it, keeping the button under the pointer:
// the button's middle once the panel has widened with the button where it was (its side toward
// the nearer screen edge stays put).
std::pair<int, int> collector_button_while_dragged_over(Window collector, const Geometry& collapsed) {
  Geometry now = geometry(collector);
  eventually([&] {
    now = geometry(collector);
    const bool kept_right = now.x + now.w == collapsed.x + collapsed.w, kept_left = now.x == collapsed.x;
    return now.w > collapsed.w && now.y == collapsed.y && (kept_right || kept_left);
  }, 5s);
  const bool left = now.x < collapsed.x;
  return std::make_pair(left ? now.x + now.w - collapsed.w / 2 : now.x + collapsed.w / 2, now.y + now.h / 2);
}

// Where and when a drag over the collector lets go: on the button once the panel has widened
// (`settle`), and only once the collector's page has heard the drag there and taken it
// (`arrived`): the panel's page, busy laying out its new width, may answer the source late, and a
// drop released before that lands where it was last heard, or nowhere.
struct CollectorRelease {
  std::function<std::pair<int, int>()> settle;
  std::function<bool()> arrived;
};

CollectorRelease collector_release(Program& program, Window collector, const Geometry& collapsed) {
  EXPECT_TRUE(program.probe(
      "/*collector*/(window.__kdDragAt = null, window.__kdDragHeard || (window.addEventListener('dragover', (e) => { "
      "window.__kdDragAt = [e.clientX, e.clientY, e.defaultPrevented]; }), window.__kdDragHeard = true), true)"));
  // The release point on the screen and in the collector's page.
  auto at = std::make_shared<std::pair<std::pair<int, int>, std::pair<double, double>>>();
  CollectorRelease release;
  release.settle = [&program, collector, collapsed, at] {
    const auto point = collector_button_while_dragged_over(collector, collapsed);
    const Geometry now = geometry(collector);
    auto inner = program.probe("/*collector*/[window.innerWidth, window.innerHeight]", 5s);
    const int left = inner && inner->is_array() && inner->size() == 2 ? now.x + now.w - (*inner)[0].get<int>() : now.x;
    const int top = inner && inner->is_array() && inner->size() == 2 ? now.y + now.h - (*inner)[1].get<int>() : now.y;
    *at = {point, {point.first - left, point.second - top}};
    return point;
  };
  release.arrived = [&program, at] {
    auto seen = program.probe("/*collector*/window.__kdDragAt ?? null", 5s);
    return seen && seen->is_array() && seen->size() == 3 && (*seen)[2] == Value(true) &&
           std::abs((*seen)[0].get<double>() - at->second.first) <= 1.5 &&
           std::abs((*seen)[1].get<double>() - at->second.second) <= 1.5;
  };
  return release;
}

// Signed in on a new canvas, a file dragged from another program's window onto the collector
// lands on that canvas: the main view shows it, and after SIGTERM the account workspace in the
// data folder has it on its open canvas.

TEST(CollectorView, FileDraggedOntoTheCollectorLandsOnTheActiveCanvas) {
  if (!kForeignFileDropsReachThePage) GTEST_SKIP() << "files dragged in from other programs do not reach the page yet";
  if (!kCollectorViewBuilt) GTEST_SKIP() << "the built-in interface has no main view and collector view yet";
  if (!kMainViewFollowsTheSignIn) GTEST_SKIP() << "the main view does not follow the sign-in yet (see kMainViewFollowsTheSignIn)";
#ifndef KD_KDCALL
  GTEST_SKIP() << "kdcall is not built";
#else
  require_keyring_session();
  if (HasFatalFailure()) return;
  World world;
  world.start();
  if (HasFatalFailure()) return;
  const fs::path image = write_magenta_png(world.box.root);
  Program program(world.box, world.standin->url(), "first");
  sign_in(program, world.box, "CollectorView");
  if (HasFatalFailure()) return;
  wait_main_view(program, world.box);
  if (HasFatalFailure()) return;
  new_canvas(program);
  if (HasFatalFailure()) return;

  Window collector = 0;
  Geometry target;
  wait_for_collector(program, collector, target);
  if (HasFatalFailure()) return;
  grab(target, "CollectorView-1-collector");
  const CollectorRelease release = collector_release(program, collector, target);
  if (HasFailure()) return;
  const std::string dragged =
      drag_file_from_another_program(world, image, target.x + target.w / 2, target.y + target.h / 2, "collector",
                                     release.settle, nullptr, release.arrived);
  if (HasFailure()) return;
  EXPECT_EQ(dragged.find("drag-failed"), std::string::npos) << dragged;
  grab(geometry(collector), "CollectorView-2-dropped");

  Window main = program.window();
  EXPECT_TRUE(eventually([&] {
    return grab(geometry(main)).count([](int r, int g, int b) { return magenta(r, g, b); }) > 2000;
  }, 40s)) << "the dropped image is not on the board\n" << program.log();
  grab(geometry(main), "CollectorView-3-main-view");

  program.process().signal(SIGTERM);
  ASSERT_EQ(program.process().wait_exit(30s), 0) << program.log();

  // The account workspace as stored: the session of session.json with any well-formed credential
  // (nothing here goes to the network), the account workspace selected and loaded.
  const fs::path session_file = world.box.data_dir() / "cloud-v1" / "production" / "session.json";
  auto stored = kd::json::parse(read_file(session_file));
  ASSERT_TRUE(stored && stored->is_object()) << read_file(session_file);
  auto lines = kdcall(world.box.data_dir(), {"--stored-session", kd::json::to_compact(*stored), "--credential",
                                             std::string(43, 'c'), "cloud_workspace_select",
                                             R"({"expectedGeneration":1,"mode":"cloud"})", "load_workspace",
                                             R"({"expectedGeneration":2})"});
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_TRUE(lines[1].contains("ok")) << kd::json::to_compact(lines[0]) << "\n" << kd::json::to_compact(lines[1]);
  EXPECT_EQ(image_items_on_active_canvas(lines[1]["ok"]), 1u) << kd::json::to_compact(lines[1]);
#endif
}

// The picture preview covers the board; the collector starts at the top right of the screen, over
// the board's top right corner where the main window stands centred. The preview's close button
// is clear of it, and a real click on it closes the preview.
TEST(CollectorView, PicturePreviewClosesWithTheCollectorShown) {
  if (!kCollectorViewBuilt) GTEST_SKIP() << "the built-in interface has no main view and collector view yet";
  require_keyring_session();
  if (HasFatalFailure()) return;
  World world;
  world.start();
  if (HasFatalFailure()) return;
  const fs::path image = write_magenta_png(world.box.root);
  // The double click below is stamped by the X server as it reads each button event. On a machine
  // busy enough to hold the server up between two of them, the two clicks could arrive further
  // apart than GTK's 400 ms and count as two single clicks: the program gets a longer double-click
  // time, as a user can set it.
  fs::create_directories(world.box.root / "config" / "gtk-3.0");
  write_file(world.box.root / "config" / "gtk-3.0" / "settings.ini", "[Settings]\ngtk-double-click-time = 2000\n");
  Program program(world.box, world.standin->url(), "first");
  sign_in(program, world.box, "PicturePreview");
  if (HasFatalFailure()) return;
  wait_main_view(program, world.box);
  if (HasFatalFailure()) return;
  new_canvas(program);
  if (HasFatalFailure()) return;
  const fs::path status = world.box.root / "clipboard-status.txt";
  Child clipboard(kHelper, {"clipboard-image", image.string(), status.string()}, base_environment(),
                  world.box.root / "clipboard.log");
  ASSERT_TRUE(eventually([&] { return read_file(status).find("ready") != std::string::npos; }, 15s))
      << read_file(world.box.root / "clipboard.log");
  ASSERT_TRUE(program.click_element("[data-testid=board-canvas]"));
  chord({XK_Control_L}, XK_v);
  ASSERT_TRUE(program.wait_true("!!document.querySelector('.board-item-image img')", 30s)) << program.log();
  Window collector = 0;
  Geometry panel;
  wait_for_collector(program, collector, panel);
  if (HasFatalFailure()) return;

  // A double click on the picture opens the preview.
  auto centre = program.probe(
      "(() => { const r = document.querySelector('.board-item-image').getBoundingClientRect(); "
      "return [r.x + r.width / 2, r.y + r.height / 2]; })()");
  ASSERT_TRUE(centre && centre->is_array());
  auto picture = program.screen_point((*centre)[0].get<double>(), (*centre)[1].get<double>());
  ASSERT_TRUE(picture);
  double_click(picture->first, picture->second);
  ASSERT_TRUE(program.wait_true("!!document.querySelector('.board-preview-close')", 20s))
      << kd::json::to_compact(program.probe("document.body.innerText").value_or(Value()));
  auto box = program.probe(
      "(() => { const r = document.querySelector('.board-preview-close').getBoundingClientRect(); "
      "return [r.left, r.top, r.right, r.bottom]; })()");
  ASSERT_TRUE(box && box->is_array());
  auto top_left = program.screen_point((*box)[0].get<double>(), (*box)[1].get<double>());
  auto bottom_right = program.screen_point((*box)[2].get<double>(), (*box)[3].get<double>());
  ASSERT_TRUE(top_left && bottom_right);
  grab(geometry(program.window()), "PicturePreview-1-open");
  const Geometry now = geometry(collector);
  const bool apart = bottom_right->first <= now.x || top_left->first >= now.x + now.w ||
                     bottom_right->second <= now.y || top_left->second >= now.y + now.h;
  EXPECT_TRUE(apart) << "the close button (" << top_left->first << "," << top_left->second << " to "
                     << bottom_right->first << "," << bottom_right->second << ") lies under the collector ("
                     << now.x << "," << now.y << " " << now.w << "x" << now.h << ")";
  click((top_left->first + bottom_right->first) / 2, (top_left->second + bottom_right->second) / 2);
  EXPECT_TRUE(program.wait_true("!document.querySelector('.board-preview')", 10s)) << "the preview stays open";
  program.process().signal(SIGKILL);
}

// Signed in on a new canvas, files dragged from another program onto the main window: a drop on
// the sidebar is refused back to the source and adds nothing; a picture dropped on the board lands
// with its corner at the drop point; a text file is refused by name.
TEST(BoardFileDrop, FilesDraggedFromAnotherProgramLandOnTheBoardWhereDropped) {
  if (!kForeignFileDropsReachThePage) GTEST_SKIP() << "files dragged in from other programs do not reach the page yet";
  if (!kMainViewBuilt) GTEST_SKIP() << "the built-in interface has no main view yet";
  if (!kMainViewFollowsTheSignIn) GTEST_SKIP() << "the main view does not follow the sign-in yet (see kMainViewFollowsTheSignIn)";
  require_keyring_session();
  if (HasFatalFailure()) return;
  World world;
  world.start();
  if (HasFatalFailure()) return;
  const fs::path image = write_magenta_png(world.box.root);
  const fs::path notes = world.box.root / "notes.txt";
  write_file(notes, "not a picture");
  Program program(world.box, world.standin->url(), "first");
  sign_in(program, world.box, "BoardFileDrop");
  if (HasFatalFailure()) return;
  wait_main_view(program, world.box);
  if (HasFatalFailure()) return;
  new_canvas(program);
  if (HasFatalFailure()) return;
  Window main = program.window();
  const std::string items = "document.querySelectorAll('[data-item-id]').length";
  auto centre_of = [&](const std::string& selector, int dx, int dy) -> std::optional<std::pair<int, int>> {
    auto centre = program.probe("(() => { const r = document.querySelector(" + kd::json::to_compact(Value(selector)) +
                                ").getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()");
    if (!centre || !centre->is_array()) return std::nullopt;
    return program.screen_point((*centre)[0].get<double>() + dx, (*centre)[1].get<double>() + dy);
  };

  // On the sidebar: the page's drop effect there is "none"; the source hears the drop failed.
  auto side = centre_of(".sb-sidebar", 0, 60);
  ASSERT_TRUE(side);
  std::string dragged = drag_file_from_another_program(world, image, side->first, side->second, "sidebar");
  if (HasFailure()) return;
  EXPECT_NE(dragged.find("drag-failed"), std::string::npos) << dragged;
  auto none = program.probe(items);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, Value(0));

  // On the board, left of and above its middle.
  auto board_page = program.probe(
      "(() => { const r = document.querySelector('[data-testid=board-canvas]').getBoundingClientRect(); "
      "return [Math.round(r.x + r.width / 2 - 150), Math.round(r.y + r.height / 2 - 100)]; })()");
  ASSERT_TRUE(board_page && board_page->is_array());
  const int page_x = (*board_page)[0].get<int>(), page_y = (*board_page)[1].get<int>();
  dragged = drag_file_onto_page(program, world, image, page_x, page_y, "board");
  if (HasFailure()) return;
  EXPECT_EQ(dragged.find("drag-failed"), std::string::npos) << dragged;
  ASSERT_TRUE(program.wait_true(items + " === 1", 30s)) << program.log();
  EXPECT_TRUE(eventually([&] {
    return grab(geometry(main)).count([](int r, int g, int b) { return magenta(r, g, b); }) > 2000;
  }, 30s)) << "the dropped image is not on the board\n" << program.log();
  grab(geometry(main), "BoardFileDrop-1-dropped");
  auto corner = program.probe(
      "(() => { const r = document.querySelector('[data-item-id]').getBoundingClientRect(); return [r.x, r.y]; })()");
  ASSERT_TRUE(corner && corner->is_array());
  EXPECT_NEAR((*corner)[0].get<double>(), page_x, 3.0) << kd::json::to_compact(*corner);
  EXPECT_NEAR((*corner)[1].get<double>(), page_y, 3.0) << kd::json::to_compact(*corner);

  // A text file: refused with its name, nothing added.
  dragged = drag_file_onto_page(program, world, notes, page_x + 200, page_y, "notes");
  if (HasFailure()) return;
  EXPECT_TRUE(program.wait_true(
      "[...document.querySelectorAll('[role=alert]')].some((e) => e.textContent.includes('notes.txt'))", 30s))
      << kd::json::to_compact(program.probe("document.body.innerText").value_or(Value()));
  grab(geometry(main), "BoardFileDrop-2-refused");
  auto still = program.probe(items);
  ASSERT_TRUE(still);
  EXPECT_EQ(*still, Value(1));
  program.process().signal(SIGKILL);
}

// Drags a picture of a web page from another program (kd_gui_helper drag-web-image, offering what
// browsers offer: the address and the page's markup) onto the page point, and lets go once the
// page has heard the drag there. Returns the source's status lines.
std::string drag_web_image_onto_page(Program& program, const World& world, const std::string& url,
                                     const std::string& html, int page_x, int page_y, const std::string& tag) {
  const fs::path markup = world.box.root / (tag + ".html");
  write_file(markup, html);
  auto at = program.screen_point(page_x, page_y);
  EXPECT_TRUE(at);
  if (!at) return "";
  EXPECT_TRUE(program.probe(
      "(document.addEventListener('dragover', (e) => { window.__kdDragAt = [e.clientX, e.clientY]; }, true), true)"));
  const fs::path status = world.box.root / (tag + "-drag-status.txt");
  Child source(kHelper, {"drag-web-image", url, markup.string(), "200", "300", status.string()}, base_environment(),
               world.box.root / (tag + "-drag-source.log"));
  EXPECT_TRUE(eventually([&] { return read_file(status).find("ready") != std::string::npos; }, 15s))
      << read_file(world.box.root / (tag + "-drag-source.log"));
  Window source_window = 0;
  EXPECT_TRUE(eventually([&] {
    source_window = find_window([](const std::string& name) { return name == "kd-drag-source"; });
    return source_window != 0 && geometry(source_window).viewable;
  }, 15s));
  if (source_window == 0) return read_file(status);
  Geometry from = geometry(source_window);
  const int x0 = from.x + from.w / 2, y0 = from.y + from.h / 2;
  pointer_to(x0, y0);
  button(1, true);
  for (int i = 1; i <= 30; ++i) pointer_to(x0 + (at->first - x0) * i / 30, y0 + (at->second - y0) * i / 30);
  int wiggle = 0;
  EXPECT_TRUE(eventually([&] {
    pointer_to(at->first + (++wiggle % 2), at->second);
    auto seen = program.probe("window.__kdDragAt ?? null");
    return seen && seen->is_array() && std::abs((*seen)[0].get<double>() - page_x) <= 1.5 &&
           std::abs((*seen)[1].get<double>() - page_y) <= 1.5;
  }, 20s)) << "the page did not hear the drag at " << page_x << "," << page_y;
  button(1, false);
  EXPECT_TRUE(eventually([&] { return read_file(status).find("drag-end") != std::string::npos; }, 15s))
      << read_file(status);
  return read_file(status);
}

// A 16 x 16 magenta PNG as a data address.
std::string magenta_data_url() {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 16, 16);
  gdk_pixbuf_fill(pixbuf, 0xff00d0ff);
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(buffer), size);
  std::string url = std::string("data:image/png;base64,") + encoded;
  g_free(encoded);
  g_free(buffer);
  return url;
}

// Signed in on a new canvas, pictures dragged from a web page in another program land on the
// board: one the page holds as a data address is imported and shown; one at an address the
// program may not fetch (the loopback interface) leaves a link to its page and says why.
TEST(BoardFileDrop, PicturesDraggedFromAWebPageLandOnTheBoard) {
  if (!kMainViewBuilt) GTEST_SKIP() << "the built-in interface has no main view yet";
  require_keyring_session();
  if (HasFatalFailure()) return;
  World world;
  world.start();
  if (HasFatalFailure()) return;
  Program program(world.box, world.standin->url(), "first");
  sign_in(program, world.box, "WebPictureDrop");
  if (HasFatalFailure()) return;
  wait_main_view(program, world.box);
  if (HasFatalFailure()) return;
  new_canvas(program);
  if (HasFatalFailure()) return;
  Window main = program.window();
  const std::string items = "document.querySelectorAll('[data-item-id]').length";
  auto board_page = program.probe(
      "(() => { const r = document.querySelector('[data-testid=board-canvas]').getBoundingClientRect(); "
      "return [Math.round(r.x + r.width / 2 - 250), Math.round(r.y + r.height / 2 - 100)]; })()");
  ASSERT_TRUE(board_page && board_page->is_array());
  const int page_x = (*board_page)[0].get<int>(), page_y = (*board_page)[1].get<int>();

  const std::string data_url = magenta_data_url();
  std::string dragged = drag_web_image_onto_page(
      program, world, data_url,
      "<meta http-equiv=\"content-type\" content=\"text/html; charset=utf-8\"><img src=\"" + data_url +
          "\" alt=\"Magenta swatch\">",
      page_x, page_y, "data-picture");
  if (HasFailure()) return;
  EXPECT_EQ(dragged.find("drag-failed"), std::string::npos) << dragged;
  ASSERT_TRUE(program.wait_true(items + " === 1", 30s))
      << kd::json::to_compact(program.probe("document.body.innerText").value_or(Value())) << program.log();
  EXPECT_TRUE(program.wait_true("document.querySelector('[data-item-id]').classList.contains('board-item-image')", 10s));
  EXPECT_TRUE(eventually([&] {
    return grab(geometry(main)).count([](int r, int g, int b) { return magenta(r, g, b); }) > 2000;
  }, 30s)) << "the dropped picture is not on the board\n" << program.log();
  grab(geometry(main), "WebPictureDrop-1-picture");

  const std::string page = world.standin->url() + "/gallery/page.html";
  const std::string picture = world.standin->url() + "/gallery/picture.png";
  dragged = drag_web_image_onto_page(program, world, picture,
                                     "<html><body><a href=\"" + page + "\"><img src=\"" + picture +
                                         "\" alt=\"Gallery picture\"></a></body></html>",
                                     page_x + 420, page_y, "web-picture");
  if (HasFailure()) return;
  EXPECT_EQ(dragged.find("drag-failed"), std::string::npos) << dragged;
  ASSERT_TRUE(program.wait_true(items + " === 2", 30s))
      << kd::json::to_compact(program.probe("document.body.innerText").value_or(Value())) << program.log();
  EXPECT_TRUE(program.wait_true(
      "[...document.querySelectorAll('[role=alert]')].some((e) => /\u56fe\u7247\u672a\u80fd\u4e0b\u8f7d|\u5716\u7247\u672a\u80fd\u4e0b\u8f09|could not be downloaded/.test(e.textContent))",
      30s))
      << kd::json::to_compact(program.probe("document.body.innerText").value_or(Value()));
  auto link = program.probe("[...document.querySelectorAll('[data-item-id]')].filter((e) => e.classList.contains('board-item-link')).length");
  ASSERT_TRUE(link);
  EXPECT_EQ(*link, Value(1)) << kd::json::to_compact(program.probe("document.body.innerText").value_or(Value()));
  grab(geometry(main), "WebPictureDrop-2-link");
  program.process().signal(SIGKILL);
}

// Drags a picture of a web page as Chromium does (kd_gui_helper drag-like-chromium: Chromium's
// targets, XDND messages and window finder, whose shapes of the windows stay as they were when
// the drag began) onto the collector, and lets go on its button once the panel has widened under
// the drag. Returns the source's status lines.
std::string drag_like_chromium_onto_collector(Program& program, const World& world, Window collector,
                                              const Geometry& collapsed, const std::string& url,
                                              const std::string& html, const std::string& tag) {
  const fs::path markup = world.box.root / (tag + ".html");
  write_file(markup, html);
  const CollectorRelease release = collector_release(program, collector, collapsed);
  return drag_from_another_program(world, {"drag-like-chromium", url, markup.string()}, collapsed.x + collapsed.w / 2,
                                   collapsed.y + collapsed.h / 2, tag, release.settle, nullptr, release.arrived);
}

std::string hex_window(Window w) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "0x%lx", w);
  return buffer;
}

// Signed in on a new canvas, pictures dragged from a web page in Chromium onto the collector reach
// it, though the panel widens under the drag (Chromium's window finder keeps the shapes it saw
// when the drag began; a panel without a shape of its own lost the drop to the window beneath):
// one the page holds as a data address lands on the canvas and the collector says so; one at an
// address the program may not fetch (the loopback interface) leaves a link, and both windows say
// why.
TEST(CollectorView, PicturesDraggedFromChromiumReachTheCollector) {
  if (!kCollectorViewBuilt) GTEST_SKIP() << "the built-in interface has no main view and collector view yet";
  require_keyring_session();
  if (HasFatalFailure()) return;
  World world;
  world.start();
  if (HasFatalFailure()) return;
  Program program(world.box, world.standin->url(), "first");
  sign_in(program, world.box, "ChromiumCollector");
  if (HasFatalFailure()) return;
  wait_main_view(program, world.box);
  if (HasFatalFailure()) return;
  new_canvas(program);
  if (HasFatalFailure()) return;
  Window collector = 0;
  Geometry collapsed;
  wait_for_collector(program, collector, collapsed);
  if (HasFatalFailure()) return;
  // The collector's statuses as it shows them (a status other than busy goes after four seconds).
  ASSERT_TRUE(program.probe(
      "/*collector*/ (() => { const seen = window.__kdStatuses = []; const note = () => { "
      "const hit = document.querySelector('.collector-hit'); const button = "
      "document.querySelector('.collector-button'); "
      "const phase = hit && ['busy', 'done', 'error'].find((p) => hit.classList.contains('status-' + p)); "
      "if (phase && (seen.length === 0 || seen[seen.length - 1][0] !== phase)) seen.push([phase, button ? "
      "button.getAttribute('aria-label') : '']); }; "
      "new MutationObserver(note).observe(document.body, {subtree: true, attributes: true, childList: true}); return "
      "true; })()"));
  const std::string statuses = "/*collector*/ JSON.stringify(window.__kdStatuses)";
  const std::string items = "document.querySelectorAll('[data-item-id]').length";
  const std::string target = hex_window(collector);

  const std::string data_url = magenta_data_url();
  std::string dragged = drag_like_chromium_onto_collector(
      program, world, collector, collapsed, data_url, "<img src=\"" + data_url + "\" alt=\"Magenta swatch\">", "chromium-data");
  if (HasFailure()) return;
  EXPECT_NE(dragged.find("drop " + target + "\n"), std::string::npos)
      << "the drop missed the collector (" << target << ")\n"
      << dragged;
  EXPECT_NE(dragged.find("finished " + target + " 1"), std::string::npos) << dragged;
  grab(geometry(collector), "ChromiumCollector-1-dropped");
  ASSERT_TRUE(program.wait_true(items + " === 1", 30s))
      << kd::json::to_compact(program.probe("document.body.innerText").value_or(Value())) << program.log();
  EXPECT_TRUE(
      program.wait_true("document.querySelector('[data-item-id]').classList.contains('board-item-image')", 10s));
  Window main = program.window();
  EXPECT_TRUE(eventually(
      [&] { return grab(geometry(main)).count([](int r, int g, int b) { return magenta(r, g, b); }) > 2000; }, 30s))
      << "the dropped picture is not on the board\n"
      << program.log();
  EXPECT_TRUE(program.wait_true("/*collector*/ (window.__kdStatuses ?? []).some(([phase]) => phase === 'done')", 20s))
      << kd::json::to_compact(program.probe(statuses).value_or(Value()));
  grab(geometry(main), "ChromiumCollector-2-picture");

  // Once the collector is back to its square (the pointer gone from it), a picture the program
  // may not fetch.
  pointer_to(collapsed.x - 400, collapsed.y + 300);
  EXPECT_TRUE(eventually(
      [&] {
        const Geometry now = geometry(collector);
        return now.w == collapsed.w && now.x == collapsed.x;
      },
      30s))
      << "the collector did not collapse";
  const std::string page = world.standin->url() + "/gallery/page.html";
  const std::string picture = world.standin->url() + "/gallery/picture.png";
  dragged = drag_like_chromium_onto_collector(
      program, world, collector, collapsed, picture,
      "<a href=\"" + page + "\"><img src=\"" + picture + "\" alt=\"Gallery picture\"></a>", "chromium-loopback");
  if (HasFailure()) return;
  EXPECT_NE(dragged.find("drop " + target + "\n"), std::string::npos) << dragged;
  ASSERT_TRUE(program.wait_true(items + " === 2", 30s))
      << kd::json::to_compact(program.probe("document.body.innerText").value_or(Value())) << program.log();
  auto links = program.probe(
      "[...document.querySelectorAll('[data-item-id]')].filter((e) => e.classList.contains('board-item-link')).length");
  ASSERT_TRUE(links);
  EXPECT_EQ(*links, Value(1));
  const std::string why =
      "/\u56fe\u7247\u672a\u80fd\u4e0b\u8f7d|\u5716\u7247\u672a\u80fd\u4e0b\u8f09|could not be downloaded/";
  EXPECT_TRUE(
      program.wait_true("/*collector*/ (window.__kdStatuses ?? []).some(([phase, message]) => phase === 'error' && " +
                            why + ".test(message))",
                        20s))
      << kd::json::to_compact(program.probe(statuses).value_or(Value()));
  EXPECT_TRUE(program.wait_true(
      "[...document.querySelectorAll('[role=alert]')].some((e) => " + why + ".test(e.textContent))", 20s))
      << kd::json::to_compact(program.probe("document.body.innerText").value_or(Value()));
  grab(geometry(main), "ChromiumCollector-3-link");
  program.process().signal(SIGKILL);
}

// The menu bar GTK draws and the collector window speak the interface's language: the menu from
// the page's start on, the collector also when the main window changes it while both are open.
TEST(NativeLanguage, MenuBarAndCollectorFollowTheInterface) {
  require_keyring_session();
  if (HasFatalFailure()) return;
  World world;
  world.start();
  if (HasFatalFailure()) return;
  Program program(world.box, world.standin->url(), "first");
  ASSERT_TRUE(program.wait_true("!!document.querySelector('.sign-in-page')")) << program.log();
  // On a first start the page settles its language from the system's once the fonts are there and
  // writes it to the record; a language stored before that would be overwritten by it.
  ASSERT_TRUE(program.wait_true("typeof JSON.parse(localStorage.getItem('orvel-preferences-v1') ?? '{}').language === 'string'"))
      << program.log();
  const auto store_language = [&](const std::string& language, bool reload) {
    return program.probe(
        "(() => { const key = 'orvel-preferences-v1'; const record = JSON.parse(localStorage.getItem(key) ?? '{}'); "
        "record.language = '" + language + "'; localStorage.setItem(key, JSON.stringify(record)); " +
        (reload ? "setTimeout(() => location.reload(), 0); " : "") + "return true; })()");
  };
  struct Row {
    std::string language;
    std::vector<std::string> labels;
  };
  const std::vector<Row> rows = {{"zh-TW", {"\u5c9a\u82c7", "\u95dc\u65bc\u5c9a\u82c7", "\u7d50\u675f\u5c9a\u82c7"}},
                                 {"en", {"KelpDawn", "About KelpDawn", "Quit KelpDawn"}},
                                 {"zh-CN", {"\u5c9a\u82c7", "\u5173\u4e8e\u5c9a\u82c7", "\u9000\u51fa\u5c9a\u82c7"}}};
  for (const auto& row : rows) {
    ASSERT_TRUE(store_language(row.language, true));
    ASSERT_TRUE(program.wait_true("document.documentElement.lang === '" + row.language +
                                  "' && !!document.querySelector('.sign-in-page')"))
        << row.language << "\n" << program.log();
    Value expected = Value::array();
    for (const auto& label : row.labels) expected.push_back(label);
    std::optional<Value> shown;
    EXPECT_TRUE(eventually([&] {
      shown = program.probe("window.__KELPDAWN__.invoke('test_app_menu_labels', {})", 5s);
      return shown && *shown == expected;
    }, 20s)) << row.language << ": " << kd::json::to_compact(shown.value_or(Value()));
  }

  // The collector window, opened while the interface is in Simplified Chinese, follows a change.
  ASSERT_TRUE(program.probe("window.__KELPDAWN__.invoke('desktop_collector', {enabled: true, canvasName: 'x'}).then(() => true)"));
  ASSERT_TRUE(program.wait_true("/*collector*/ document.documentElement.lang === 'zh-CN' && !!document.querySelector('.collector-hit')"))
      << program.log();
  ASSERT_TRUE(store_language("en", false));
  EXPECT_TRUE(program.wait_true("/*collector*/ document.documentElement.lang === 'en'", 20s))
      << kd::json::to_compact(program.probe("/*collector*/ document.documentElement.lang").value_or(Value()));
  program.process().signal(SIGKILL);
}

// The product mark: the window carries it as its icon, and the About box of the menu bar shows it
// as its logo (no stand-in for a missing picture).
TEST(NativeLanguage, AboutBoxAndWindowShowTheProductMark) {
  require_keyring_session();
  if (HasFatalFailure()) return;
  World world;
  world.start();
  if (HasFatalFailure()) return;
  Program program(world.box, world.standin->url(), "first");
  ASSERT_TRUE(program.wait_true("!!document.querySelector('.sign-in-page')")) << program.log();
  const Window w = program.window();
  ASSERT_NE(w, 0u);
  // _NET_WM_ICON: width, height and the pixels of each size.
  std::vector<unsigned long> icon;
  {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display(), w, atom("_NET_WM_ICON"), 0, 1 << 20, False, XA_CARDINAL, &actual, &format, &count,
                           &after, &data) == Success && data != nullptr) {
      if (format == 32) icon.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + count);
      XFree(data);
    }
  }
  ASSERT_GE(icon.size(), 2u) << "the window has no icon";
  unsigned long largest = 0;
  for (std::size_t at = 0; at + 1 < icon.size(); at += 2 + icon[at] * icon[at + 1]) largest = std::max(largest, icon[at]);
  EXPECT_GE(largest, 128u);

  // The first menu of the menu bar, then its first item: About.
  const Geometry g = geometry(w);
  auto inner = program.probe("[window.innerWidth, window.innerHeight]");
  ASSERT_TRUE(inner && inner->is_array());
  const int bar = g.h - (*inner)[1].get<int>();
  ASSERT_GT(bar, 10) << "no menu bar above the page";
  click(g.x + 24, g.y + bar / 2);
  chord({}, XK_Down);
  chord({}, XK_Return);
  Window about = 0;
  ASSERT_TRUE(eventually([&] {
    about = find_window([](const std::string& name) { return name.starts_with("About ") || name.starts_with("\u5173\u4e8e") || name.starts_with("\u95dc\u65bc"); });
    return about != 0 && geometry(about).viewable;
  }, 20s)) << "no About box";
  // The mark's green fills much of its 128-point logo; a missing picture has none of it.
  const auto green = [](int r, int gr, int b) { return std::abs(r - 0x2f) < 12 && std::abs(gr - 0xac) < 12 && std::abs(b - 0x6c) < 12; };
  std::size_t seen = 0;
  EXPECT_TRUE(eventually([&] {
    seen = grab(geometry(about)).count(green);
    return seen > 3000;
  }, 20s)) << "the About box shows " << seen << " pixels of the mark's green";
  grab(geometry(about), "NativeLanguage-about");
  chord({}, XK_Escape);
  program.process().signal(SIGKILL);
}

// The desktop's tray as a status-notifier watcher on the test's session bus, with a host present:
// it keeps the items that register (the bus name of each and its object path).
class TrayWatcher {
 public:
  TrayWatcher() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] { run(); });
    eventually(
        [this] {
          std::lock_guard lock(mutex_);
          return state_ != State::starting;
        },
        15s);
  }
  ~TrayWatcher() {
    g_main_context_invoke(
        context_,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  bool owned() {
    std::lock_guard lock(mutex_);
    return state_ == State::owned;
  }
  // The first item that registered: its bus name and object path.
  std::optional<std::pair<std::string, std::string>> item() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    return items_.front();
  }

 private:
  enum class State { starting, owned, lost };
  static constexpr const char* kXml =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
      "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
      "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
      "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "<property name='ProtocolVersion' type='i' access='read'/>"
      "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
      "<signal name='StatusNotifierHostRegistered'/>"
      "</interface></node>";

  void run() {
    g_main_context_push_thread_default(context_);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* info = bus ? g_dbus_node_info_new_for_xml(kXml, nullptr) : nullptr;
    static const GDBusInterfaceVTable vtable{on_call, on_property, nullptr, {}};
    guint object = 0, name = 0;
    if (info != nullptr) {
      object = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                                 nullptr, nullptr);
      name = g_bus_own_name_on_connection(
          bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, gpointer self) { static_cast<TrayWatcher*>(self)->set(State::owned); },
          [](GDBusConnection*, const gchar*, gpointer self) { static_cast<TrayWatcher*>(self)->set(State::lost); },
          this, nullptr);
    } else {
      set(State::lost);
    }
    g_main_loop_run(loop_);
    if (name != 0) g_bus_unown_name(name);
    if (object != 0) g_dbus_connection_unregister_object(bus, object);
    if (info != nullptr) g_dbus_node_info_unref(info);
    if (bus != nullptr) g_object_unref(bus);
    g_main_context_pop_thread_default(context_);
  }
  void set(State state) {
    std::lock_guard lock(mutex_);
    state_ = state;
  }
  static void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<TrayWatcher*>(data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      // An object path on the caller, or a bus name whose item is at the usual path.
      const std::string given = service != nullptr ? service : "";
      auto item = given.starts_with("/") ? std::make_pair(std::string(sender), given)
                                         : std::make_pair(given, std::string("/StatusNotifierItem"));
      {
        std::lock_guard lock(self->mutex_);
        self->items_.push_back(item);
      }
      g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                    "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", (item.first + item.second).c_str()), nullptr);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                               GError**, gpointer data) {
    auto* self = static_cast<TrayWatcher*>(data);
    const std::string name = property;
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mutex_);
    for (const auto& [bus, path] : self->items_) g_variant_builder_add(&items, "s", (bus + path).c_str());
    return g_variant_builder_end(&items);
  }

  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
  std::mutex mutex_;
  State state_ = State::starting;
  std::vector<std::pair<std::string, std::string>> items_;
};

// A text property of the status-notifier item, as the tray host reads it.
std::optional<std::string> item_text(const std::pair<std::string, std::string>& item, const char* property) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return std::nullopt;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, item.first.c_str(), item.second.c_str(), "org.freedesktop.DBus.Properties",
                                  "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", property),
                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<std::string> out;
  if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
    out = g_variant_get_string(value, nullptr);
  if (value != nullptr) g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

// The tray shows the product mark: the item registered with the desktop's tray names an icon that
// a tray host finds (the icon theme it names, searched as GTK searches) and that is a PNG of the
// mark at the size looked up.
TEST(NativeLanguage, TrayIconIsTheProductMark) {
  require_keyring_session();
  if (HasFatalFailure()) return;
  TrayWatcher tray;
  ASSERT_TRUE(tray.owned()) << "the test's bus has a tray already, or none could be made";
  World world;
  world.start();
  if (HasFatalFailure()) return;
  Program program(world.box, world.standin->url(), "first");
  std::optional<std::pair<std::string, std::string>> item;
  ASSERT_TRUE(eventually([&] { return (item = tray.item()).has_value(); }, 40s)) << "no tray item registered\n"
                                                                                 << program.log();
  const auto name = item_text(*item, "IconName");
  const auto theme = item_text(*item, "IconThemePath");
  ASSERT_TRUE(name && theme) << item->first << " " << item->second;

  for (int size : {22, 48}) {
    GtkIconTheme* icons = gtk_icon_theme_new();
    if (!theme->empty()) gtk_icon_theme_append_search_path(icons, theme->c_str());
    GtkIconInfo* found = gtk_icon_theme_lookup_icon(icons, name->c_str(), size, GTK_ICON_LOOKUP_FORCE_SIZE);
    const std::string file =
        found != nullptr && gtk_icon_info_get_filename(found) ? gtk_icon_info_get_filename(found) : "";
    if (found != nullptr) g_object_unref(found);
    g_object_unref(icons);
    ASSERT_FALSE(file.empty()) << "the tray's icon \"" << *name << "\" is in no theme (theme folder \"" << *theme
                               << "\")";
    EXPECT_TRUE(read_file(file).starts_with("\x89PNG\r\n\x1a\n")) << file << " is not a PNG";
    GdkPixbuf* picture = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
    ASSERT_NE(picture, nullptr) << file;
    EXPECT_EQ(gdk_pixbuf_get_width(picture), size) << file;
    EXPECT_EQ(gdk_pixbuf_get_height(picture), size) << file;
    // The mark: a green rounded square (its corners clear), the sun and the reed on it.
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(picture)) << file;
    const int stride = gdk_pixbuf_get_rowstride(picture), n = gdk_pixbuf_get_n_channels(picture);
    const guchar* pixels = gdk_pixbuf_get_pixels(picture);
    std::size_t green = 0, sun = 0, white = 0;
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        const guchar* p = pixels + y * stride + x * n;
        if (p[3] < 250) continue;
        green += std::abs(p[0] - 0x2f) < 12 && std::abs(p[1] - 0xac) < 12 && std::abs(p[2] - 0x6c) < 12;
        sun += std::abs(p[0] - 0xff) < 12 && std::abs(p[1] - 0xd9) < 12 && std::abs(p[2] - 0x8a) < 12;
        white += p[0] > 210 && p[1] > 210 && p[2] > 210 && std::abs(p[0] - p[2]) < 30;
      }
    }
    EXPECT_EQ(pixels[3], 0) << "the corner of " << file << " is not clear";
    const std::size_t area = static_cast<std::size_t>(size) * size;
    EXPECT_GT(green, area / 4) << file;
    EXPECT_GT(sun, area / 40) << file;
    EXPECT_GT(white, area / 80) << file;
    g_object_unref(picture);
  }
  program.process().signal(SIGKILL);
}

// No program handles http addresses on this desktop: the sign-in page shows the sign-in address
// to open by hand, and the sign-in completes when it is followed.
TEST(NativeLanguage, SignInWithoutABrowserShowsTheAddress) {
  if (!kMainViewBuilt) GTEST_SKIP() << "the built-in interface has no sign-in page yet";
  require_keyring_session();
  if (HasFatalFailure()) return;
  World world;
  world.start(false);
  if (HasFatalFailure()) return;
  const fs::path browser = write_browser_script(world.box);
  Program program(world.box, world.standin->url(), "first");
  ASSERT_TRUE(program.wait_true("!!document.querySelector('.sign-in-page .sign-in-button')")) << program.log();
  ASSERT_TRUE(program.click_element(".sign-in-button"));
  ASSERT_TRUE(program.wait_true("!!document.querySelector('.sign-in-address input')", 30s))
      << kd::json::to_compact(program.probe("document.body.innerText").value_or(Value())) << program.log();
  auto failure = program.probe("!!document.querySelector('.sign-in-page [role=alert]')");
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, Value(false)) << "the sign-in failed instead of waiting";
  const Window w = program.window();
  EXPECT_TRUE(painted(w)) << "the sign-in page is not painted";
  grab(geometry(w), "NativeLanguage-sign-in-without-browser");
  auto address = program.probe("document.querySelector('.sign-in-address input').value");
  ASSERT_TRUE(address && address->is_string());
  const std::string url = address->get<std::string>();
  EXPECT_NE(url.find("/auth?desktop="), std::string::npos) << url;
  Child follow("/bin/sh", {browser.string(), url}, base_environment(), world.box.root / "follow.log");
  ASSERT_TRUE(program.wait_true("window.__KELPDAWN__.invoke('cloud_auth_status', {}).then((s) => s.accountId !== null)", 40s))
      << "browser: " << read_file(world.box.root / "browser.log") << "\n" << program.log();
  wait_main_view(program, world.box);
  program.process().signal(SIGKILL);
}

// ---- scripts/run ----------------------------------------------------------------------------------

// A free TCP port on the loopback interface.
int free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  int port = 0;
  if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (s >= 0) ::close(s);
  return port;
}

bool standin_answers(const std::string& url) {
  return std::system(("curl --silent --fail --max-time 2 --noproxy '*' --output /dev/null '" + url +
                      "/__standin/health'").c_str()) == 0;
}

// Two windows through scripts/with-standin, as scripts/run starts them, on one stand-in: the first
// run starts it, the second (a data folder of its own) joins it. When the first window quits, its
// run keeps the stand-in for the second, which still signs in through it; when the second quits
// too, both runs end and so does the stand-in. The second window signs in through the user's
// default browser.
TEST(RunScript, SecondWindowKeepsTheStandinWhenTheFirstQuits) {
  if (!kMainViewBuilt) GTEST_SKIP() << "the built-in interface has no sign-in page yet";
  require_keyring_session();
  if (HasFatalFailure()) return;
  Sandbox box;
  // The user's browser: a desktop entry in the user's data home, which the second window (a data
  // home of its own) must still see to sign in.
  install_browser(box);
  const int port = free_port();
  ASSERT_GT(port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  const std::string script = fs::path(KD_STANDIN_DIR).parent_path().parent_path() / "scripts" / "with-standin";
  const std::vector<std::string> shared = {"KD_STANDIN_PORT=" + std::to_string(port),
                                           "KD_STANDIN_STATE=" + (box.root / "standin").string()};
  Program first(box, url, "first", {{"bash", script}, shared});
  ASSERT_TRUE(first.wait_true("!!document.querySelector('.sign-in-page')", 60s)) << first.log();
  ASSERT_TRUE(standin_answers(url)) << first.log();
  std::vector<std::string> second_env = shared;
  second_env.push_back("KD_RUN_DATA_HOME=" + (box.root / "second-data").string());
  Program second(box, url, "second", {{"bash", script}, second_env});
  ASSERT_TRUE(second.wait_true("!!document.querySelector('.sign-in-page')", 60s)) << second.log();
  EXPECT_NE(second.log().find("joining the stand-in"), std::string::npos) << second.log();
  EXPECT_TRUE(fs::exists(box.root / "second-data" / "com.orvel.reference")) << "the second window's data folder";

  // The first window quits; its run stays for the stand-in's other window.
  ASSERT_TRUE(first.probe("window.__KELPDAWN__.invoke('desktop_exit', {}).then(() => true)"));
  EXPECT_TRUE(eventually([&] { return first.log().find("other KelpDawn windows still use") != std::string::npos; }, 30s))
      << first.log();
  EXPECT_TRUE(first.process().running());
  EXPECT_TRUE(standin_answers(url));

  // The second window still reaches the stand-in: a browser sign-in through it.
  sign_in(second, box, "RunScript");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(first.process().running());

  // The second window quits: both runs end, and the stand-in with them.
  ASSERT_TRUE(second.probe("window.__KELPDAWN__.invoke('desktop_exit', {}).then(() => true)"));
  EXPECT_EQ(second.process().wait_exit(30s), 0) << second.log();
  EXPECT_EQ(first.process().wait_exit(30s), 0) << first.log();
  EXPECT_FALSE(standin_answers(url));
}

// ---- The native shell -------------------------------------------------------------------------------

// The page shows a notice holding one of the texts (the three languages of one message).
std::string notice_holding(const std::vector<std::string>& texts) {
  std::string list;
  for (const auto& t : texts) list += (list.empty() ? "" : ", ") + kd::json::to_compact(Value(t));
  return "[...document.querySelectorAll('[role=alert]')].some((e) => [" + list + "].some((t) => e.textContent.includes(t)))";
}

// Another program offers a picture only as "image/jpeg" (no PNG): Ctrl+V puts it on the board.
// Then a picture offered that cannot be read, with text beside it: the clipboard's failure notice,
// and neither a picture nor the text is added.
TEST(NativeShell, PictureOfferedOnlyAsJpegIsPasted) {
  if (!kMainViewBuilt) GTEST_SKIP() << "the built-in interface has no main view yet";
  require_keyring_session();
  if (HasFatalFailure()) return;
  World world;
  world.start();
  if (HasFatalFailure()) return;
  const fs::path jpeg = world.box.root / "magenta.jpg";
  {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 96, 96);
    gdk_pixbuf_fill(pixbuf, 0xff00d0ff);
    ASSERT_TRUE(gdk_pixbuf_save(pixbuf, jpeg.c_str(), "jpeg", nullptr, "quality", "100", nullptr));
    g_object_unref(pixbuf);
  }
  const fs::path broken = world.box.root / "broken.jpg";
  write_file(broken, read_file(jpeg).substr(0, 120));
  Program program(world.box, world.standin->url(), "first");
  sign_in(program, world.box, "NativeShellPaste");
  if (HasFatalFailure()) return;
  wait_main_view(program, world.box);
  if (HasFatalFailure()) return;
  new_canvas(program);
  if (HasFatalFailure()) return;
  Window w = program.window();
  const std::string items = "document.querySelectorAll('[data-item-id]').length";
  {
    const fs::path status = world.box.root / "offer-status.txt";
    Child offer(kHelper, {"clipboard-offer", "image/jpeg", jpeg.string(), "", status.string()}, base_environment(),
                world.box.root / "offer.log");
    ASSERT_TRUE(eventually([&] { return read_file(status).find("ready") != std::string::npos; }, 15s))
        << read_file(world.box.root / "offer.log");
    ASSERT_TRUE(program.click_element("[data-testid=board-canvas]"));
    chord({XK_Control_L}, XK_v);
    EXPECT_TRUE(program.wait_true("!!document.querySelector('.board-item-image img')", 30s))
        << kd::json::to_compact(program.probe("document.body.innerText").value_or(Value())) << program.log();
    EXPECT_TRUE(eventually([&] {
      return grab(geometry(w)).count([](int r, int g, int b) { return magenta(r, g, b); }) > 2000;
    }, 30s)) << "the pasted picture is not on the board\n" << program.log();
    grab(geometry(w), "NativeShell-1-jpeg-pasted");
  }
  const fs::path status = world.box.root / "broken-status.txt";
  Child offer(kHelper, {"clipboard-offer", "image/jpeg", broken.string(), "a caption", status.string()},
              base_environment(), world.box.root / "broken.log");
  ASSERT_TRUE(eventually([&] { return read_file(status).find("ready") != std::string::npos; }, 15s))
      << read_file(world.box.root / "broken.log");
  ASSERT_TRUE(program.click_element("[data-testid=board-canvas]"));
  chord({XK_Control_L}, XK_v);
  EXPECT_TRUE(program.wait_true(notice_holding({"\346\227\240\346\263\225\350\257\273\345\217\226\345\211\252\350\264\264\346\235\277",
                                                "\347\204\241\346\263\225\350\256\200\345\217\226\345\211\252\350\262\274\347\260\277",
                                                "Could not read the clipboard"}),
                                30s))
      << kd::json::to_compact(program.probe("document.body.innerText").value_or(Value()));
  grab(geometry(w), "NativeShell-2-unreadable-picture");
  auto count = program.probe(items);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, Value(1)) << "the text beside the unreadable picture was pasted";
  program.process().signal(SIGKILL);
}

// The web processes among the descendants of `root` (WebKitWebProcess; "WebKitWebProces" as the
// kernel shortens its name).
std::vector<pid_t> web_processes(pid_t root) {
  std::vector<pid_t> found;
  std::set<unsigned long> family{static_cast<unsigned long>(root)};
  // Parents come before their children in no fixed order: go over the table until it settles.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
      const unsigned long pid = std::stoul(name);
      if (family.contains(pid) || !family.contains(parent_of(pid))) continue;
      family.insert(pid);
      grew = true;
      if (read_file(entry.path() / "comm").starts_with("WebKitWebProces")) found.push_back(static_cast<pid_t>(pid));
    }
  }
  return found;
}

// The program's dialog window over its main window (GTK's message dialog), or 0.
Window program_dialog(Program& program) {
  const unsigned long pid = static_cast<unsigned long>(program.process().pid());
  XSync(display(), False);
  return find_window_where(DefaultRootWindow(display()), [&](Window candidate) {
    auto owner = property(candidate, "_NET_WM_PID", XA_CARDINAL);
    auto type = property(candidate, "_NET_WM_WINDOW_TYPE", XA_ATOM);
    return !owner.empty() && owner.front() == pid && !type.empty() &&
           type.front() == atom("_NET_WM_WINDOW_TYPE_DIALOG") && geometry(candidate).viewable;
  });
}

// The web process of the window ends (killed): the window loads its page again and the board shows
// the saved edit, and the edit not yet saved from the page's emergency copy. When the page's
// process ends again soon after that reload, the page is left and a dialog says the interface
// stopped. (The program leaves a page that ends within 30 s of its reload; here that window is
// ten minutes, so that a loaded machine cannot stretch the steps past it.)
TEST(NativeShell, EndedWebProcessReloadsThePageAndThenTellsTheUser) {
  if (!kMainViewBuilt) GTEST_SKIP() << "the built-in interface has no main view yet";
  require_keyring_session();
  if (HasFatalFailure()) return;
  World world;
  world.start();
  if (HasFatalFailure()) return;
  const fs::path image = write_magenta_png(world.box.root);
  const fs::path note = world.box.root / "note.txt";
  write_file(note, "kd emergency note");
  Program program(world.box, world.standin->url(), "first", {{}, {"KD_GUI_PAGE_RECOVERY_MS=600000"}});
  sign_in(program, world.box, "NativeShellCrash");
  if (HasFatalFailure()) return;
  wait_main_view(program, world.box);
  if (HasFatalFailure()) return;
  new_canvas(program);
  if (HasFatalFailure()) return;
  Window w = program.window();
  const std::string saved = "!!document.querySelector('.sb-save[data-status=\"saved\"]')";

  // A saved edit: a picture pasted.
  {
    const fs::path status = world.box.root / "clipboard-status.txt";
    Child clipboard(kHelper, {"clipboard-image", image.string(), status.string()}, base_environment(),
                    world.box.root / "clipboard.log");
    ASSERT_TRUE(eventually([&] { return read_file(status).find("ready") != std::string::npos; }, 15s));
    ASSERT_TRUE(program.click_element("[data-testid=board-canvas]"));
    chord({XK_Control_L}, XK_v);
    ASSERT_TRUE(program.wait_true("!!document.querySelector('.board-item-image img')", 30s)) << program.log();
    ASSERT_TRUE(program.wait_true(saved, 60s));
  }
  // An edit not yet saved: the page's saves of it are held (they never reach the program) once
  // its emergency copy is written.
  ASSERT_TRUE(program.probe(
      "(() => { const real = window.fetch; window.fetch = (url, init) => { "
      "if (String(url).includes('save_workspace') && String(init?.body ?? '').includes('kd emergency note')) { "
      "window.__kdHeld = true; return new Promise(() => {}); } return real(url, init); }; return true; })()"));
  {
    const fs::path status = world.box.root / "note-status.txt";
    Child clipboard(kHelper, {"clipboard-text", note.string(), status.string()}, base_environment(),
                    world.box.root / "note.log");
    ASSERT_TRUE(eventually([&] { return read_file(status).find("ready") != std::string::npos; }, 15s));
    ASSERT_TRUE(program.click_element("[data-testid=board-canvas]"));
    chord({XK_Control_L}, XK_v);
    ASSERT_TRUE(program.wait_true(
        "window.__kdHeld === true && Object.keys(localStorage).some((k) => k.startsWith('orvel-emergency-v1') && "
        "localStorage.getItem(k).includes('kd emergency note'))", 30s))
        << kd::json::to_compact(program.probe("document.body.innerText").value_or(Value()));
  }

  // The interface is to speak Traditional Chinese from its next load on: so does the dialog.
  const char* const language = "zh-TW";
  ASSERT_TRUE(program.probe(std::string("(() => { const k = 'orvel-preferences-v1'; localStorage.setItem(k, JSON.stringify({"
                                        "...JSON.parse(localStorage.getItem(k) ?? '{}'), language: '") + language +
                            "'})); return true; })()"));

  // The web process ends.
  const pid_t pid = program.process().pid();
  std::vector<pid_t> first = web_processes(pid);
  ASSERT_FALSE(first.empty()) << "no web process among the program's";
  for (pid_t p : first) ::kill(p, SIGKILL);
  ASSERT_TRUE(program.wait_true(
      "window.__kdHeld === undefined && !!document.querySelector('.main-area') && document.documentElement.lang === '" +
          std::string(language) + "' && "
      "[...document.querySelectorAll('.board-item')].some((e) => e.textContent.includes('kd emergency note')) && "
      "!!document.querySelector('.board-item-image img')", 90s))
      << "the page did not come back with both edits\n"
      << kd::json::to_compact(program.probe("document.body.innerText").value_or(Value())) << program.log();
  EXPECT_TRUE(eventually([&] {
    return grab(geometry(w)).count([](int r, int g, int b) { return magenta(r, g, b); }) > 2000;
  }, 30s)) << "the saved picture is not on the board after the reload";
  // The kept copy is saved now.
  EXPECT_TRUE(program.wait_true(saved, 60s));
  EXPECT_FALSE(program_dialog(program));
  grab(geometry(w), "NativeShell-3-reloaded");

  // It ends again, soon after the reload: the page stays down and the dialog says so.
  std::vector<pid_t> second;
  ASSERT_TRUE(eventually([&] {
    second = web_processes(pid);
    return !second.empty();
  }, 20s));
  for (pid_t p : first) EXPECT_TRUE(std::find(second.begin(), second.end(), p) == second.end()) << "process " << p << " lives";
  for (pid_t p : second) ::kill(p, SIGKILL);
  Window dialog = 0;
  ASSERT_TRUE(eventually([&] { return (dialog = program_dialog(program)) != 0; }, 30s)) << program.log();
  grab(geometry(w), "NativeShell-4-interface-stopped");
  EXPECT_TRUE(web_processes(pid).empty()) << "the page was loaded again";
  EXPECT_TRUE(program.process().running());
  program.process().signal(SIGKILL);
}

// The dialog that says the interface stopped speaks the language the interface was in when its
// page ended: Simplified Chinese and English here (Traditional Chinese in the test above), each
// in a program of its own, since the dialog is shown once. Its title is the main window's in
// that language; the screenshots show its text and button.
TEST(NativeLanguage, InterfaceStoppedDialogSpeaksTheInterfacesLanguage) {
  require_keyring_session();
  if (HasFatalFailure()) return;
  World world;
  world.start();
  if (HasFatalFailure()) return;
  struct Row {
    std::string language, title;
    std::vector<std::string> labels;  // the application menu's, which name the language natively
  };
  const std::vector<Row> rows = {
      {"zh-CN", "\u5c9a\u82c7", {"\u5c9a\u82c7", "\u5173\u4e8e\u5c9a\u82c7", "\u9000\u51fa\u5c9a\u82c7"}},
      {"en", "KelpDawn", {"KelpDawn", "About KelpDawn", "Quit KelpDawn"}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.language);
    Program program(world.box, world.standin->url(), "stopped-" + row.language, {{}, {"KD_GUI_PAGE_RECOVERY_MS=600000"}});
    ASSERT_TRUE(program.wait_true("!!document.querySelector('.sign-in-page') && typeof JSON.parse("
                                  "localStorage.getItem('orvel-preferences-v1') ?? '{}').language === 'string'"))
        << program.log();
    ASSERT_TRUE(program.probe("(() => { const k = 'orvel-preferences-v1'; localStorage.setItem(k, JSON.stringify({"
                              "...JSON.parse(localStorage.getItem(k) ?? '{}'), language: '" + row.language +
                              "'})); return true; })()"));
    const pid_t pid = program.process().pid();
    const Window w = program.window();
    // The page's process ends: the page comes back in that language and names it with the menu's texts.
    std::vector<pid_t> first = web_processes(pid);
    ASSERT_FALSE(first.empty()) << "no web process among the program's";
    for (pid_t p : first) ::kill(p, SIGKILL);
    ASSERT_TRUE(program.wait_true("document.documentElement.lang === '" + row.language +
                                  "' && !!document.querySelector('.sign-in-page')", 90s))
        << program.log();
    Value expected = Value::array();
    for (const auto& label : row.labels) expected.push_back(label);
    std::optional<Value> shown;
    ASSERT_TRUE(eventually([&] {
      shown = program.probe("window.__KELPDAWN__.invoke('test_app_menu_labels', {})", 5s);
      return shown && *shown == expected;
    }, 20s)) << kd::json::to_compact(shown.value_or(Value()));
    EXPECT_FALSE(program_dialog(program));
    // It ends again at once: the dialog.
    std::vector<pid_t> second = web_processes(pid);
    ASSERT_FALSE(second.empty());
    for (pid_t p : second) ::kill(p, SIGKILL);
    Window dialog = 0;
    ASSERT_TRUE(eventually([&] { return (dialog = program_dialog(program)) != 0; }, 30s)) << program.log();
    EXPECT_EQ(utf8_name(dialog), row.title);
    grab(geometry(w), "NativeLanguage-interface-stopped-" + row.language);
    program.process().signal(SIGKILL);
  }
}

// The tooltip windows on the screen (GTK's, of any program): mapped windows of the tooltip type.
std::vector<Window> tooltip_windows() {
  XSync(display(), False);
  std::vector<Window> found;
  find_window_where(DefaultRootWindow(display()), [&](Window candidate) {
    auto type = property(candidate, "_NET_WM_WINDOW_TYPE", XA_ATOM);
    if (!type.empty() && type.front() == atom("_NET_WM_WINDOW_TYPE_TOOLTIP") && geometry(candidate).viewable) {
      found.push_back(candidate);
    }
    return false;
  });
  return found;
}

// Moves the pointer to (x, y), by a pixel more, and rests there until a tooltip window is mapped
// or `limit` has passed; whether one was.
bool rest_until_tooltip(int x, int y, std::chrono::milliseconds limit) {
  pointer_to(x - 1, y);
  pointer_to(x, y);
  return eventually([&] { return !tooltip_windows().empty(); }, limit);
}

// Where the middle of the first element the selector finds is on the screen.
std::optional<std::pair<int, int>> element_centre(Program& program, const std::string& selector) {
  auto centre = program.probe("(() => { const e = document.querySelector(" + kd::json::to_compact(Value(selector)) +
                              "); if (!e) return null; const r = e.getBoundingClientRect(); "
                              "return [r.x + r.width / 2, r.y + r.height / 2]; })()");
  if (!centre || !centre->is_array()) return std::nullopt;
  return program.screen_point((*centre)[0].get<double>(), (*centre)[1].get<double>());
}

// Stops the processes (SIGSTOP) until it goes: a web process so busy that it answers nothing.
class Stopped {
 public:
  explicit Stopped(std::vector<pid_t> pids) : pids_(std::move(pids)) {
    for (pid_t p : pids_) ::kill(p, SIGSTOP);
  }
  ~Stopped() {
    for (pid_t p : pids_) ::kill(p, SIGCONT);
  }
  Stopped(const Stopped&) = delete;
  Stopped& operator=(const Stopped&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// Native tooltips (the `title` texts WebKitGTK shows as GTK tooltips) never cover an open menu,
// popover or dialog, and none is left after the collector's menu: with the new-canvas dialog, a
// sidebar row's menu and the align popover open, and after the collector's menu has closed, no
// tooltip window is mapped. The first two are checked while the page's web process is stopped, as
// on a machine too busy for the page to answer the pointer at once: GTK then asks the view for
// its tooltip before the page has said what is under the pointer now, and the view would answer
// with the text of what was there before the menu or dialog opened. Each tooltip still shows where
// nothing is open.
TEST(NativeShell, TooltipsStayOffOpenMenusAndDialogs) {
  if (!kCollectorViewBuilt) GTEST_SKIP() << "the built-in interface has no main view and collector view yet";
  require_keyring_session();
  if (HasFatalFailure()) return;
  World world;
  world.start();
  if (HasFatalFailure()) return;
  const fs::path image = write_magenta_png(world.box.root);
  Program program(world.box, world.standin->url(), "first");
  sign_in(program, world.box, "NativeShellTooltips");
  if (HasFatalFailure()) return;
  wait_main_view(program, world.box);
  if (HasFatalFailure()) return;
  new_canvas(program);
  if (HasFatalFailure()) return;
  Window w = program.window();
  Window collector = 0;
  Geometry panel;
  wait_for_collector(program, collector, panel);
  if (HasFatalFailure()) return;
  const pid_t pid = program.process().pid();
  // Longer than GTK takes to show a tooltip (half a second) on a loaded machine.
  const auto quiet = kd::test_support::bound(3000ms);
  const auto shown_natively = [&](bool collector_view) {
    return "window.__KELPDAWN__.invoke('test_tooltips_shown', {collector: " + std::string(collector_view ? "true" : "false") +
           "})";
  };
  const auto screen = [] { return Geometry{0, 0, DisplayWidth(display(), 0), DisplayHeight(display(), 0)}; };

  // "新建画布": its tooltip, then the dialog it opens.
  auto plus = element_centre(program, "button.sb-icon-button");
  ASSERT_TRUE(plus);
  ASSERT_TRUE(rest_until_tooltip(plus->first, plus->second, 20s)) << "no tooltip on the new-canvas button";
  click(plus->first, plus->second);
  ASSERT_TRUE(program.wait_true("!!document.querySelector('.sb-form')"));
  EXPECT_TRUE(program.wait_true("(" + shown_natively(false) + ").then((shown) => !shown)", 20s))
      << "the window's tooltips are not held off under the dialog";
  {
    Stopped busy(web_processes(pid));
    EXPECT_FALSE(rest_until_tooltip(plus->first, plus->second, quiet)) << "a tooltip over the new-canvas dialog";
    grab(geometry(w), "Tooltips-1-new-canvas-dialog");
  }
  chord({}, XK_Escape);
  ASSERT_TRUE(program.wait_true("!document.querySelector('.sb-form')"));
  // Nothing open: the tooltip shows again.
  EXPECT_TRUE(program.wait_true(shown_natively(false), 20s));
  pointer_to(plus->first, plus->second + 40);
  EXPECT_TRUE(rest_until_tooltip(plus->first, plus->second, 20s)) << "no tooltip once the dialog closed";

  // A sidebar row: its tooltip, then its context menu.
  auto row = element_centre(program, ".sb-row");
  ASSERT_TRUE(row);
  ASSERT_TRUE(rest_until_tooltip(row->first, row->second, 20s)) << "no tooltip on the row";
  button(3, true);
  button(3, false);
  ASSERT_TRUE(program.wait_true("!!document.querySelector('.context-menu')"));
  EXPECT_TRUE(program.wait_true("(" + shown_natively(false) + ").then((shown) => !shown)", 20s))
      << "the window's tooltips are not held off under the row's menu";
  {
    Stopped busy(web_processes(pid));
    EXPECT_FALSE(rest_until_tooltip(row->first, row->second, quiet)) << "a tooltip over the row's menu";
    grab(geometry(w), "Tooltips-2-row-menu");
  }
  chord({}, XK_Escape);
  ASSERT_TRUE(program.wait_true("!document.querySelector('.context-menu')"));

  // The align popover, for two pictures: its button's tooltip, then the popover and its own
  // buttons, whose tooltips would cover its second row.
  {
    const fs::path status = world.box.root / "clipboard-status.txt";
    Child clipboard(kHelper, {"clipboard-image", image.string(), status.string()}, base_environment(),
                    world.box.root / "clipboard.log");
    ASSERT_TRUE(eventually([&] { return read_file(status).find("ready") != std::string::npos; }, 15s));
    ASSERT_TRUE(program.click_element("[data-testid=board-canvas]"));
    chord({XK_Control_L}, XK_v);
    ASSERT_TRUE(program.wait_true("document.querySelectorAll('.board-item-image').length === 1", 30s));
    chord({XK_Control_L}, XK_v);
    ASSERT_TRUE(program.wait_true("document.querySelectorAll('.board-item-image').length === 2", 30s));
  }
  ASSERT_TRUE(program.click_element("[data-testid=board-canvas]"));
  chord({XK_Control_L}, XK_a);
  const std::string align = ".selection-toolbar .tool-anchor > button[aria-expanded]";
  ASSERT_TRUE(program.wait_true("!!document.querySelector('" + align + "') && !document.querySelector('" + align + "').disabled", 20s))
      << kd::json::to_compact(program.probe("document.body.innerText").value_or(Value()));
  auto opener = element_centre(program, align);
  ASSERT_TRUE(opener);
  ASSERT_TRUE(rest_until_tooltip(opener->first, opener->second, 20s)) << "no tooltip on the align button";
  click(opener->first, opener->second);
  ASSERT_TRUE(program.wait_true("!!document.querySelector('.tool-popover .alignment-tools')"));
  auto first_row = element_centre(program, ".tool-popover .alignment-tools button");
  ASSERT_TRUE(first_row);
  EXPECT_FALSE(rest_until_tooltip(opener->first, opener->second, quiet)) << "a tooltip over the open popover";
  EXPECT_FALSE(rest_until_tooltip(first_row->first, first_row->second, quiet)) << "a tooltip of the popover's own buttons";
  grab(geometry(w), "Tooltips-3-align-popover");
  chord({}, XK_Escape);
  ASSERT_TRUE(program.wait_true("!document.querySelector('.tool-popover')"));

  // The collector: its tooltip, its menu, and the menu closed with the pointer still on it. Its
  // tooltip comes back once the pointer has left it and returned.
  const int cx = panel.x + panel.w / 2, cy = panel.y + panel.h / 2;
  ASSERT_TRUE(rest_until_tooltip(cx, cy, 20s)) << "no tooltip on the collector";
  button(3, true);
  button(3, false);
  Window menu = 0;
  ASSERT_TRUE(eventually([&] {
    XSync(display(), False);
    menu = find_window_where(DefaultRootWindow(display()), [&](Window candidate) {
      auto type = property(candidate, "_NET_WM_WINDOW_TYPE", XA_ATOM);
      return !type.empty() && type.front() == atom("_NET_WM_WINDOW_TYPE_POPUP_MENU") && geometry(candidate).viewable;
    });
    return menu != 0;
  }, 20s)) << "no collector menu";
  EXPECT_FALSE(rest_until_tooltip(cx, cy, quiet)) << "a tooltip over the collector's menu";
  grab(screen(), "Tooltips-4-collector-menu");
  chord({}, XK_Escape);
  ASSERT_TRUE(eventually([&] { return !geometry(menu).viewable; }, 20s)) << "the collector's menu stays open";
  EXPECT_FALSE(eventually([&] { return !tooltip_windows().empty(); }, quiet)) << "the collector's tooltip after its menu closed";
  grab(screen(), "Tooltips-5-collector-menu-closed");
  auto board = element_centre(program, "[data-testid=board-canvas]");
  ASSERT_TRUE(board);
  for (int i = 1; i <= 20; ++i) pointer_to(cx + (board->first - cx) * i / 20, cy + (board->second - cy) * i / 20);
  EXPECT_FALSE(eventually([&] { return !tooltip_windows().empty(); }, quiet)) << "the collector's tooltip left over the main window";
  EXPECT_TRUE(program.wait_true(shown_natively(true), 20s)) << "the collector's tooltips stay held off after the pointer left";
  EXPECT_TRUE(rest_until_tooltip(cx, cy, 20s)) << "no tooltip on the collector once the pointer came back";
  program.process().signal(SIGKILL);
}

// ---- Notes -----------------------------------------------------------------------------------------

// The lines of each note's text that are drawn above the bottom of its box, and the pieces of text
// below it (hidden), in board order; `text` is what the note shows.
const char* const kNoteLines = R"JS((() => [...document.querySelectorAll('[data-item-id] .text-flow')].map((e) => {
  const box = e.getBoundingClientRect();
  const scale = e.offsetHeight > 0 ? box.height / e.offsetHeight : 1;
  const line = parseFloat(getComputedStyle(e.parentElement).lineHeight) * scale;
  const clip = Math.min(box.bottom, e.parentElement.getBoundingClientRect().bottom);
  const range = document.createRange();
  range.selectNodeContents(e);
  const rows = new Set();
  let hidden = 0;
  for (const r of range.getClientRects()) {
    if (r.height === 0 || r.width === 0) continue;
    if (r.bottom <= clip + 0.5) rows.add(Math.floor(((r.top + r.bottom) / 2 - box.top) / line));
    else hidden++;
  }
  const body = e.parentElement.getBoundingClientRect().height;
  return {text: e.innerText, lines: rows.size, hidden, room: Math.floor((body + 0.5) / line)};
}))())JS";

// Notes pasted from the X clipboard into the default box (room for six lines) show every line
// they hold, with no "…": a checklist of four to-dos, one whose to-do wraps, a numbered list in
// Chinese and a paragraph that wraps. WebKitGTK cut such notes after a line or two when the engine
// counted the lines to keep.
TEST(BoardNotes, PastedNotesShowEveryLineThatFitsTheirBox) {
  if (!kMainViewBuilt) GTEST_SKIP() << "the built-in interface has no main view yet";
  require_keyring_session();
  if (HasFatalFailure()) return;
  World world;
  world.start();
  if (HasFatalFailure()) return;
  Program program(world.box, world.standin->url(), "first");
  sign_in(program, world.box, "BoardNotes");
  if (HasFatalFailure()) return;
  wait_main_view(program, world.box);
  if (HasFatalFailure()) return;
  new_canvas(program);
  if (HasFatalFailure()) return;
  Window main = program.window();
  // Text, and the lines it takes in the box at least (a wrapped line counts as two).
  const std::vector<std::pair<std::string, int>> notes = {
      {"\xe2\x98\x90 todo one\n\xe2\x98\x90 todo two\n\xe2\x98\x91 todo three\n\xe2\x98\x90 todo four", 4},
      {"\xe2\x98\x90 a to-do long enough to wrap onto a second line\n\xe2\x98\x90 next\nplain", 4},
      {"1. \xe7\xac\xac\xe4\xb8\x80\n2. \xe7\xac\xac\xe4\xba\x8c\n3. \xe7\xac\xac\xe4\xb8\x89", 3},
      {"A paragraph long enough to wrap over three lines of this box.\nSecond", 3},
  };
  auto board = program.probe(
      "(() => { const r = document.querySelector('[data-testid=board-canvas]').getBoundingClientRect(); "
      "return [r.x, r.y, r.width, r.height]; })()");
  ASSERT_TRUE(board && board->is_array());
  const double bx = (*board)[0].get<double>(), by = (*board)[1].get<double>();
  auto empty = program.screen_point(bx + (*board)[2].get<double>() - 40, by + (*board)[3].get<double>() - 40);
  ASSERT_TRUE(empty);
  for (std::size_t i = 0; i < notes.size(); ++i) {
    const fs::path text = world.box.root / ("note-" + std::to_string(i) + ".txt");
    write_file(text, notes[i].first);
    const fs::path status = world.box.root / ("note-" + std::to_string(i) + "-clipboard.txt");
    Child clipboard(kHelper, {"clipboard-text", text.string(), status.string()}, base_environment(),
                    world.box.root / "clipboard.log");
    ASSERT_TRUE(eventually([&] { return read_file(status).find("ready") != std::string::npos; }, 15s))
        << read_file(world.box.root / "clipboard.log");
    click(empty->first, empty->second);
    chord({XK_Control_L}, XK_v);
    ASSERT_TRUE(program.wait_true("document.querySelectorAll('[data-item-id] .text-flow').length === " +
                                  std::to_string(i + 1), 30s))
        << "note " << i << " was not pasted\n" << program.log();
    // Side by side: the new note is dragged by its heading to its place in a row.
    auto heading = program.probe(
        "(() => { const r = [...document.querySelectorAll('[data-item-id]')].at(-1).getBoundingClientRect(); "
        "return [r.x, r.y]; })()");
    ASSERT_TRUE(heading && heading->is_array());
    const double x = (*heading)[0].get<double>(), y = (*heading)[1].get<double>();
    auto from = program.screen_point(x + 60, y + 10);
    ASSERT_TRUE(from);
    drag(from->first, from->second, static_cast<int>(bx + 30 + 300.0 * static_cast<double>(i) - x),
         static_cast<int>(by + 30 - y));
  }
  // The fonts have loaded and every box has been measured once the board holds still.
  ASSERT_TRUE(program.wait_true("document.fonts.status === 'loaded'", 30s));
  Value shown;
  const bool all_shown = eventually([&] {
    auto v = program.probe(kNoteLines);
    if (!v || !v->is_array() || v->size() != notes.size()) return false;
    shown = std::move(*v);
    for (std::size_t i = 0; i < notes.size(); ++i) {
      if (shown[i]["lines"].get<int>() < notes[i].second || shown[i]["hidden"] != Value(0)) return false;
    }
    return true;
  }, 20s);
  grab(geometry(main), "BoardNotes-1-pasted");
  ASSERT_TRUE(all_shown) << kd::json::to_compact(shown);
  for (std::size_t i = 0; i < notes.size(); ++i) {
    SCOPED_TRACE(notes[i].first);
    EXPECT_GE(shown[i]["room"].get<int>(), 6) << kd::json::to_compact(shown[i]);
    EXPECT_EQ(shown[i]["text"].get<std::string>().find("\xe2\x80\xa6"), std::string::npos) << kd::json::to_compact(shown[i]);
  }
  program.process().signal(SIGKILL);
}

// ---- Quitting during start-up -----------------------------------------------------------------------

// Whether the process has its SIGTERM handler in place (before that the signal kills it outright).
bool catches_sigterm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("SigCgt:")) return ((std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1) != 0;
  }
  return false;
}

// A moment of a start of the program, by what can be seen from outside: what the process, its
// window and its page have reached. `reach` waits for it and says whether it came; `shown` says
// that the window is on the screen by then (so that keys can be typed into it).
struct StartupMoment {
  const char* name;
  bool shown;
  std::function<bool(Program&)> reach;
};

const std::vector<StartupMoment>& startup_moments() {
  static const std::vector<StartupMoment> moments = {
      {"the program catches the signal (no window yet)", false,
       [](Program& p) { return eventually([&] { return catches_sigterm(p.process().pid()); }, 30s); }},
      {"the window is shown", true, [](Program& p) { return p.window() != 0; }},
      {"the page runs its first script", true, [](Program& p) { return p.wait_true("true", 60s); }},
      {"the page has loaded", true, [](Program& p) {
         return p.wait_true("document.readyState === 'complete'", 60s);
       }},
      {"the main view shows", true, [](Program& p) {
         return p.wait_true("!!document.querySelector('.main-area')", 60s);
       }},
      {"the board shows the canvas", true, [](Program& p) {
         return p.wait_true("!!document.querySelector('[data-testid=board-canvas]')", 60s);
       }},
  };
  return moments;
}

// Signs in on a fresh data folder, makes a canvas (every later start opens it on the board) and
// ends that first run with SIGTERM.
void signed_in(World& world) {
  Program program(world.box, world.standin->url(), "sign-in");
  sign_in(program, world.box, "StartupQuit");
  if (testing::Test::HasFatalFailure()) return;
  wait_main_view(program, world.box);
  if (testing::Test::HasFatalFailure()) return;
  new_canvas(program);
  if (testing::Test::HasFatalFailure()) return;
  program.process().signal(SIGTERM);
  ASSERT_EQ(program.process().wait_exit(30s), 0) << program.log();
}

// Gives the window the keyboard focus and presses Ctrl+Q there.
void control_q(Window w) {
  XSetInputFocus(display(), w, RevertToParent, CurrentTime);
  XSync(display(), False);
  chord({XK_Control_L}, XK_q);
}

// A quit at any moment of start-up ends the program with status 0 within a few seconds: before the
// page listens nothing is unsaved, and from then on the page saves and exits, also while it moves
// to the account's workspace. Every start after such a quit shows the main view again.
TEST(StartupQuit, SigtermAtEveryMomentOfStartUpEndsTheProgram) {
  if (!kMainViewBuilt) GTEST_SKIP() << "the built-in interface has no main view yet";
  require_keyring_session();
  if (HasFatalFailure()) return;
  World world;
  world.start();
  if (HasFatalFailure()) return;
  signed_in(world);
  if (HasFatalFailure()) return;
  int n = 0;
  for (const StartupMoment& moment : startup_moments()) {
    SCOPED_TRACE(moment.name);
    Program program(world.box, world.standin->url(), "quit-" + std::to_string(n++));
    ASSERT_TRUE(moment.reach(program)) << "the moment never came\n" << program.log();
    program.process().signal(SIGTERM);
    EXPECT_EQ(program.process().wait_exit(30s), 0) << "the quit was lost\n" << program.log();
  }
  Program again(world.box, world.standin->url(), "after");
  EXPECT_TRUE(again.wait_true("!!document.querySelector('.main-area')", 60s)) << again.log();
  again.process().signal(SIGTERM);
  EXPECT_EQ(again.process().wait_exit(30s), 0) << again.log();
}

// Ctrl+Q (the application menu's quit) from the moment the window is shown: the program ends with
// status 0; after an edit it saves first, and the next start shows the edit.
TEST(StartupQuit, ControlQDuringStartUpAndAfterAnEditSavesAndEnds) {
  if (!kMainViewBuilt) GTEST_SKIP() << "the built-in interface has no main view yet";
  require_keyring_session();
  if (HasFatalFailure()) return;
  World world;
  world.start();
  if (HasFatalFailure()) return;
  signed_in(world);
  if (HasFatalFailure()) return;
  int n = 0;
  for (const StartupMoment& moment : startup_moments()) {
    if (!moment.shown) continue;
    SCOPED_TRACE(moment.name);
    Program program(world.box, world.standin->url(), "ctrl-q-" + std::to_string(n++));
    ASSERT_TRUE(moment.reach(program)) << "the moment never came\n" << program.log();
    control_q(program.window());
    EXPECT_EQ(program.process().wait_exit(30s), 0) << "Ctrl+Q was lost\n" << program.log();
  }

  {
    Program program(world.box, world.standin->url(), "edit");
    ASSERT_TRUE(program.wait_true("!!document.querySelector('.main-area')", 60s)) << program.log();
    new_canvas(program, "edited");
    if (HasFatalFailure()) return;
    control_q(program.window());
    ASSERT_EQ(program.process().wait_exit(30s), 0) << program.log();
  }
  Program again(world.box, world.standin->url(), "after-edit");
  EXPECT_TRUE(again.wait_true(
      "[...document.querySelectorAll('.sb-row')].some((row) => row.innerText.split('\\n')[0].trim() === 'edited')", 60s))
      << "the canvas made just before Ctrl+Q is gone\n"
      << kd::json::to_compact(again.probe("document.body.innerText").value_or(Value())) << "\n" << again.log();
  again.process().signal(SIGTERM);
  EXPECT_EQ(again.process().wait_exit(30s), 0) << again.log();
}

// Prints the peak resident memory (VmHWM) of the process `root` and of every process it started.
void print_peak_memory(pid_t root) {
  auto peak_of = [](const std::string& pid) -> std::pair<std::string, long> {
    std::ifstream status("/proc/" + pid + "/status");
    std::string line, name;
    long kib = -1;
    while (std::getline(status, line)) {
      if (line.starts_with("Name:")) name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.starts_with("VmHWM:")) kib = std::atol(line.c_str() + 6);
    }
    return {name, kib};
  };
  std::vector<std::pair<std::string, std::string>> parents;  // (pid, parent pid)
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state, parent;
    rest >> state >> parent;
    parents.emplace_back(pid, parent);
  }
  std::vector<std::string> pids{std::to_string(root)};  // the program and its descendants
  for (std::size_t i = 0; i < pids.size(); ++i) {
    for (const auto& [pid, parent] : parents) {
      if (parent == pids[i]) pids.push_back(pid);
    }
  }
  long total = 0;
  for (const auto& pid : pids) {
    auto [name, kib] = peak_of(pid);
    if (kib < 0) continue;
    total += kib;
    std::printf("bench peak memory %s (%s): %.1f MiB\n", name.c_str(), pid.c_str(), kib / 1024.0);
  }
  std::printf("bench peak memory, sum of the processes' peaks: %.1f MiB\n", total / 1024.0);
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Not a test: the figures of a large collector drop in the program (bench/bench_collector_drop.sh
// runs it). For each of KD_BENCH_RUNS drops (5 when unset) of a 47 MiB video file (49,283,072
// bytes, the largest whole MiB an account canvas takes: its limit is 50,000,000 bytes): the
// time from letting go over the collector to the item on the main window's board (the file
// copied into the library and the item added; the save that follows before the collector shows
// "done" is not in it); then the peak resident memory of the program and of each of its processes.
// KD_BENCH_SMOKE=1 (bench/smoke): one drop of a 1 MiB file, only to show that the benchmark still runs.
TEST(CollectorDropBenchmark, DISABLED_LargestAccountFileDrop) {
  require_keyring_session();
  if (HasFatalFailure()) return;
  const bool smoke = env_is_one("KD_BENCH_SMOKE");
  World world;
  world.start();
  if (HasFatalFailure()) return;
  const fs::path clip = world.box.root / "clip.mp4";
  const int mib = smoke ? 1 : 47;
  {
    std::string chunk(1 << 20, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::ofstream out(clip, std::ios::binary | std::ios::trunc);
    for (int i = 0; i < mib; ++i) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  ASSERT_EQ(fs::file_size(clip), std::uintmax_t(mib) << 20);
  Program program(world.box, world.standin->url(), "bench");
  sign_in(program, world.box, "CollectorDropBenchmark");
  if (HasFatalFailure()) return;
  wait_main_view(program, world.box);
  if (HasFatalFailure()) return;
  new_canvas(program);
  if (HasFatalFailure()) return;
  Window collector = 0;
  Geometry target;
  wait_for_collector(program, collector, target);
  if (HasFatalFailure()) return;
  // The main page notes when a new item is on its board.
  ASSERT_TRUE(program.probe(
      "(() => { new MutationObserver(() => { const m = window.__kdBench; if (m && !m.item && "
      "document.querySelectorAll('[data-item-id]').length > m.items) m.item = Date.now(); }).observe(document.body, "
      "{subtree: true, childList: true}); return true; })()"));
  const char* runs_text = std::getenv("KD_BENCH_RUNS");
  const int runs = smoke ? 1 : runs_text != nullptr && std::atoi(runs_text) > 0 ? std::atoi(runs_text) : 5;
  std::vector<double> item;
  for (int run = 0; run < runs; ++run) {
    // The collector's "done" clears after 4 s; the next drag starts on a collapsed panel.
    if (run > 0) std::this_thread::sleep_for(4500ms);
    ASSERT_TRUE(program.probe("(window.__kdBench = {items: document.querySelectorAll('[data-item-id]').length}, true)"));
    std::chrono::system_clock::time_point released;
    const CollectorRelease release = collector_release(program, collector, target);
    drag_file_from_another_program(world, clip, target.x + target.w / 2, target.y + target.h / 2,
                                   "bench-" + std::to_string(run), release.settle, &released, release.arrived);
    if (HasFailure()) return;
    ASSERT_TRUE(program.wait_true("!!window.__kdBench.item", 120s))
        << kd::json::to_compact(program.probe("document.body.innerText").value_or(Value()));
    auto marks = program.probe("window.__kdBench");
    ASSERT_TRUE(marks && marks->is_object());
    const double zero = static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(released.time_since_epoch()).count());
    item.push_back((*marks)["item"].get<double>() - zero);
    std::printf("bench run %d: from letting go to the item on the board %.0f ms\n", run + 1, item.back());
  }
  std::printf("bench median of %d: %.0f ms\n", runs, median_of(item));
  print_peak_memory(program.process().pid());
  program.process().signal(SIGKILL);
}

// A picture of width × height in two colours (a one-bit palette PNG, small and quick to write):
// twelve horizontal bands, alternately kBandA and kBandB.
constexpr unsigned char kBandA[3] = {230, 90, 60};
constexpr unsigned char kBandB[3] = {60, 140, 220};

void write_banded_png(const fs::path& path, std::uint32_t width, std::uint32_t height) {
  const std::size_t stride = 1 + (width + 7) / 8;
  std::vector<unsigned char> raw(stride * height, 0);
  for (std::uint32_t y = 0; y < height; ++y) {
    if ((y / std::max<std::uint32_t>(1, height / 12)) % 2 == 1) std::fill(raw.begin() + y * stride + 1, raw.begin() + (y + 1) * stride, 0xff);
  }
  uLongf packed_size = compressBound(raw.size());
  std::vector<unsigned char> packed(packed_size);
  ASSERT_EQ(compress2(packed.data(), &packed_size, raw.data(), raw.size(), 9), Z_OK);
  packed.resize(packed_size);
  std::string out("\x89PNG\r\n\x1a\n", 8);
  auto chunk = [&](const char* type, const std::vector<unsigned char>& data) {
    const auto be32 = [](std::uint32_t v) {
      return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
    };
    std::string body(type, 4);
    body.append(data.begin(), data.end());
    out += be32(static_cast<std::uint32_t>(data.size())) + body +
           be32(static_cast<std::uint32_t>(
               crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  };
  std::vector<unsigned char> header{static_cast<unsigned char>(width >> 24), static_cast<unsigned char>(width >> 16),
                                    static_cast<unsigned char>(width >> 8), static_cast<unsigned char>(width),
                                    static_cast<unsigned char>(height >> 24), static_cast<unsigned char>(height >> 16),
                                    static_cast<unsigned char>(height >> 8), static_cast<unsigned char>(height),
                                    1, 3, 0, 0, 0};
  chunk("IHDR", header);
  chunk("PLTE", {kBandA[0], kBandA[1], kBandA[2], kBandB[0], kBandB[1], kBandB[2]});
  chunk("IDAT", packed);
  chunk("IEND", {});
  write_file(path, out);
}

bool near_colour(int r, int g, int b, const unsigned char (&c)[3]) {
  return std::abs(r - c[0]) <= 12 && std::abs(g - c[1]) <= 12 && std::abs(b - c[2]) <= 12;
}

// Not a test: big pictures in the program (bench/bench_large_picture.sh runs it). For a board
// without pictures, one with a 400 × 400 picture (the floor: clicks that select a picture), one
// with a 12,000 × 12,000 PNG and one with a 20,000 × 4,000 PNG, each in a fresh start of the
// program signed in to the stand-in: the time from letting go of the file
// dragged onto the board until the picture's pixels are on the screen; the latency of
// KD_BENCH_CLICKS clicks (12 when unset) on the board, alternately on the picture (the middle
// without one) and on an empty corner, from the XTest press to the first frame the page paints
// after its handler; the peak resident memory of the program and each of its processes.
// KD_BENCH_SMOKE=1 (bench/smoke): the 400 × 400 picture alone and one click, only to show that the
// benchmark still runs.
TEST(LargePictureBenchmark, DISABLED_DropShowAndClick) {
  require_keyring_session();
  if (HasFatalFailure()) return;
  World world;
  world.start();
  if (HasFatalFailure()) return;
  {
    Program program(world.box, world.standin->url(), "sign-in");
    sign_in(program, world.box, "LargePictureBenchmark");
    if (HasFatalFailure()) return;
    wait_main_view(program, world.box);
    if (HasFatalFailure()) return;
    program.process().signal(SIGTERM);
    ASSERT_EQ(program.process().wait_exit(30s), 0) << program.log();
  }
  const bool smoke = env_is_one("KD_BENCH_SMOKE");
  const char* clicks_text = std::getenv("KD_BENCH_CLICKS");
  const int clicks = smoke ? 1 : clicks_text != nullptr && std::atoi(clicks_text) > 0 ? std::atoi(clicks_text) : 12;
  struct Case {
    const char* name;
    std::uint32_t width, height;
  };
  int n = 0;
  for (const Case& c : {Case{"none", 0, 0}, Case{"small", 400, 400}, Case{"square", 12'000, 12'000},
                        Case{"wide", 20'000, 4'000}}) {
    if (smoke && std::string_view(c.name) != "small") continue;
    SCOPED_TRACE(c.name);
    fs::path picture;
    if (c.width > 0) {
      picture = world.box.root / (std::string(c.name) + ".png");
      write_banded_png(picture, c.width, c.height);
      if (HasFatalFailure()) return;
    }
    Program program(world.box, world.standin->url(), "bench-" + std::to_string(n++));
    ASSERT_TRUE(program.wait_true("!!document.querySelector('.main-area')", 60s)) << program.log();
    new_canvas(program, c.name);
    if (HasFatalFailure()) return;
    Window main = program.window();
    auto board = program.probe(
        "(() => { const r = document.querySelector('[data-testid=board-canvas]').getBoundingClientRect(); "
        "return [r.x, r.y, r.width, r.height]; })()");
    ASSERT_TRUE(board && board->is_array());
    const double bx = (*board)[0].get<double>(), by = (*board)[1].get<double>(), bw = (*board)[2].get<double>(),
                 bh = (*board)[3].get<double>();
    std::pair<double, double> target{bx + bw / 2, by + bh / 2};
    double visible_ms = -1;
    if (!picture.empty()) {
      const int page_x = static_cast<int>(bx + 60), page_y = static_cast<int>(by + 60);
      // The page notes when the item is on the board and when its picture has loaded.
      ASSERT_TRUE(program.probe(
          "(window.__kdMarks = {}, new MutationObserver(() => { if (!window.__kdMarks.item && "
          "document.querySelector('[data-item-id]')) window.__kdMarks.item = Date.now(); }).observe(document.body, "
          "{subtree: true, childList: true}), document.addEventListener('load', (e) => { if (e.target.tagName === 'IMG') "
          "{ (window.__kdMarks.loads = window.__kdMarks.loads || []).push([Date.now(), e.target.src.replace(/^.*\\//, '')]); "
          "e.target.decode().then(() => requestAnimationFrame(() => setTimeout(() => "
          "window.__kdMarks.loads.push([Date.now(), 'decoded and a frame drawn'])))); } }, true), true)"));
      std::chrono::system_clock::time_point released;
      drag_file_onto_page(program, world, picture, page_x, page_y, c.name, &released);
      if (HasFailure()) return;
      // Shown: both bands' colours cover a good part of the item's screen area (grabbed alone: a
      // grab of the whole window takes long enough to blur the figure).
      ASSERT_TRUE(program.wait_true("!!document.querySelector('[data-item-id]')", 60s)) << program.log();
      auto rect = program.probe(
          "(() => { const r = document.querySelector('[data-item-id]').getBoundingClientRect(); "
          "return [r.x, r.y, r.width, r.height]; })()");
      ASSERT_TRUE(rect && rect->is_array());
      auto corner_at = program.screen_point((*rect)[0].get<double>(), (*rect)[1].get<double>());
      ASSERT_TRUE(corner_at);
      Geometry area = geometry(main);
      area.x = corner_at->first;
      area.y = corner_at->second;
      area.w = static_cast<int>((*rect)[2].get<double>());
      area.h = static_cast<int>((*rect)[3].get<double>());
      int grabs = 0;
      const bool shown = eventually([&] {
        ++grabs;
        Shot shot = grab(area);
        return shot.count([](int r, int g, int b) { return near_colour(r, g, b, kBandA); }) > 2000 &&
               shot.count([](int r, int g, int b) { return near_colour(r, g, b, kBandB); }) > 2000;
      }, 600s);
      visible_ms = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now() - released).count();
      ASSERT_TRUE(shown) << "the picture never showed\n" << program.log();
      auto marks = program.probe("window.__kdMarks");
      const double zero = static_cast<double>(
          std::chrono::duration_cast<std::chrono::milliseconds>(released.time_since_epoch()).count());
      if (marks && marks->is_object() && marks->contains("item")) {
        std::printf("bench %-7s from letting go: item on the board %.0f ms (screen grabbed %d times)\n", c.name,
                    (*marks)["item"].get<double>() - zero, grabs);
        if (marks->contains("loads")) {
          for (const auto& load : (*marks)["loads"])
            std::printf("bench %-7s   picture loaded %.0f ms: %s\n", c.name, load[0].get<double>() - zero,
                        load[1].get<std::string>().c_str());
        }
      }
      grab(geometry(main), std::string("LargePictureBenchmark-") + c.name);
      auto item = program.probe(
          "(() => { const r = document.querySelector('[data-item-id]').getBoundingClientRect(); "
          "return [r.x + r.width / 2, r.y + r.height / 2]; })()");
      ASSERT_TRUE(item && item->is_array());
      target = {(*item)[0].get<double>(), (*item)[1].get<double>()};
    }
    const std::pair<double, double> corner{bx + bw - 40, by + bh - 40};
    std::vector<double> latencies;
    for (int i = 0; i < clicks; ++i) {
      ASSERT_TRUE(program.probe(
          "(window.__kdClick = null, window.addEventListener('pointerdown', () => requestAnimationFrame(() => "
          "setTimeout(() => { window.__kdClick = Date.now(); })), {once: true, capture: true}), true)"));
      const auto& spot = i % 2 == 0 ? target : corner;
      auto at = program.screen_point(spot.first, spot.second);
      ASSERT_TRUE(at);
      pointer_to(at->first, at->second);
      const auto pressed = std::chrono::system_clock::now();
      button(1, true);
      button(1, false);
      ASSERT_TRUE(program.wait_true("window.__kdClick !== null", 120s)) << "click " << i << " never painted";
      auto painted = program.probe("window.__kdClick");
      ASSERT_TRUE(painted && painted->is_number());
      latencies.push_back(painted->get<double>() -
                          static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(pressed.time_since_epoch()).count()));
    }
    std::string each;
    for (double ms : latencies) each += " " + std::to_string(static_cast<int>(ms));
    std::printf("bench %-7s clicks (picture, corner, …):%s\n", c.name, each.c_str());
    std::printf("bench %-7s drop → visible %8s   click p50 %6.0f ms   max %6.0f ms\n", c.name,
                visible_ms < 0 ? "-" : (std::to_string(static_cast<int>(visible_ms)) + " ms").c_str(),
                median_of(latencies), *std::max_element(latencies.begin(), latencies.end()));
    print_peak_memory(program.process().pid());
    std::fflush(stdout);
    program.process().signal(SIGTERM);
    if (program.process().wait_exit(30s) != 0) program.process().signal(SIGKILL);
  }
}


// ---- A reference board: hundreds of big pictures ---------------------------------------------------

// Writes a PNG row by row through deflate, in IDAT chunks of at most 1 MiB: the header's fields as
// given, then `row(y)` for each row (its filter byte first). Nothing larger than one row and one
// chunk is held, so pictures of any size are quick to write when their rows compress well.
void write_png_rows(const fs::path& path, std::uint32_t width, std::uint32_t height, std::uint8_t depth,
                    std::uint8_t colour, const std::string& palette,
                    const std::function<const std::string&(std::uint32_t)>& row) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  const auto chunk = [&](const char* type, const std::string& data) {
    std::string body = std::string(type, 4) + data;
    out << be32(static_cast<std::uint32_t>(data.size())) << body
        << be32(static_cast<std::uint32_t>(
               crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  };
  out << std::string("\x89PNG\r\n\x1a\n", 8);
  chunk("IHDR", be32(width) + be32(height) + std::string{static_cast<char>(depth), static_cast<char>(colour), 0, 0, 0});
  if (!palette.empty()) chunk("PLTE", palette);
  z_stream z{};
  ASSERT_EQ(deflateInit(&z, 9), Z_OK);
  std::string packed(1 << 20, '\0');
  const auto pump = [&](const std::string* input, int flush) {
    if (input != nullptr) {
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input->data()));
      z.avail_in = static_cast<uInt>(input->size());
    }
    int status = Z_OK;
    do {
      z.next_out = reinterpret_cast<Bytef*>(packed.data());
      z.avail_out = static_cast<uInt>(packed.size());
      status = deflate(&z, flush);
      const std::size_t made = packed.size() - z.avail_out;
      if (made > 0) chunk("IDAT", packed.substr(0, made));
    } while (z.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
  };
  for (std::uint32_t y = 0; y < height; ++y) pump(&row(y), Z_NO_FLUSH);
  pump(nullptr, Z_FINISH);
  deflateEnd(&z);
  chunk("IEND", "");
}

// An 8-bit RGB picture of a horizontal gradient from `left` to `right`, every row alike (the rows
// after the first are filtered "up", so a 12,000 × 12,000 picture is a file of a few hundred
// kilobytes that still decodes like a photograph of that size: every row inflated, unfiltered and
// reduced).
void write_gradient_png(const fs::path& path, std::uint32_t width, std::uint32_t height, const unsigned char (&left)[3],
                        const unsigned char (&right)[3]) {
  std::string first(1 + std::size_t{width} * 3, '\0');
  for (std::uint32_t x = 0; x < width; ++x) {
    for (int c = 0; c < 3; ++c)
      first[1 + x * 3 + c] = static_cast<char>(left[c] + (static_cast<int>(right[c]) - left[c]) * static_cast<int>(x) /
                                                              static_cast<int>(std::max<std::uint32_t>(1, width - 1)));
  }
  std::string up(first.size(), '\0');
  up[0] = 2;
  write_png_rows(path, width, height, 8, 2, "", [&](std::uint32_t y) -> const std::string& { return y == 0 ? first : up; });
}

// The two hostile pictures: a PNG of 69 bytes whose header claims 268,435,456 × 1 RGBA pixels (its
// data ends at once), and a valid one-bit PNG of 100,000 × 100,000 pixels (about 1.2 MB).
void write_hostile_pngs(const fs::path& wide, const fs::path& huge) {
  const std::string nothing(16, '\0');
  write_png_rows(wide, 268'435'456u, 1, 8, 6, "", [&](std::uint32_t) -> const std::string& { return nothing; });
  const std::string blank(1 + 100'000 / 8, '\0');
  write_png_rows(huge, 100'000, 100'000, 1, 0, "", [&](std::uint32_t) -> const std::string& { return blank; });
}

// The resident memory of a process now (VmRSS) and at its peak (VmHWM), in KiB.
std::pair<long, long> resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  long rss = -1, peak = -1;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) rss = std::atol(line.c_str() + 6);
    if (line.starts_with("VmHWM:")) peak = std::atol(line.c_str() + 6);
  }
  return {rss, peak};
}

// Starts the peak of a process's resident memory anew from what it holds now.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// The page's count of picture items, of those showing their picture and of those showing the error
// panel (with its retry button).
struct PictureCount {
  int items = 0, shown = 0, failed = 0;
};
PictureCount count_pictures(Program& program) {
  auto v = program.probe(
      "(() => { const items = [...document.querySelectorAll('.board-item-image')]; let shown = 0, failed = 0; "
      "for (const it of items) { const img = it.querySelector('img'); if (img && img.complete && img.naturalWidth > 0) "
      "shown++; else if (it.querySelector('.media-error .media-retry')) failed++; } return [items.length, shown, failed]; })()");
  if (!v || !v->is_array() || v->size() != 3) return {};
  return {(*v)[0].get<int>(), (*v)[1].get<int>(), (*v)[2].get<int>()};
}

// Clicks (in the page) the sidebar row of the canvas named `name` until it is the open one.
bool open_canvas_row(Program& program, const std::string& name) {
  const std::string row = "[...document.querySelectorAll('.sb-row')].find((r) => r.textContent.includes('" + name + "'))";
  return eventually([&] {
    auto open = program.probe("(() => { const r = " + row + "; if (!r) return false; if (r.getAttribute('aria-current') === 'true') "
                              "return true; if (!r.disabled && !r.closest('[inert]')) r.click(); return false; })()");
    return open && open->is_boolean() && open->get<bool>();
  }, 60s);
}

// The page times `load_workspace` and `save_workspace` (of the workspace it loaded) one after the
// other, 100 ms apart, until told to stop; the durations in ms. Beside them, to tell where a slow
// one waited: `desktop_channel` (answered on the program's main thread, no pool, lock or disk) each
// round, and the page's own main thread (how late a 20 ms timer fires; stalls over 50 ms). Each
// figure's `...At` twin holds when it ended (ms after the timer started), and `items` each change of
// the count of picture items mounted with its time, so a slow command can be placed against the
// opening of a board (`opened`, set by the caller).
const char* const kStartCommandTimer =
    "(() => { const k = window.__KELPDAWN__; const run = window.__kdLat = {stop: false, load: [], save: [], channel: [], stalls: [], "
    "loadAt: [], saveAt: [], channelAt: [], stallsAt: [], items: [], opened: null}; const t0 = performance.now(); "
    "const pictures = document.getElementsByClassName('board-item-image'); let count = -1; "
    "let last = performance.now(); (function tick() { if (run.stop) return; const now = performance.now(); "
    "if (now - last > 70) { run.stalls.push(now - last - 20); run.stallsAt.push(now - t0); } last = now; "
    "if (pictures.length !== count) { count = pictures.length; run.items.push([now - t0, count]); } setTimeout(tick, 20); })(); "
    "(async () => { const g = (await k.invoke('cloud_auth_metadata', {})).generation; while (!run.stop) { "
    "let t = performance.now(); const loaded = await k.invoke('load_workspace', {expectedGeneration: g}); "
    "run.load.push(performance.now() - t); run.loadAt.push(performance.now() - t0); t = performance.now(); "
    "await k.invoke('save_workspace', {workspace: loaded.workspace, expectedGeneration: g}); "
    "run.save.push(performance.now() - t); run.saveAt.push(performance.now() - t0); t = performance.now(); "
    "await k.invoke('desktop_channel', {}); "
    "run.channel.push(performance.now() - t); run.channelAt.push(performance.now() - t0); "
    "await new Promise((r) => setTimeout(r, 100)); } })()"
    ".catch((e) => { run.error = String(e); }); run.t0 = t0; return true; })()";

// Marks, in the page's command timer, the moment a board is opened.
const char* const kMarkOpened = "(window.__kdLat.opened = performance.now() - window.__kdLat.t0, true)";

struct Latencies {
  std::vector<double> load, save, channel, stalls;
  // When each of the above ended, in ms after the board was opened (or the timer started).
  std::vector<double> load_at, save_at, channel_at, stalls_at;
  // Each change of the count of picture items: when (ms after the opening) and the count.
  std::vector<std::pair<double, int>> items;
  std::string error;
};
Latencies stop_command_timer(Program& program) {
  Latencies out;
  program.probe("(window.__kdLat.stop = true, true)");
  // The last round ends within one save.
  std::this_thread::sleep_for(500ms);
  auto v = program.probe("window.__kdLat");
  if (!v || !v->is_object()) return out;
  const double opened = (*v)["opened"].is_number() ? (*v)["opened"].get<double>() : 0.0;
  const auto read = [&](const char* key, std::vector<double>& into, double minus) {
    if (!v->contains(key)) return;
    for (const auto& ms : (*v)[key]) into.push_back(ms.get<double>() - minus);
  };
  read("load", out.load, 0);
  read("save", out.save, 0);
  read("channel", out.channel, 0);
  read("stalls", out.stalls, 0);
  read("loadAt", out.load_at, opened);
  read("saveAt", out.save_at, opened);
  read("channelAt", out.channel_at, opened);
  read("stallsAt", out.stalls_at, opened);
  if (v->contains("items"))
    for (const auto& change : (*v)["items"]) out.items.emplace_back(change[0].get<double>() - opened, change[1].get<int>());
  if (v->contains("error")) out.error = (*v)["error"].get<std::string>();
  return out;
}

// The figures of `v` over `over` ms with when each ended ("314@1210"), in the order they came.
std::string slow_ones(const std::vector<double>& v, const std::vector<double>& at, double over) {
  std::string text;
  for (std::size_t i = 0; i < v.size() && i < at.size(); ++i) {
    if (v[i] <= over) continue;
    char one[48];
    std::snprintf(one, sizeof one, "%s%.0f@%.0f", text.empty() ? "" : " ", v[i], at[i]);
    text += one;
  }
  return text.empty() ? "-" : text;
}

// The page's stalls: the longest, and how many passed 200 ms.
std::string stalls_of(const std::vector<double>& v) {
  if (v.empty()) return "none over 50 ms";
  char text[96];
  std::snprintf(text, sizeof text, "longest %.0f ms, %zu over 200 ms (%zu over 50 ms)", *std::max_element(v.begin(), v.end()),
                static_cast<std::size_t>(std::count_if(v.begin(), v.end(), [](double ms) { return ms > 200; })), v.size());
  return text;
}

std::string median_and_max(const std::vector<double>& v) {
  if (v.empty()) return "-";
  char text[64];
  std::snprintf(text, sizeof text, "%.0f / %.0f ms (%zu)", median_of(v), *std::max_element(v.begin(), v.end()), v.size());
  return text;
}

// Not a test: a reference board as people keep them (bench/bench_reference_board.sh runs it). A
// canvas of KD_BENCH_PICTURES big pictures (600 when unset; alternately 12,000 × 12,000 and
// 4,000 × 3,000 PNGs, each imported as a file of its own), laid out so the whole board shows at the
// smallest zoom, and the same board with the two hostile pictures of write_hostile_pngs added. For
// each, in a fresh start of the program signed in to the stand-in: the time from opening the
// canvas until every picture shows (a hostile one: its error panel with the retry button), and
// again after switching to another canvas and back; the latency of `load_workspace` and
// `save_workspace` while the pictures are being made (median / largest, and idle before); the
// program's peak resident memory above what it held idle. KD_BENCH_SMOKE=1: six 4,000 × 3,000
// pictures with the two hostile ones, the second board alone. KD_BENCH_HOSTILE_ONLY=1: the second
// board alone, at full size.
TEST(ReferenceBoardBenchmark, DISABLED_BigPicturesZoomedOut) {
  require_keyring_session();
  if (HasFatalFailure()) return;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const bool smoke = env_is_one("KD_BENCH_SMOKE");
  const bool hostile_only = smoke || env_is_one("KD_BENCH_HOSTILE_ONLY");
  const char* count_text = std::getenv("KD_BENCH_PICTURES");
  const int pictures = smoke ? 6 : count_text != nullptr && std::atoi(count_text) > 0 ? std::atoi(count_text) : 600;
  World world;
  world.start();
  if (HasFatalFailure()) return;
  {
    Program program(world.box, world.standin->url(), "sign-in");
    sign_in(program, world.box, "ReferenceBoardBenchmark");
    if (HasFatalFailure()) return;
    wait_main_view(program, world.box);
    if (HasFatalFailure()) return;
    program.process().signal(SIGTERM);
    ASSERT_EQ(program.process().wait_exit(30s), 0) << program.log();
  }
  const fs::path dir = world.box.root / "pictures";
  fs::create_directories(dir);
  const unsigned char warm[3] = {230, 90, 60}, cool[3] = {60, 140, 220}, pale[3] = {240, 220, 120};
  if (!smoke) write_gradient_png(dir / "square.png", 12'000, 12'000, warm, cool);
  write_gradient_png(dir / "photo.png", 4'000, 3'000, cool, pale);
  write_hostile_pngs(dir / "hostile-wide.png", dir / "hostile-huge.png");
  if (HasFatalFailure()) return;
  // Every picture a file of its own name (the import copies each into the library under an id of
  // its own, so no two items share a file).
  std::vector<fs::path> files;
  for (int i = 0; i < pictures; ++i) {
    const fs::path name = dir / ("picture-" + std::to_string(i) + ".png");
    fs::create_hard_link(dir / (!smoke && i % 2 == 0 ? "square.png" : "photo.png"), name);
    files.push_back(name);
  }
  std::printf("bench pictures: %d (%s), files of %ju and %ju bytes; hostile: %ju and %ju bytes\n", pictures,
              smoke ? "4000x3000" : "12000x12000 and 4000x3000 alternately",
              static_cast<std::uintmax_t>(smoke ? 0 : fs::file_size(dir / "square.png")),
              static_cast<std::uintmax_t>(fs::file_size(dir / "photo.png")),
              static_cast<std::uintmax_t>(fs::file_size(dir / "hostile-wide.png")),
              static_cast<std::uintmax_t>(fs::file_size(dir / "hostile-huge.png")));
  int n = 0;
  for (const bool hostile : {false, true}) {
    if (hostile_only && !hostile) continue;  // the board with the hostile pictures holds the plain ones too
    const std::string name = hostile ? "hostile" : "plain";
    SCOPED_TRACE(name);
    std::vector<fs::path> board = files;
    if (hostile) {
      board.insert(board.begin() + static_cast<std::ptrdiff_t>(board.size() / 3), dir / "hostile-wide.png");
      board.insert(board.begin() + static_cast<std::ptrdiff_t>(2 * board.size() / 3), dir / "hostile-huge.png");
    }
    const int expected = static_cast<int>(board.size());
    const std::string other = hostile ? "elsewhereb" : "elsewherea";  // no name holds another
    // Set-up: the canvas at the smallest zoom, the pictures dropped onto it from the desktop in
    // columns side by side, an empty canvas beside it; then the program ends.
    {
      Program program(world.box, world.standin->url(), "setup-" + std::to_string(n));
      ASSERT_TRUE(program.wait_true("!!document.querySelector('.main-area')", 60s)) << program.log();
      new_canvas(program, other);
      if (HasFatalFailure()) return;
      new_canvas(program, name);
      if (HasFatalFailure()) return;
      ASSERT_TRUE(program.wait_true(
          "(() => { const b = document.querySelector('.board-zoom-out'); if (b && !b.disabled) b.click(); "
          "return !!b && b.disabled; })()", 60s));
      auto board_rect = program.probe(
          "(() => { const r = document.querySelector('[data-testid=board-canvas]').getBoundingClientRect(); "
          "return [r.x, r.y, r.width, r.height]; })()");
      ASSERT_TRUE(board_rect && board_rect->is_array());
      const double bx = (*board_rect)[0].get<double>(), by = (*board_rect)[1].get<double>();
      const double bw = (*board_rect)[2].get<double>(), bh = (*board_rect)[3].get<double>();
      // A drop lays its pictures out three to a row, 390 × 340 units apart: at zoom 0.1, a column
      // of three is 117 px wide.
      const int drops = std::max(1, static_cast<int>((bw - 40) / 120));
      const int per_drop = (expected + drops - 1) / drops;
      ASSERT_LE(((per_drop + 2) / 3) * 34 + 40, bh) << "the board is too small to show every picture at once";
      int dropped = 0;
      for (int d = 0; d < drops && dropped < expected; ++d) {
        const fs::path list = world.box.root / ("drop-" + std::to_string(n) + "-" + std::to_string(d) + ".list");
        {
          std::ofstream out(list);
          for (int i = 0; i < per_drop && dropped < expected; ++i, ++dropped) out << board[dropped].string() << "\n";
        }
        const std::string status =
            drag_file_onto_page(program, world, list, static_cast<int>(bx + 20 + d * 120), static_cast<int>(by + 60),
                                "drop-" + std::to_string(n) + "-" + std::to_string(d));
        if (HasFailure()) return;
        ASSERT_EQ(status.find("drag-failed"), std::string::npos) << status;
        ASSERT_TRUE(program.wait_true("document.querySelectorAll('.board-item-image').length >= " + std::to_string(dropped),
                                      120s))
            << kd::json::to_compact(program.probe("[document.querySelectorAll('.board-item-image').length, "
                                                  "[...document.querySelectorAll('.toast')].map((t) => t.textContent)]")
                                        .value_or(Value()))
            << program.log();
      }
      // Saved (the copies being made on the board may hold a save back: give it time).
      ASSERT_TRUE(program.wait_true("!!document.querySelector('.sb-save[data-status=\"saved\"]')", 1200s));
      grab(geometry(program.window()), "ReferenceBoardBenchmark-" + name + "-set-up");
      std::printf("bench %-7s set up: %d pictures on the board\n", name.c_str(), dropped);
      program.process().signal(SIGTERM);
      if (program.process().wait_exit(60s) != 0) program.process().signal(SIGKILL);
    }
    // The measure: a fresh start, idle first, then the board opened.
    Program program(world.box, world.standin->url(), "bench-" + std::to_string(n++));
    ASSERT_TRUE(program.wait_true("!!document.querySelector('.main-area')", 60s)) << program.log();
    ASSERT_TRUE(open_canvas_row(program, other));
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(program.probe(kStartCommandTimer));
    std::this_thread::sleep_for(3s);
    const Latencies idle = stop_command_timer(program);
    const pid_t pid = program.process().pid();
    const long idle_kib = resident_kib(pid).first;
    reset_peak(pid);
    ASSERT_TRUE(program.probe(kStartCommandTimer));
    ASSERT_TRUE(program.probe(kMarkOpened));
    const auto opened = Clock::now();
    ASSERT_TRUE(open_canvas_row(program, name));
    PictureCount seen;
    int polls = 0;
    const bool all = eventually([&] {
      seen = count_pictures(program);
      if (++polls == 40) grab(geometry(program.window()), "ReferenceBoardBenchmark-" + name + "-opening");
      if (polls % 40 == 0)
        std::printf("bench %-7s %.0f s: %d items, %d shown, %d error panels\n", name.c_str(),
                    std::chrono::duration<double>(Clock::now() - opened).count(), seen.items, seen.shown, seen.failed);
      return seen.items == expected && seen.shown + seen.failed == expected;
    }, 1800s);
    const double shown_ms = std::chrono::duration<double, std::milli>(Clock::now() - opened).count();
    const Latencies busy = stop_command_timer(program);
    const long peak_kib = resident_kib(pid).second;
    EXPECT_TRUE(all) << "items " << seen.items << ", shown " << seen.shown << ", error panels " << seen.failed;
    grab(geometry(program.window()), "ReferenceBoardBenchmark-" + name);
    // Again, after another canvas.
    ASSERT_TRUE(open_canvas_row(program, other));
    ASSERT_TRUE(program.wait_true("document.querySelectorAll('.board-item-image').length === 0", 60s));
    const auto reopened = Clock::now();
    ASSERT_TRUE(open_canvas_row(program, name));
    PictureCount again;
    const bool all_again = eventually([&] {
      again = count_pictures(program);
      return again.items == expected && again.shown + again.failed == expected;
    }, 1800s);
    const double again_ms = std::chrono::duration<double, std::milli>(Clock::now() - reopened).count();
    EXPECT_TRUE(all_again) << "items " << again.items << ", shown " << again.shown << ", error panels " << again.failed;
    std::printf("bench %-7s %d pictures: every one shown %.0f ms (%d shown, %d error panels); again after another canvas %.0f ms\n",
                name.c_str(), expected, shown_ms, seen.shown, seen.failed, again_ms);
    std::printf("bench %-7s load_workspace median / largest: idle %s, while the pictures are made %s\n", name.c_str(),
                median_and_max(idle.load).c_str(), median_and_max(busy.load).c_str());
    std::printf("bench %-7s save_workspace median / largest: idle %s, while the pictures are made %s%s%s\n", name.c_str(),
                median_and_max(idle.save).c_str(), median_and_max(busy.save).c_str(), busy.error.empty() ? "" : "; error: ",
                busy.error.c_str());
    std::printf("bench %-7s desktop_channel median / largest: idle %s, while the pictures are made %s\n", name.c_str(),
                median_and_max(idle.channel).c_str(), median_and_max(busy.channel).c_str());
    std::printf("bench %-7s page main thread: idle %s; while the pictures are made %s\n", name.c_str(),
                stalls_of(idle.stalls).c_str(), stalls_of(busy.stalls).c_str());
    // Where the slow ones fell: each over 100 ms as duration@end, in ms after the board was opened,
    // beside the changes of the count of picture items mounted.
    std::string mounts;
    for (const auto& [ms, count] : busy.items) {
      if (ms > 60'000) break;
      char one[32];
      std::snprintf(one, sizeof one, "%s%d@%.0f", mounts.empty() ? "" : " ", count, ms);
      mounts += one;
    }
    std::printf("bench %-7s over 100 ms after opening (ms@ms): load %s; save %s; desktop_channel %s; page stalls %s; "
                "picture items mounted %s\n",
                name.c_str(), slow_ones(busy.load, busy.load_at, 100).c_str(), slow_ones(busy.save, busy.save_at, 100).c_str(),
                slow_ones(busy.channel, busy.channel_at, 100).c_str(), slow_ones(busy.stalls, busy.stalls_at, 100).c_str(),
                mounts.empty() ? "-" : mounts.c_str());
    std::printf("bench %-7s program resident memory: idle %.0f MiB, peak %.0f MiB (+%.0f MiB)\n", name.c_str(),
                idle_kib / 1024.0, peak_kib / 1024.0, (peak_kib - idle_kib) / 1024.0);
    if (hostile) {
      EXPECT_EQ(seen.failed, 2);
    }
    print_peak_memory(pid);
    std::fflush(stdout);
    program.process().signal(SIGTERM);
    if (program.process().wait_exit(60s) != 0) program.process().signal(SIGKILL);
  }
}


// ---- Hostile pictures through the program's media endpoint -----------------------------------------

// An RGBA TIFF of side × side pixels in one deflate strip of zeros (11,500 squared comes to 502 KB).
void write_one_strip_tiff(const fs::path& path, std::uint32_t side) {
  std::string strip;
  z_stream z{};
  ASSERT_EQ(deflateInit(&z, 9), Z_OK);
  const std::string zeros(16u << 20, '\0');
  std::uint64_t left = std::uint64_t{side} * side * 4;
  std::string out(1u << 20, '\0');
  while (true) {
    const std::size_t now = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(now);
    left -= now;
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    do {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      rc = deflate(&z, flush);
      strip.append(out.data(), out.size() - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    if (left == 0) break;
  }
  deflateEnd(&z);
  std::string tiff = std::string("II*\0", 4);
  auto u16 = [](std::string& b, std::uint16_t v) { b += static_cast<char>(v & 0xff); b += static_cast<char>(v >> 8); };
  auto u32 = [&](std::string& b, std::uint32_t v) { u16(b, static_cast<std::uint16_t>(v)); u16(b, static_cast<std::uint16_t>(v >> 16)); };
  const std::uint32_t ifd = static_cast<std::uint32_t>(8 + strip.size() + (strip.size() & 1));
  u32(tiff, ifd);
  tiff += strip;
  if (strip.size() & 1) tiff += '\0';
  const std::uint32_t bits_at = ifd + 2 + 11 * 12 + 4;
  u16(tiff, 11);
  auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    u16(tiff, tag);
    u16(tiff, type);
    u32(tiff, count);
    if (type == 3 && count == 1) {
      u16(tiff, static_cast<std::uint16_t>(value));
      u16(tiff, 0);
    } else {
      u32(tiff, value);
    }
  };
  entry(256, 4, 1, side);
  entry(257, 4, 1, side);
  entry(258, 3, 4, bits_at);
  entry(259, 3, 1, 8);  // deflate
  entry(262, 3, 1, 2);  // RGB
  entry(273, 4, 1, 8);
  entry(277, 3, 1, 4);
  entry(278, 4, 1, side);
  entry(279, 4, 1, static_cast<std::uint32_t>(strip.size()));
  entry(284, 3, 1, 1);
  entry(338, 3, 1, 2);  // unassociated alpha
  u32(tiff, 0);
  for (int i = 0; i < 4; ++i) u16(tiff, 8);
  write_file(path, tiff);
}

// A GET of an endpoint address on a connection of its own, read to its end: the status (-1 when
// the connection failed) and the time it took.
struct Fetched {
  int status = -1;
  std::size_t bytes = 0;
  double seconds = 0;
};
int open_request(const std::string& url) {
  // http://127.0.0.1:<port>/<path>
  const auto port_at = url.find(':', 7);
  const auto path_at = url.find('/', port_at);
  const int port = std::atoi(url.substr(port_at + 1, path_at - port_at - 1).c_str());
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string head = "GET " + url.substr(path_at) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nConnection: close\r\n\r\n";
  if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}
Fetched http_get(const std::string& url) {
  Fetched out;
  const auto start = std::chrono::steady_clock::now();
  const int fd = open_request(url);
  if (fd < 0) return out;
  std::string reply;
  char buffer[65536];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (reply.starts_with("HTTP/1.1 ")) out.status = std::atoi(reply.c_str() + 9);
  const auto body = reply.find("\r\n\r\n");
  out.bytes = body == std::string::npos ? 0 : reply.size() - body - 4;
  return out;
}

// The CPU time (user and system, seconds) a process has used so far.
double cpu_seconds(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Seconds until the process uses less than 5 % of a core over a whole second (the start of that
// second), or -1 when it does not within `limit`.
double seconds_until_idle(pid_t pid, std::chrono::seconds limit) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::pair<double, double>> samples;  // (seconds since start, CPU seconds)
  while (std::chrono::steady_clock::now() - start < limit) {
    const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    samples.emplace_back(at, cpu_seconds(pid));
    for (const auto& [when, cpu] : samples) {
      if (at - when < 1.0) break;
      if (at - when < 1.2 && samples.back().second - cpu < 0.05) return when;
    }
    std::this_thread::sleep_for(100ms);
  }
  return -1;
}

// Not a test: hostile pictures asked for as copies through the program's loopback media endpoint,
// as the board asks for them (bench/bench_hostile_pictures.sh runs it). The program runs on its
// sign-in page (the local library's asset folder is served all the same). For each: one request
// for a 512-pixel copy, its status and time and the program's peak resident memory above what it
// held before; then 40 requests for copies of other sizes, each closed 0.3 s after it was sent,
// and the time until the program is idle (under 5 % of a core for a second) and its peak memory.
// Pictures: a 11,500 × 11,500 RGBA TIFF in one deflate strip of zeros, under a picture's name; an
// 8,000 × 8,000 grey progressive JPEG of one DC scan and 6,000 AC scans, and one of 500 scans in
// all. KD_BENCH_SMOKE=1: 2,000 squared, 1,000 squared, 4 requests closed early.
TEST(HostilePictureBenchmark, DISABLED_CopiesThroughTheMediaEndpoint) {
  require_keyring_session();
  if (HasFatalFailure()) return;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const bool smoke = env_is_one("KD_BENCH_SMOKE");
  Sandbox box;
  // No cloud service: nothing here signs in.
  Program program(box, "http://127.0.0.1:9", "hostile");
  ASSERT_TRUE(program.wait_true("!!document.querySelector('.sign-in-page')", 60s)) << program.log();
  const fs::path assets = box.data_dir() / "assets";
  ASSERT_TRUE(fs::is_directory(assets));
  const std::uint32_t tiff_side = smoke ? 2'000 : 11'500, jpeg_side = smoke ? 1'000 : 8'000;
  const int abandoned = smoke ? 4 : 40;
  write_one_strip_tiff(assets / "tiff-under-a-picture-name.png", tiff_side);
  if (HasFatalFailure()) return;
  auto write_jpeg = [&](const fs::path& path, int ac_scans) {
    const auto bytes = kd::imaging::testing::jpeg_grey_scans(jpeg_side, jpeg_side, ac_scans);
    write_file(path, std::string(bytes.begin(), bytes.end()));
  };
  write_jpeg(assets / "scans-6001.jpg", 6'000);
  write_jpeg(assets / "scans-500.jpg", 499);
  const pid_t pid = program.process().pid();
  auto address = [&](const std::string& name) {
    auto v = program.probe("window.__KELPDAWN__.mediaSrc(window.__KELPDAWN__.convertFileSrc(" +
                           kd::json::to_compact(Value((assets / name).string())) + "))");
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  std::printf("bench program idle: %.1f MiB resident\n", resident_kib(pid).first / 1024.0);
  for (const char* name : {"tiff-under-a-picture-name.png", "scans-6001.jpg", "scans-500.jpg"}) {
    const std::string url = address(name);
    ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
    const std::string size = std::to_string(fs::file_size(assets / name) / 1024) + " KiB";
    // One copy, waited for.
    ASSERT_GE(seconds_until_idle(pid, 300s), 0);
    reset_peak(pid);
    const long before = resident_kib(pid).first;
    const Fetched one = http_get(url + "?rendition=512");
    const long peak = resident_kib(pid).second;
    std::printf("bench %-30s (%s) one copy: status %d, %zu bytes, %.2f s, program +%.0f MiB at its peak\n", name,
                size.c_str(), one.status, one.bytes, one.seconds, (peak - before) / 1024.0);
    if (std::string_view(name).starts_with("tiff")) continue;
    // Requests closed early: the requester gone, the work must stop.
    ASSERT_GE(seconds_until_idle(pid, 300s), 0);
    reset_peak(pid);
    const long resting = resident_kib(pid).first;
    std::vector<int> open;
    for (int i = 0; i < abandoned; ++i) open.push_back(open_request(url + "?rendition=" + std::to_string(600 + i)));
    std::this_thread::sleep_for(300ms);
    for (int fd : open)
      if (fd >= 0) ::close(fd);
    const double busy = seconds_until_idle(pid, 300s);
    std::printf("bench %-30s %d requests closed after 0.3 s: program idle %.1f s later%s, +%.0f MiB at its peak\n",
                name, abandoned, busy, busy < 0 ? " (not idle within 300 s)" : "",
                (resident_kib(pid).second - resting) / 1024.0);
  }
  program.process().signal(SIGTERM);
  if (program.process().wait_exit(60s) != 0) program.process().signal(SIGKILL);
}

}  // namespace
