#pragma once
// The steps store operations share inside their one transaction: the owner-checked transaction
// itself, loading and writing records, the link lookup, and reading, checking and writing the
// stored workspace. Used by the operations of this module only.
#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cloud/outbox/errors.hpp"
#include "cloud/outbox/records.hpp"
#include "cloud_auth/identity.hpp"
#include "core/json.hpp"
#include "storage/validator.hpp"

namespace kd::outbox {

// The owner row check, inside the caller's transaction (or on a read-only connection).
Done check_owner(sqlite3* db, const cloud_auth::AccountNamespace& account, bool for_change);

}  // namespace kd::outbox

namespace kd::outbox::detail {

// A storage step (SQLite or the file system) that failed.
inline constexpr OutboxError kStorage = OutboxError::storage;

// One transaction, rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  // "BEGIN IMMEDIATE" for a change, else "BEGIN DEFERRED".
  Done begin(bool change);
  Done commit();

 private:
  sqlite3* db_;
  bool open_ = false;
};

// A workspace ready to store: its document (schema version raised to what the content needs), its
// compact text and the snapshot of each canvas in array order.
struct PreparedWorkspace {
  // A string of its own, or the stretch of the save body's buffer it was written into.
  storage::SharedText text;
  std::vector<DescriptionSnapshot> canvases;
  // The schema version each canvas needs, in the same order (when all are captured).
  std::vector<std::uint64_t> required;
  std::uint64_t schema_version = 0;  // as stored (raised)
  std::string active_id;
  // Offsets in `text` of the first canvas and of the "]" that ends the canvas list.
  std::size_t canvases_begin = 0;
  std::size_t canvases_end = 0;
  // The first canvas that failed capture (then `canvases` is incomplete and only `text` is known).
  std::optional<OutboxError> capture_failure;
};

// `workspace_json` (schema version raised, workspace validation, compact text, size limit) and
// then capture of every canvas, before any transaction. The workspace's own failures are the
// result; a capture failure is reported in `capture_failure`. The snapshots view the canvases
// inside `workspace`, which must outlive them.
Outcome<PreparedWorkspace> prepare_workspace(const json::Value& workspace);
// The same for a document with known canvases in place (see storage::DocumentParts): only the
// canvases the outbox has not described before are read and captured; each of those goes to
// `described` (when given), by index, once the whole workspace is prepared.
Outcome<PreparedWorkspace> prepare_workspace(const storage::DocumentParts& parts,
                                             std::vector<std::pair<std::size_t, storage::KnownCanvas>>* described);
// `workspace_json` alone: the compact text of the workspace with its schema version raised to
// what the content needs.
Outcome<std::string> workspace_json(const json::Value& workspace);

// What an earlier save described, kept apart from any connection for the saves after it: each
// canvas it stored (its snapshot and the schema version it needs) and the snapshot of each change
// pending after it. A save takes one of them only for a stored text it repeats byte for byte, so
// that the canvas is not read and captured again; what the file holds decides, never this.
struct Remembered {
  struct Canvas {
    DescriptionSnapshot snapshot;
    std::uint64_t required = 0;
  };
  std::vector<Canvas> canvases;  // in the order of that save's workspace
  std::unordered_map<std::string, std::size_t> by_id;  // local canvas id -> place in `canvases`
  std::unordered_map<std::string, DescriptionSnapshot> pending;  // by local canvas id

  // The canvas at `index` of that save, or the one it stored under `local_id`, if any.
  const Canvas* at(std::size_t index) const { return index < canvases.size() ? &canvases[index] : nullptr; }
  const Canvas* described(std::string_view local_id) const {
    auto hit = by_id.find(std::string(local_id));
    return hit == by_id.end() ? nullptr : &canvases[hit->second];
  }
  const DescriptionSnapshot* pending_of(std::string_view local_id) const {
    auto hit = pending.find(std::string(local_id));
    return hit == pending.end() ? nullptr : &hit->second;
  }
};

class Store {
 public:
  Store(sqlite3* db, const cloud_auth::AccountNamespace& account) : db_(db), account_(account) {}

  // Begins the operation's transaction and checks the owner row.
  Done begin(Transaction& tx, bool change);

  // The record of a canvas, checked. `known` is a proven snapshot the stored "latest" is expected
  // to equal, `before` another one it may equal, `pending` one its pending change may carry (used
  // to skip parsing them again).
  Outcome<std::optional<OutboxCanvas>> load(std::string_view canvas_id, const DescriptionSnapshot* known = nullptr,
                                            const DescriptionSnapshot* before = nullptr,
                                            const DescriptionSnapshot* pending = nullptr);
  // Checks and upserts a record and its pending row; a row whose stored text would not change
  // (the record's `stored`, when it was loaded) is not written again.
  Done write_record(OutboxCanvas& record);
  Outcome<std::optional<std::string>> canvas_for_project(std::string_view local_id);
  // Records loaded while the stored workspace was checked, by canvas id, each with the prepared
  // snapshot it was loaded against: load(canvas id, that snapshot) would give the same record
  // again within the same transaction, as long as the record is not written meanwhile.
  struct LoadedRecord {
    const DescriptionSnapshot* known;
    OutboxCanvas record;
  };
  using LoadedRecords = std::unordered_map<std::string, LoadedRecord>;

  // The stored workspace, checked against the records of its canvases (each linked canvas's record
  // holds that canvas as its "latest"): its document, and its text with `keep_text`; nothing while
  // none is stored.
  struct StoredWorkspace {
    json::Value document;
    std::string text;
  };
  Outcome<std::optional<StoredWorkspace>> read_workspace(bool keep_text = false);
  // The same check of the stored workspace before `prepared` replaces it, reusing the snapshots of
  // its canvases, and of the canvases `remembered` (when given), for stored canvases of the same
  // text. The stored document is not kept.
  struct Comparison {
    bool present = false;  // a workspace is stored
    bool same = false;     // its text is the prepared one
    // The records of stored canvases equal to prepared ones.
    LoadedRecords loaded;
  };
  Outcome<Comparison> compare_workspace(const PreparedWorkspace& prepared, const Remembered* remembered = nullptr);
  Done write_workspace(std::string_view text);

  const std::string& account_id() const { return account_.name; }
  sqlite3* db() const { return db_; }
  // Rows of cloud_canvases were deleted: the link lookup reads the table again.
  void forget_links() { links_read_ = false; }

 private:
  // The link lookup reads (canvas id, local canvas id) of every record once per transaction and
  // then answers from memory; the table has no index on the local canvas id, and a save looks up
  // every canvas of the workspace.
  Done read_links();

  sqlite3* db_;
  const cloud_auth::AccountNamespace& account_;
  bool links_read_ = false;
  std::unordered_map<std::string, std::vector<std::string>> canvases_of_;  // local id -> canvas ids
  std::unordered_map<std::string, std::string> local_of_;                  // canvas id -> local id
};

}  // namespace kd::outbox::detail
