// Asset transfer commands: the part manifest of a file, sending one part to an upload session, the
// verified download into the account's asset folder, the copy of an account asset into the local
// library, and copying a local canvas with its media into the account workspace. Each is a network command: the arguments, the shared session runtime, then one
// blocking task ("cloud_task_failed" when it does not complete) that starts from a native lease.
#include <memory>
#include <set>
#include <string>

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

Reply text_reply(const Result<std::string>& r) { return r ? Reply::json_text(*r) : Reply::error(r.error()); }

Result<std::shared_ptr<cloud_auth::CloudRuntime>> runtime_of(const Context& context) {
  auto state = app_state(context);
  if (!state) return fail(state.error());
  return cloud_runtime(**state);
}

Reply cloud_asset_info(const Context& context, const Call& call) {
  Args args(call);
  auto expected = args.u64("expectedGeneration");
  KD_TRY_REPLY(expected);
  auto asset_id = args.string("assetId");
  KD_TRY_REPLY(asset_id);
  auto source = args.string("source");
  KD_TRY_REPLY(source);
  auto runtime = runtime_of(context);
  KD_TRY_REPLY(runtime);
  return text_reply(run_cloud_task([&] { return cloud_media::asset_info(**runtime, *expected, *asset_id, *source); }));
}

Reply cloud_asset_upload_part(const Context& context, const Call& call) {
  Args args(call);
  auto expected = args.u64("expectedGeneration");
  KD_TRY_REPLY(expected);
  cloud_media::UploadPartArgs part;
  auto asset_id = args.string("assetId");
  KD_TRY_REPLY(asset_id);
  auto source = args.string("source");
  KD_TRY_REPLY(source);
  auto upload_id = args.string("uploadId");
  KD_TRY_REPLY(upload_id);
  auto number = args.u32("partNumber");
  KD_TRY_REPLY(number);
  auto sha = args.string("sha256");
  KD_TRY_REPLY(sha);
  part.asset_id = std::move(*asset_id);
  part.source = std::move(*source);
  part.upload_id = std::move(*upload_id);
  part.part_number = *number;
  part.sha256 = std::move(*sha);
  auto runtime = runtime_of(context);
  KD_TRY_REPLY(runtime);
  return text_reply(run_cloud_task([&] { return cloud_media::upload_part(**runtime, *expected, part); }));
}

Reply cloud_asset_download(const Context& context, const Call& call) {
  Args args(call);
  auto expected = args.u64("expectedGeneration");
  KD_TRY_REPLY(expected);
  auto local = args.string("localAssetId");
  KD_TRY_REPLY(local);
  auto asset_id = args.string("assetId");
  KD_TRY_REPLY(asset_id);
  auto runtime = runtime_of(context);
  KD_TRY_REPLY(runtime);
  return text_reply(run_cloud_task([&] { return cloud_media::download(**runtime, *expected, *local, *asset_id); }));
}

Reply cloud_copy_asset_to_device(const Context& context, const Call& call) {
  Args args(call);
  auto expected = args.u64("expectedGeneration");
  KD_TRY_REPLY(expected);
  auto asset_id = args.string("assetId");
  KD_TRY_REPLY(asset_id);
  auto runtime = runtime_of(context);
  KD_TRY_REPLY(runtime);
  return text_reply(run_cloud_task([&] { return cloud_media::copy_to_device(**runtime, *expected, *asset_id); }));
}

// ---- copying a local canvas into the account

inline constexpr std::uint64_t kMaxProjectBytes = 8'388'608;

// A UUID in any of the usual textual forms: hyphenated or 32 digits, either case, optionally in
// braces or after "urn:uuid:".
bool any_uuid(std::string_view text) {
  if (text.size() >= 9 && (text.substr(0, 9) == "urn:uuid:" || text.substr(0, 9) == "URN:UUID:")) {
    text.remove_prefix(9);
  } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, text.size() - 2);
  }
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  if (text.size() == 32) return std::all_of(text.begin(), text.end(), hex);
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !hex(text[i])) return false;
  }
  return true;
}

Result<std::string> copy_local_project(cloud_auth::CloudRuntime& runtime, const AppState& app, std::uint64_t expected,
                                       json::Value project, const std::optional<std::string>& destination) {
  namespace cm = cloud_media;
  auto scope = runtime.scope(expected);
  if (!scope) return fail(scope.error());
  if (scope->mode != cloud_auth::WorkspaceMode::local) return fail("cloud_local_workspace_required");
  auto lease = runtime.lease(expected);
  if (!lease) return fail(std::move(lease.error().text));
  if (auto valid = storage::validate_project(project); !valid) return fail(valid.error());
  if (json::to_compact(project).size() > kMaxProjectBytes) return fail("cloud_project_too_large");
  auto items = project.find("items");
  if (items == project.end() || !items->is_array()) return fail("cloud_invalid_project");
  std::set<std::string> media;  // byte order
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    auto asset = item.find("assetId");
    if (asset != item.end() && asset->is_string()) media.insert(asset->get<std::string>());
  }

  auto local = cm::source_root(runtime, *lease, "local");
  if (!local) return fail(local.error());
  auto folder = runtime.with_lease(*lease, [&](cloud_auth::SessionState&) -> Result<cm::Folder> {
    auto path = cm::account_assets(runtime.base(), lease->account_namespace);
    if (!path) return fail(path.error());
    return cm::Folder::open(*path);
  });
  if (!folder) return fail(folder.error());
  for (const auto& name : media) {
    auto id = cm::AssetId::parse(name);
    if (!id) return fail(id.error());
    if (auto copied = cm::copy_local_medium(runtime, *lease, *local, *folder, *id); !copied) return fail(copied.error());
  }

  auto copy = runtime.with_lease(*lease, [&](cloud_auth::SessionState&) -> Result<json::Value> {
    json::Value c = project;
    c["id"] = new_uuid();
    const std::string now = clock::now_rfc3339();
    c["createdAt"] = now;
    c["updatedAt"] = now;
    return c;
  });
  if (!copy) return fail(copy.error());
  if (destination) {
    if (!any_uuid(*destination)) return fail("cloud_invalid_project");
    (*copy)["id"] = *destination;
  }

  cloud_auth::CloudStatus status;
  json::Value stored_project;
  storage::LoadResult loaded;
  {
    auto held = runtime.lock();
    if (!held) return fail(held.error());
    cloud_auth::SessionState& s = **held;
    if (s.generation != expected) return cloud_auth::fail_with(cloud_auth::code::stale_session);
    const cloud_auth::PersistedSession* live = s.live_session();
    if (live == nullptr) return cloud_auth::fail_with(cloud_auth::code::session_required);
    auto account = cloud_auth::account_namespace(live->account_id);
    if (!account) return fail(account.error());
    auto cache = cm::AccountAssetCache::open(runtime.base(), *account);
    if (!cache) return cloud_auth::fail_with(cloud_auth::code::storage_failed);
    auto repository = storage::Repository::open(account->directory(runtime.base()));
    if (!repository) return fail(repository.error());

    settle_kept_outbox(s);
    auto box = outbox::SqliteOutbox::open(runtime.base(), live->account_id);
    if (!box) return fail(box.error());
    auto stored = box->load_workspace();
    if (!stored) return fail(std::string(outbox::message(stored.error())));
    json::Value workspace = *stored ? std::move(**stored)
                                    : json::Value{{"schemaVersion", 3}, {"activeProjectId", (*copy)["id"]},
                                                  {"projects", json::Value::array()}};
    workspace["activeProjectId"] = (*copy)["id"];
    if (!workspace.contains("projects")) workspace["projects"] = nullptr;
    auto& projects = workspace["projects"];
    if (!projects.is_array()) return cloud_auth::fail_with(cloud_auth::code::storage_failed);
    auto existing = std::find_if(projects.begin(), projects.end(), [&](const json::Value& p) {
      return p.is_object() && p.contains("id") && p["id"] == (*copy)["id"];
    });
    std::optional<std::string> linked;
    if (existing != projects.end()) {
      stored_project = *existing;
    } else {
      if (!(*copy)["id"].is_string()) return fail("cloud_invalid_project");
      linked = (*copy)["id"].get<std::string>();
      if (!canonical_id(*linked)) return fail(std::string(outbox::message(outbox::OutboxError::invalid_identifier)));
      stored_project = *copy;
      projects.push_back(*copy);
    }
    // The reply's load result is the workspace as stored: with the schema version the save gives
    // it (a pen stroke needs 4).
    if (auto version = storage::raised_schema_version(workspace, storage::required_schema(workspace))) {
      workspace["schemaVersion"] = *version;
    }
    auto saved = box->save_workspace_inner(workspace, linked);
    if (!saved) return fail(std::string(outbox::message(saved.error())));
    loaded.workspace = std::move(workspace);
    loaded.assets_dir = cache->root().string();

    s.repository = std::make_shared<storage::RepositorySlot>(
        Result<std::shared_ptr<storage::Repository>>(std::make_shared<storage::Repository>(std::move(*repository))));
    s.mode = cloud_auth::WorkspaceMode::cloud;
    s.advance_generation();
    status = cloud_auth::CloudRuntime::status_locked(s);
  }
  if (auto reset = reset_clipboard_memory(app, status.generation); !reset) return fail(reset.error());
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

Reply cloud_copy_local_project(const Context& context, const Call& call) {
  Args args(call);
  auto expected = args.u64("expectedGeneration");
  KD_TRY_REPLY(expected);
  auto project = args.value("project");
  KD_TRY_REPLY(project);
  auto destination = args.optional_string("destinationId");
  KD_TRY_REPLY(destination);
  auto state = app_state(context);
  KD_TRY_REPLY(state);
  auto runtime = cloud_runtime(**state);
  KD_TRY_REPLY(runtime);
  return text_reply(run_cloud_task(
      [&] { return copy_local_project(**runtime, **state, *expected, std::move(*project), *destination); }));
}

}  // namespace

void register_transfer_commands(CommandTable& table) {
  table.add("cloud_asset_info", Threading::task, cloud_asset_info);
  table.add("cloud_asset_upload_part", Threading::task, cloud_asset_upload_part);
  table.add("cloud_asset_download", Threading::task, cloud_asset_download);
  table.add("cloud_copy_asset_to_device", Threading::task, cloud_copy_asset_to_device);
  table.add("cloud_copy_local_project", Threading::task, cloud_copy_local_project);
}

}  // namespace kd::app
