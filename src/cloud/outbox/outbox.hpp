#pragma once
// The account outbox: one SQLite file per account and environment,
// <base>/"cloud-v1"/<environment>/<account>/"outbox-v1.sqlite3", holding the account workspace,
// one record per cloud-linked canvas with at most one unconfirmed change, the live bindings and
// the state of resumable uploads. Every operation opens the outbox, runs in exactly one transaction
// ("BEGIN DEFERRED" for reads, "BEGIN IMMEDIATE" for changes) that rolls back on any failure, and
// closes it: nothing keeps a connection between operations, and closing the last one writes the
// write-ahead log back into the file, so that between operations the file alone holds everything
// (a copy of it is whole, its log may go). Stored data that breaks a rule is never repaired.
//
// Folders are made 0700 and the database is created empty with 0600 before SQLite opens it, so
// its write-ahead-log files get 0600 too; entries that already exist keep their bits.
#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/outbox/errors.hpp"
#include "cloud/outbox/records.hpp"
#include "cloud_auth/identity.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "storage/repository.hpp"

namespace kd::outbox {

namespace fs = std::filesystem;

namespace detail {
struct Remembered;
}

inline constexpr std::string_view kOutboxFile = "outbox-v1.sqlite3";
inline constexpr std::size_t kMaxTransferValueBytes = 32'768;

enum class EntryKind { directory, regular_file };

// The entry's own metadata (no link followed) says it is of `kind`; otherwise "Native cloud
// outbox storage operation failed".
Done reject_link(const fs::path& path, EntryKind kind);
// reject_link(directory) and then the canonical form of the directory.
Outcome<fs::path> canonical_app_root(const fs::path& directory);

// A transfer key: 1 to 256 ASCII letters, digits, ":", ".", "_" or "-".
bool valid_transfer_key(std::string_view key);

// What the workspace saves of one account remember of the last one, kept by the caller from one
// operation to the next without any connection: the descriptions of the canvases it stored and of
// the changes pending after it. A later save takes one of them only where the file holds exactly
// its text (so that the canvas is not read and captured again); what the file holds decides. Used
// by one operation at a time.
class SaveMemory {
 public:
  SaveMemory();
  ~SaveMemory();
  SaveMemory(const SaveMemory&) = delete;
  SaveMemory& operator=(const SaveMemory&) = delete;

 private:
  friend class SqliteOutbox;
  std::unique_ptr<detail::Remembered> last_;
};

class SqliteOutbox {
 public:
  // Creates or opens the outbox of the account (`cloud_outbox`). Errors are "cloud_invalid_identity"
  // or an OutboxError message. The workspace saves through it use `memory` (shared with the caller,
  // who gives it to the next open) or, when none is given, one of this connection's own.
  static Result<SqliteOutbox> open(const fs::path& base, std::string_view account_id,
                                   std::shared_ptr<SaveMemory> memory = nullptr);

  SqliteOutbox(SqliteOutbox&& other) noexcept;
  SqliteOutbox& operator=(SqliteOutbox&& other) noexcept;
  SqliteOutbox(const SqliteOutbox&) = delete;
  SqliteOutbox& operator=(const SqliteOutbox&) = delete;
  ~SqliteOutbox();

  const cloud_auth::AccountNamespace& account() const { return account_; }
  // The base directory as given to open.
  const fs::path& base() const { return place_.base; }
  sqlite3* connection() const { return db_; }

  // Reads (any owner state).
  Outcome<std::optional<OutboxCanvas>> get(std::string_view canvas_id);
  Outcome<std::vector<OutboxCanvas>> list();
  Outcome<std::optional<json::Value>> load_workspace();

  // Replaces the stored workspace and stores the new description of every linked canvas, queueing
  // a change where the content fingerprint moved; `newly_linked` is linked in the same transaction.
  Done save_workspace_inner(const json::Value& workspace, std::optional<std::string_view> newly_linked);
  // The same for a workspace with known canvases in place (storage::DocumentParts): the canvases
  // described in an earlier save are neither read nor captured again, nor are the stored ones of a
  // text the save memory holds; the ones described now go to `described` (see
  // detail::prepare_workspace). `composed` (when given) runs as soon as they are
  // there, once the text is written and before the database is touched: the caller may then keep
  // them and let go of what it held for the composing (the known canvases of `parts` among it),
  // since the save does not look at `parts.known` again.
  Done save_workspace_inner(const storage::DocumentParts& parts, std::optional<std::string_view> newly_linked,
                            std::vector<std::pair<std::size_t, storage::KnownCanvas>>* described,
                            const std::function<void()>& composed = {});
  // Links a canvas of the stored workspace and queues its first change.
  Outcome<OutboxCanvas> enable_project(std::string_view local_canvas_id);

  // The server's answers to a pending change: acknowledged with a revision, held back for a
  // reason, or released after a "needs_login" or "quota_exceeded" block. Each returns the record
  // after the change; the stored workspace's copy of the canvas follows the record's latest.
  Outcome<OutboxCanvas> acknowledge(std::string_view canvas_id, std::string_view mutation_id, std::string_view revision);
  Outcome<OutboxCanvas> block(std::string_view canvas_id, std::string_view mutation_id, BlockReason reason);
  Outcome<OutboxCanvas> resume(std::string_view canvas_id, BlockReason reason);
  // The change frame of the three: in one immediate transaction, the stored workspace read, the
  // record loaded, `rule(record or none)` applied, the new record written and the workspace's
  // project of that canvas replaced by the record's latest description.
  using Rule = std::function<Outcome<OutboxCanvas>(std::optional<OutboxCanvas>&&)>;
  Outcome<OutboxCanvas> change(std::string_view canvas_id, const Rule& rule);

  // Switches a canvas to live editing: its record and pending change go, the binding text is
  // stored, and `workspace` becomes the stored workspace (read back and checked).
  Done mark_live(json::Value workspace, std::string_view canvas_id, std::string_view binding,
                 std::optional<std::string_view> expected_mutation);
  // Canvas id -> binding text, in byte order of the ids (readable while stopped).
  Outcome<std::map<std::string, std::string>> live_bindings();

  // Takes a server canvas as the acknowledged state at `revision`; returns nothing (the caller
  // reloads the workspace).
  Done adopt_project(std::string_view canvas_id, const json::Value& project, std::string_view revision);
  // Settles a conflict: the canvas takes the server version and the refused local content goes
  // on as a new canvas " (local copy)", queued and active.
  Done resolve_conflict(std::string_view canvas_id, const json::Value& project, std::string_view revision);

  // Opaque values of resumable uploads.
  Outcome<std::optional<json::Value>> transfer_get(std::string_view key);
  Done transfer_put(std::string_view key, const json::Value& value);

  // The canvases of the stored workspace without opening the outbox for writing: a read-only
  // connection, nothing created, a missing file is an empty list. Entries {"binding","id",
  // "itemCount","name","updatedAt"} in workspace order.
  static Outcome<std::vector<json::Value>> stored_canvas_catalog(const fs::path& base,
                                                                 const cloud_auth::AccountNamespace& account);

  // Where an outbox file lies: device and inode.
  struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
  };

 private:
  struct Place {
    fs::path base;  // as given to open
    // Its write-ahead log and shared-memory index beside it right after the open, when found.
    std::optional<FileIdentity> log;
    std::optional<FileIdentity> index;
  };
  SqliteOutbox(sqlite3* db, cloud_auth::AccountNamespace account, Place place, std::shared_ptr<SaveMemory> memory);
  // Closes the connection. SQLite leaves the log of a file that was removed or replaced where it
  // lies, unwritten, and a later open of the file now at that place would read it as its own: the
  // log and index found beside the file at the open are removed first then.
  void close();
  sqlite3* db_ = nullptr;
  cloud_auth::AccountNamespace account_;
  Place place_;
  std::shared_ptr<SaveMemory> memory_;
};

// The name of a local copy: the name cut to at most 587 bytes on a UTF-8 character boundary, then
// " (local copy)".
std::string local_copy_name(std::string_view name);

// The account workspace load through an open outbox: the stored workspace (or null) with the
// account's "assets" folder, never recovered, no backups. Error texts are OutboxError messages.
Result<storage::LoadResult> cloud_load(SqliteOutbox& outbox);

}  // namespace kd::outbox
