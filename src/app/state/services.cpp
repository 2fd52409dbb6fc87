/*
 * Takes over the configuration, keeps the platform pointers and creates the asset scope.
 */
#include "app/state/services.hpp"

namespace kd::app {

Services::Services(config::AppConfig config, PlatformServices platform)
    : config_(std::move(config)), platform_(platform), asset_scope_(std::make_shared<platform::AssetScope>()) {}

}  // namespace kd::app
