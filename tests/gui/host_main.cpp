// The desktop program with fixture pages and a few test commands, for the GUI tests. The test
// tells it where to report (KD_GUI_REPORT), which scenario the page runs (KD_GUI_SCENARIO) and
// where the fixture pages are (KD_GUI_WEB_DIR). Test only.
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include "app/startup/run.hpp"
#include "core/json.hpp"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kd::app;
  static std::mutex report_mutex;
  static std::map<std::string, std::string> files;
  const std::string web_dir = env("KD_GUI_WEB_DIR");
  for (const char* name : {"index.html", "fixture.js", "fixture.css"}) files["/" + std::string(name)] = read_file(web_dir + "/" + name);

  RunOptions options;
  options.page_files = [](std::string_view path) -> std::optional<PageFile> {
    auto it = files.find(std::string(path));
    if (it == files.end()) return std::nullopt;
    std::string mime = path.ends_with(".html") ? "text/html; charset=utf-8"
                       : path.ends_with(".js") ? "text/javascript; charset=utf-8"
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
    table.add("test_sink", Threading::task, [](const Context&, const Call&) { return Reply::null(); });
    table.add("test_echo", Threading::task, [](const Context&, const Call& call) {
      if (call.raw_body) return Reply::bytes(*call.raw_body);
      return Reply::json(call.args.value_or(kd::json::Value()));
    });
  };
  return run(argc, argv, options);
}
