#pragma once
// The shell's own inputs to command bodies: the built-in configuration, the platform services,
// the asset scope and the managed states the setup hook registers (collector, deep-link canvas).
#include <memory>

#include "app/startup/startup.hpp"
#include "background/background.hpp"
#include "config/app_config.hpp"
#include "platform/asset_scope.hpp"
#include "platform/dialogs.hpp"
#include "platform/page_clipboard.hpp"
#include "platform/pasteboard.hpp"
#include "platform/services.hpp"
#include "platform/shell.hpp"
#include "platform/window_states.hpp"

namespace kd::app {

struct PlatformServices {
  platform::Shell* shell = nullptr;
  platform::System* system = nullptr;
  platform::LoginItem* login_item = nullptr;
  platform::Opener* opener = nullptr;
  platform::DeepLinks* deep_links = nullptr;
  platform::Updater* updater = nullptr;
  // The system clipboard of the clipboard commands (null: they report it unavailable).
  platform::Pasteboard* pasteboard = nullptr;
  // The page-facing services (null: the shell service answers that it is not available).
  platform::Dialogs* dialogs = nullptr;
  platform::PageClipboard* page_clipboard = nullptr;
  platform::WindowStates* window_states = nullptr;
};

class Services {
 public:
  Services(config::AppConfig config, PlatformServices platform);

  const config::AppConfig& config() const { return config_; }
  platform::Shell& shell() { return *platform_.shell; }
  platform::System& system() { return *platform_.system; }
  platform::LoginItem& login_item() { return *platform_.login_item; }
  platform::Opener& opener() { return *platform_.opener; }
  platform::DeepLinks& deep_links() { return *platform_.deep_links; }
  platform::Updater* updater() { return platform_.updater; }
  platform::Pasteboard* pasteboard() { return platform_.pasteboard; }
  platform::Dialogs* dialogs() { return platform_.dialogs; }
  platform::PageClipboard* page_clipboard() { return platform_.page_clipboard; }
  platform::WindowStates* window_states() { return platform_.window_states; }
  platform::AssetScope& asset_scope() { return *asset_scope_; }
  std::shared_ptr<platform::AssetScope> asset_scope_handle() { return asset_scope_; }

  // Managed states, registered by the setup hook (null before).
  std::shared_ptr<background::CollectorState> collector() const { return collector_; }
  std::shared_ptr<startup::LinkedCanvas> linked_canvas() const { return linked_canvas_; }
  void register_collector(std::shared_ptr<background::CollectorState> s) { collector_ = std::move(s); }
  void register_linked_canvas(std::shared_ptr<startup::LinkedCanvas> s) { linked_canvas_ = std::move(s); }

  // Brings the main window forward.
  void show_main() { background::show(shell()); }
  // The two-step quit.
  void request_quit() { background::request_quit(shell()); }

 private:
  config::AppConfig config_;
  PlatformServices platform_;
  std::shared_ptr<platform::AssetScope> asset_scope_;
  std::shared_ptr<background::CollectorState> collector_;
  std::shared_ptr<startup::LinkedCanvas> linked_canvas_;
};

}  // namespace kd::app
