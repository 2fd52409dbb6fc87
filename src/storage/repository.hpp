#pragma once
// The local workspace database: one SQLite file ("orvel.sqlite3") in a data directory, holding the
// workspace document and up to 30 rolling snapshots that serve as backups. A damaged document is
// recovered from the newest valid snapshot; the damaged text is kept in a
// "recovered-original-<ms>.json" copy beside the database.
//
// A Repository is used by one thread at a time (its owner's mutex serialises it).
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "storage/validator.hpp"

struct sqlite3;

namespace kd::storage {

namespace fs = std::filesystem;

inline constexpr std::string_view kDatabaseFile = "orvel.sqlite3";
inline constexpr std::string_view kAssetsFolder = "assets";
inline constexpr int kSnapshotsKept = 30;
inline constexpr std::int64_t kSnapshotIntervalSeconds = 60;

// The reply of a workspace load.
struct LoadResult {
  std::optional<json::Value> workspace;  // none when the database holds no document
  std::string assets_dir;                // the "assets" folder as UTF-8 text (bad bytes as U+FFFD)
  bool recovered = false;                // this load replaced a damaged text by a snapshot
  bool backup_available = false;         // at least one snapshot exists

  // The command reply: keys workspace, assetsDir, recovered, backupAvailable in this order.
  std::string to_json() const;
  // A JSON value for replies that add keys (keys then come out in byte order).
  json::Value serialize() const;
};

// One entry of the backup list.
struct BackupInfo {
  std::int64_t id = 0;
  std::string created_at;
  std::uint64_t project_count = 0;

  // {"id","createdAt","projectCount"} in this order.
  std::string to_json() const;
};
// A JSON array of the entries, in the given order.
std::string backups_to_json(const std::vector<BackupInfo>& backups);

class Repository {
 public:
  // Creates "assets", opens (or creates) the database and checks its integrity.
  static Result<Repository> open(const fs::path& dir);

  Repository(Repository&& other) noexcept;
  Repository& operator=(Repository&& other) noexcept;
  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;
  ~Repository();

  // The stored document (recovered from a snapshot when damaged).
  Result<LoadResult> load();
  // Validates and stores the document; `force` snapshots the text being replaced. The canvases
  // go to `fresh` as compact_text_in_room gives them, and `composed` (when given) runs as soon as
  // they are there, once the text is written and before the database is touched: the caller may
  // then let go of what it held for the composing (the known canvases of `parts` among it), since
  // the save does not look at `parts.known` again.
  Status save(const DocumentParts& parts, bool force, std::vector<std::pair<std::size_t, KnownCanvas>>* fresh = nullptr,
              const std::function<void()>& composed = {});
  Status save(const json::Value& document, bool force) { return save(DocumentParts{document}, force); }
  // Saves, and snapshots the stored text in the same transaction.
  Status checkpoint(const DocumentParts& parts, std::vector<std::pair<std::size_t, KnownCanvas>>* fresh = nullptr,
                    const std::function<void()>& composed = {});
  Status checkpoint(const json::Value& document) { return checkpoint(DocumentParts{document}); }
  // The valid snapshots, newest first.
  Result<std::vector<BackupInfo>> backups();
  // Makes a snapshot the current document again (snapshotting the text it replaces).
  Result<json::Value> restore(std::int64_t id);
  // {id, itemCount, name, updatedAt} of each canvas of the stored document, in array order.
  Result<std::vector<json::Value>> canvas_catalog();

  // The write-ahead log written back into the database file, for a quiet moment: a save leaves it
  // to then instead of doing it inside the save (SQLite still does it within a commit once the log
  // holds 1,000 pages).
  void write_back_log();

  const fs::path& root() const { return root_; }
  fs::path assets_dir() const { return root_ / kAssetsFolder; }
  // Passes the stored document's text, then every snapshot's (newest first), to `each`; a text is
  // valid only during its call. Read failures end the walk with the database error text.
  Status for_each_stored_text(const std::function<void(std::string_view)>& each) const;

 private:
  Repository(sqlite3* db, fs::path root) : db_(db), root_(std::move(root)) {}
  Result<std::optional<std::string>> current_text();
  Result<json::Value> recover(const std::string& damaged, const std::string& message);
  // save(), in one transaction; `snapshot_stored` then also snapshots the text stored (a
  // checkpoint).
  Status store(const DocumentParts& parts, bool force, bool snapshot_stored,
               std::vector<std::pair<std::size_t, KnownCanvas>>* fresh, const std::function<void()>& composed);
  // Copies the stored document into a new snapshot and prunes the oldest beyond kSnapshotsKept,
  // inside the caller's transaction. `placeholder(n)` lends n bytes that the copy may read (their
  // values do not matter), or fewer when it has none: the copy then costs memory of twice the
  // document's size instead of one.
  Status snapshot_current(const std::function<std::string_view(std::size_t)>& placeholder = {});

  sqlite3* db_ = nullptr;
  fs::path root_;
  // A quick fingerprint of a text: its length and a 64-bit mix of its bytes. Equal texts have
  // equal ones; equal ones only say that two texts may be the same.
  struct TextFingerprint {
    std::size_t size = 0;
    std::uint64_t mix = 0;
    bool operator==(const TextFingerprint&) const = default;
  };
  static TextFingerprint fingerprint(std::string_view text);
  // The fingerprint of the document text this connection last stored (after checking it).
  std::optional<TextFingerprint> stored_print_;
  // The database's state right after this connection stored that text: SQLite's data version
  // (which moves when another connection commits) and this connection's count of changed rows.
  // While both are the same, the stored text is the one of `stored_print_`.
  struct StoredState {
    std::int64_t data_version = 0;
    std::int64_t changes = 0;
    bool operator==(const StoredState&) const = default;
  };
  std::optional<StoredState> stored_state_;
  // The state now, inside the caller's transaction (nothing when it cannot be read).
  std::optional<StoredState> current_state() const;
};

// The current UTC time, e.g. "2026-03-01T08:05:09.042Z".
std::string now();
// "无法读写本地数据库，请保留数据目录并检查磁盘空间：" followed by the database's description.
std::string db_error(std::string_view description);

// UTF-8 text of a path, invalid bytes replaced by U+FFFD.
std::string path_text_lossy(const fs::path& path);

}  // namespace kd::storage
