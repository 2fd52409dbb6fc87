// Browser sign-in commands. Start and finish run as tasks and do their work as one task on the
// blocking pool (a blocking task that does not complete answers "cloud_task_failed"); cancel runs
// on the main thread.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/state/app_state.hpp"
#include "app/channel/command.hpp"
#include "app/frame/frame.hpp"
#include "app/state/services.hpp"
#include "browser_login/browser_login.hpp"
#include "cloud_auth/runtime.hpp"
#include "core/tasks.hpp"

namespace kd::app {

namespace {

// The arguments of the browser sign-in.
namespace browser_login_args {
constexpr arg::OptionalText language{"language"};
}  // namespace browser_login_args

Reply cloud_auth_browser_start(const Context& context, const Call& call) {
  const auto [language] = KD_TRY_REPLY(read_args(call, browser_login_args::language));
  const auto runtime = KD_TRY_REPLY(cloud_runtime(context));
  std::string product_name = context.services != nullptr ? context.services->config().product_name : std::string();
  return from_json_text(run_cloud_task([&]() {
    std::optional<std::string_view> chosen;
    if (language) chosen = *language;
    return browser_login::browser_start(*runtime, product_name, chosen);
  }));
}

Reply cloud_auth_browser_finish(const Context& context, const Call&) {
  const auto runtime = KD_TRY_REPLY(cloud_runtime(context));
  browser_login::FinishOptions options;
  if (Services* services = context.services) options.bring_to_front = [services] { services->show_main(); };
  const auto status = KD_TRY_REPLY(run_cloud_task([&]() { return browser_login::browser_finish(*runtime, options); }));
  return Reply::json_text(status.to_json());
}

Reply cloud_auth_browser_cancel(const Context& context, const Call&) {
  return from_result(browser_login::browser_cancel(KD_TRY_REPLY(cloud_runtime(context))));
}

}  // namespace

void register_browser_login_commands(CommandTable& table) {
  table.add("cloud_auth_browser_start", Threading::task, cloud_auth_browser_start);
  table.add("cloud_auth_browser_finish", Threading::task, cloud_auth_browser_finish);
  table.add("cloud_auth_browser_cancel", Threading::main_thread, cloud_auth_browser_cancel);
}

}  // namespace kd::app
