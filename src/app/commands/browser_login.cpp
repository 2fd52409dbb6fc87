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

Result<std::shared_ptr<cloud_auth::CloudRuntime>> runtime_of(const Context& context) {
  auto state = app_state(context);
  if (!state) return fail(state.error());
  return cloud_runtime(**state);
}

Reply cloud_auth_browser_start(const Context& context, const Call& call) {
  Args args(call);
  auto language = args.optional_string("language");
  KD_TRY_REPLY(language);
  auto runtime = runtime_of(context);
  KD_TRY_REPLY(runtime);
  std::string product_name = context.services != nullptr ? context.services->config().product_name : std::string();
  auto reply = run_cloud_task([&]() {
    std::optional<std::string_view> chosen;
    if (*language) chosen = **language;
    return browser_login::browser_start(**runtime, product_name, chosen);
  });
  KD_TRY_REPLY(reply);
  return Reply::json_text(std::move(*reply));
}

Reply cloud_auth_browser_finish(const Context& context, const Call&) {
  auto runtime = runtime_of(context);
  KD_TRY_REPLY(runtime);
  browser_login::FinishOptions options;
  if (Services* services = context.services) options.bring_to_front = [services] { services->show_main(); };
  auto status = run_cloud_task([&]() { return browser_login::browser_finish(**runtime, options); });
  KD_TRY_REPLY(status);
  return Reply::json_text(status->to_json());
}

Reply cloud_auth_browser_cancel(const Context& context, const Call&) {
  auto runtime = runtime_of(context);
  KD_TRY_REPLY(runtime);
  return from_result(browser_login::browser_cancel(*runtime));
}

}  // namespace

void register_browser_login_commands(CommandTable& table) {
  table.add("cloud_auth_browser_start", Threading::task, cloud_auth_browser_start);
  table.add("cloud_auth_browser_finish", Threading::task, cloud_auth_browser_finish);
  table.add("cloud_auth_browser_cancel", Threading::main_thread, cloud_auth_browser_cancel);
}

}  // namespace kd::app
