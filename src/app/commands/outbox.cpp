// Outbox commands: the records of cloud-linked canvases, linking a canvas, transfer values, the
// workspace switch and the catalogue of the workspace that is not active. Store operations run
// through the outbox frame (app/frame/frame.hpp); the switch and the catalogue have frames of their own.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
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
using outbox::SqliteOutbox;

inline constexpr std::string_view kReasons[] = {"needs_login", "quota_exceeded", "conflict", "remote_deleted", "error"};
inline constexpr std::string_view kModes[] = {"local", "cloud"};

// A block reason, by its name.
struct Reason {
  using type = outbox::BlockReason;
  std::string_view key;
  Result<type> read(const Args& args) const { return *outbox::reason_named(KD_TRY(args.variant(key, kReasons))); }
};

// The arguments of the outbox family. Every command reads `expectedGeneration` first.
namespace outbox_args {
constexpr auto generation = arg::generation;
constexpr arg::Text canvas_id{"canvasId"}, mutation_id{"mutationId"}, revision{"revision"}, transfer_key{"key"};
constexpr arg::OptionalText expected_mutation{"expectedMutation"};
constexpr Reason reason{"reason"};
constexpr arg::Json project{"project"}, workspace{"workspace"}, value{"value"};
constexpr arg::Choice mode{"mode", kModes};
}  // namespace outbox_args

// ---- outbox frame commands: each work below gets the account's outbox and its arguments' values

// A command of the outbox frame: the state of the call, `expectedGeneration` and the command's own
// arguments `args` in their order, then `work(outbox, value...)` in the frame (for `account_only`,
// in account mode only). Its result, a JSON text or a Status, is the reply.
template <class Work, class... A>
Handler in_outbox(bool account_only, Work work, A... args) {
  return [=](const Context& context, const Call& call) -> Reply {
    AppState* state = KD_TRY_REPLY(app_state(context));
    auto values = KD_TRY_REPLY(read_args(call, outbox_args::generation, args...));
    auto done = with_outbox(*state, std::get<0>(values), account_only, [&](SqliteOutbox& box, const LeasedScope&) {
      return std::apply([&](std::uint64_t, auto&... own) { return work(box, own...); }, values);
    });
    if constexpr (std::is_same_v<decltype(done), Status>) {
      return from_result(done);
    } else {
      return from_json_text(std::move(done));
    }
  };
}

template <class Work, class... A>
Handler outbox_command(Work work, A... args) {
  return in_outbox(false, work, args...);
}

// Adopt and resolve: account mode only; the store operation and the account workspace load run
// in one task under the same session mutex, and the reply is the load result in its field order.
template <class Work, class... A>
Handler account_outbox_command(Work work, A... args) {
  return in_outbox(true, work, args...);
}

Result<std::string> record_json(outbox::Outcome<outbox::OutboxCanvas> record) {
  return KD_TRY_ELSE(std::move(record), outbox::fail_with).to_json();
}

Result<std::string> list_records(SqliteOutbox& box) { return records_json(KD_TRY_ELSE(box.list(), outbox::fail_with)); }

Result<std::string> get_record(SqliteOutbox& box, const std::string& canvas_id) {
  const auto record = KD_TRY_ELSE(box.get(canvas_id), outbox::fail_with);
  return record ? record->to_json() : std::string("null");
}

Result<std::string> enable_record(SqliteOutbox& box, const std::string& canvas_id) {
  return record_json(box.enable_project(canvas_id));
}

Result<std::string> transfer_get(SqliteOutbox& box, const std::string& key) {
  const auto value = KD_TRY_ELSE(box.transfer_get(key), outbox::fail_with);
  return value ? json::to_compact(*value) : std::string("null");
}

Status transfer_put(SqliteOutbox& box, const std::string& key, const json::Value& value) {
  KD_TRY_ELSE(box.transfer_put(key, value), outbox::fail_with);
  return ok();
}

// ---- answers of the server, live bindings, adopting and resolving

Result<std::string> acknowledge(SqliteOutbox& box, const std::string& canvas_id, const std::string& mutation_id,
                                const std::string& revision) {
  return record_json(box.acknowledge(canvas_id, mutation_id, revision));
}

Result<std::string> block(SqliteOutbox& box, const std::string& canvas_id, const std::string& mutation_id,
                          outbox::BlockReason reason) {
  return record_json(box.block(canvas_id, mutation_id, reason));
}

Result<std::string> resume(SqliteOutbox& box, const std::string& canvas_id, outbox::BlockReason reason) {
  return record_json(box.resume(canvas_id, reason));
}

Status mark_live(SqliteOutbox& box, json::Value& workspace, const std::string& canvas_id, const std::string& revision,
                 const std::optional<std::string>& expected_mutation) {
  std::optional<std::string_view> mutation;
  if (expected_mutation) mutation = *expected_mutation;
  KD_TRY_ELSE(box.mark_live(std::move(workspace), canvas_id, revision, mutation), outbox::fail_with);
  return ok();
}

Result<std::string> live_bindings(SqliteOutbox& box) {
  const auto bindings = KD_TRY_ELSE(box.live_bindings(), outbox::fail_with);
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  for (const auto& [canvas_id, binding] : bindings) writer.member(canvas_id, binding);
  writer.end_object();
  return out;
}

// The account workspace as loaded after `changed`.
Result<std::string> reloaded(SqliteOutbox& box, outbox::Done changed) {
  KD_TRY_ELSE(std::move(changed), outbox::fail_with);
  return KD_TRY(outbox::cloud_load(box)).to_json();
}

Result<std::string> adopt(SqliteOutbox& box, const std::string& canvas_id, const json::Value& project,
                          const std::string& revision) {
  return reloaded(box, box.adopt_project(canvas_id, project, revision));
}

Result<std::string> resolve_conflict(SqliteOutbox& box, const std::string& canvas_id, const json::Value& project,
                                     const std::string& revision) {
  return reloaded(box, box.resolve_conflict(canvas_id, project, revision));
}

// ---- the workspace switch

// `work(repository)` -> Result<T> with the local library's repository locked: "cloud_storage_failed"
// when its mutex is poisoned, the text of its start-up failure when it did not open.
template <class F>
auto with_local_repository(const AppState& state, F&& work) -> std::invoke_result_t<F, storage::Repository&> {
  if (!state.repository) return fail(std::string(frame_text::account_repository_poisoned));
  auto repository = state.repository->lock();
  if (!repository) return fail(std::string(frame_text::account_repository_poisoned));
  return work(*KD_TRY(repository->get()));
}

// The local workspace load.
Result<storage::LoadResult> load_local(const AppState& state) {
  return with_local_repository(state, [](storage::Repository& repository) { return repository.load(); });
}

using Bindings = std::map<std::string, std::string>;

// The account workspace loaded from its outbox, with the outbox's live bindings: the page needs
// both before it shows the workspace, and reads them in one call instead of two in a row.
Result<storage::LoadResult> load_cloud(SqliteOutbox& box, Bindings& bindings) {
  auto loaded = KD_TRY(outbox::cloud_load(box));
  bindings = KD_TRY_ELSE(box.live_bindings(), outbox::fail_with);
  return loaded;
}

// The account workspace reloaded, the outbox opened for it alone.
Result<storage::LoadResult> reload_cloud(const cloud_auth::CloudRuntime& runtime, cloud_auth::SessionState& session,
                                         const cloud_auth::ScopeLease& lease, Bindings& bindings) {
  if (!lease.account) return cloud_auth::fail_with(cloud_auth::code::session_required);
  auto box = KD_TRY(open_outbox(session, runtime.base(), *lease.account));
  return load_cloud(box, bindings);
}

// The load result with the session's generation, mode and account (and, for the account
// workspace, its live bindings), keys in byte order. Written straight from the loaded tree: the
// workspace is neither copied into a reply tree nor walked twice.
std::string select_reply(const storage::LoadResult& loaded, const cloud_auth::CloudStatus& status,
                         const std::optional<Bindings>& bindings) {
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
      .member("generation", status.generation);
  if (bindings) {
    writer.key("liveBindings").begin_object();
    for (const auto& [canvas_id, binding] : *bindings) writer.member(canvas_id, binding);
    writer.end_object();
  }
  writer.member("mode", cloud_auth::mode_text(status.mode))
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
  AppState* state = KD_TRY_REPLY(app_state(context));
  const auto [expected, mode_name] = KD_TRY_REPLY(read_args(call, outbox_args::generation, outbox_args::mode));
  const WorkspaceMode requested = mode_name == "cloud" ? WorkspaceMode::cloud : WorkspaceMode::local;
  const auto runtime = KD_TRY_REPLY(cloud_runtime(*state));
  const AppState& app = *state;

  return from_json_text(run_cloud_task([&]() -> Result<std::string> {
    const cloud_auth::ScopeLease lease = KD_TRY(runtime->scope(expected));
    storage::LoadResult loaded;
    cloud_auth::CloudStatus status;
    std::optional<Bindings> bindings;
    if (requested == WorkspaceMode::cloud) bindings.emplace();
    {
      auto session = KD_TRY(runtime->lock());
      cloud_auth::SessionState& s = *session;
      if (s.generation != expected) return cloud_auth::fail_with(cloud_auth::code::stale_session);
      if (requested == s.mode) {
        // A reload of the active workspace: nothing in the session changes.
        status = cloud_auth::CloudRuntime::status_locked(s);
        loaded = KD_TRY(requested == WorkspaceMode::cloud ? reload_cloud(*runtime, s, lease, *bindings) : load_local(app));
      } else {
        std::shared_ptr<storage::RepositorySlot> account_repository;
        if (requested == WorkspaceMode::cloud) {
          const cloud_auth::PersistedSession* live = s.live_session();
          if (live == nullptr) return cloud_auth::fail_with(cloud_auth::code::session_required);
          const auto account = KD_TRY(cloud_auth::account_namespace(live->account_id));
          auto cache = cloud_media::AccountAssetCache::open(runtime->base(), account);
          if (!cache) return cloud_auth::fail_with(cloud_auth::code::storage_failed);
          // Leftovers of downloads killed before they finished.
          cloud_media::remove_abandoned_downloads(cache->root());
          auto repository = KD_TRY(storage::Repository::open(account.directory(runtime->base())));
          // A failed load closes the repository; the outbox is opened for the load alone.
          if (!lease.account) return cloud_auth::fail_with(cloud_auth::code::session_required);
          {
            auto box = KD_TRY(SqliteOutbox::open(runtime->base(), *lease.account));
            loaded = KD_TRY(load_cloud(box, *bindings));
          }
          account_repository = std::make_shared<storage::RepositorySlot>(Result<std::shared_ptr<storage::Repository>>(
              std::make_shared<storage::Repository>(std::move(repository))));
        } else {
          loaded = KD_TRY(load_local(app));
        }
        s.repository = std::move(account_repository);
        s.mode = requested;
        s.advance_generation();
        status = cloud_auth::CloudRuntime::status_locked(s);
      }
    }
    // Every successful select empties the clipboard memory for the generation now current; the
    // switch itself stands even when the clipboard mutex is poisoned.
    KD_TRY(reset_clipboard_memory(app, status.generation));
    return select_reply(loaded, status, bindings);
  }));
}

// ---- the inactive canvas catalogue

Reply inactive_canvas_catalog(const Context& context, const Call& call) {
  AppState* state = KD_TRY_REPLY(app_state(context));
  const auto [expected] = KD_TRY_REPLY(read_args(call, outbox_args::generation));
  const auto runtime = KD_TRY_REPLY(cloud_runtime(*state));
  const AppState& app = *state;

  return from_json_text(run_cloud_task([&]() -> Result<std::string> {
    const cloud_auth::ScopeLease scope = KD_TRY(runtime->scope(expected));
    const cloud_auth::NativeLease lease = KD_TRY_ELSE(runtime->lease(expected), cloud_auth::fail_with);
    const auto entries =
        KD_TRY(runtime->with_lease(lease, [&](cloud_auth::SessionState&) -> Result<std::vector<json::Value>> {
          if (scope.mode == WorkspaceMode::cloud) {
            return with_local_repository(app,
                                         [](storage::Repository& repository) { return repository.canvas_catalog(); });
          }
          return KD_TRY_ELSE(SqliteOutbox::stored_canvas_catalog(runtime->base(), lease.account_namespace),
                             outbox::fail_with);
        }));
    std::string out;
    json::Writer writer(out);
    writer.begin_object().member("accountId", lease.account_id).key("projects").begin_array();
    for (const auto& entry : entries) writer.value(entry);
    writer.end_array().end_object();
    return out;
  }));
}

}  // namespace

void register_outbox_commands(CommandTable& table) {
  using namespace outbox_args;
  table.add("cloud_outbox_list", Threading::task, outbox_command(list_records));
  table.add("cloud_outbox_get", Threading::task, outbox_command(get_record, canvas_id));
  table.add("cloud_outbox_enable", Threading::task, outbox_command(enable_record, canvas_id));
  table.add("cloud_outbox_ack", Threading::task, outbox_command(acknowledge, canvas_id, mutation_id, revision));
  table.add("cloud_outbox_block", Threading::task, outbox_command(block, canvas_id, mutation_id, reason));
  table.add("cloud_outbox_resume", Threading::task, outbox_command(resume, canvas_id, reason));
  table.add("cloud_mark_live", Threading::task,
            outbox_command(mark_live, workspace, canvas_id, revision, expected_mutation));
  table.add("cloud_live_bindings", Threading::task, outbox_command(live_bindings));
  table.add("cloud_outbox_adopt", Threading::task, account_outbox_command(adopt, canvas_id, project, revision));
  table.add("cloud_outbox_resolve_conflict", Threading::task,
            account_outbox_command(resolve_conflict, canvas_id, project, revision));
  table.add("cloud_transfer_get", Threading::task, outbox_command(transfer_get, transfer_key));
  table.add("cloud_transfer_put", Threading::task, outbox_command(transfer_put, transfer_key, value));
  table.add("cloud_workspace_select", Threading::task, workspace_select);
  table.add("cloud_inactive_canvas_catalog", Threading::task, inactive_canvas_catalog);
}

}  // namespace kd::app
