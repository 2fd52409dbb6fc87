// Asset transfer commands: the part manifest of a file, sending one part to an upload session, the
// verified download into the account's asset folder, the copy of an account asset into the local
// library, and copying a local canvas with its media into the account workspace. Each is a network command: the arguments, the shared session runtime, then one
// blocking task ("cloud_task_failed" when it does not complete) that starts from a native lease.
#include <memory>
#include <set>
#include <string>
#include <tuple>

#include "app/channel/command.hpp"
#include "app/frame/frame.hpp"
#include "app/state/app_state.hpp"
#include "cloud/outbox/outbox.hpp"
#include "cloud_auth/runtime.hpp"
#include "cloud_media/asset_cache.hpp"
#include "cloud_media/transfers.hpp"
#include "core/clock.hpp"
#include "storage/repository.hpp"
#include "storage/validator.hpp"

namespace kd::app {

namespace {

// The arguments of the transfer family. Every command reads `expectedGeneration` first.
namespace transfer_args {
constexpr auto generation = arg::generation;
constexpr arg::Text asset_id{"assetId"}, source{"source"}, upload_id{"uploadId"}, sha256{"sha256"},
    local_asset_id{"localAssetId"};
constexpr arg::U32 part_number{"partNumber"};
constexpr arg::Json project{"project"};
constexpr arg::OptionalText destination_id{"destinationId"};
}  // namespace transfer_args

// A network command: `expectedGeneration` and the command's own arguments `args` in their order,
// the cloud runtime, then `work(runtime, expected generation, value...)` -> Result<std::string> (a
// JSON text) as one blocking task.
template <class Work, class... A>
Handler network_command(Work work, A... args) {
  // The handler keeps its own copies of `work` and `args`, because it is called from the table
  // after the registration that made it has returned.
  return [=](const Context& context, const Call& call) -> Reply {
    // The arguments are read before the runtime is asked for, so a call with bad arguments gets
    // the argument error even when there is no runtime.
    auto values = KD_TRY_REPLY(read_args(call, transfer_args::generation, args...));
    const auto runtime = KD_TRY_REPLY(cloud_runtime(context));
    return from_json_text(run_cloud_task([&] {
      // Unpacks the tuple: its first value is the expected generation, the rest go to `work` in
      // the order of `args`. They are passed as lvalues of this call's own tuple, so `work` may
      // move out of them.
      return std::apply([&](std::uint64_t expected, auto&... own) { return work(*runtime, expected, own...); }, values);
    }));
  };
}

// ---- copying a local canvas into the account

inline constexpr std::uint64_t kMaxProjectBytes = 8'388'608;

// A UUID in any of the usual textual forms: hyphenated or 32 digits, either case, optionally in
// braces or after "urn:uuid:".
bool any_uuid(std::string_view text) {
  // Only one wrapper is taken off, and the prefix must be all lower or all upper case. "urn:uuid:"
  // and a hyphenated id make 45 characters, of which 36 remain; "urn:uuid:{...}" keeps its braces,
  // leaves 38 and fails the length tests below.
  if (text.size() >= 9 && (text.substr(0, 9) == "urn:uuid:" || text.substr(0, 9) == "URN:UUID:")) {
    text.remove_prefix(9);
  } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, text.size() - 2);
  }
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  if (text.size() == 32) return std::all_of(text.begin(), text.end(), hex);
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    // The groups are 8-4-4-4-12 digits, so the hyphens stand at 8, 13, 18 and 23, and 32 digits
    // plus 4 hyphens give the 36 characters.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !hex(text[i])) return false;
  }
  return true;
}

// Works in two stages. The checks and the media copies come first, tied to the lease; then one
// stretch under the session mutex stores the project, switches the session to the account
// workspace and advances the generation. A failure in the first stage leaves the stored workspace
// untouched, but nothing here removes media that were already copied.
Result<std::string> copy_local_project(cloud_auth::CloudRuntime& runtime, const AppState& app, std::uint64_t expected,
                                       json::Value project, const std::optional<std::string>& destination) {
  namespace cm = cloud_media;
  // The scope tells which workspace is active, and the copy starts only from the local one. The
  // native lease taken after it is what the file steps below work with.
  const cloud_auth::ScopeLease scope = KD_TRY(runtime.scope(expected));
  if (scope.mode != cloud_auth::WorkspaceMode::local) return fail("cloud_local_workspace_required");
  const cloud_auth::NativeLease lease = KD_TRY_ELSE(runtime.lease(expected), cloud_auth::fail_with);
  KD_TRY(storage::validate_project(project));
  // The size is that of the compact JSON text, whatever spacing the caller sent. Exactly 8,388,608
  // bytes still pass.
  if (json::to_compact(project).size() > kMaxProjectBytes) return fail("cloud_project_too_large");
  auto items = project.find("items");
  if (items == project.end() || !items->is_array()) return fail("cloud_invalid_project");
  // A set, so a medium used by several items is copied once. Items that are not objects, or have
  // no text "assetId", are passed over without an error.
  std::set<std::string> media;  // byte order
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    auto asset = item.find("assetId");
    if (asset != item.end() && asset->is_string()) media.insert(asset->get<std::string>());
  }

  const auto local = KD_TRY(cm::source_root(runtime, lease, "local"));
  const auto folder = KD_TRY(runtime.with_lease(lease, [&](cloud_auth::SessionState&) -> Result<cm::Folder> {
    return cm::Folder::open(KD_TRY(cm::account_assets(runtime.base(), lease.account_namespace)));
  }));
  // The first name that does not parse or copy ends the command. As this runs before the workspace
  // is saved, no project is stored whose media failed to copy.
  for (const auto& name : media) {
    KD_TRY(cm::copy_local_medium(runtime, lease, local, folder, KD_TRY(cm::AssetId::parse(name))));
  }

  // Only the id and the two times change; the items keep their "assetId" values. One clock reading
  // serves both times, so they are equal in a new copy.
  auto copy = KD_TRY(runtime.with_lease(lease, [&](cloud_auth::SessionState&) -> Result<json::Value> {
    json::Value c = project;
    c["id"] = new_uuid();
    const std::string now = clock::now_rfc3339();
    c["createdAt"] = now;
    c["updatedAt"] = now;
    return c;
  }));
  // A destination replaces the random id. If the account already has a project with that id, the
  // code below returns that one, so repeating a call with the same destination adds no second
  // copy. This check takes several spellings, but ids are compared as plain text and a new entry
  // must also pass `canonical_id`.
  if (destination) {
    if (!any_uuid(*destination)) return fail("cloud_invalid_project");
    copy["id"] = *destination;
  }

  // Declared outside the block because the reply is built from them after the mutex is released.
  cloud_auth::CloudStatus status;
  json::Value stored_project;
  storage::LoadResult loaded;
  {
    // Held to the end of the block, so reading the workspace, saving it and switching the session
    // form one step for others that take this mutex. The generation is compared again because the
    // session may have moved between the steps above.
    auto held = KD_TRY(runtime.lock());
    cloud_auth::SessionState& s = *held;
    if (s.generation != expected) return cloud_auth::fail_with(cloud_auth::code::stale_session);
    const cloud_auth::PersistedSession* live = s.live_session();
    if (live == nullptr) return cloud_auth::fail_with(cloud_auth::code::session_required);
    // The account comes from the live session, read under the lock, and decides the asset folder,
    // the repository directory and the outbox used below.
    const auto account = KD_TRY(cloud_auth::account_namespace(live->account_id));
    auto cache = cm::AccountAssetCache::open(runtime.base(), account);
    if (!cache) return cloud_auth::fail_with(cloud_auth::code::storage_failed);
    // Opened before the save although it is installed after it: if it cannot be opened, the
    // command ends with the stored workspace unchanged.
    auto repository = KD_TRY(storage::Repository::open(account.directory(runtime.base())));

    auto box = KD_TRY(outbox::SqliteOutbox::open(runtime.base(), live->account_id));
    auto stored = KD_TRY_ELSE(box.load_workspace(), outbox::fail_with);
    // An account with nothing stored yet starts with an empty project list, which the code below
    // then fills.
    json::Value workspace =
        stored ? std::move(*stored)
               : json::Value{{"schemaVersion", 3}, {"activeProjectId", copy["id"]}, {"projects", json::Value::array()}};
    workspace["activeProjectId"] = copy["id"];
    // A stored workspace without "projects" gets null here and so fails the array test below. It
    // is refused, not treated as an empty list.
    if (!workspace.contains("projects")) workspace["projects"] = nullptr;
    auto& projects = workspace["projects"];
    if (!projects.is_array()) return cloud_auth::fail_with(cloud_auth::code::storage_failed);
    auto existing = std::find_if(projects.begin(), projects.end(), [&](const json::Value& p) {
      return p.is_object() && p.contains("id") && p["id"] == copy["id"];
    });
    // Stays empty when the project already exists; otherwise it names the newly added project for
    // the save.
    std::optional<std::string> linked;
    if (existing != projects.end()) {
      // The stored project wins: the fresh copy is dropped, and the reply carries what the account
      // already had.
      stored_project = *existing;
    } else {
      if (!copy["id"].is_string()) return fail("cloud_invalid_project");
      linked = copy["id"].get<std::string>();
      if (!canonical_id(*linked)) return outbox::fail_with(outbox::OutboxError::invalid_identifier);
      stored_project = copy;
      projects.push_back(copy);
    }
    // The reply's load result is the workspace as stored: with the schema version the save gives
    // it (a pen stroke needs 4).
    if (auto version = storage::raised_schema_version(workspace, storage::required_schema(workspace))) {
      workspace["schemaVersion"] = *version;
    }
    // Saved even when the project already existed, because "activeProjectId" was set above. The
    // session fields are changed only once this has succeeded.
    KD_TRY_ELSE(box.save_workspace_inner(workspace, linked), outbox::fail_with);
    loaded.workspace = std::move(workspace);
    loaded.assets_dir = cache->root().string();

    // A new slot replaces the pointer; the old slot is not altered, so code still holding it keeps
    // a valid object until it lets go.
    s.repository = std::make_shared<storage::RepositorySlot>(
        Result<std::shared_ptr<storage::Repository>>(std::make_shared<storage::Repository>(std::move(repository))));
    s.mode = cloud_auth::WorkspaceMode::cloud;
    // The generation moves after the repository and the mode are set, and the status is read last,
    // so the reply carries the new generation and not the `expected` one.
    s.advance_generation();
    status = cloud_auth::CloudRuntime::status_locked(s);
  }
  // Runs after the block has released the session mutex, with the generation as it stands after
  // the switch.
  KD_TRY(reset_clipboard_memory(app, status.generation));
  // {"accountId","generation","loadResult","project"}; the load result keeps its own field order.
  std::string out;
  json::Writer writer(out);
  writer.begin_object().key("accountId");
  if (status.account_id) {
    writer.string(*status.account_id);
  } else {
    writer.null();
  }
  writer.member("generation", status.generation)
      .key("loadResult")
      .encoded(loaded.to_json())
      .member("project", stored_project)
      .end_object();
  return out;
}

// Does not go through `network_command`, because the work also needs the `AppState` for the
// clipboard reset. The project is moved into the work, which saves copying a document that may be
// megabytes long.
Reply cloud_copy_local_project(const Context& context, const Call& call) {
  auto [expected, project, destination] =
      KD_TRY_REPLY(read_args(call, transfer_args::generation, transfer_args::project, transfer_args::destination_id));
  AppState* state = KD_TRY_REPLY(app_state(context));
  const auto runtime = KD_TRY_REPLY(cloud_runtime(*state));
  return from_json_text(
      run_cloud_task([&] { return copy_local_project(*runtime, *state, expected, std::move(project), destination); }));
}

}  // namespace

// For the commands built with `network_command`, the order of the arguments listed here is the
// order in which the work function receives them after the runtime and the generation. Swapping
// two text arguments would still compile and send each value to the wrong parameter.
void register_transfer_commands(CommandTable& table) {
  table.add("cloud_asset_info", Threading::task,
            network_command(cloud_media::asset_info, transfer_args::asset_id, transfer_args::source));
  table.add("cloud_asset_upload_part", Threading::task,
            network_command(
                [](cloud_auth::CloudRuntime& runtime, std::uint64_t expected, std::string& asset_id,
                   std::string& source, std::string& upload_id, std::uint32_t part_number, std::string& sha256) {
                  // Moving is fine here: the strings belong to the tuple read for this one call,
                  // and nothing reads them afterwards.
                  const cloud_media::UploadPartArgs part{std::move(asset_id), std::move(source), std::move(upload_id),
                                                         part_number, std::move(sha256)};
                  return cloud_media::upload_part(runtime, expected, part);
                },
                transfer_args::asset_id, transfer_args::source, transfer_args::upload_id, transfer_args::part_number,
                transfer_args::sha256));
  table.add("cloud_asset_download", Threading::task,
            network_command(cloud_media::download, transfer_args::local_asset_id, transfer_args::asset_id));
  table.add("cloud_copy_asset_to_device", Threading::task,
            network_command(cloud_media::copy_to_device, transfer_args::asset_id));
  table.add("cloud_copy_local_project", Threading::task, cloud_copy_local_project);
}

}  // namespace kd::app
