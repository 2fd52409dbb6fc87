#pragma once
// The session folder and its two files, "device.json" and "session.json", in
// <data dir>/"cloud-v1"/"production". Every failure here is "cloud_storage_failed" unless stated.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cloud_auth/session.hpp"
#include "core/result.hpp"

namespace kd::cloud_auth {

namespace fs = std::filesystem;

inline constexpr std::string_view kDeviceFile = "device.json";
inline constexpr std::string_view kSessionFile = "session.json";
// Neither file is accepted above this size.
inline constexpr std::size_t kSessionFileLimit = 16384;

enum class EntryKind { directory, regular_file };

// The entry itself (not a link target) must exist and be of the expected kind.
Status no_link(const fs::path& path, EntryKind kind);

// Creates one directory with mode 0700 (its parent must exist); an existing directory is
// accepted. Then no_link on it.
Status make_private_dir(const fs::path& dir);

struct SessionFolder {
  fs::path base;    // the canonical application data directory
  fs::path folder;  // base/"cloud-v1"/"production"
};
// Checks the data directory, canonicalises it and creates "cloud-v1" and "production" in it.
Result<SessionFolder> prepare_session_folder(const fs::path& data_dir);

// The device id of "device.json" in `folder`, or a fresh one written there when the file is
// missing. A stored id that is not a canonical UUID is "cloud_invalid_identity".
Result<std::string> load_or_create_device_id(const fs::path& folder);

// "session.json": nothing for "null", else the session; strict (unknown, duplicated or missing
// keys, wrong types, trailing data and more than 16,384 bytes refused).
Result<std::optional<PersistedSession>> read_small(const fs::path& path);
// Parses the text of "session.json" under the same rules (empty optional on failure).
std::optional<std::optional<PersistedSession>> parse_session_text(std::string_view text);

// Replaces the file at `path` with `compact_json` atomically: a private temporary file in the same
// folder, flushed, renamed over the path, then the folder flushed. A link or non-file at the path
// is refused.
Status atomic_json(const fs::path& path, std::string_view compact_json);
// "session.json" holding the session, or "null".
Status write_session_file(const fs::path& path, const std::optional<PersistedSession>& session);

}  // namespace kd::cloud_auth
