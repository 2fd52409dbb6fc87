#pragma once
// The asset transfers of the account session: the manifest of a file's 8 MiB parts, sending one
// part to an upload session, the verified ranged download into the account's asset folder, and
// the copy of an account asset into the local library. Each runs on a blocking-pool thread,
// starting from a native lease; every file step re-checks the lease under the session mutex,
// network exchanges run without it. A downloaded part goes into the temporary file as it arrives
// and is judged, under the mutex, once it is in. The results are the commands' JSON replies.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_auth/lease.hpp"
#include "cloud_auth/runtime.hpp"
#include "cloud_media/pending_download.hpp"
#include "cloud_media/transfer.hpp"

namespace kd::cloud_media {

using cloud_auth::CloudRuntime;
using cloud_auth::NativeLease;

// The account's asset folder below the data directory ("cloud-v1"/"production"/namespace/"assets").
Result<fs::path> account_assets(const fs::path& data_dir, const cloud_auth::AccountNamespace& ns);

// source_root as a lease step: "local" is the data directory's "assets", "cloud" the account's
// asset folder; anything else "cloud_invalid_source".
Result<fs::path> source_root(CloudRuntime& runtime, const NativeLease& lease, std::string_view source);

// The manifest of a file read part by part: every part's length and digest.
struct Manifest {
  std::uint64_t size = 0;
  std::vector<VerifiedPart> parts;
};
// Reads every part of `reader` without the session mutex, re-checking the lease before each.
Result<Manifest> manifest_of(CloudRuntime& runtime, const NativeLease& lease, const AssetReader& reader);

// The asset descriptor of the cloud service for `asset_id`.
Result<Manifest> descriptor(const json::Value& body, std::string_view asset_id);
// The bytes of a range reply for [first, first + length) of a file of `size` bytes, where they lie
// in the reply's body.
Result<std::string_view> range_bytes(const cloud_auth::CloudReply& reply, std::uint64_t first, std::uint64_t length,
                                     std::uint64_t size);
// Checks a file already at `name` in `folder` against the manifest ("cloud_cached_asset_mismatch").
Status verify_existing(CloudRuntime& runtime, const NativeLease& lease, const Folder& folder, const AssetId& name,
                       const Manifest& manifest);

// cloud_asset_info: {"bytes","partBytes","partCount","parts":[{"bytes","partNumber","sha256"}]}.
Result<std::string> asset_info(CloudRuntime& runtime, std::uint64_t expected, std::string_view asset_id,
                               std::string_view source);

struct UploadPartArgs {
  std::string asset_id;
  std::string source;
  std::string upload_id;
  std::uint32_t part_number = 0;
  std::string sha256;
};
// cloud_asset_upload_part: {"bytes","partNumber","sha256"} of the part the service stored.
Result<std::string> upload_part(CloudRuntime& runtime, std::uint64_t expected, const UploadPartArgs& args);

// cloud_asset_download: {"bytes","id"}.
Result<std::string> download(CloudRuntime& runtime, std::uint64_t expected, std::string_view local_asset_id,
                             std::string_view asset_id);

// cloud_copy_asset_to_device: the new local asset id as a JSON string.
Result<std::string> copy_to_device(CloudRuntime& runtime, std::uint64_t expected, std::string_view asset_id);

// Copies one local medium into the account's asset folder, verified part by part, or checks the
// copy already there (copying a local canvas into the account).
Status copy_local_medium(CloudRuntime& runtime, const NativeLease& lease, const fs::path& local_assets,
                         const Folder& account_folder, const AssetId& id);

}  // namespace kd::cloud_media
