/*
 * Knows the platform services by a fixed table and passes each call to the function of its family.
 * Callers have to ask is_platform_service first, because the dispatch itself refuses no name.
 */
#include "app/shell/shell_platform_services.hpp"

#include <array>

namespace kd::app {

namespace {

constexpr std::array<std::string_view, 13> kServices = {
    "dialog:open",         "dialog:save",          "dialog:message",       "dialog:confirm",
    "clipboard:read_text", "clipboard:write_text", "clipboard:read_image", "updater:check",
    "updater:download",    "updater:install",      "window_state:filename", "window_state:save",
    "window_state:restore",
};

}  // namespace

bool is_platform_service(std::string_view service) {
  for (auto s : kServices) {
    if (s == service) return true;
  }
  return false;
}

void run_platform_service(Services& services, std::string_view service, Call call, ReplyFn reply) {
  // `dialog:open` splits into the family `dialog` and the operation `open`, both views into
  // `service` that are valid only as long as it is.
  const auto colon = service.find(':');
  const std::string_view family = service.substr(0, colon);
  const std::string_view operation = service.substr(colon + 1);
  if (family == "dialog") return run_dialog_service(services, operation, std::move(call), std::move(reply));
  if (family == "clipboard") return run_clipboard_service(services, operation, std::move(call), std::move(reply));
  if (family == "updater") return run_updater_service(services, operation, std::move(call), std::move(reply));
  // Takes whatever family is not named above, which after the table check is window_state alone.
  run_window_state_service(services, operation, std::move(call), std::move(reply));
}

}  // namespace kd::app
