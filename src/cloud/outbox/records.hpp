#pragma once
// The outbox's record of one cloud-linked canvas, its one unconfirmed change and the last server
// acknowledgement: their JSON forms (what the interface reads), their strict stored forms and the
// invariants every record read or written must satisfy.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "cloud/outbox/errors.hpp"
#include "cloud/outbox/snapshot.hpp"
#include "core/json.hpp"

namespace kd::outbox {

enum class BlockReason : std::uint8_t { needs_login, quota_exceeded, conflict, remote_deleted, error };

std::string_view reason_text(BlockReason reason);
std::optional<BlockReason> reason_named(std::string_view name);
// A stored or received reason: the name as a JSON string, or an object with exactly one member
// whose key is the name and whose value is null.
std::optional<BlockReason> reason_from_value(const json::Value& value);

struct Acknowledgement {
  std::string mutation_id;
  std::string revision;
  bool operator==(const Acknowledgement&) const = default;
  void write(std::string& out) const;  // {"mutationId","revision"}
};

struct PendingMutation {
  std::string account_id;
  std::string canvas_id;
  std::string mutation_id;
  std::uint64_t local_version = 0;
  std::optional<std::string> base_revision;
  DescriptionSnapshot snapshot;
  // {"accountId","canvasId","mutationId","localVersion","baseRevision","snapshot"}.
  void write(std::string& out) const;
};

// A record's stored "latest" text as a load found it: the text itself, or, when the text is
// exactly what a proven snapshot writes, that snapshot's parts (its compact text shared, not
// copied), so that a loaded record does not hold its canvas twice.
class StoredLatest {
 public:
  StoredLatest() = default;
  explicit StoredLatest(std::string text) : text_(std::move(text)) {}
  // The stored `text`, which the caller found `snapshot` writes exactly (written_as). Only the
  // snapshot's parts are kept when it is proven; otherwise a copy of the text is.
  static StoredLatest written(std::string_view text, const DescriptionSnapshot& snapshot);
  // Whether `snapshot` writes exactly the stored text.
  bool written_by(const DescriptionSnapshot& snapshot) const;
  // Whether the text itself is kept (not a snapshot's parts).
  bool holds_text() const { return !writer_; }

 private:
  std::string text_;
  // The snapshot whose written form is the stored text (proven), when `text_` is not kept.
  std::optional<DescriptionSnapshot> writer_;
};

// The database row a record was loaded from, kept so that an unchanged record is not written again.
struct StoredRow {
  std::string local_project_id;
  std::uint64_t local_version = 0;
  std::uint64_t acknowledged_version = 0;
  std::optional<std::string> base_revision;
  StoredLatest latest;
  std::optional<std::string> blocked_json;
  std::optional<std::string> last_ack_json;
  std::optional<std::string> mutation_id;
  std::optional<std::string> mutation_json;
};

struct OutboxCanvas {
  std::string account_id;
  std::string canvas_id;
  std::string local_project_id;
  std::uint64_t local_version = 1;
  std::uint64_t acknowledged_version = 0;
  std::optional<std::string> base_revision;
  DescriptionSnapshot latest;
  std::optional<PendingMutation> pending;
  std::optional<BlockReason> blocked;
  std::optional<Acknowledgement> last_acknowledgement;
  // Set by a load from the database.
  std::optional<StoredRow> stored;

  // The ten keys in their order, absent values as null.
  void write(std::string& out) const;
  std::string to_json() const {
    std::string out;
    write(out);
    return out;
  }
};

// The invariants of a record against the outbox's account id, in their order, each with its own
// failure. Snapshots not yet proven are recaptured (and so become proven).
Done check_record(OutboxCanvas& record, std::string_view account_id);

// Strict readers of the stored texts: exactly one JSON value of the shape, duplicate keys refused,
// every key present once (an optional baseRevision may be null or missing), no other keys.
// Failures are "Stored outbox data failed validation; keep the database for recovery".
Outcome<DescriptionSnapshot> parse_snapshot(std::string_view text);
Outcome<PendingMutation> parse_pending(std::string_view text);
Outcome<Acknowledgement> parse_acknowledgement(std::string_view text);
Outcome<BlockReason> parse_block(std::string_view text);

// The stored text of a pending mutation whose snapshot may be one of `known` (proven ones count;
// null entries are skipped), read without parsing the canvas again when the text ends with
// exactly that snapshot's stored form; otherwise the strict reader.
Outcome<PendingMutation> parse_pending_like(std::string_view text, std::span<const DescriptionSnapshot* const> known);

// The next record of a canvas for a new snapshot (pure). The local canvas id is the snapshot's
// project "id". A new pending mutation gets a new random UUID.
Outcome<OutboxCanvas> enqueue_record(const std::optional<OutboxCanvas>& existing, std::string_view account_id,
                                     const DescriptionSnapshot& snapshot, std::string_view canvas_id);

}  // namespace kd::outbox
