// The desktop program with fixture pages and a few test commands, for the GUI tests. The test
// tells it where to report (KD_GUI_REPORT), which scenario the page runs (KD_GUI_SCENARIO), where
// the fixture pages are (KD_GUI_WEB_DIR) and, optionally, which of them the main window shows
// (KD_GUI_INDEX). Test only.
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include "app/startup/run.hpp"
#include "app/state/app_state.hpp"
#include "cloud_auth/runtime.hpp"
#include "core/json.hpp"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kd::app;
  static std::mutex report_mutex;
  static std::mutex files_mutex;
  static std::map<std::string, std::string> files;
  static const std::string web_dir = env("KD_GUI_WEB_DIR");
  // KD_GUI_INDEX names the file served as "/index.html" (the page of the main window).
  static const std::string index = env("KD_GUI_INDEX").empty() ? "index.html" : env("KD_GUI_INDEX");

  RunOptions options;
  options.page_files = [](std::string_view path) -> std::optional<PageFile> {
    std::string name = path == "/index.html" ? "/" + index : std::string(path);
    if (name.find("..") != std::string::npos) return std::nullopt;
    std::lock_guard lock(files_mutex);
    auto it = files.find(name);
    if (it == files.end()) {
      std::ifstream in(web_dir + name, std::ios::binary);
      if (!in) return std::nullopt;
      it = files.emplace(name, std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())).first;
    }
    std::string mime = name.ends_with(".html") ? "text/html; charset=utf-8"
                       : name.ends_with(".js") ? "text/javascript; charset=utf-8"
                                               : "text/css; charset=utf-8";
    return PageFile{mime, it->second};
  };
  options.extra_commands = [](CommandTable& table) {
    table.add("test_report", Threading::task, [](const Context&, const Call& call) {
      auto text = Args(call).string("text");
      if (!text) return Reply::error(text.error());
      std::lock_guard lock(report_mutex);
      std::ofstream out(env("KD_GUI_REPORT"), std::ios::app);
      out << call.window << ": " << *text << "\n";
      return Reply::null();
    });
    table.add("test_scenario", Threading::task,
              [](const Context&, const Call&) { return Reply::json(kd::json::Value(env("KD_GUI_SCENARIO"))); });
    table.add("test_media_path", Threading::task,
              [](const Context&, const Call&) { return Reply::json(kd::json::Value(env("KD_GUI_MEDIA"))); });
    // Makes the account workspace of a fixed test account active with a session that lasts, as a
    // sign-in and a workspace switch would (without a cloud service); the new generation.
    table.add("test_enter_account", Threading::task, [](const Context& context, const Call&) {
      if (context.state == nullptr || !context.state->cloud) return Reply::error("no session runtime");
      auto held = (*context.state->cloud)->lock();
      if (!held) return Reply::error(held.error());
      auto& state = held->state();
      state.session = kd::cloud_auth::PersistedSession{"account_6f1c2a44-3b5e-4d2a-9c8f-0e1d2c3b4a59",
                                                        "4e7d3b2a-1c0f-4e9d-8b7a-6c5d4e3f2a1b",
                                                        (*context.state->cloud)->device_id(), 4'000'000'000};
      state.mode = kd::cloud_auth::WorkspaceMode::cloud;
      state.generation += 1;
      return Reply::json(kd::json::Value(state.generation));
    });
    table.add("test_sink", Threading::task, [](const Context&, const Call&) { return Reply::null(); });
    table.add("test_bytes", Threading::task, [](const Context&, const Call& call) {
      auto size = Args(call).u64("size");
      if (!size || *size > 64ull * 1024 * 1024) return Reply::error("size: at most 64 MiB");
      return Reply::bytes(std::string(*size, 'x'));
    });
    table.add("test_echo", Threading::task, [](const Context&, const Call& call) {
      if (call.raw_body) return Reply::bytes(*call.raw_body);
      return Reply::json(call.args.value_or(kd::json::Value()));
    });
  };
  return run(argc, argv, options);
}
