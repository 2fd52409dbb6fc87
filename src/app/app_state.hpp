#pragma once
// The state every native command can reach. Built once by the setup hook and never replaced;
// its fields never change, only the state behind their mutexes does.
#include <filesystem>
#include <memory>

#include "core/poisonable_mutex.hpp"
#include "core/result.hpp"
#include "storage/fwd.hpp"

namespace kd::clipboard {
class ScopedClipboard;
}
namespace kd::cloud_auth {
class CloudRuntime;
}

namespace kd::app {

struct AppState {
  // The repository of the application data directory, or the text of the error that prevented
  // opening it or adding its "assets" folder to the asset scope.
  std::shared_ptr<storage::RepositorySlot> repository;
  // "assets" inside the repository's directory, or a copy of the repository's error text.
  Result<std::filesystem::path> assets_dir;
  // The remembered clipboard selection (starts empty, generation 0).
  std::shared_ptr<PoisonableMutex<clipboard::ScopedClipboard>> clipboard;
  // The account session, its start-up error text, or a copy of the repository's error text.
  Result<std::shared_ptr<cloud_auth::CloudRuntime>> cloud;
  // The runtime that grants data leases: the same runtime as `cloud`, the local-only fallback,
  // or an error text.
  Result<std::shared_ptr<cloud_auth::CloudRuntime>> scope_runtime;
};

}  // namespace kd::app
