/*
 * Plays an updater from a script, with check, download and install each recording a step and
 * consulting the state left by the one before. set_script replaces the script, check picks up its
 * release, download emits its chunks and install counts a success only after both. The mutex
 * guards all of this, and a held download sleeps on the condition variable until release_download
 * or the time limit.
 */
#include "scripted_updater.hpp"

#include <thread>

namespace kd::testhost {

namespace {

constexpr auto kUpdateHoldLimit = std::chrono::minutes(5);
constexpr auto kProgressInterval = std::chrono::milliseconds(120);

std::optional<std::string> text_at(const json::Value& body, const char* key) {
  if (body.contains(key) && body[key].is_string()) return body[key].get<std::string>();
  return std::nullopt;
}

}  // namespace

// The new script is built aside and swapped in at the end, so a malformed body leaves the old one
// working. Failure texts of the wrong type are ignored, whereas a bad version or chunk list is an
// error.
Status ScriptedUpdater::set_script(const json::Value& body) {
  Script script;
  if (body.contains("release") && !body["release"].is_null()) {
    const json::Value& r = body["release"];
    if (!r.is_object() || !r.contains("version") || !r["version"].is_string()) return fail("release.version: expected a string");
    platform::UpdateRelease release;
    release.version = r["version"].get<std::string>();
    release.current_version = "1.1.2";
    release.notes = text_at(r, "notes").value_or("");
    release.date = text_at(r, "date").value_or("");
    release.raw_json = r.contains("rawJson") ? json::to_compact(r["rawJson"]) : "{}";
    script.release = std::move(release);
  }
  script.check_failure = text_at(body, "checkFailure");
  script.download_failure = text_at(body, "downloadFailure");
  script.install_failure = text_at(body, "installFailure");
  if (body.contains("contentLength") && body["contentLength"].is_number_unsigned()) {
    script.content_length = body["contentLength"].get<std::uint64_t>();
  }
  if (body.contains("chunks")) {
    if (!body["chunks"].is_array()) return fail("chunks: expected a list of byte counts");
    for (const auto& chunk : body["chunks"]) {
      if (!chunk.is_number_unsigned()) return fail("chunks: expected a list of byte counts");
      script.chunks.push_back(chunk.get<std::uint64_t>());
    }
  }
  script.hold_download = body.contains("holdDownload") && body["holdDownload"].is_boolean() && body["holdDownload"].get<bool>();
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
  // Forgets a release left over from before, which would otherwise let the new script's hold pass
  // at once. The result of an earlier check is kept.
  release_held_ = false;
  return ok();
}

Result<std::optional<platform::UpdateRelease>> ScriptedUpdater::check(std::chrono::milliseconds) {
  std::lock_guard lock(mutex_);
  steps_.push_back("check");
  // A new check discards the previous result and download, so install needs a fresh download
  // afterwards.
  checked_.reset();
  downloaded_ = false;
  if (script_.check_failure) return fail(*script_.check_failure);
  checked_ = script_.release;
  return script_.release;
}

Status ScriptedUpdater::download(std::chrono::milliseconds,
                                 const std::function<void(const platform::DownloadEvent&)>& on_event) {
  // Works on a copy so that the callbacks run without the lock and state or set_script can be
  // called during the download.
  Script script;
  {
    std::lock_guard lock(mutex_);
    steps_.push_back("download");
    downloaded_ = false;
    if (!checked_) return fail("No checked update");
    script = script_;
  }
  on_event(platform::DownloadEvent{true, script.content_length, 0});
  for (auto chunk : script.chunks) on_event(platform::DownloadEvent{false, std::nullopt, chunk});
  if (script.hold_download) {
    // The shell joins chunks into one progress event at most every 100 ms: one more (empty) chunk
    // after that interval lets the chunks so far reach the page before the hold.
    std::this_thread::sleep_for(kProgressInterval);
    on_event(platform::DownloadEvent{false, std::nullopt, 0});
    std::unique_lock lock(mutex_);
    held_ = true;
    // A release that came before the hold began is remembered and ends the wait immediately. It is
    // cleared below so that it serves one hold only.
    released_.wait_for(lock, kUpdateHoldLimit, [this] { return release_held_; });
    held_ = false;
    release_held_ = false;
  }
  // A scripted failure comes after the chunks and the hold, and leaves downloaded_ false, so
  // install refuses.
  if (script.download_failure) return fail(*script.download_failure);
  std::lock_guard lock(mutex_);
  downloaded_ = true;
  return ok();
}

Status ScriptedUpdater::install() {
  std::lock_guard lock(mutex_);
  steps_.push_back("install");
  if (!checked_ || !downloaded_) return fail("No verified update");
  // Reads the script in force now, which may have been replaced since the download.
  if (script_.install_failure) return fail(*script_.install_failure);
  ++installs_;
  return ok();
}

void ScriptedUpdater::release_download() {
  {
    std::lock_guard lock(mutex_);
    release_held_ = true;
  }
  released_.notify_all();
}

json::Value ScriptedUpdater::state() const {
  std::lock_guard lock(mutex_);
  json::Value out = json::Value::object();
  out["steps"] = steps_;
  out["installs"] = installs_;
  out["held"] = held_;
  return out;
}

}  // namespace kd::testhost
