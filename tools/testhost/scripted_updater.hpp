#pragma once
// The test host's updater: plays back what the test scripts through the control API (a release
// or none, a failing check, the download's length and chunks, a failing download or install) and
// records what the page asked of it. A download can be held after its chunks until the test
// releases it, so a page can be seen mid-download. Test only.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "platform/services.hpp"

namespace kd::testhost {

class ScriptedUpdater final : public platform::Updater {
 public:
  struct Script {
    std::optional<platform::UpdateRelease> release;
    std::optional<std::string> check_failure;
    std::optional<std::uint64_t> content_length;
    std::vector<std::uint64_t> chunks;
    std::optional<std::string> download_failure;
    std::optional<std::string> install_failure;
    bool hold_download = false;
  };

  std::string feed_url() const override { return "https://updates.invalid/feed"; }
  Result<std::optional<platform::UpdateRelease>> check(std::chrono::milliseconds timeout) override;
  Status download(std::chrono::milliseconds timeout,
                  const std::function<void(const platform::DownloadEvent&)>& on_event) override;
  Status install() override;

  // Replaces the script from the control API's JSON ({release?: {version, notes?, date?, rawJson?}
  // | null, checkFailure?, contentLength?, chunks?, downloadFailure?, installFailure?,
  // holdDownload?}); an error text for a malformed body.
  Status set_script(const json::Value& body);
  // Lets a held download finish.
  void release_download();
  // {"steps": ["check", "download", "install", ...], "installs": n, "held": bool}.
  json::Value state() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_;
  Script script_;
  std::optional<platform::UpdateRelease> checked_;
  bool downloaded_ = false;
  bool held_ = false;
  bool release_held_ = false;
  int installs_ = 0;
  std::vector<std::string> steps_;
};

}  // namespace kd::testhost
