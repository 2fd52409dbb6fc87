// Outbox commands: the records of cloud-linked canvases, linking a canvas, transfer values, the
// workspace switch and the catalogue of the workspace that is not active. Store operations run
// through the outbox frame (app/frame/frame.hpp); the switch and the catalogue have frames of their own.
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/channel/command.hpp"
#include "app/frame/frame.hpp"
#include "app/state/app_state.hpp"
#include "cloud/outbox/outbox.hpp"
#include "cloud_auth/runtime.hpp"
#include "cloud_media/asset_cache.hpp"
#include "cloud_media/pending_download.hpp"
#include "storage/repository.hpp"

namespace kd::app {

namespace {

using cloud_auth::WorkspaceMode;
using outbox::OutboxError;
using outbox::SqliteOutbox;

std::string text(OutboxError error) { return std::string(outbox::message(error)); }

template <class T>
Result<T> as_result(outbox::Outcome<T>&& outcome) {
  if (!outcome) return fail(text(outcome.error()));
  return std::move(*outcome);
}

Status as_status(const outbox::Done& done) {
  if (!done) return fail(text(done.error()));
  return ok();
}

std::string records_json(const std::vector<outbox::OutboxCanvas>& records) {
  std::string out;
  json::Writer writer(out);
  writer.begin_array();
  for (const auto& record : records) writer.encoded(record.to_json());
  writer.end_array();
  return out;
}

Reply text_reply(Result<std::string>&& r) { return r ? Reply::json_text(std::move(*r)) : Reply::error(r.error()); }

// ---- outbox frame commands

Reply outbox_list(const Context& context, const Call& call) {
  auto state = app_state(context);
  KD_TRY_REPLY(state);
  Args args(call);
  auto expected = args.u64("expectedGeneration");
  KD_TRY_REPLY(expected);
  return text_reply(with_outbox(**state, *expected, false, [](SqliteOutbox& box, const LeasedScope&) -> Result<std::string> {
    auto records = box.list();
    if (!records) return fail(text(records.error()));
    return records_json(*records);
  }));
}

Reply outbox_get(const Context& context, const Call& call) {
  auto state = app_state(context);
  KD_TRY_REPLY(state);
  Args args(call);
  auto expected = args.u64("expectedGeneration");
  KD_TRY_REPLY(expected);
  auto canvas_id = args.string("canvasId");
  KD_TRY_REPLY(canvas_id);
  return text_reply(with_outbox(**state, *expected, false, [&](SqliteOutbox& box, const LeasedScope&) -> Result<std::string> {
    auto record = box.get(*canvas_id);
    if (!record) return fail(text(record.error()));
    return *record ? (*record)->to_json() : std::string("null");
  }));
}

Reply outbox_enable(const Context& context, const Call& call) {
  auto state = app_state(context);
  KD_TRY_REPLY(state);
  Args args(call);
  auto expected = args.u64("expectedGeneration");
  KD_TRY_REPLY(expected);
  auto canvas_id = args.string("canvasId");
  KD_TRY_REPLY(canvas_id);
  return text_reply(with_outbox(**state, *expected, false, [&](SqliteOutbox& box, const LeasedScope&) -> Result<std::string> {
    auto record = box.enable_project(*canvas_id);
    if (!record) return fail(text(record.error()));
    return record->to_json();
  }));
}

Reply transfer_get(const Context& context, const Call& call) {
  auto state = app_state(context);
  KD_TRY_REPLY(state);
  Args args(call);
  auto expected = args.u64("expectedGeneration");
  KD_TRY_REPLY(expected);
  auto key = args.string("key");
  KD_TRY_REPLY(key);
  return text_reply(with_outbox(**state, *expected, false, [&](SqliteOutbox& box, const LeasedScope&) -> Result<std::string> {
    auto value = box.transfer_get(*key);
    if (!value) return fail(text(value.error()));
    return *value ? json::to_compact(**value) : std::string("null");
  }));
}

Reply transfer_put(const Context& context, const Call& call) {
  auto state = app_state(context);
  KD_TRY_REPLY(state);
  Args args(call);
  auto expected = args.u64("expectedGeneration");
  KD_TRY_REPLY(expected);
  auto key = args.string("key");
  KD_TRY_REPLY(key);
  auto value = args.value("value");
  KD_TRY_REPLY(value);
  return from_result(with_outbox(**state, *expected, false, [&](SqliteOutbox& box, const LeasedScope&) -> Status {
    return as_status(box.transfer_put(*key, *value));
  }));
}

// ---- answers of the server, live bindings, adopting and resolving

// A block reason, by the command surface's decoding.
Result<std::string> reason_arg(const Args& args) {
  return args.variant("reason", {"needs_login", "quota_exceeded", "conflict", "remote_deleted", "error"});
}

Reply outbox_ack(const Context& context, const Call& call) {
  auto state = app_state(context);
  KD_TRY_REPLY(state);
  Args args(call);
  auto expected = args.u64("expectedGeneration");
  KD_TRY_REPLY(expected);
  auto canvas_id = args.string("canvasId");
  KD_TRY_REPLY(canvas_id);
  auto mutation_id = args.string("mutationId");
  KD_TRY_REPLY(mutation_id);
  auto revision = args.string("revision");
  KD_TRY_REPLY(revision);
  return text_reply(with_outbox(**state, *expected, false, [&](SqliteOutbox& box, const LeasedScope&) -> Result<std::string> {
    auto record = box.acknowledge(*canvas_id, *mutation_id, *revision);
    if (!record) return fail(text(record.error()));
    return record->to_json();
  }));
}

Reply outbox_block(const Context& context, const Call& call) {
  auto state = app_state(context);
  KD_TRY_REPLY(state);
  Args args(call);
  auto expected = args.u64("expectedGeneration");
  KD_TRY_REPLY(expected);
  auto canvas_id = args.string("canvasId");
  KD_TRY_REPLY(canvas_id);
  auto mutation_id = args.string("mutationId");
  KD_TRY_REPLY(mutation_id);
  auto reason = reason_arg(args);
  KD_TRY_REPLY(reason);
  return text_reply(with_outbox(**state, *expected, false, [&](SqliteOutbox& box, const LeasedScope&) -> Result<std::string> {
    auto record = box.block(*canvas_id, *mutation_id, *outbox::reason_named(*reason));
    if (!record) return fail(text(record.error()));
    return record->to_json();
  }));
}

Reply outbox_resume(const Context& context, const Call& call) {
  auto state = app_state(context);
  KD_TRY_REPLY(state);
  Args args(call);
  auto expected = args.u64("expectedGeneration");
  KD_TRY_REPLY(expected);
  auto canvas_id = args.string("canvasId");
  KD_TRY_REPLY(canvas_id);
  auto reason = reason_arg(args);
  KD_TRY_REPLY(reason);
  return text_reply(with_outbox(**state, *expected, false, [&](SqliteOutbox& box, const LeasedScope&) -> Result<std::string> {
    auto record = box.resume(*canvas_id, *outbox::reason_named(*reason));
    if (!record) return fail(text(record.error()));
    return record->to_json();
  }));
}

Reply mark_live(const Context& context, const Call& call) {
  auto state = app_state(context);
  KD_TRY_REPLY(state);
  Args args(call);
  auto expected = args.u64("expectedGeneration");
  KD_TRY_REPLY(expected);
  auto workspace = args.value("workspace");
  KD_TRY_REPLY(workspace);
  auto canvas_id = args.string("canvasId");
  KD_TRY_REPLY(canvas_id);
  auto revision = args.string("revision");
  KD_TRY_REPLY(revision);
  auto expected_mutation = args.optional_string("expectedMutation");
  KD_TRY_REPLY(expected_mutation);
  return from_result(with_outbox(**state, *expected, false, [&](SqliteOutbox& box, const LeasedScope&) -> Status {
    std::optional<std::string_view> mutation;
    if (*expected_mutation) mutation = **expected_mutation;
    return as_status(box.mark_live(std::move(*workspace), *canvas_id, *revision, mutation));
  }));
}

Reply live_bindings(const Context& context, const Call& call) {
  auto state = app_state(context);
  KD_TRY_REPLY(state);
  Args args(call);
  auto expected = args.u64("expectedGeneration");
  KD_TRY_REPLY(expected);
  return text_reply(with_outbox(**state, *expected, false, [](SqliteOutbox& box, const LeasedScope&) -> Result<std::string> {
    auto bindings = box.live_bindings();
    if (!bindings) return fail(text(bindings.error()));
    std::string out;
    json::Writer writer(out);
    writer.begin_object();
    for (const auto& [canvas_id, binding] : *bindings) writer.member(canvas_id, binding);
    writer.end_object();
    return out;
  }));
}

// Adopt and resolve: account mode only; the store operation and the account workspace load run
// in one task under the same session mutex, and the reply is the load result in its field order.
Reply adopt_or_resolve(const Context& context, const Call& call, bool resolve) {
  auto state = app_state(context);
  KD_TRY_REPLY(state);
  Args args(call);
  auto expected = args.u64("expectedGeneration");
  KD_TRY_REPLY(expected);
  auto canvas_id = args.string("canvasId");
  KD_TRY_REPLY(canvas_id);
  auto project = args.value("project");
  KD_TRY_REPLY(project);
  auto revision = args.string("revision");
  KD_TRY_REPLY(revision);
  return text_reply(with_outbox(**state, *expected, true, [&](SqliteOutbox& box, const LeasedScope&) -> Result<std::string> {
    auto changed = resolve ? box.resolve_conflict(*canvas_id, *project, *revision)
                           : box.adopt_project(*canvas_id, *project, *revision);
    if (!changed) return fail(text(changed.error()));
    auto loaded = outbox::cloud_load(box);
    if (!loaded) return fail(loaded.error());
    return loaded->to_json();
  }));
}

// ---- the workspace switch

// The local workspace load: the library's repository, or the text of its start-up failure.
Result<storage::LoadResult> load_local(const AppState& state) {
  if (!state.repository) return fail(std::string(frame_text::account_repository_poisoned));
  auto repository = state.repository->lock();
  if (!repository) return fail(std::string(frame_text::account_repository_poisoned));
  const auto& opened = repository->get();
  if (!opened) return fail(opened.error());
  return (*opened)->load();
}

// The account workspace reloaded through the outbox kept for the current generation.
Result<storage::LoadResult> reload_cloud(const cloud_auth::CloudRuntime& runtime, cloud_auth::SessionState& session,
                                         const cloud_auth::ScopeLease& lease) {
  if (!lease.account) return cloud_auth::fail_with(cloud_auth::code::session_required);
  auto box = kept_outbox(session, runtime.base(), *lease.account);
  if (!box) return fail(box.error());
  auto loaded = outbox::cloud_load(**box);
  if (!loaded) drop_kept_outbox(session);
  return loaded;
}

// The load result with the session's generation, mode and account, keys in byte order. Written
// straight from the loaded tree: the workspace is neither copied into a reply tree nor walked twice.
std::string select_reply(const storage::LoadResult& loaded, const cloud_auth::CloudStatus& status) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object().key("accountId");
  if (status.account_id) {
    writer.string(*status.account_id);
  } else {
    writer.null();
  }
  writer.member("assetsDir", loaded.assets_dir)
      .member("backupAvailable", loaded.backup_available)
      .member("generation", status.generation)
      .member("mode", cloud_auth::mode_text(status.mode))
      .member("recovered", loaded.recovered)
      .key("workspace");
  if (loaded.workspace) {
    writer.value(*loaded.workspace);
  } else {
    writer.null();
  }
  writer.end_object();
  return out;
}

Reply workspace_select(const Context& context, const Call& call) {
  auto state = app_state(context);
  KD_TRY_REPLY(state);
  Args args(call);
  auto expected = args.u64("expectedGeneration");
  KD_TRY_REPLY(expected);
  auto mode_name = args.variant("mode", {"local", "cloud"});
  KD_TRY_REPLY(mode_name);
  const WorkspaceMode requested = *mode_name == "cloud" ? WorkspaceMode::cloud : WorkspaceMode::local;
  auto runtime = cloud_runtime(**state);
  KD_TRY_REPLY(runtime);
  const AppState& app = **state;

  return text_reply(run_cloud_task([&]() -> Result<std::string> {
    auto lease = (*runtime)->scope(*expected);
    if (!lease) return fail(lease.error());
    storage::LoadResult loaded;
    cloud_auth::CloudStatus status;
    {
      auto session = (*runtime)->lock();
      if (!session) return fail(session.error());
      cloud_auth::SessionState& s = **session;
      if (s.generation != *expected) return cloud_auth::fail_with(cloud_auth::code::stale_session);
      if (requested == s.mode) {
        // A reload of the active workspace: nothing in the session changes.
        status = cloud_auth::CloudRuntime::status_locked(s);
        auto r = requested == WorkspaceMode::cloud ? reload_cloud(**runtime, s, *lease) : load_local(app);
        if (!r) return fail(r.error());
        loaded = std::move(*r);
      } else {
        std::shared_ptr<storage::RepositorySlot> account_repository;
        std::optional<outbox::SqliteOutbox> switched_outbox;
        if (requested == WorkspaceMode::cloud) {
          const cloud_auth::PersistedSession* live = s.live_session();
          if (live == nullptr) return cloud_auth::fail_with(cloud_auth::code::session_required);
          auto account = cloud_auth::account_namespace(live->account_id);
          if (!account) return fail(account.error());
          auto cache = cloud_media::AccountAssetCache::open((*runtime)->base(), *account);
          if (!cache) return cloud_auth::fail_with(cloud_auth::code::storage_failed);
          // Leftovers of downloads killed before they finished.
          cloud_media::remove_abandoned_downloads(cache->root());
          auto repository = storage::Repository::open(account->directory((*runtime)->base()));
          if (!repository) return fail(repository.error());
          // A failed load closes the repository and the outbox opened for the switch. The outbox
          // stays open for the new generation when the switch succeeds: closing it would write its
          // log back (tens of milliseconds with the session mutex held), and the saves to come use
          // it. A connection kept that no longer answers as a fresh open would is closed first.
          if (!lease->account) return cloud_auth::fail_with(cloud_auth::code::session_required);
          settle_kept_outbox(s);
          auto box = outbox::SqliteOutbox::open((*runtime)->base(), *lease->account);
          if (!box) return fail(box.error());
          auto r = outbox::cloud_load(*box);
          if (!r) return fail(r.error());
          loaded = std::move(*r);
          switched_outbox.emplace(std::move(*box));
          account_repository = std::make_shared<storage::RepositorySlot>(
              Result<std::shared_ptr<storage::Repository>>(std::make_shared<storage::Repository>(std::move(*repository))));
        } else {
          auto r = load_local(app);
          if (!r) return fail(r.error());
          loaded = std::move(*r);
        }
        s.repository = std::move(account_repository);
        s.mode = requested;
        s.advance_generation();
        if (switched_outbox) keep_outbox(s, *lease->account, std::move(*switched_outbox));
        status = cloud_auth::CloudRuntime::status_locked(s);
      }
    }
    // Every successful select empties the clipboard memory for the generation now current; the
    // switch itself stands even when the clipboard mutex is poisoned.
    if (auto reset = reset_clipboard_memory(app, status.generation); !reset) return fail(reset.error());
    return select_reply(loaded, status);
  }));
}

// ---- the inactive canvas catalogue

Reply inactive_canvas_catalog(const Context& context, const Call& call) {
  auto state = app_state(context);
  KD_TRY_REPLY(state);
  Args args(call);
  auto expected = args.u64("expectedGeneration");
  KD_TRY_REPLY(expected);
  auto runtime = cloud_runtime(**state);
  KD_TRY_REPLY(runtime);
  const AppState& app = **state;

  return text_reply(run_cloud_task([&]() -> Result<std::string> {
    auto scope = (*runtime)->scope(*expected);
    if (!scope) return fail(scope.error());
    auto lease = (*runtime)->lease(*expected);
    if (!lease) return fail(std::move(lease.error().text));
    auto entries = (*runtime)->with_lease(*lease, [&](cloud_auth::SessionState& session) -> Result<std::vector<json::Value>> {
      if (scope->mode == WorkspaceMode::cloud) {
        if (!app.repository) return fail(std::string(frame_text::account_repository_poisoned));
        auto repository = app.repository->lock();
        if (!repository) return fail(std::string(frame_text::account_repository_poisoned));
        const auto& opened = repository->get();
        if (!opened) return fail(opened.error());
        return (*opened)->canvas_catalog();
      }
      settle_kept_outbox(session);
      return as_result(SqliteOutbox::stored_canvas_catalog((*runtime)->base(), lease->account_namespace));
    });
    if (!entries) return fail(entries.error());
    std::string out;
    json::Writer writer(out);
    writer.begin_object().member("accountId", lease->account_id).key("projects").begin_array();
    for (const auto& entry : *entries) writer.value(entry);
    writer.end_array().end_object();
    return out;
  }));
}

}  // namespace

void register_outbox_commands(CommandTable& table) {
  table.add("cloud_outbox_list", Threading::task, outbox_list);
  table.add("cloud_outbox_get", Threading::task, outbox_get);
  table.add("cloud_outbox_enable", Threading::task, outbox_enable);
  table.add("cloud_outbox_ack", Threading::task, outbox_ack);
  table.add("cloud_outbox_block", Threading::task, outbox_block);
  table.add("cloud_outbox_resume", Threading::task, outbox_resume);
  table.add("cloud_mark_live", Threading::task, mark_live);
  table.add("cloud_live_bindings", Threading::task, live_bindings);
  table.add("cloud_outbox_adopt", Threading::task,
            [](const Context& context, const Call& call) { return adopt_or_resolve(context, call, false); });
  table.add("cloud_outbox_resolve_conflict", Threading::task,
            [](const Context& context, const Call& call) { return adopt_or_resolve(context, call, true); });
  table.add("cloud_transfer_get", Threading::task, transfer_get);
  table.add("cloud_transfer_put", Threading::task, transfer_put);
  table.add("cloud_workspace_select", Threading::task, workspace_select);
  table.add("cloud_inactive_canvas_catalog", Threading::task, inactive_canvas_catalog);
}

}  // namespace kd::app
