#pragma once
// The environment of a GUI test host: the test's own environment without XDG_* and KD_GUI_*
// variables, then isolated XDG folders under `root` and the host's scenario settings.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.hpp"

namespace kd::test {

inline std::vector<std::string> gui_host_environment(const std::filesystem::path& root,
                                                     const std::filesystem::path& report,
                                                     std::string_view scenario, std::string_view web_dir) {
  std::vector<std::string> env = test_support::base_environment();
  env.push_back("XDG_DATA_HOME=" + (root / "data").string());
  env.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
  env.push_back("XDG_CACHE_HOME=" + (root / "cache").string());
  env.push_back("XDG_RUNTIME_DIR=" + root.string());
  env.push_back("NO_AT_BRIDGE=1");
  env.push_back("KD_GUI_REPORT=" + report.string());
  env.push_back("KD_GUI_SCENARIO=" + std::string(scenario));
  env.push_back("KD_GUI_WEB_DIR=" + std::string(web_dir));
  return env;
}

}  // namespace kd::test
