// Asset transfer commands: the part manifest of a file, sending one part to an upload session, the
// verified download into the account's asset folder and the copy of an account asset into the
// local library. Each is a network command: the arguments, the shared session runtime, then one
// blocking task ("cloud_task_failed" when it does not complete) that starts from a native lease.
#include <memory>
#include <string>

#include "app/channel/command.hpp"
#include "app/frame/frame.hpp"
#include "app/state/app_state.hpp"
#include "cloud_auth/runtime.hpp"
#include "cloud_media/transfers.hpp"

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
  if (!expected) return Reply::error(expected.error());
  auto asset_id = args.string("assetId");
  if (!asset_id) return Reply::error(asset_id.error());
  auto source = args.string("source");
  if (!source) return Reply::error(source.error());
  auto runtime = runtime_of(context);
  if (!runtime) return Reply::error(runtime.error());
  return text_reply(run_cloud_task([&] { return cloud_media::asset_info(**runtime, *expected, *asset_id, *source); }));
}

Reply cloud_asset_upload_part(const Context& context, const Call& call) {
  Args args(call);
  auto expected = args.u64("expectedGeneration");
  if (!expected) return Reply::error(expected.error());
  cloud_media::UploadPartArgs part;
  auto asset_id = args.string("assetId");
  if (!asset_id) return Reply::error(asset_id.error());
  auto source = args.string("source");
  if (!source) return Reply::error(source.error());
  auto upload_id = args.string("uploadId");
  if (!upload_id) return Reply::error(upload_id.error());
  auto number = args.u32("partNumber");
  if (!number) return Reply::error(number.error());
  auto sha = args.string("sha256");
  if (!sha) return Reply::error(sha.error());
  part.asset_id = std::move(*asset_id);
  part.source = std::move(*source);
  part.upload_id = std::move(*upload_id);
  part.part_number = *number;
  part.sha256 = std::move(*sha);
  auto runtime = runtime_of(context);
  if (!runtime) return Reply::error(runtime.error());
  return text_reply(run_cloud_task([&] { return cloud_media::upload_part(**runtime, *expected, part); }));
}

Reply cloud_asset_download(const Context& context, const Call& call) {
  Args args(call);
  auto expected = args.u64("expectedGeneration");
  if (!expected) return Reply::error(expected.error());
  auto local = args.string("localAssetId");
  if (!local) return Reply::error(local.error());
  auto asset_id = args.string("assetId");
  if (!asset_id) return Reply::error(asset_id.error());
  auto runtime = runtime_of(context);
  if (!runtime) return Reply::error(runtime.error());
  return text_reply(run_cloud_task([&] { return cloud_media::download(**runtime, *expected, *local, *asset_id); }));
}

Reply cloud_copy_asset_to_device(const Context& context, const Call& call) {
  Args args(call);
  auto expected = args.u64("expectedGeneration");
  if (!expected) return Reply::error(expected.error());
  auto asset_id = args.string("assetId");
  if (!asset_id) return Reply::error(asset_id.error());
  auto runtime = runtime_of(context);
  if (!runtime) return Reply::error(runtime.error());
  return text_reply(run_cloud_task([&] { return cloud_media::copy_to_device(**runtime, *expected, *asset_id); }));
}

}  // namespace

void register_transfer_commands(CommandTable& table) {
  table.add("cloud_asset_info", Threading::task, cloud_asset_info);
  table.add("cloud_asset_upload_part", Threading::task, cloud_asset_upload_part);
  table.add("cloud_asset_download", Threading::task, cloud_asset_download);
  table.add("cloud_copy_asset_to_device", Threading::task, cloud_copy_asset_to_device);
}

}  // namespace kd::app
