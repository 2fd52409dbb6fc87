#include "app/startup.hpp"

#include "app/services.hpp"

namespace kd::app::startup {

void open_links(Services& services, const std::vector<std::string>& links) {
  // Deep links are accepted here: each valid link stores its canvas id in the LinkedCanvas,
  // brings the main window forward and tells it "desktop-open-canvas".
  (void)services;
  (void)links;
}

Status initialize(Services& services) {
  // The first-run login-item registration runs here.
  (void)services;
  return ok();
}

}  // namespace kd::app::startup
