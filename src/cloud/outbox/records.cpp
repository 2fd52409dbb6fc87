/*
 * Turns outbox records into JSON text and back, and works out the next record when a canvas
 * description is queued. Reading takes two passes: the parse functions check only the shape of a
 * stored text, and check_record then tests ids, revisions, versions and snapshots against each
 * other, so a parsed value is not yet a valid record. The writers and readers depend on each
 * other: key names must match, and a pending mutation's snapshot must stay its last member.
 * Results travel as Outcome or Done, and KD_TRY passes a failure straight to the caller.
 */
#include "cloud/outbox/records.hpp"

#include <array>
#include <utility>

#include "core/random.hpp"

namespace kd::outbox {

namespace {

// Indexed by the numeric value of BlockReason, so the order here must follow the enum's order. The
// names are also the stored form, so changing one makes rows already written with it unreadable.
constexpr std::array<std::string_view, 5> kReasons = {"needs_login", "quota_exceeded", "conflict", "remote_deleted",
                                                       "error"};

// An absent value becomes null without quotes, which keeps it distinct from a present but empty
// string, written as a pair of quotes.
void write_optional_string(const std::optional<std::string>& text, std::string& out) {
  if (text) {
    json::write_string(*text, out);
  } else {
    out.append("null");
  }
}

// Every parse failure, duplicate keys included, is reported as stored_data, so callers need not
// tell syntax errors from shape errors.
Outcome<json::Value> parse_strict(std::string_view text) {
  auto value = json::parse(text, json::ParseOptions{.reject_duplicate_keys = true});
  if (!value) return refuse(OutboxError::stored_data);
  return std::move(*value);
}

// A missing key and a value of another kind both give nullopt. The string is copied, so the object
// stays intact.
std::optional<std::string> take_string(json::Value& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return std::string(it->get_ref<const json::String&>());
}

// The members of a pending mutation besides its snapshot; `with_snapshot` says whether the object
// also holds "snapshot".
Outcome<PendingMutation> pending_head(json::Value& object, bool with_snapshot) {
  constexpr auto bad = OutboxError::stored_data;
  if (!object.is_object()) return refuse(bad);
  // Counting members is how unknown keys are refused. With a snapshot and a baseRevision the
  // object must have 4 + 1 + 1 = 6 members; a seventh key fails the count, and an unknown key
  // standing in for a required one fails the lookups below.
  std::size_t expected = 4 + (with_snapshot ? 1 : 0);
  PendingMutation pending;
  auto revision = object.find("baseRevision");
  if (revision != object.end()) {
    ++expected;
    if (revision->is_string()) {
      pending.base_revision = revision->get<std::string>();
    } else if (!revision->is_null()) {
      return refuse(bad);
    }
  }
  if (object.size() != expected) return refuse(bad);
  auto account = take_string(object, "accountId");
  auto canvas = take_string(object, "canvasId");
  auto mutation = take_string(object, "mutationId");
  auto version = object.find("localVersion");
  // The version must have been parsed as an unsigned integer, so -1 and 1.0 are both refused.
  if (!account || !canvas || !mutation || version == object.end() || !version->is_number_unsigned()) return refuse(bad);
  pending.account_id = std::move(*account);
  pending.canvas_id = std::move(*canvas);
  pending.mutation_id = std::move(*mutation);
  pending.local_version = version->get<std::uint64_t>();
  return pending;
}

// A snapshot without a string id yields nullopt, which differs from any id and is therefore
// refused as well.
Done project_id_is(const DescriptionSnapshot& snapshot, std::string_view id) {
  if (snapshot.id() != id) return refuse(OutboxError::stored_data);
  return {};
}

// Each call draws a new UUID, so two calls with equal arguments still give distinct mutations.
PendingMutation new_pending(std::string_view account_id, std::string_view canvas_id, std::uint64_t version,
                            const std::optional<std::string>& base_revision, const DescriptionSnapshot& snapshot) {
  return PendingMutation{std::string(account_id), std::string(canvas_id), new_uuid(), version, base_revision, snapshot};
}

}  // namespace

std::string_view reason_text(BlockReason reason) { return kReasons[static_cast<std::size_t>(reason)]; }

// The match is exact, including case. The index found is cast back to the enum, the reverse of
// reason_text.
std::optional<BlockReason> reason_named(std::string_view name) {
  for (std::size_t i = 0; i < kReasons.size(); ++i) {
    if (kReasons[i] == name) return static_cast<BlockReason>(i);
  }
  return std::nullopt;
}

// Both "conflict" and {"conflict":null} give the same reason. An object with a second member, or
// with a value other than null, gives nullopt.
std::optional<BlockReason> reason_from_value(const json::Value& value) {
  if (value.is_string()) return reason_named(value.get_ref<const json::String&>());
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) return reason_named(value.begin().key());
  return std::nullopt;
}

void Acknowledgement::write(std::string& out) const {
  out.append("{\"mutationId\":");
  json::write_string(mutation_id, out);
  out.append(",\"revision\":");
  json::write_string(revision, out);
  out.push_back('}');
}

// The snapshot has to be written last: parse_pending_like finds it by cutting a known snapshot and
// one closing brace off the end of the text. Moving it would send every read through the full
// parse.
void PendingMutation::write(std::string& out) const {
  out.append("{\"accountId\":");
  json::write_string(account_id, out);
  out.append(",\"canvasId\":");
  json::write_string(canvas_id, out);
  out.append(",\"mutationId\":");
  json::write_string(mutation_id, out);
  out.append(",\"localVersion\":");
  out.append(std::to_string(local_version));
  out.append(",\"baseRevision\":");
  write_optional_string(base_revision, out);
  out.append(",\"snapshot\":");
  snapshot.write(out);
  out.push_back('}');
}

// The `stored` row is left out, since it only describes what a load found and is not part of the
// record's JSON.
void OutboxCanvas::write(std::string& out) const {
  out.append("{\"accountId\":");
  json::write_string(account_id, out);
  out.append(",\"canvasId\":");
  json::write_string(canvas_id, out);
  out.append(",\"localProjectId\":");
  json::write_string(local_project_id, out);
  out.append(",\"localVersion\":");
  out.append(std::to_string(local_version));
  out.append(",\"acknowledgedVersion\":");
  out.append(std::to_string(acknowledged_version));
  out.append(",\"baseRevision\":");
  write_optional_string(base_revision, out);
  out.append(",\"latest\":");
  latest.write(out);
  out.append(",\"pending\":");
  if (pending) {
    pending->write(out);
  } else {
    out.append("null");
  }
  out.append(",\"blocked\":");
  if (blocked) {
    json::write_string(reason_text(*blocked), out);
  } else {
    out.append("null");
  }
  out.append(",\"lastAcknowledgement\":");
  if (last_acknowledgement) {
    last_acknowledgement->write(out);
  } else {
    out.append("null");
  }
  out.push_back('}');
}

// The caller must already have found that the snapshot writes this text. The tests here only
// decide whether keeping the parts is enough to reproduce it later; the length comparison is a
// cheap guard and not a full comparison.
StoredLatest StoredLatest::written(std::string_view text, const DescriptionSnapshot& snapshot) {
  // A described snapshot counts its compact text's length as its size: one whose size says
  // otherwise would not write `text` again, so the text is kept.
  if (!snapshot.proven() || snapshot.serialized_bytes != snapshot.compact().size() ||
      snapshot.written_size() != text.size()) {
    return StoredLatest(std::string(text));
  }
  StoredLatest out;
  out.writer_ = DescriptionSnapshot::described(std::string(snapshot.id().value_or(std::string_view())),
                                               snapshot.compact(), snapshot.content_fingerprint);
  return out;
}

// With kept text the snapshot is compared against it directly. With kept parts, an unproven
// snapshot has no compact text at hand, so the full text is rebuilt from the parts for the
// comparison.
bool StoredLatest::written_by(const DescriptionSnapshot& snapshot) const {
  if (!writer_) return snapshot.written_as(text_);
  if (!snapshot.proven()) return snapshot.written_as(writer_->to_json());
  // Both write {"project":<compact text>,"contentFingerprint":…,"serializedBytes":…}: the same
  // text exactly when the three parts are the same.
  const auto mine = writer_->compact();
  const auto theirs = snapshot.compact();
  // Fingerprint and size come first, so a differing canvas is usually settled without comparing
  // its long text. The text must still be compared, because a changed viewport can leave both of
  // them equal.
  return snapshot.content_fingerprint == writer_->content_fingerprint &&
         snapshot.serialized_bytes == writer_->serialized_bytes && (mine == theirs || mine.view() == theirs.view());
}

// The record is taken by non-const reference because checking an unproven snapshot stores its
// compact text in it. A refusal can therefore leave `latest` proven while the rest of the record
// was not accepted.
Done check_record(OutboxCanvas& record, std::string_view account_id) {
  if (record.account_id != account_id) return refuse(OutboxError::account_mismatch);
  if (!canonical_id(record.canvas_id) || !canonical_id(record.local_project_id)) {
    return refuse(OutboxError::invalid_identifier);
  }
  if (record.base_revision && !valid_revision(*record.base_revision)) return refuse(OutboxError::invalid_revision);
  KD_TRY(record.latest.check());
  KD_TRY(project_id_is(record.latest, record.local_project_id));
  if (record.local_version < 1 || record.local_version > kMaxLocalVersion ||
      record.acknowledged_version > record.local_version) {
    return refuse(OutboxError::stored_data);
  }
  if (record.last_acknowledgement) {
    if (!canonical_id(record.last_acknowledgement->mutation_id)) return refuse(OutboxError::invalid_identifier);
    if (!valid_revision(record.last_acknowledgement->revision)) return refuse(OutboxError::invalid_revision);
  }
  // Without a pending mutation nothing waits for the server, so the two versions must be equal. A
  // gap would mean a local change that no mutation carries.
  if (!record.pending) {
    if (record.local_version != record.acknowledged_version) return refuse(OutboxError::stored_data);
    return {};
  }
  PendingMutation& pending = *record.pending;
  if (!canonical_id(pending.mutation_id)) return refuse(OutboxError::invalid_identifier);
  KD_TRY(pending.snapshot.check());
  if (pending.account_id != record.account_id || pending.canvas_id != record.canvas_id) {
    return refuse(OutboxError::stored_data);
  }
  KD_TRY(project_id_is(pending.snapshot, record.local_project_id));
  if (pending.base_revision != record.base_revision) return refuse(OutboxError::stored_data);
  // The pending version lies above the acknowledged one and at most at the local one. With
  // acknowledged 3 and local 5, versions 4 and 5 pass, while 3 and 6 are refused.
  if (!(record.acknowledged_version < pending.local_version && pending.local_version <= record.local_version)) {
    return refuse(OutboxError::stored_data);
  }
  return {};
}

Outcome<DescriptionSnapshot> parse_snapshot(std::string_view text) {
  auto value = KD_TRY(parse_strict(text));
  return DescriptionSnapshot::from_value(std::move(value));
}

Outcome<PendingMutation> parse_pending(std::string_view text) {
  auto value = KD_TRY(parse_strict(text));
  if (!value.is_object()) return refuse(OutboxError::stored_data);
  auto snapshot_it = value.find("snapshot");
  if (snapshot_it == value.end()) return refuse(OutboxError::stored_data);
  // Moving the snapshot out empties the member's value but leaves its key in the object, so
  // pending_head still counts it and is called with true.
  auto snapshot = KD_TRY(DescriptionSnapshot::from_value(std::move(*snapshot_it)));
  auto pending = KD_TRY(pending_head(value, true));
  pending.snapshot = std::move(snapshot);
  return pending;
}

// Tries each known snapshot as the end of the text and parses only the short head in front of it.
// This spares a parse of the canvas and gives a snapshot that is already proven, so check_record
// need not recapture it.
Outcome<PendingMutation> parse_pending_like(std::string_view text, std::span<const DescriptionSnapshot* const> known) {
  constexpr std::string_view kSnapshotKey = ",\"snapshot\":";
  for (const DescriptionSnapshot* candidate : known) {
    if (candidate == nullptr || !candidate->proven()) continue;
    // The tail is the 12-character key, the snapshot's text and the final brace. For a snapshot
    // that writes 300 characters the tail is 313, so a text of 500 leaves a head of 187.
    const std::size_t tail = kSnapshotKey.size() + candidate->written_size() + 1;
    if (text.size() <= tail || text.back() != '}') continue;
    std::string_view head = text.substr(0, text.size() - tail);
    std::string_view rest = text.substr(head.size());
    if (!rest.starts_with(kSnapshotKey) ||
        !candidate->written_as(rest.substr(kSnapshotKey.size(), rest.size() - kSnapshotKey.size() - 1))) {
      continue;
    }
    // The head closed by "}" must be a complete object of the other members: then the whole
    // text is that object with the known snapshot as its last member.
    std::string closed(head);
    closed.push_back('}');
    auto value = parse_strict(closed);
    // A "snapshot" key in the head would make a second one in the whole text, so such a text goes
    // to the strict reader, which refuses duplicates.
    if (value && value->is_object() && !value->contains("snapshot")) {
      auto pending = KD_TRY(pending_head(*value, false));
      pending.snapshot = *candidate;
      return pending;
    }
    // This snapshot matched the end but the head did not read as expected, so the remaining
    // candidates are skipped and the strict reader decides.
    break;
  }
  return parse_pending(text);
}

// Two members and two successful lookups leave no room for other keys. The form of the id and of
// the revision is tested later, in check_record.
Outcome<Acknowledgement> parse_acknowledgement(std::string_view text) {
  auto value = KD_TRY(parse_strict(text));
  if (!value.is_object() || value.size() != 2) return refuse(OutboxError::stored_data);
  auto mutation = take_string(value, "mutationId");
  auto revision = take_string(value, "revision");
  if (!mutation || !revision) return refuse(OutboxError::stored_data);
  return Acknowledgement{std::move(*mutation), std::move(*revision)};
}

Outcome<BlockReason> parse_block(std::string_view text) {
  auto value = KD_TRY(parse_strict(text));
  auto reason = reason_from_value(value);
  if (!reason) return refuse(OutboxError::stored_data);
  return *reason;
}

// Builds a new record and leaves `existing` untouched. The first enqueue of a canvas starts at
// version 1 with nothing acknowledged and a mutation without a base revision.
Outcome<OutboxCanvas> enqueue_record(const std::optional<OutboxCanvas>& existing, std::string_view account_id,
                                     const DescriptionSnapshot& snapshot, std::string_view canvas_id) {
  const auto id = snapshot.id();
  if (!id) return refuse(OutboxError::invalid_description);
  const std::string local_id(*id);
  OutboxCanvas next;
  next.account_id = std::string(account_id);
  next.canvas_id = std::string(canvas_id);
  next.local_project_id = local_id;
  next.latest = snapshot;
  if (!existing) {
    next.local_version = 1;
    next.acknowledged_version = 0;
    next.pending = new_pending(account_id, canvas_id, 1, std::nullopt, snapshot);
    return next;
  }
  if (existing->local_project_id != local_id) return refuse(OutboxError::linked_elsewhere);
  // The fingerprint leaves out the viewport and modification time, so a change in those alone
  // replaces `latest` but neither raises the version nor creates a mutation.
  const bool changed = existing->latest.content_fingerprint != snapshot.content_fingerprint;
  // The limit matters only when the version must rise; an unchanged canvas already at the limit
  // can still be enqueued.
  if (changed && existing->local_version >= kMaxLocalVersion) return refuse(OutboxError::version_limit);
  next.local_version = changed ? existing->local_version + 1 : existing->local_version;
  next.acknowledged_version = existing->acknowledged_version;
  next.base_revision = existing->base_revision;
  next.blocked = existing->blocked;
  next.last_acknowledgement = existing->last_acknowledgement;
  // A waiting mutation keeps its id, version and snapshot while newer edits gather in `latest`. If
  // version 4 is pending and two content changes follow, local_version becomes 6 and the pending
  // one stays at 4.
  if (existing->pending) {
    next.pending = existing->pending;
  } else if (changed) {
    next.pending = new_pending(account_id, canvas_id, next.local_version, next.base_revision, snapshot);
  }
  return next;
}

}  // namespace kd::outbox
