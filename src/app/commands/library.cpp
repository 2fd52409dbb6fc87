// Local library commands: the workspace load, save and checkpoint, and the local backups.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/state/app_state.hpp"
#include "app/channel/channel.hpp"
#include "app/channel/command.hpp"
#include "app/frame/frame.hpp"
#include "cloud/outbox/outbox.hpp"
#include "cloud_auth/runtime.hpp"
#include "cloud_auth/session.hpp"
#include "core/tasks.hpp"
#include "storage/canvas_memo.hpp"
#include "storage/repository.hpp"

namespace kd::app {

namespace {

// ---- The account workspace ----
// While the account workspace is active, the workspace lives in the account's outbox: loads and
// saves run in one blocking task under the session mutex after the lease is checked again (same
// generation, mode and account, an unexpired session, an account present), the outbox opened for
// the one load or save and closed before the mutex is released.

// The outbox of the lease's account, opened for one operation.
Result<outbox::SqliteOutbox> open_account_outbox(cloud_auth::SessionState& session, const LeasedScope& scope) {
  if (!scope.lease.account) return cloud_auth::fail_with(cloud_auth::code::session_required);
  return open_outbox(session, scope.runtime->base(), *scope.lease.account);
}

Result<storage::LoadResult> load_account_workspace(const LeasedScope& scope) {
  return scope.runtime->with_scope(scope.lease, [&](cloud_auth::SessionState& session) -> Result<storage::LoadResult> {
    auto box = KD_TRY(open_account_outbox(session, scope));
    return outbox::cloud_load(box);
  });
}

// The plain save: no snapshot and no backup exist for the account workspace. The canvases the
// outbox describes now go to `described`; `composed` runs once they are there.
Status save_account_workspace(const LeasedScope& scope, const storage::DocumentParts& parts,
                              std::vector<std::pair<std::size_t, storage::KnownCanvas>>& described,
                              const std::function<void()>& composed) {
  return scope.runtime->with_scope(scope.lease, [&](cloud_auth::SessionState& session) -> Status {
    auto box = KD_TRY(open_account_outbox(session, scope));
    KD_TRY_ELSE(box.save_workspace_inner(parts, std::nullopt, &described, composed), outbox::fail_with);
    return ok();
  });
}

bool account_mode(const LeasedScope& scope) { return scope.lease.mode == cloud_auth::WorkspaceMode::cloud; }

// The arguments of the library family. The generation is optional and read last.
namespace library_args {
constexpr auto generation = arg::optional_generation;
constexpr arg::JsonRef workspace{"workspace"};
constexpr arg::I64 backup_id{"id"};
}  // namespace library_args

// ---- Bodies ----

Reply workspace_load(const Context& context, const Call& call) {
  AppState* state = KD_TRY_REPLY(app_state(context));
  const auto [expected] = KD_TRY_REPLY(read_args(call, library_args::generation));
  const LeasedScope scope = KD_TRY_REPLY(scope_for(*state, expected));
  const auto loaded = KD_TRY_REPLY(
      account_mode(scope) ? run_cloud_task([&scope] { return load_account_workspace(scope); })
                          : with_repository(*state, scope, [](storage::Repository& repo) { return repo.load(); }));
  return Reply::json_text(loaded.to_json());
}

Reply workspace_save(const Context& context, Call call, bool checkpoint) {
  // The state's failure is the reply only once the body has been read.
  auto state = app_state(context);
  // Held for the whole save: a save may still run on the pool while the program ends.
  const std::shared_ptr<storage::CanvasMemo> memo = state ? (*state)->saved_canvases : nullptr;
  // A body handed over unread is read here, the canvases saved last time set aside; a body that
  // is not of the plain form is read whole, with the channel's failure text. Once read, what the
  // save needs of the body is in `parsed` and `read`: the body's buffer then takes the document's
  // compact text. The canvases read alone lie in it compact already (see CanvasMemo::read).
  const bool own_body = !call.args && call.raw_body && json_content(call.headers);
  std::optional<storage::CanvasMemo::Read> read;
  Call parsed;
  std::shared_ptr<std::string> room;
  if (own_body) {
    room = std::make_shared<std::string>(std::move(*call.raw_body));
    call.raw_body.reset();
    const std::string_view text = *room;
    parsed.name = call.name;
    if (memo != nullptr) read = memo->read(room);
    if (read) {
      parsed.args = std::move(read->args);
    } else {
      parsed.args = KD_TRY_REPLY(json::parse(text));
    }
  }
  const Call& body = own_body ? parsed : call;
  AppState* app = KD_TRY_REPLY(state);
  const auto [document, expected] = KD_TRY_REPLY(read_args(body, library_args::workspace, library_args::generation));
  const LeasedScope scope = KD_TRY_REPLY(scope_for(*app, expected));
  const bool account = account_mode(scope);
  const auto places = read ? read->places() : std::vector<const storage::KnownCanvas*>();
  const storage::DocumentParts parts{document, places, std::move(room)};
  std::vector<std::pair<std::size_t, storage::KnownCanvas>> fresh;
  // The canvases are kept as soon as the text lies around them, and what was read of the body is
  // let go of: the canvases of the save before, in the buffer of that save's body, are no longer
  // held while the database is written. Nothing rewrites the text after that.
  const auto composed = [&] {
    if (!read) return;
    memo->keep(*read, std::move(fresh));
    read.reset();
  };
  Status saved = ok();
  if (account) {
    // A checkpoint is a plain save in the account workspace.
    saved = run_cloud_task([&] { return save_account_workspace(scope, parts, fresh, composed); });
  } else {
    saved = with_repository(*app, scope, [&](storage::Repository& repo) {
      return checkpoint ? repo.checkpoint(parts, &fresh, composed) : repo.save(parts, false, &fresh, composed);
    });
  }
  return from_result(saved);
}

Reply backups_list(const Context& context, const Call& call) {
  AppState* state = KD_TRY_REPLY(app_state(context));
  const auto [expected] = KD_TRY_REPLY(read_args(call, library_args::generation));
  const auto list =
      KD_TRY_REPLY(with_repository(*state, expected, [](storage::Repository& repo) { return repo.backups(); }));
  return Reply::json_text(storage::backups_to_json(list));
}

Reply backup_restore(const Context& context, const Call& call) {
  AppState* state = KD_TRY_REPLY(app_state(context));
  const auto [id, expected] = KD_TRY_REPLY(read_args(call, library_args::backup_id, library_args::generation));
  return from_result(with_repository(*state, expected, [&](storage::Repository& repo) { return repo.restore(id); }));
}

}  // namespace

void register_library_commands(CommandTable& table) {
  table.add("load_workspace", Threading::task, workspace_load);
  // The saves read their own body: the canvases saved last time are set aside before parsing.
  table.add_owning(
      "save_workspace", Threading::task,
      [](const Context& context, Call call) { return workspace_save(context, std::move(call), false); },
      kDefaultBodyLimit, JsonBody::own);
  table.add_owning(
      "checkpoint_workspace", Threading::task,
      [](const Context& context, Call call) { return workspace_save(context, std::move(call), true); },
      kDefaultBodyLimit, JsonBody::own);
  table.add("list_backups", Threading::task, backups_list);
  table.add("restore_backup", Threading::task, backup_restore);
}

}  // namespace kd::app
