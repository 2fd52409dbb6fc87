#pragma once
// What every asset transfer shares: the strict asset file name rule, the part arithmetic of 8 MiB
// parts, the transfer failures with their fixed texts, the reader that hands out one part at a
// time and notices a file that changed under it, and the judging of cloud service replies.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_auth/requests.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace kd::cloud_media {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kPartBytes = 8'388'608;
inline constexpr std::uint64_t kMaxAssetBytes = 536'870'912;
inline constexpr std::uint32_t kMaxParts = 64;
inline constexpr std::size_t kReplyLimit = 65'536;
// The pieces a part is read and hashed in, and the threads that hash a manifest's parts.
inline constexpr std::size_t kHashPiece = 256 * 1024;
inline constexpr std::uint32_t kHashWorkers = 4;
// The threads that hash a manifest of `parts` parts: one per part, at most kHashWorkers, and no
// more than the CPUs the process may run on.
std::uint32_t hash_workers(std::uint32_t parts);

// The transfer failures; error() gives the fixed text of each.
enum class CloudError {
  invalid_identifier,
  invalid_credential,
  unsupported_platform,
  credential_store_unavailable,
  invalid_asset,
  beta_limit,
  invalid_upload_part,
  local_asset_changed,
  invalid_download,
  integrity,
  destination_exists,
  file_operation,
};
std::string_view cloud_error(CloudError kind);
inline std::unexpected<std::string> fail(CloudError kind) { return kd::fail(std::string(cloud_error(kind))); }

// The transfer's own codes.
namespace code {
inline constexpr std::string_view invalid_source = "cloud_invalid_source";
inline constexpr std::string_view invalid_identifier = "cloud_invalid_identifier";
inline constexpr std::string_view invalid_digest = "cloud_invalid_digest";
inline constexpr std::string_view invalid_response = "cloud_invalid_response";
inline constexpr std::string_view content_changed = "cloud_content_changed";
inline constexpr std::string_view cached_asset_mismatch = "cloud_cached_asset_mismatch";
inline constexpr std::string_view storage_failed = "cloud_storage_failed";
inline constexpr std::string_view network_unavailable = "cloud_network_unavailable";
}  // namespace code

// An asset file name as transfers accept it: a canonical non-nil UUID (lower-case, hyphenated),
// optionally followed by "." and 1 to 10 characters of "0"-"9" and "a"-"z".
class AssetId {
 public:
  // "Invalid cloud asset" for anything else.
  static Result<AssetId> parse(std::string_view text);
  const std::string& text() const { return text_; }
  // The text from the first "." on, or "" without an extension.
  std::string_view dotted_extension() const;
  // The extension without its ".", or "".
  std::string_view extension() const;

 private:
  explicit AssetId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Part arithmetic. part_count(0) is 0; the range of part n (from 1) is [offset, offset + length).
std::uint64_t part_count(std::uint64_t size);
std::uint64_t part_offset(std::uint32_t n);
std::uint64_t part_length(std::uint64_t size, std::uint32_t n);

using Digest = std::array<std::uint8_t, 32>;

// One part of a manifest: digest and byte count.
struct VerifiedPart {
  Digest sha256{};
  std::uint64_t bytes = 0;
};

// Upload ids and server asset ids: "cloud_invalid_identifier" unless canonical and non-nil.
Status server_id(std::string_view text);
// 64 lower-case hexadecimal characters; "cloud_invalid_digest" otherwise.
Result<Digest> parse_digest(std::string_view text);
std::string digest_hex(const Digest& digest);

// A folder checked as a real directory (not a link), open as a descriptor. Files inside are only
// ever opened relative to it, so a link swapped in after the check is never followed.
class Folder {
 public:
  // lstat failure: "file operation"; a link or not a directory: "invalid asset"; then opened with
  // O_DIRECTORY|O_NOFOLLOW ("file operation" on failure, "invalid asset" for a link).
  static Result<Folder> open(const fs::path& path);
  int fd() const { return fd_.get(); }
  const fs::path& path() const { return path_; }
  // Flushes the folder's entries to storage.
  Status sync() const;

 private:
  files::Fd fd_;
  fs::path path_;
};

// The kind of entry at `name` inside the folder, without following a link: nothing when absent.
// "file operation" when it cannot be looked at.
Result<std::optional<mode_t>> entry_kind(const Folder& folder, std::string_view name);

// One asset file open for reading, with its size and modification time taken at opening.
class AssetReader {
 public:
  static Result<AssetReader> open(const fs::path& folder, const AssetId& id);
  static Result<AssetReader> open_in(const Folder& folder, const AssetId& id);

  std::uint64_t size() const { return size_; }
  std::uint32_t parts() const { return static_cast<std::uint32_t>(part_count(size_)); }
  // The bytes of part n (from 1), checked against a change of size or modification time before
  // and after reading. "Invalid cloud upload part" for 0 or beyond the last part.
  Result<std::string> read_part(std::uint32_t n) const;
  // Reads part n into `out` (resized to the part's length).
  Status read_part_into(std::uint32_t n, std::string& out) const;
  // Reads `length` bytes at `offset` (within the file) with the same change checks.
  Status read_range(std::uint64_t offset, std::uint64_t length, std::string& out) const;
  // read_part_into that also gives the part's SHA-256, each piece hashed as soon as it is read
  // (while it is still in the processor's cache).
  Status read_part_hashed(std::uint32_t n, std::string& out, Digest& digest) const;
  // The SHA-256 of part n with the same change checks, the part read piece by piece into `piece`
  // (kHashPiece bytes): the part itself is never whole in memory.
  Result<Digest> part_digest(std::uint32_t n, std::span<char, kHashPiece> piece) const;
  // "Local asset changed during transfer" when size or modification time moved.
  Status unchanged() const;
  // The open file (for reading with pread) and its modification time when opened.
  int descriptor() const { return fd_.get(); }
  std::int64_t mtime_sec() const { return mtime_sec_; }
  std::int64_t mtime_nsec() const { return mtime_nsec_; }

 private:
  AssetReader() = default;
  files::Fd fd_;
  std::uint64_t size_ = 0;
  std::int64_t mtime_sec_ = 0;
  std::int64_t mtime_nsec_ = 0;
};

// A reply's status and JSON value (null when a non-2xx body is too large or not JSON).
struct JudgedReply {
  long status = 0;
  json::Value body;
};
// Judges a reply of the cloud service with a 65,536-byte JSON body limit: a redirect status is
// "cloud_invalid_response"; a 2xx body that is too large or not JSON is "cloud_invalid_response",
// any other status keeps its status with a null body; a body that failed to arrive is
// "cloud_network_unavailable".
Result<JudgedReply> read_reply(const cloud_auth::CloudReply& reply);
// The error text for a status the operation does not accept: "cloud_http_<status>" with
// ":<code>:<requestId>" when the body names a valid code or request id.
std::string http_failure(long status, const json::Value& body);
inline std::unexpected<std::string> invalid() { return kd::fail(std::string(code::invalid_response)); }

// A non-negative JSON integer member, or nothing.
std::optional<std::uint64_t> unsigned_member(const json::Value& object, std::string_view key);

}  // namespace kd::cloud_media
