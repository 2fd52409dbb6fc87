#pragma once
// The state every native command can reach. Built once by the setup hook and never replaced;
// its fields never change, only the state behind their mutexes does.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "core/poisonable_mutex.hpp"
#include "core/result.hpp"
#include "storage/canvas_memo.hpp"
#include "storage/fwd.hpp"

namespace kd::clipboard {
class ScopedClipboard;
}
namespace kd::cloud_auth {
class CloudRuntime;
class Vault;
struct HttpConfig;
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
  // The canvases of the last workspace saved (local or account), set aside in the next save.
  std::shared_ptr<storage::CanvasMemo> saved_canvases = std::make_shared<storage::CanvasMemo>();
};

// Empties the remembered clipboard selection of `state` for `generation` (nothing remembered
// afterwards); "cloud_state_failed" when the clipboard mutex is poisoned. Nothing to do when the
// state has no clipboard. The sign-out, the status check and the workspace switches call it.
Status reset_clipboard_memory(const AppState& state, std::uint64_t generation);

// How the setup hook opens what AppState holds. A null opener makes its step fail with a text
// saying the part is not available, so the program runs without it.
struct AppStateOpeners {
  std::function<Result<std::shared_ptr<storage::Repository>>(const std::filesystem::path& data_dir)> open_repository;
  std::function<Status(const std::filesystem::path& assets_dir)> add_asset_scope;
  std::function<Result<std::shared_ptr<cloud_auth::CloudRuntime>>(const std::filesystem::path& data_dir)> open_cloud;
  // The local-only runtime used when open_cloud fails (signed out, generation 0, fresh device id).
  std::function<Result<std::shared_ptr<cloud_auth::CloudRuntime>>(const std::filesystem::path& data_dir)> open_fallback;
  std::function<std::shared_ptr<PoisonableMutex<clipboard::ScopedClipboard>>()> new_clipboard;
};

// What the shell hands to the default openers.
struct OpenerInputs {
  // Folders the "asset" URLs may read; the local "assets" folder is added to it.
  std::function<Status(const std::filesystem::path&)> allow_asset_folder;
  // The credential store of the account session: the desktop passes the system store, kdcall and
  // the test host an in-memory one; when null, every access fails as a missing store would.
  std::shared_ptr<cloud_auth::Vault> vault;
  // Client settings of the cloud service (the built-in address when null; tests and the local run
  // flavour point it at a stand-in).
  std::shared_ptr<const cloud_auth::HttpConfig> cloud_http;
};

// The openers of the program and of kdcall.
AppStateOpeners default_openers(const OpenerInputs& inputs);

// Builds AppState on the data directory (or its error) with the fallback chain: without a data
// directory or repository every field holds that error; a failed asset scope closes the
// repository and every field holds "无法启用本地素材读取：" and the cause; a failed cloud runtime
// leaves the local library on the fallback runtime.
AppState build_app_state(const Result<std::filesystem::path>& data_dir, const AppStateOpeners& openers);

}  // namespace kd::app
