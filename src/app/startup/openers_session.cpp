/*
 * Builds two functions that make a cloud runtime for a data directory: one from a vault and HTTP
 * settings, the other a fallback from the vault alone.
 */
#include "app/startup/openers_session.hpp"

#include "cloud_auth/runtime.hpp"

namespace kd::app {

RuntimeOpener session_cloud_opener(std::shared_ptr<cloud_auth::Vault> vault, cloud_auth::HttpConfig http) {
  // The lambda owns its vault pointer and settings, so it can run later, after the caller's
  // variables are gone.
  return [vault = std::move(vault), http = std::move(http)](const std::filesystem::path& data_dir) {
    return cloud_auth::CloudRuntime::open_with(data_dir, vault, http);
  };
}

RuntimeOpener session_fallback_opener(std::shared_ptr<cloud_auth::Vault> vault) {
  return [vault = std::move(vault)](const std::filesystem::path& data_dir) {
    return cloud_auth::CloudRuntime::fallback(data_dir, vault);
  };
}

}  // namespace kd::app
