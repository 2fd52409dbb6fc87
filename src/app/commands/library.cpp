// Local library commands: the workspace load, save and checkpoint, and the local backups.
#include <cstdint>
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
// generation, mode and account, an unexpired session, an account present).

Result<storage::LoadResult> load_account_workspace(const LeasedScope& scope) {
  return scope.runtime->with_scope(scope.lease, [&](cloud_auth::SessionState&) -> Result<storage::LoadResult> {
    if (!scope.lease.account) return cloud_auth::fail_with(cloud_auth::code::session_required);
    return outbox::cloud_load(scope.runtime->base(), *scope.lease.account);
  });
}

// The plain save: no snapshot and no backup exist for the account workspace.
Status save_account_workspace(const LeasedScope& scope, const json::Value& document) {
  return scope.runtime->with_scope(scope.lease, [&](cloud_auth::SessionState& session) -> Status {
    auto box = kept_outbox(session, scope);
    if (!box) return fail(box.error());
    auto saved = (*box)->save_workspace_inner(document, std::nullopt);
    if (!saved) {
      drop_kept_outbox(session);
      return fail(std::string(outbox::message(saved.error())));
    }
    return ok();
  });
}

bool account_mode(const LeasedScope& scope) { return scope.lease.mode == cloud_auth::WorkspaceMode::cloud; }

// ---- Bodies ----

Reply workspace_load(const Context& context, const Call& call) {
  auto state = app_state(context);
  KD_TRY_REPLY(state);
  Args args(call);
  auto expected = args.optional_u64("expectedGeneration");
  KD_TRY_REPLY(expected);
  auto scope = scope_for(**state, *expected);
  KD_TRY_REPLY(scope);
  auto loaded = account_mode(*scope)
                    ? run_cloud_task([&scope] { return load_account_workspace(*scope); })
                    : with_repository(**state, *scope, [](storage::Repository& repo) { return repo.load(); });
  KD_TRY_REPLY(loaded);
  return Reply::json_text(loaded->to_json());
}

// The canvases of the last local save, shared by every workspace (what a canvas's bytes give
// depends on them alone). Never destroyed: a save may still run on the pool at exit.
storage::CanvasMemo& canvas_memo() {
  static auto* memo = new storage::CanvasMemo();
  return *memo;
}

// Whether the account workspace is open now. Its saves read the whole tree, so the canvases kept
// from local saves are not looked up for them (hashing every canvas would only cost).
bool account_workspace_open(const Context& context) {
  if (context.state == nullptr || !context.state->scope_runtime) return false;
  auto held = (*context.state->scope_runtime)->lock();
  return held && (**held).mode == cloud_auth::WorkspaceMode::cloud;
}

Reply workspace_save(const Context& context, const Call& call, bool checkpoint) {
  // A body handed over unread is read here, the canvases saved last time set aside; a body that
  // is not of the plain form is read whole, with the channel's failure text.
  const std::string* text = !call.args && call.raw_body && json_content(call.headers) ? &*call.raw_body : nullptr;
  std::optional<storage::CanvasMemo::Read> read;
  Call parsed;
  if (text != nullptr) {
    parsed.name = call.name;
    if (!account_workspace_open(context)) read = canvas_memo().read(*text);
    if (read) {
      parsed.args = std::move(read->args);
    } else {
      auto whole = json::parse(*text);
      if (!whole) return Reply::error(whole.error());
      parsed.args = std::move(*whole);
    }
  }
  const Call& body = text != nullptr ? parsed : call;
  auto state = app_state(context);
  KD_TRY_REPLY(state);
  Args args(body);
  auto document = args.value_ref("workspace");
  KD_TRY_REPLY(document);
  auto expected = args.optional_u64("expectedGeneration");
  KD_TRY_REPLY(expected);
  auto scope = scope_for(**state, *expected);
  KD_TRY_REPLY(scope);
  if (account_mode(*scope)) {
    // The account workspace reads the whole tree. A checkpoint is a plain save there.
    if (read) {
      auto filled = read->read_known(*parsed.args, *text);
      KD_TRY_REPLY(filled);
    }
    return from_result(run_cloud_task([&scope, &document] { return save_account_workspace(*scope, *document); }));
  }
  const auto places = read ? read->places() : std::vector<const storage::KnownCanvas*>();
  const storage::DocumentParts parts{*document, places};
  std::vector<std::pair<std::size_t, storage::KnownCanvas>> fresh;
  auto saved = with_repository(**state, *scope, [&](storage::Repository& repo) {
    return checkpoint ? repo.checkpoint(parts, &fresh) : repo.save(parts, false, &fresh);
  });
  if (saved && read) canvas_memo().keep(*read, *text, std::move(fresh));
  return from_result(saved);
}

Reply backups_list(const Context& context, const Call& call) {
  auto state = app_state(context);
  KD_TRY_REPLY(state);
  Args args(call);
  auto expected = args.optional_u64("expectedGeneration");
  KD_TRY_REPLY(expected);
  auto list = with_repository(**state, *expected, [](storage::Repository& repo) { return repo.backups(); });
  KD_TRY_REPLY(list);
  return Reply::json_text(storage::backups_to_json(*list));
}

Reply backup_restore(const Context& context, const Call& call) {
  auto state = app_state(context);
  KD_TRY_REPLY(state);
  Args args(call);
  auto id = args.i64("id");
  KD_TRY_REPLY(id);
  auto expected = args.optional_u64("expectedGeneration");
  KD_TRY_REPLY(expected);
  auto restored = with_repository(**state, *expected, [&](storage::Repository& repo) { return repo.restore(*id); });
  return from_result(restored);
}

}  // namespace

void register_library_commands(CommandTable& table) {
  table.add("load_workspace", Threading::task, workspace_load);
  table.add("save_workspace", Threading::task,
            [](const Context& context, const Call& call) { return workspace_save(context, call, false); });
  table.add("checkpoint_workspace", Threading::task,
            [](const Context& context, const Call& call) { return workspace_save(context, call, true); });
  table.add("list_backups", Threading::task, backups_list);
  table.add("restore_backup", Threading::task, backup_restore);
}

}  // namespace kd::app
