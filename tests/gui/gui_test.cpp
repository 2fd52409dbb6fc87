// The desktop program under Xvfb: start-up and the window, commands from a page, the two-step quit,
// the single instance and background launches. Each test runs the program as a child process with
// its own XDG folders and waits with bounded time-outs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include "support/child_process.hpp"
#include "support/gui_host_env.hpp"
#include "support/temp_files.hpp"

// Xlib last: its macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Sandbox {
  kd::test_support::TempDir temp{"kd-gui"};
  fs::path root = temp.path();
  Sandbox() {
    fs::create_directories(root / "data");
    fs::create_directories(root / "config");
    fs::create_directories(root / "cache");
  }
  fs::path data_dir() const { return root / "data" / "com.orvel.reference"; }
  fs::path report() const { return root / "report.txt"; }
};

std::vector<std::string> host_environment(const Sandbox& box, const std::string& scenario, const std::string& media) {
  std::vector<std::string> env = kd::test::gui_host_environment(box.root, box.report(), scenario, KD_GUI_WEB_DIR);
  env.push_back("KD_GUI_MEDIA=" + media);
  return env;
}

// The program (or the test host) as a child with the sandbox's folders, its output in `log_name`.
struct Process : kd::test_support::Child {
  Process(const std::string& binary, const std::vector<std::string>& args, const Sandbox& box,
          const std::string& scenario, const std::string& log_name, const std::string& media = "")
      : Child(binary, args, host_environment(box, scenario, media), box.root / log_name) {}
};

std::vector<std::string> report_lines(const Sandbox& box) {
  std::ifstream in(box.report());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool has_line(const Sandbox& box, const std::string& line) {
  for (const auto& l : report_lines(box)) {
    if (l == line) return true;
  }
  return false;
}

bool wait_line(const Sandbox& box, const std::string& line, std::chrono::milliseconds limit = 30s) {
  return kd::test_support::eventually([&] { return has_line(box, line); }, limit);
}

std::string all_lines(const Sandbox& box) {
  std::string out;
  for (const auto& l : report_lines(box)) out += "  " + l + "\n";
  return out;
}

const std::string kHost = KD_GUI_HOST;

// Ends a running program the way the interface does (quit request, then desktop_exit).
void quit(Process& p, const Sandbox& box) {
  p.signal(SIGTERM);
  EXPECT_TRUE(wait_line(box, "main: exiting", 15s)) << all_lines(box);
  EXPECT_EQ(p.wait_exit(15s), 0);
}

TEST(Gui, PageCallsCommandsAndGetsTheirReplies) {
  Sandbox box;
  Process p(kHost, {}, box, "basic", "host.log");
  ASSERT_TRUE(wait_line(box, "main: done", 40s)) << all_lines(box);
  const char* expected[] = {
      "main: desktop_portable=false",
      "main: desktop_channel=\"stable\"",
      "main: not-found=Command desktop_show  not found",
      "main: bad-args=invalid args `text` for command `test_report`: invalid type: integer `5`, expected a string",
      "main: echo=0,1,2,250,255",
      "main: reserved=event `desktop-quit-request` is reserved for the shell",
      "main: inline=false",
      "main: crypto=object",
      "main: remote-image=blocked",
  };
  for (const char* line : expected) EXPECT_TRUE(has_line(box, line)) << line << "\n" << all_lines(box);
  quit(p, box);
}

// libcurl and the dozen libraries it brings cost every start before main; the programs open it with
// their first transport instead, so neither may have the dynamic loader map it at exec.
TEST(Gui, ProgramsLeaveLibcurlToTheirFirstTransport) {
  std::vector<std::string> programs{kHost};
#ifdef KD_PROGRAM
  programs.emplace_back(KD_PROGRAM);
#endif
  for (const auto& program : programs) {
    // With this variable the dynamic loader lists what it maps and ends before main.
    std::string command = "LD_TRACE_LOADED_OBJECTS=1 '" + program + "'";
    FILE* out = ::popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr) << program;
    std::string listed;
    char piece[4096];
    for (std::size_t n; (n = std::fread(piece, 1, sizeof piece, out)) > 0;) listed.append(piece, n);
    EXPECT_EQ(::pclose(out), 0) << program;
    EXPECT_NE(listed.find("libgtk-3.so"), std::string::npos) << program << ":\n" << listed;
    EXPECT_EQ(listed.find("libcurl"), std::string::npos) << program << " maps libcurl at exec:\n" << listed;
  }
}

// Each command's body limit holds in the shell: a body past it is refused before the command runs.
TEST(Gui, RequestBodiesPastTheirCommandsLimitAreRefused) {
  Sandbox box;
  Process p(kHost, {}, box, "body-limits", "host.log");
  ASSERT_TRUE(wait_line(box, "main: done", 60s)) << all_lines(box);
  const char* expected[] = {
      "main: small-at-limit=null",
      "main: small-past-limit=error:payload too large",
      "main: unknown-large=error:payload too large",
      "main: unknown-small=error:Command no_such_command not found",
      "main: default-16MiB=null",
  };
  for (const char* line : expected) EXPECT_TRUE(has_line(box, line)) << line << "\n" << all_lines(box);
  quit(p, box);
}

// A window as xwininfo reports it: its X id and whether it is viewable.
struct MainWindow {
  unsigned long id = 0;
  bool viewable = false;
};

std::optional<MainWindow> xwininfo(const std::string& selector) {
  FILE* pipe = ::popen(("xwininfo " + selector + " 2>/dev/null").c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe)) out += buf;
  ::pclose(pipe);
  auto id = out.find("Window id: ");
  if (id == std::string::npos) return std::nullopt;
  MainWindow w;
  w.id = std::strtoul(out.c_str() + id + 11, nullptr, 0);
  w.viewable = out.find("Map State: IsViewable") != std::string::npos;
  return w;
}

// The main window by its configured title "岚苇" (the interface may retitle it later).
std::optional<MainWindow> find_main_window() { return xwininfo("-name '\345\262\232\350\213\207'"); }

// Waits until the main window exists and is viewable.
std::optional<MainWindow> wait_main_window(std::chrono::milliseconds limit = 30s) {
  std::optional<MainWindow> w;
  const bool shown = kd::test_support::eventually([&] {
    w = find_main_window();
    return w && w->viewable;
  }, limit);
  return shown ? w : std::nullopt;
}

// Waits until the window `id` is (or is not) viewable.
bool wait_viewable(unsigned long id, bool viewable, std::chrono::milliseconds limit = 15s) {
  return kd::test_support::eventually([&] {
    auto w = xwininfo("-id " + std::to_string(id));
    return w && w->viewable == viewable;
  }, limit);
}

// Clicks the window's close button as a window manager does: WM_DELETE_WINDOW.
bool press_close_button(unsigned long window) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  Status sent = XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
  XCloseDisplay(display);
  return sent != 0;
}

TEST(Gui, CloseButtonIsACloseRequestToThePage) {
  Sandbox box;
  Process p(kHost, {}, box, "close", "host.log");
  ASSERT_TRUE(wait_line(box, "main: listening", 40s)) << all_lines(box);
  EXPECT_TRUE(has_line(box, "main: emit=event `desktop-close-request` is reserved for the shell")) << all_lines(box);
  auto window = wait_main_window();
  ASSERT_TRUE(window);
  ASSERT_TRUE(press_close_button(window->id));
  ASSERT_TRUE(wait_line(box, "main: close-request payload=null visibility=visible", 15s)) << all_lines(box);
  // The page listens, so the window stays; the page alone decides.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(wait_viewable(window->id, true, 1s));
  EXPECT_TRUE(p.running());
  quit(p, box);
}

TEST(Gui, CloseButtonHidesTheWindowWhenNoPageListens) {
  Sandbox box;
  Process p(kHost, {}, box, "quit", "host.log");
  ASSERT_TRUE(wait_line(box, "main: listening", 40s)) << all_lines(box);
  auto window = wait_main_window();
  ASSERT_TRUE(window);
  ASSERT_TRUE(press_close_button(window->id));
  EXPECT_TRUE(wait_viewable(window->id, false)) << "the window was not hidden";
  EXPECT_TRUE(wait_line(box, "main: visibility=hidden", 15s)) << all_lines(box);
  EXPECT_TRUE(p.running());
  EXPECT_FALSE(has_line(box, "main: quit-request payload=null")) << all_lines(box);
  // Quitting still works from the hidden window: the request shows it again.
  quit(p, box);
}

TEST(Gui, NavigationStaysOnThePageOrigin) {
  Sandbox box;
  Process p(kHost, {}, box, "navigate", "host.log");
  ASSERT_TRUE(wait_line(box, "main: done", 40s)) << all_lines(box);
  EXPECT_TRUE(has_line(box, "main: window.open=null")) << all_lines(box);
  EXPECT_TRUE(has_line(box, "main: still-here origin=kdapp://localhost path=/index.html")) << all_lines(box);
  quit(p, box);
}

TEST(Gui, QuitSignalAsksTheInterfaceAndOnlyDesktopExitEnds) {
  Sandbox box;
  Process p(kHost, {}, box, "quit", "host.log");
  ASSERT_TRUE(wait_line(box, "main: listening", 40s)) << all_lines(box);
  p.signal(SIGTERM);
  ASSERT_TRUE(wait_line(box, "main: quit-request payload=null", 15s)) << all_lines(box);
  // The page waits before it calls desktop_exit: the process must still be running meanwhile.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(p.running());
  EXPECT_FALSE(has_line(box, "main: exiting"));
  ASSERT_TRUE(wait_line(box, "main: exiting", 15s)) << all_lines(box);
  EXPECT_EQ(p.wait_exit(15s), 0);
}

// GTK draws the window title, tooltips and drop-down lists of the program with the system's fonts:
// without one that has Chinese, the interface's Chinese texts show there as boxes.
TEST(Gui, GtkHasASystemFontForSimplifiedAndTraditionalChinese) {
  ASSERT_TRUE(gdk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
  PangoContext* context = gdk_pango_context_get();
  for (const char* text : {"岚苇 · 参考画布", "岚苇 · 參考畫布", "设置 設定 分享畫布"}) {
    PangoLayout* layout = pango_layout_new(context);
    pango_layout_set_text(layout, text, -1);
    EXPECT_EQ(pango_layout_get_unknown_glyphs_count(layout), 0) << text << ": install fonts-noto-cjk (scripts/setup)";
    g_object_unref(layout);
  }
  g_object_unref(context);
}

// Until its page listens nothing can be unsaved: a quit request that no listener hears ends the
// program at once instead of being lost.
TEST(Gui, QuitSignalThatNoPageListenerHearsEndsTheProgramAtOnce) {
  Sandbox box;
  Process p(kHost, {}, box, "unheard", "host.log");
  ASSERT_TRUE(wait_line(box, "main: ready", 40s)) << all_lines(box);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(15s), 0) << all_lines(box);
  EXPECT_FALSE(has_line(box, "main: quit-request payload=null")) << all_lines(box);
}

TEST(Gui, EventsReachingTheLoopAfterItsWindowsClosedFindNone) {
  Sandbox box;
  Process p(kHost, {}, box, "late-event", "host.log");
  ASSERT_TRUE(wait_line(box, "main: listening", 40s)) << all_lines(box);
  EXPECT_EQ(p.wait_exit(15s), 0);
  std::ifstream in(box.root / "host.log");
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(log.contains("CRITICAL")) << log;
}

TEST(Gui, SecondLaunchExitsZeroAndBringsTheWindowForward) {
  Sandbox box;
  Process first(kHost, {"--background"}, box, "quit", "first.log");
  ASSERT_TRUE(wait_line(box, "main: listening", 40s)) << all_lines(box);
  EXPECT_TRUE(has_line(box, "main: loaded visibility=hidden")) << all_lines(box);

  Process background(kHost, {"--background"}, box, "quit", "second.log");
  EXPECT_EQ(background.wait_exit(15s), 0);
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(has_line(box, "main: visibility=visible")) << all_lines(box);

  Process second(kHost, {}, box, "quit", "third.log");
  EXPECT_EQ(second.wait_exit(15s), 0);
  EXPECT_TRUE(wait_line(box, "main: visibility=visible", 15s)) << all_lines(box);
  EXPECT_TRUE(first.running());
  quit(first, box);
}

TEST(Gui, BackgroundLaunchStaysHiddenUnlessTheUpdateMarkerExists) {
  {
    Sandbox box;
    Process p(kHost, {"--background"}, box, "quit", "host.log");
    ASSERT_TRUE(wait_line(box, "main: listening", 40s)) << all_lines(box);
    EXPECT_TRUE(wait_line(box, "main: loaded visibility=hidden")) << all_lines(box);
    EXPECT_FALSE(has_line(box, "main: visibility=visible")) << all_lines(box);
    quit(p, box);
  }
  {
    Sandbox box;
    fs::create_directories(box.data_dir());
    std::ofstream(box.data_dir() / "reopen-after-update") << "1";
    Process p(kHost, {"--background"}, box, "quit", "host.log");
    ASSERT_TRUE(wait_line(box, "main: listening", 40s)) << all_lines(box);
    bool visible = has_line(box, "main: loaded visibility=visible") || wait_line(box, "main: visibility=visible", 10s);
    EXPECT_TRUE(visible) << all_lines(box);
    EXPECT_FALSE(fs::exists(box.data_dir() / "reopen-after-update"));
    quit(p, box);
  }
}

TEST(Gui, LocalStorageAndIndexedDbSurviveARestart) {
  Sandbox box;
  {
    Process p(kHost, {}, box, "storage", "first.log");
    ASSERT_TRUE(wait_line(box, "main: done", 40s)) << all_lines(box);
    EXPECT_TRUE(has_line(box, "main: local=null")) << all_lines(box);
    EXPECT_TRUE(has_line(box, "main: indexeddb=undefined")) << all_lines(box);
    quit(p, box);
  }
  fs::remove(box.report());
  Process p(kHost, {}, box, "storage", "second.log");
  ASSERT_TRUE(wait_line(box, "main: done", 40s)) << all_lines(box);
  EXPECT_TRUE(has_line(box, "main: local=stored")) << all_lines(box);
  EXPECT_TRUE(has_line(box, "main: indexeddb=stored")) << all_lines(box);
  quit(p, box);
}

// A one-second 440 Hz tone as 16-bit mono PCM WAV.
void write_wav(const fs::path& path, std::uint32_t seconds = 1) {
  const std::uint32_t rate = 8000, samples = 8000 * seconds;
  std::string data;
  for (std::uint32_t i = 0; i < samples; ++i) {
    auto v = static_cast<std::int16_t>(8000 * ((i / 9) % 2 ? 1 : -1));
    data.push_back(static_cast<char>(v & 0xFF));
    data.push_back(static_cast<char>((v >> 8) & 0xFF));
  }
  auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  std::string wav = "RIFF" + u32(36 + data.size()) + "WAVE" + "fmt " + u32(16) + u16(1) + u16(1) + u32(rate) +
                    u32(rate * 2) + u16(2) + u16(16) + "data" + u32(data.size()) + data;
  std::ofstream(path, std::ios::binary) << wav;
}

TEST(Gui, AudioLoadsThroughTheLoopbackMediaEndpoint) {
  Sandbox box;
  fs::create_directories(box.data_dir() / "assets");
  write_wav(box.data_dir() / "assets" / "tone.wav");
  Process p(kHost, {}, box, "media", "host.log", (box.data_dir() / "assets" / "tone.wav").string());
  ASSERT_TRUE(wait_line(box, "main: done", 40s)) << all_lines(box);
  EXPECT_TRUE(has_line(box, "main: media=loadedmetadata duration=1.00")) << all_lines(box);
  quit(p, box);
}

// A connection to the loopback endpoint that asks for `target` and then reads nothing, with a
// small receive buffer: a reader stalled on a large download. -1 when it cannot connect.
int stalled_reader(int port, const std::string& target) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(s);
    return -1;
  }
  const std::string head = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  ::send(s, head.data(), head.size(), MSG_NOSIGNAL);
  return s;
}

// The endpoint serves 32 requests at a time (the web view itself opens only a few connections to
// it). With 40 other readers stalled on a long recording, the page's 40 clips of it wait their
// turn instead of being cut off, and every one loads.
TEST(Gui, ClipsLoadWhileStalledReadersHoldEveryConnectionOfTheMediaEndpoint) {
  Sandbox box;
  fs::create_directories(box.data_dir() / "assets");
  // 24 MB: more than the socket buffers of a reader that reads nothing hold.
  const fs::path recording = box.data_dir() / "assets" / "long.wav";
  write_wav(recording, 1500);
  Process p(kHost, {}, box, "many-clips", "host.log", recording.string());
  std::string url;
  ASSERT_TRUE(kd::test_support::eventually([&] {
    for (const auto& line : report_lines(box)) {
      if (line.starts_with("main: url=")) url = line.substr(10);
    }
    return !url.empty();
  }, 40s)) << all_lines(box);
  // http://127.0.0.1:<port>/<token>/asset/<path>
  const std::string origin = "http://127.0.0.1:";
  ASSERT_TRUE(url.starts_with(origin)) << url;
  const auto slash = url.find('/', origin.size());
  const int port = std::stoi(url.substr(origin.size(), slash - origin.size()));
  const std::string target = url.substr(slash);
  std::vector<int> readers;
  for (int i = 0; i < 40; ++i) {
    int s = stalled_reader(port, target);
    ASSERT_GE(s, 0);
    readers.push_back(s);
  }
  // Answered at once, and only after the endpoint has taken every request above (it reads heads
  // in the order the connections came): the readers hold all 32 connections and 8 wait.
  int probe = stalled_reader(port, "/not-the-token/asset/x");
  ASSERT_GE(probe, 0);
  char answer[12] = {};
  ASSERT_EQ(::recv(probe, answer, sizeof answer, MSG_WAITALL), static_cast<ssize_t>(sizeof answer));
  EXPECT_EQ(std::string(answer, sizeof answer), "HTTP/1.1 404");
  ::close(probe);
  std::ofstream(box.report().string() + ".go") << "go";
  ASSERT_TRUE(wait_line(box, "main: done", 150s)) << all_lines(box);
  EXPECT_TRUE(has_line(box, "main: clips=loaded 40 failed 0")) << all_lines(box);
  for (int s : readers) ::close(s);
  quit(p, box);
}

// The account's asset folder of the account the host's test_enter_account signs in.
fs::path account_assets(const Sandbox& box) {
  return box.data_dir() / "cloud-v1" / "production" / "account_6f1c2a44-3b5e-4d2a-9c8f-0e1d2c3b4a59" / "assets";
}

TEST(Gui, CloudMediaImageThroughTheCloudassetScheme) {
  Sandbox box;
  fs::create_directories(account_assets(box));
  // A 1x1 PNG.
  const unsigned char png[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
                               0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
                               0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
                               0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x89, 0x99,
                               0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  const std::string name = "0a9b8c7d-6e5f-4a3b-8c1d-2e3f4a5b6c7d.png";
  std::ofstream(account_assets(box) / name, std::ios::binary).write(reinterpret_cast<const char*>(png), sizeof png);
  Process p(kHost, {}, box, "cloud-image", "host.log", name);
  ASSERT_TRUE(wait_line(box, "main: done", 40s)) << all_lines(box);
  EXPECT_TRUE(has_line(box, "main: image=loaded 1x1")) << all_lines(box);
  EXPECT_TRUE(has_line(box, "main: stale=error")) << all_lines(box);
  quit(p, box);
}

// An 8-bit RGB PNG of width × height, every row the same gradient (a few hundred kilobytes for
// 12,000 × 12,000 pixels, each row of which a reduction still reads).
void write_gradient_png(const fs::path& path, std::uint32_t width, std::uint32_t height) {
  std::ofstream out(path, std::ios::binary);
  const auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  const auto chunk = [&](const char* type, const std::string& data) {
    const std::string body = std::string(type, 4) + data;
    out << be32(static_cast<std::uint32_t>(data.size())) << body
        << be32(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  };
  out << std::string("\x89PNG\r\n\x1a\n", 8);
  chunk("IHDR", be32(width) + be32(height) + std::string{8, 2, 0, 0, 0});
  std::string first(1 + std::size_t{width} * 3, '\0'), up(first.size(), '\0');
  for (std::size_t i = 1; i < first.size(); ++i) first[i] = static_cast<char>(i * 255 / first.size());
  up[0] = 2;
  z_stream z{};
  deflateInit(&z, 6);
  std::string packed(1 << 20, '\0'), idat;
  for (std::uint32_t y = 0; y <= height; ++y) {
    const bool last = y == height;
    const std::string& row = y == 0 ? first : up;
    z.next_in = last ? nullptr : reinterpret_cast<Bytef*>(const_cast<char*>(row.data()));
    z.avail_in = last ? 0 : static_cast<uInt>(row.size());
    int status = Z_OK;
    do {
      z.next_out = reinterpret_cast<Bytef*>(packed.data());
      z.avail_out = static_cast<uInt>(packed.size());
      status = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      idat.append(packed.data(), packed.size() - z.avail_out);
    } while (z.avail_out == 0 || (last && status != Z_STREAM_END));
  }
  deflateEnd(&z);
  chunk("IDAT", idat);
  chunk("IEND", "");
}

// Copies of big pictures that a page asked for and then left (it reloaded): the web view cancels
// their loads, and the copies nobody waits for are not made; a copy still wanted is.
TEST(Gui, CopiesOfPicturesAPageLeftAreNotMade) {
  Sandbox box;
  fs::create_directories(account_assets(box));
  const std::string big = "0a9b8c7d-6e5f-4a3b-8c1d-2e3f4a5b6c00.png";
  write_gradient_png(account_assets(box) / big, 12'000, 12'000);
  std::string names;
  constexpr int kBig = 12;
  for (int i = 1; i <= kBig; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "0a9b8c7d-6e5f-4a3b-8c1d-2e3f4a5b6c%02d.png", i);
    fs::create_hard_link(account_assets(box) / big, account_assets(box) / name);  // each a file of its own name
    names += std::string(name) + ",";
  }
  const std::string small = "0a9b8c7d-6e5f-4a3b-8c1d-2e3f4a5b6cff.png";
  write_gradient_png(account_assets(box) / small, 600, 400);
  Process p(kHost, {}, box, "copies-left", "host.log", names + small);
  ASSERT_TRUE(wait_line(box, "main: done", 120s)) << all_lines(box);
  EXPECT_TRUE(has_line(box, "main: asked=" + std::to_string(kBig))) << all_lines(box);
  // The requests still waiting when the page left were dropped unmade, and the ones being made
  // stopped: far fewer copies than were asked for.
  int made = -1;
  for (const auto& line : report_lines(box)) {
    if (line.starts_with("main: made-after-leaving=")) made = std::atoi(line.c_str() + 25);
  }
  EXPECT_GE(made, 0) << all_lines(box);
  EXPECT_LT(made, kBig / 2) << all_lines(box);
  EXPECT_TRUE(has_line(box, "main: wanted=loaded 256x171")) << all_lines(box);
  EXPECT_TRUE(has_line(box, "main: made-in-all=" + std::to_string(made + 1))) << all_lines(box);
  quit(p, box);
}

TEST(Gui, CloudMediaAudioOver16MiBSeeksPastItsFirstRange) {
  Sandbox box;
  fs::create_directories(account_assets(box));
  // 16-bit mono at 8000 Hz: 16,000 bytes a second; 17 MiB is about 1,114 seconds, and second 700
  // lies past the 8 MiB mark, so the seek needs a range the first reply did not cover.
  const std::uint32_t rate = 8000;
  const std::uint32_t bytes = 17 * 1024 * 1024;
  std::string data(bytes, '\0');
  for (std::uint32_t i = 0; i + 1 < bytes; i += 2) {
    auto v = static_cast<std::int16_t>(4000 * (((i / 2) / 9) % 2 ? 1 : -1));
    data[i] = static_cast<char>(v & 0xFF);
    data[i + 1] = static_cast<char>((v >> 8) & 0xFF);
  }
  auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  const std::string name = "0a9b8c7d-6e5f-4a3b-8c1d-2e3f4a5b6c7d.wav";
  std::ofstream(account_assets(box) / name, std::ios::binary)
      << "RIFF" + u32(36 + bytes) + "WAVE" + "fmt " + u32(16) + u16(1) + u16(1) + u32(rate) + u32(rate * 2) + u16(2) +
             u16(16) + "data" + u32(bytes)
      << data;
  Process p(kHost, {}, box, "cloud-audio", "host.log", name);
  ASSERT_TRUE(wait_line(box, "main: done", 60s)) << all_lines(box);
  EXPECT_TRUE(has_line(box, "main: duration=1114")) << all_lines(box);
  EXPECT_TRUE(has_line(box, "main: media=seeked t=700")) << all_lines(box);
  quit(p, box);
}

TEST(Gui, MediaOutsideTheAssetScopeIsRefused) {
  Sandbox box;
  write_wav(box.root / "tone.wav");
  Process p(kHost, {}, box, "media", "host.log", (box.root / "tone.wav").string());
  ASSERT_TRUE(wait_line(box, "main: done", 40s)) << all_lines(box);
  EXPECT_TRUE(has_line(box, "main: media=error code=4")) << all_lines(box);
  quit(p, box);
}

std::size_t count_lines(const Sandbox& box, const std::string& line) {
  std::size_t n = 0;
  for (const auto& l : report_lines(box)) n += l == line ? 1 : 0;
  return n;
}

bool wait_prefix(const Sandbox& box, const std::string& prefix, std::size_t count, std::chrono::milliseconds limit = 15s) {
  return kd::test_support::eventually([&] {
    std::size_t n = 0;
    for (const auto& l : report_lines(box)) n += l.starts_with(prefix) ? 1 : 0;
    return n >= count;
  }, limit);
}

// The top-left corner of the mapped window with this name, from xwininfo.
std::optional<std::pair<int, int>> window_origin(const std::string& name) {
  std::string command = "xwininfo -name '" + name + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe)) out += buf;
  ::pclose(pipe);
  auto field = [&](const std::string& key) -> std::optional<int> {
    auto pos = out.find(key);
    if (pos == std::string::npos) return std::nullopt;
    return std::atoi(out.c_str() + pos + key.size());
  };
  auto x = field("Absolute upper-left X:"), y = field("Absolute upper-left Y:");
  if (!x || !y || out.find("IsViewable") == std::string::npos) return std::nullopt;
  return std::make_pair(*x, *y);
}

// One wheel notch through XTest at a screen point, with a modifier key held when given.
void wheel_notch(Display* display, int x, int y, unsigned button, KeySym modifier = 0) {
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  KeyCode key = modifier ? XKeysymToKeycode(display, modifier) : 0;
  if (key) XTestFakeKeyEvent(display, key, True, CurrentTime);
  XTestFakeButtonEvent(display, button, True, CurrentTime);
  XTestFakeButtonEvent(display, button, False, CurrentTime);
  if (key) XTestFakeKeyEvent(display, key, False, CurrentTime);
  XFlush(display);
}

// The trackpad bridge in "main": synthetic pinches (Xvfb has no touchpad) reach the page as zoom
// payloads while the page itself stays unscaled; a second install adds no second handler; real
// wheel notches through XTest reach the page as zoom and (with Shift) pan payloads.
TEST(CanvasInputGui, PinchAndWheelReachThePageAsPayloads) {
  Sandbox box;
  Process p(kHost, {}, box, "canvas-input", "host.log");
  ASSERT_TRUE(wait_line(box, "main: ready", 40s)) << all_lines(box);
  // The page flag announces the bridge from the first document of "main".
  EXPECT_TRUE(has_line(box, "main: flag=true")) << all_lines(box);
  EXPECT_TRUE(has_line(box, "main: input zoom 1.2500 at 120,80")) << all_lines(box);
  EXPECT_TRUE(has_line(box, "main: input zoom 1.2000 at 120,80")) << all_lines(box);
  EXPECT_TRUE(has_line(box, "main: input zoom 0.5000 at 120,80")) << all_lines(box);
  bool pinch_seen = false;
  for (const auto& l : report_lines(box)) {
    if (!l.starts_with("main: pinch count=3 scale=1 zoomLevel=1 source=")) continue;
    pinch_seen = true;
    if (l.ends_with("source=pointer")) std::printf("note: the backend refused a touchpad test device\n");
  }
  EXPECT_TRUE(pinch_seen) << all_lines(box);
  EXPECT_TRUE(wait_prefix(box, "main: pinch-again count=6 scale=1 zoomLevel=1", 1)) << all_lines(box);

  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr) << "no display: run under xvfb-run";
  std::optional<std::pair<int, int>> origin;
  kd::test_support::eventually([&] { return (origin = window_origin("\345\262\232\350\213\207")).has_value(); }, 10s);
  ASSERT_TRUE(origin) << "the main window was not mapped";
  const int x = origin->first + 300;
  const int y = origin->second + 300;
  wheel_notch(display, x, y, 5);
  ASSERT_TRUE(wait_prefix(box, "main: input zoom 0.9747 at ", 1)) << all_lines(box);
  wheel_notch(display, x, y, 4, XK_Shift_L);
  ASSERT_TRUE(wait_prefix(box, "main: input pan -16,0 at ", 1)) << all_lines(box);
  wheel_notch(display, x, y, 4, XK_Control_L);
  ASSERT_TRUE(wait_prefix(box, "main: input zoom 1.0259 at ", 1)) << all_lines(box);
  XCloseDisplay(display);
  // One payload per event after the second install: each pinch step was delivered exactly twice
  // (once per pinch), and the later wheel payloads came after all of them.
  EXPECT_EQ(count_lines(box, "main: input zoom 1.2500 at 120,80"), 2u) << all_lines(box);
  EXPECT_EQ(count_lines(box, "main: input zoom 0.5000 at 120,80"), 2u) << all_lines(box);
  quit(p, box);
}

#ifdef KD_PROGRAM
// Distinct colours in a screen region: a blank screen has one.
std::size_t distinct_colours(int x, int y, int w, int h) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(root, x, y, w, h);
  if (!pixbuf) return 0;
  std::set<std::uint32_t> colours;
  const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  int stride = gdk_pixbuf_get_rowstride(pixbuf);
  int channels = gdk_pixbuf_get_n_channels(pixbuf);
  for (int row = 0; row < gdk_pixbuf_get_height(pixbuf); row += 2) {
    for (int col = 0; col < gdk_pixbuf_get_width(pixbuf); col += 2) {
      const guchar* p = pixels + row * stride + col * channels;
      colours.insert((std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2]);
      if (colours.size() > 64) break;
    }
  }
  g_object_unref(pixbuf);
  return colours.size();
}

struct Geometry {
  int x = 0, y = 0, w = 0, h = 0;
};

// A window's client area, from xwininfo.
std::optional<Geometry> window_geometry(unsigned long id) {
  FILE* pipe = ::popen(("xwininfo -id " + std::to_string(id) + " 2>/dev/null").c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe)) out += buf;
  ::pclose(pipe);
  auto field = [&](const std::string& name) -> std::optional<int> {
    auto pos = out.find(name);
    if (pos == std::string::npos) return std::nullopt;
    return std::atoi(out.c_str() + pos + name.size());
  };
  auto x = field("Absolute upper-left X:"), y = field("Absolute upper-left Y:");
  auto w = field("Width:"), h = field("Height:");
  if (!x || !y || !w || !h || out.find("IsViewable") == std::string::npos) return std::nullopt;
  return Geometry{*x, *y, *w, *h};
}

// Waits until the window's web view (below its menu bar) shows a drawn interface: more colours than
// a blank page has.
bool wait_interface_drawn(unsigned long id, std::chrono::milliseconds limit = 40s) {
  const int screen_w = gdk_window_get_width(gdk_get_default_root_window());
  const int screen_h = gdk_window_get_height(gdk_get_default_root_window());
  const int menu = 40;
  return kd::test_support::eventually([&] {
    auto g = window_geometry(id);
    if (!g) return false;
    int x = std::max(0, g->x), y = std::max(0, g->y + menu);
    return distinct_colours(x, y, std::min(g->w, screen_w - x), std::min(g->h - menu, screen_h - y)) >= 8;
  }, limit);
}

TEST(Gui, ProgramShowsItsWindowWithTheInterface) {
  ASSERT_TRUE(gdk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
  GdkScreen* screen = gdk_screen_get_default();
  (void)screen;
  int w = gdk_window_get_width(gdk_get_default_root_window());
  int h = gdk_window_get_height(gdk_get_default_root_window());
  ASSERT_LE(distinct_colours(0, 0, w, h), 2u) << "the screen is not empty before the start";
  Sandbox box;
  Process p(KD_PROGRAM, {}, box, "", "program.log");
  // Found by its configured title: the interface retitles it for its language later.
  auto window = wait_main_window(40s);
  ASSERT_TRUE(window) << "the main window was not mapped";
  // The web view's area (below the menu bar) must show the rendered interface, not a blank page.
  EXPECT_TRUE(wait_interface_drawn(window->id)) << "the window shows no interface";
  auto g = window_geometry(window->id);
  ASSERT_TRUE(g) << "the main window was not mapped";
  EXPECT_EQ(g->w, 1440);
  EXPECT_EQ(g->h, 960);
  EXPECT_TRUE(p.running());
  // The real interface decides itself when to quit; end the process here.
  p.signal(SIGKILL);
  p.wait_exit(5s);
}

// The reply line of `kdcall --data <dir> load_workspace` ("" when it could not run).
std::string kdcall_load_workspace(const fs::path& data_dir) {
  std::string command = std::string("'") + KD_KDCALL + "' --data '" + data_dir.string() +
                        "' load_workspace '{\"expectedGeneration\":0}' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "";
  std::string out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, pipe)) out += buf;
  ::pclose(pipe);
  return out;
}

bool has_saved_workspace(const std::string& reply) {
  return reply.starts_with("{\"ok\":{") && reply.find("\"projects\":[{") != std::string::npos;
}

// Signed out, the interface shows its sign-in page and keeps no workspace: a quit request (SIGTERM)
// ends the program with status 0 and nothing has been saved.
TEST(Gui, SignedOutInterfaceQuitsOnSigtermAndSavesNothing) {
  ASSERT_TRUE(gdk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
  Sandbox box;
  Process p(KD_PROGRAM, {}, box, "", "program.log");
  auto window = wait_main_window(40s);
  ASSERT_TRUE(window) << "the main window was not mapped";
  // The sign-in page is on the screen (below the menu bar).
  ASSERT_TRUE(wait_interface_drawn(window->id)) << "the window shows no interface";
  // Whether the page listens yet or not, the first request ends the program.
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(20s), 0);
  EXPECT_FALSE(has_saved_workspace(kdcall_load_workspace(box.data_dir())));
}

TEST(Gui, InterfaceFrameCloseButtonHidesTheProgramsWindow) {
  ASSERT_TRUE(gdk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
  Sandbox box;
  Process p(KD_PROGRAM, {}, box, "", "program.log");
  auto window = wait_main_window(40s);
  ASSERT_TRUE(window) << "the main window was not mapped";
  // Once the interface has started (signed out, its sign-in page is drawn), the close button
  // reaches its guarded close.
  ASSERT_TRUE(wait_interface_drawn(window->id)) << "the window shows no interface";
  ASSERT_TRUE(press_close_button(window->id));
  EXPECT_TRUE(wait_viewable(window->id, false)) << "the window was not hidden";
  EXPECT_TRUE(p.running());
  // Still running in the background: a quit request ends it.
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(20s), 0);
}
#endif

}  // namespace
