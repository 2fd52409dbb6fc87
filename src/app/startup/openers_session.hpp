#pragma once
// How the setup hook opens the account session: the cloud runtime of the application data
// directory, and the local-only fallback used when that fails.
#include <filesystem>
#include <functional>
#include <memory>

#include "cloud_auth/http_client.hpp"
#include "core/result.hpp"

namespace kd::cloud_auth {
class CloudRuntime;
class Vault;
}  // namespace kd::cloud_auth

namespace kd::app {

using RuntimeOpener =
    std::function<Result<std::shared_ptr<cloud_auth::CloudRuntime>>(const std::filesystem::path& data_dir)>;

// CloudRuntime::open_with on the data directory with `vault` and the client settings `http`
// (the built-in cloud address unless a test or the local run flavour gives another).
RuntimeOpener session_cloud_opener(std::shared_ptr<cloud_auth::Vault> vault,
                                   cloud_auth::HttpConfig http = cloud_auth::cloud_http_config());
// The fallback runtime on the data directory (its vault is never reached).
RuntimeOpener session_fallback_opener(std::shared_ptr<cloud_auth::Vault> vault);

}  // namespace kd::app
