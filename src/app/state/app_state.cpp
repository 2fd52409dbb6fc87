/*
 * Opens the repository, the asset scope and the cloud runtime in that order, and stores failures
 * as error texts in the state instead of returning them. A repository or scope failure ends the
 * chain, so no cloud runtime is opened; a cloud failure only changes which runtime fills the scope
 * field. The openers are passed in as functions, and the defaults are put together at the end from
 * the host's inputs.
 */
#include "app/state/app_state.hpp"

#include "app/startup/openers_library.hpp"
#include "app/startup/openers_session.hpp"
#include "clipboard/clipboard.hpp"
#include "cloud_auth/session.hpp"
#include "cloud_auth/vault.hpp"

namespace kd::app {

namespace {

// The clipboard stays null here; the caller adds it.
AppState all_failed(const std::string& text) {
  AppState state;
  state.repository = std::make_shared<storage::RepositorySlot>(Result<std::shared_ptr<storage::Repository>>(fail(text)));
  state.assets_dir = fail(text);
  state.cloud = fail(text);
  state.scope_runtime = fail(text);
  return state;
}

}  // namespace

AppState build_app_state(const Result<std::filesystem::path>& data_dir, const AppStateOpeners& openers) {
  // Every return goes through this lambda, so the clipboard memory exists even when the library
  // could not be opened, provided its opener is set.
  auto with_clipboard = [&](AppState state) {
    if (openers.new_clipboard) state.clipboard = openers.new_clipboard();
    return state;
  };
  if (!data_dir) return with_clipboard(all_failed(data_dir.error()));

  Result<std::shared_ptr<storage::Repository>> repository =
      openers.open_repository ? openers.open_repository(*data_dir)
                              : Result<std::shared_ptr<storage::Repository>>(fail("local library unavailable"));
  if (!repository) return with_clipboard(all_failed(repository.error()));

  const std::filesystem::path assets = *data_dir / "assets";
  // The scope is added before the repository moves into a slot, so on failure the local pointer
  // can still be reset.
  Status scoped = openers.add_asset_scope ? openers.add_asset_scope(assets) : Status(fail("asset scope unavailable"));
  if (!scoped) {
    repository->reset();  // closes the repository
    return with_clipboard(all_failed("无法启用本地素材读取：" + scoped.error()));
  }

  AppState state;
  state.repository = std::make_shared<storage::RepositorySlot>(std::move(repository));
  state.assets_dir = assets;
  state.cloud = openers.open_cloud ? openers.open_cloud(*data_dir)
                                   : Result<std::shared_ptr<cloud_auth::CloudRuntime>>(fail("cloud_state_failed"));
  if (state.cloud) {
    // Both fields share one runtime here. In the other branch `cloud` keeps its error text, so the
    // start-up failure stays readable while the fallback serves `scope_runtime`.
    state.scope_runtime = state.cloud;
  } else {
    state.scope_runtime = openers.open_fallback
                              ? openers.open_fallback(*data_dir)
                              : Result<std::shared_ptr<cloud_auth::CloudRuntime>>(fail("cloud_network_unavailable"));
  }
  return with_clipboard(std::move(state));
}

// The lock is held in `held` until the function returns, so the reset is complete before another
// thread can read the selection.
Status reset_clipboard_memory(const AppState& state, std::uint64_t generation) {
  if (!state.clipboard) return ok();
  auto held = state.clipboard->lock();
  if (!held) return fail(std::string(cloud_auth::code::state_failed));
  (*held)->reset(generation);
  return ok();
}

namespace {

std::shared_ptr<cloud_auth::Vault> unavailable_vault() {
  auto vault = std::make_shared<cloud_auth::MemoryVault>();
  vault->set_unavailable(true);
  return vault;
}

}  // namespace

AppStateOpeners default_openers(const OpenerInputs& inputs) {
  AppStateOpeners openers;
  // When the host gives no function, the opener stays null, and build_app_state then fails the
  // repository, assets and both runtime fields, not just the asset scope.
  if (inputs.allow_asset_folder) openers.add_asset_scope = inputs.allow_asset_folder;
  openers.open_repository = library_repository_opener();
  // The host gives its credential store; without one, every access fails as a missing store would.
  std::shared_ptr<cloud_auth::Vault> vault = inputs.vault ? inputs.vault : unavailable_vault();
  // The settings are copied out of the shared pointer; without them the opener's default argument
  // applies. Both runtime openers share the same vault.
  openers.open_cloud = inputs.cloud_http ? session_cloud_opener(vault, *inputs.cloud_http) : session_cloud_opener(vault);
  openers.open_fallback = session_fallback_opener(vault);
  openers.new_clipboard = [] { return std::make_shared<PoisonableMutex<clipboard::ScopedClipboard>>(); };
  // The local repository, the cloud runtime, its fallback and the clipboard memory are opened by
  // their own modules; each fills its opener here.
  return openers;
}

}  // namespace kd::app
