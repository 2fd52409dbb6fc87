/*
 * Keeps the signed-in session and the device id as small JSON files in a private folder below the
 * application data directory. prepare_session_folder has to run first, because the functions that
 * read and write the files do not create the folder. Reads pass a link check, a size-limited read
 * and a strict parse; writes pass through atomic_json, which looks at what is already at the path
 * before replacing it. No state is kept between calls.
 */
#include "cloud_auth/session_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include "cloud_auth/identity.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/random.hpp"

namespace kd::cloud_auth {

namespace {

// Three outcomes rather than two, so that an lstat failure such as EACCES is not mistaken for a
// missing file, which load_or_create_device_id would answer by writing a new id.
enum class Presence { absent, present, unreadable };

// Whether anything (a dangling link included) is at the path.
Presence presence(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return Presence::present;
  return errno == ENOENT ? Presence::absent : Presence::unreadable;
}

// The whole file, opened without following links, at most kSessionFileLimit bytes.
Result<std::string> read_limited(const fs::path& path) {
  KD_TRY(no_link(path, EntryKind::regular_file));
  auto text = files::read_file_no_follow(path, kSessionFileLimit);
  if (!text) return fail_with(code::storage_failed);
  return text;
}

// Null when the key is absent. The pointer refers into `object`, so it is good only while that
// object lives unchanged.
const json::Value* member(const json::Value& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

Status no_link(const fs::path& path, EntryKind kind) {
  struct stat st {};
  // lstat describes the entry itself, so a link to a directory shows up as a link here and is
  // refused instead of passing as a directory.
  if (::lstat(path.c_str(), &st) != 0) return fail_with(code::storage_failed);
  if (S_ISLNK(st.st_mode)) return fail_with(code::storage_failed);
  bool fits = kind == EntryKind::directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  if (!fits) return fail_with(code::storage_failed);
  return ok();
}

Status make_private_dir(const fs::path& dir) {
  // EEXIST is tolerated so that later runs work, but the name may belong to a file or a link,
  // hence the check that follows.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail_with(code::storage_failed);
  return no_link(dir, EntryKind::directory);
}

Result<SessionFolder> prepare_session_folder(const fs::path& data_dir) {
  KD_TRY(no_link(data_dir, EntryKind::directory));
  std::error_code ec;
  // no_link looked only at the last component; this resolves links in the parents, so `base` names
  // the real location.
  fs::path base = fs::canonical(data_dir, ec);
  if (ec) return fail_with(code::storage_failed);
  fs::path folder = base;
  // Parent before child, since make_private_dir makes one level per call.
  for (std::string_view part : {kCloudFolder, kProductionEnvironment}) {
    folder /= part;
    KD_TRY(make_private_dir(folder));
  }
  return SessionFolder{std::move(base), std::move(folder)};
}

Result<std::string> load_or_create_device_id(const fs::path& folder) {
  const fs::path path = folder / kDeviceFile;
  std::string id;
  switch (presence(path)) {
    case Presence::unreadable:
      return fail_with(code::storage_failed);
    case Presence::present: {
      auto text = KD_TRY(read_limited(path));
      auto value = json::parse(text);
      // A damaged file is an error and stays as it is. The id is part of the credential's address
      // in the vault, so a replacement id would no longer find the stored credential.
      if (!value || !value->is_string()) return fail_with(code::storage_failed);
      id = value->get<std::string>();
      break;
    }
    case Presence::absent: {
      id = new_uuid();
      std::string text;
      json::write_string(id, text);
      KD_TRY(atomic_json(path, text));
      break;
    }
  }
  if (!canonical_id(id)) return fail_with(code::invalid_identity);
  return id;
}

// The outer optional is empty when the text is refused, the inner one when the text is a valid
// "null". So "null" gives a filled outer with nothing inside, and "{}" gives an empty outer.
std::optional<std::optional<PersistedSession>> parse_session_text(std::string_view text) {
  auto value = json::parse(text, {.reject_duplicate_keys = true});
  if (!value) return std::nullopt;
  if (value->is_null()) return std::optional<PersistedSession>{};
  // Exactly four members, and the four lookups below must all succeed, so an unknown key has no
  // room.
  if (!value->is_object() || value->size() != 4) return std::nullopt;
  const json::Value* account = member(*value, "accountId");
  const json::Value* session = member(*value, "sessionId");
  const json::Value* device = member(*value, "deviceId");
  const json::Value* expires = member(*value, "expiresAt");
  if (account == nullptr || session == nullptr || device == nullptr || expires == nullptr) return std::nullopt;
  if (!account->is_string() || !session->is_string() || !device->is_string()) return std::nullopt;
  PersistedSession out;
  if (expires->is_number_unsigned()) {
    auto n = expires->get<std::uint64_t>();
    // 9223372036854775807 is accepted and 9223372036854775808 refused, because the cast below
    // could not hold it.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    out.expires_at = static_cast<std::int64_t>(n);
  } else if (expires->is_number_integer()) {
    // A negative number such as -5 lands here and is kept as it is; whether the session has
    // expired is not judged while parsing.
    out.expires_at = expires->get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  out.account_id = account->get<std::string>();
  out.session_id = session->get<std::string>();
  out.device_id = device->get<std::string>();
  return std::optional<PersistedSession>(std::move(out));
}

Result<std::optional<PersistedSession>> read_small(const fs::path& path) {
  auto text = KD_TRY(read_limited(path));
  auto parsed = parse_session_text(text);
  if (!parsed) return fail_with(code::storage_failed);
  return std::move(*parsed);
}

Status atomic_json(const fs::path& path, std::string_view compact_json) {
  switch (presence(path)) {
    case Presence::unreadable:
      return fail_with(code::storage_failed);
    case Presence::present:
      KD_TRY(no_link(path, EntryKind::regular_file));
      break;
    case Presence::absent:
      break;
  }
  // A bare file name has no parent folder and a path ending in a slash has no file name; both are
  // refused.
  if (!path.has_parent_path() || !path.has_filename()) return fail_with(code::storage_failed);
  if (!files::atomic_replace(path, compact_json, {.mode = 0600, .sync_folder = true})) {
    return fail_with(code::storage_failed);
  }
  return ok();
}

Status write_session_file(const fs::path& path, const std::optional<PersistedSession>& session) {
  return atomic_json(path, session ? session->to_json() : std::string("null"));
}

}  // namespace kd::cloud_auth
