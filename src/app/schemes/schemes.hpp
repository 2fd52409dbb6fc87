#pragma once
// The URL schemes the web views load from besides the command channel:
// - the page scheme serves the built-in interface, HTML with the content security policy header;
// - "asset" serves files inside the asset scope (GET/HEAD, one byte range → 206);
// - "cloudasset" serves account media of the active account workspace (cloud_media/media_scheme.hpp).
// URLs of files are "<scheme>://localhost/" followed by the path percent-encoded as one component.
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>
#include <string>

#include "app/state/app_state.hpp"
#include "config/app_config.hpp"
#include "platform/asset_scope.hpp"
#include "platform/scheme.hpp"

namespace kd::app {

// Serves the built-in interface. Answers on the calling thread.
void handle_page(const config::AppConfig& config, const platform::SchemeRequest& request,
                 const platform::Responder& respond);

// One file of the interface: its MIME type and bytes.
struct PageFile {
  std::string mime;
  std::string_view bytes;
};
using PageLookup = std::function<std::optional<PageFile>(std::string_view path)>;
// The same with another source of files (test hosts serve fixture pages this way).
void handle_page_from(const config::AppConfig& config, const PageLookup& lookup, const platform::SchemeRequest& request,
                      const platform::Responder& respond);

// The file work runs on the blocking pool; the response is given from there.
void handle_asset(std::shared_ptr<platform::AssetScope> scope, const std::string& origin,
                  platform::SchemeRequest request, platform::Responder respond);

// The same request function, synchronous (for the loopback transport and tests).
platform::SchemeResponse asset_response(const platform::AssetScope& scope, const std::string& origin,
                                        const platform::SchemeRequest& request);

// Account media: one task on the blocking pool per request. A whole-file reply comes with a
// streamed body that the transport drains.
void handle_cloudasset(const AppState* state, const std::string& origin, platform::SchemeRequest request,
                       platform::Responder respond);

// The same request function, synchronous (kdcall and tests). Every method is answered.
platform::SchemeResponse cloudasset_response(const AppState* state, const std::string& origin,
                                             const platform::SchemeRequest& request);
// The page origins account media accept: the page's own first.
std::vector<std::string> cloudasset_origins(const std::string& page_origin);

// Largest slice one ranged reply carries; an open or longer range gets a shorter 206.
inline constexpr std::uint64_t kMaxRangeReply = 8ull * 1024 * 1024;

}  // namespace kd::app

namespace kd::app {

// Adds the configured asset scope ("$APPDATA/assets/**": the folder and everything below it) with
// $APPDATA resolved to the data directory. Patterns of another form are refused.
Status apply_configured_scope(const std::vector<std::string>& patterns, const std::filesystem::path& data_dir,
                              platform::AssetScope& scope);

}  // namespace kd::app
