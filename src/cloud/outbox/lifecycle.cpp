// What happens to a pending change after the server answered, live bindings, and taking server
// canvases into the account workspace.
#include <algorithm>
#include <utility>

#include "cloud/outbox/outbox.hpp"
#include "cloud/outbox/store.hpp"
#include "core/clock.hpp"
#include "core/random.hpp"
#include "storage/sqlite.hpp"
#include "storage/validator.hpp"

namespace kd::outbox {

namespace sql = storage::sql;
using detail::kStorage;
using detail::Store;
using detail::Transaction;

namespace {

// With the 13 bytes of the suffix, a copy's name is at most 587 + 13 = 600 bytes long.
constexpr std::size_t kCopyNameBytes = 587;
constexpr std::string_view kCopySuffix = " (local copy)";

// These two reasons outlast ordinary answers: acknowledge refuses while one is set, block does not
// replace it and resume does not lift it. An empty optional equals neither, so an unblocked record
// gives false.
bool sticky(const std::optional<BlockReason>& reason) {
  return reason == BlockReason::conflict || reason == BlockReason::remote_deleted;
}

// The first project whose "id" is a string equal to `id`, or null.
json::Value* find_project(json::Value& projects, std::string_view id) {
  // The result points into the array itself, so it must be used before anything is appended to
  // `projects`.
  for (auto& project : projects) {
    auto it = project.find("id");
    if (it != project.end() && it->is_string() && it->get_ref<const json::String&>() == id) return &project;
  }
  return nullptr;
}

// Sets 3 or whatever higher version the content requires: a requirement of 2 gives 3, one of 4
// gives 4.
void require_schema_three(json::Value& workspace) {
  workspace["schemaVersion"] = std::max<std::uint64_t>(3, storage::required_schema(workspace));
}

// Asks only whether a row is there, without loading the record: `step` gives true for a row and
// false at the end.
Outcome<bool> record_exists(sqlite3* db, std::string_view canvas_id) {
  auto query = sql::Statement::prepare(db, "SELECT 1 FROM cloud_canvases WHERE canvas_id = ?1");
  if (!query || !query->bind_text(1, canvas_id)) return refuse(kStorage);
  auto row = query->step();
  if (!row) return refuse(kStorage);
  return *row;
}

}  // namespace

// A name within the limit is kept whole. In a name of 588 bytes whose last character takes bytes
// 586 and 587, the cut at 587 hits a continuation byte and moves back to 586, so the result has
// 586 + 13 = 599 bytes.
std::string local_copy_name(std::string_view name) {
  std::size_t cut = std::min(name.size(), kCopyNameBytes);
  // A cut before a continuation byte would split a character.
  while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  std::string out(name.substr(0, cut));
  out += kCopySuffix;
  return out;
}

// The shared read, change and write behind acknowledge, block and resume. The rule gets the loaded
// record, or nothing when the canvas has none, and returns the one to store; if it refuses, the
// function returns before any write. Record and workspace copy are written in one transaction, so
// they change together.
Outcome<OutboxCanvas> SqliteOutbox::change(std::string_view canvas_id, const Rule& rule) {
  Store store(db_, account_);
  Transaction tx(db_);
  KD_TRY(store.begin(tx, true));
  auto stored = KD_TRY(store.read_workspace(/*keep_text=*/true));
  auto existing = KD_TRY(store.load(canvas_id));
  std::optional<StoredRow> stored_row;
  // Kept aside because the record is moved into the rule, which may return one without it. It is
  // handed back only for the same canvas id, since it belongs to that canvas's row.
  if (existing) stored_row = existing->stored;
  auto next = KD_TRY(rule(std::move(existing)));
  if (stored_row && next.canvas_id == canvas_id) next.stored = std::move(stored_row);
  KD_TRY(store.write_record(next));
  if (stored) {
    json::Value& document = stored->document;
    auto projects = document.find("projects");
    if (projects == document.end() || !projects->is_array()) return refuse(OutboxError::stored_data);
    // A project missing from the workspace is no error: the record is still stored and the
    // workspace text stays as it is.
    if (json::Value* project = find_project(*projects, next.local_project_id)) {
      *project = next.latest.project();
      auto text = KD_TRY(detail::workspace_json(document));
      // The copy usually equals the latest description already: nothing to write then.
      if (text != stored->text) KD_TRY(store.write_workspace(text));
    }
  }
  KD_TRY(tx.commit());
  // `stored` served the write above; callers get the record without it.
  next.stored.reset();
  return next;
}

// Takes the server's acceptance of one pending change. The revision becomes the new base, and
// edits made since that change was queued are queued as the next one.
Outcome<OutboxCanvas> SqliteOutbox::acknowledge(std::string_view canvas_id, std::string_view mutation_id,
                                                std::string_view revision) {
  if (!canonical_id(mutation_id)) return refuse(OutboxError::invalid_identifier);
  if (!valid_revision(revision)) return refuse(OutboxError::invalid_revision);
  if (!canonical_id(canvas_id)) return refuse(OutboxError::invalid_identifier);
  return change(canvas_id, [&](std::optional<OutboxCanvas>&& loaded) -> Outcome<OutboxCanvas> {
    if (!loaded) return refuse(OutboxError::not_linked);
    OutboxCanvas record = std::move(*loaded);
    // This comes before the pending check because a repeated answer arrives when its mutation is
    // already cleared or replaced. The same revision succeeds without changing the record; a
    // different one for the same mutation is refused.
    if (record.last_acknowledgement && record.last_acknowledgement->mutation_id == mutation_id) {
      if (record.last_acknowledgement->revision == revision) return record;
      return refuse(OutboxError::conflicting_results);
    }
    if (!record.pending || record.pending->mutation_id != mutation_id) return refuse(OutboxError::mutation_mismatch);
    if (sticky(record.blocked)) return refuse(OutboxError::conflict_needs_resolution);
    const std::uint64_t acknowledged = record.pending->local_version;
    record.acknowledged_version = acknowledged;
    record.base_revision = std::string(revision);
    // With local version 5 and version 3 pending, 3 is now acknowledged and a new change carries
    // version 5 with the latest description. Had 5 been pending, nothing would be left to send.
    if (acknowledged < record.local_version) {
      // The content differs from what was just acknowledged, so it gets an id of its own and
      // builds on the revision just received.
      record.pending = PendingMutation{record.account_id, record.canvas_id, new_uuid(), record.local_version,
                                       std::string(revision), record.latest};
    } else {
      record.pending.reset();
    }
    // Only a reason that is not sticky can still be set here; the others were refused above.
    record.blocked.reset();
    record.last_acknowledgement = Acknowledgement{std::string(mutation_id), std::string(revision)};
    return record;
  });
}

// Applies only to the change now pending, so a late answer for an older mutation cannot block a
// newer one.
Outcome<OutboxCanvas> SqliteOutbox::block(std::string_view canvas_id, std::string_view mutation_id, BlockReason reason) {
  if (!canonical_id(mutation_id) || !canonical_id(canvas_id)) return refuse(OutboxError::invalid_identifier);
  return change(canvas_id, [&](std::optional<OutboxCanvas>&& loaded) -> Outcome<OutboxCanvas> {
    if (!loaded) return refuse(OutboxError::not_linked);
    OutboxCanvas record = std::move(*loaded);
    if (!record.pending || record.pending->mutation_id != mutation_id) return refuse(OutboxError::mutation_mismatch);
    // needs_login may become conflict, but a conflict stays one even if quota_exceeded is reported
    // afterwards.
    if (!sticky(record.blocked)) record.blocked = reason;
    return record;
  });
}

// Lifts only the two reasons that leave the change itself valid. The pending mutation keeps its id
// and content; a conflict goes through resolve_conflict instead.
Outcome<OutboxCanvas> SqliteOutbox::resume(std::string_view canvas_id, BlockReason reason) {
  if (reason != BlockReason::needs_login && reason != BlockReason::quota_exceeded) {
    return refuse(OutboxError::other_recovery);
  }
  if (!canonical_id(canvas_id)) return refuse(OutboxError::invalid_identifier);
  return change(canvas_id, [&](std::optional<OutboxCanvas>&& loaded) -> Outcome<OutboxCanvas> {
    if (!loaded) return refuse(OutboxError::not_linked);
    OutboxCanvas record = std::move(*loaded);
    // An unblocked record is refused too, as an empty optional differs from any reason.
    if (record.blocked != reason) return refuse(OutboxError::other_recovery);
    record.blocked.reset();
    return record;
  });
}

// Takes a canvas out of the outbox and records it as live at the revision `binding`. Removing its
// record, binding it and writing the workspace share one transaction, so the canvas is not left
// half moved.
Done SqliteOutbox::mark_live(json::Value workspace, std::string_view canvas_id, std::string_view binding,
                             std::optional<std::string_view> expected_mutation) {
  if (!canonical_id(canvas_id)) return refuse(OutboxError::invalid_identifier);
  if (!valid_revision(binding)) return refuse(OutboxError::invalid_revision);
  // Prepared before the transaction begins, so this work does not hold the write lock.
  auto prepared = KD_TRY(detail::prepare_workspace(workspace));
  // The workspace validator passed, so "projects" is an array; the canvas must be one of them.
  bool present = false;
  // Unlike a workspace save, a canvas that cannot be captured does not end the call; the ids are
  // then looked up in the prepared text. If that text does not parse, `present` stays false and
  // the call is refused below.
  if (!prepared.capture_failure) {
    for (const auto& snapshot : prepared.canvases) {
      if (snapshot.id() == canvas_id) present = true;
    }
  } else {
    auto parsed = json::parse(prepared.text.view());
    if (parsed) {
      for (const auto& project : (*parsed)["projects"]) {
        auto id = project.find("id");
        if (id != project.end() && id->is_string() && id->get_ref<const json::String&>() == canvas_id) present = true;
      }
    }
  }
  if (!present) return refuse(OutboxError::invalid_description);

  Store store(db_, account_);
  Transaction tx(db_);
  KD_TRY(store.begin(tx, true));
  auto existing = KD_TRY(store.load(canvas_id));
  const PendingMutation* pending = existing && existing->pending ? &*existing->pending : nullptr;
  // The caller must name exactly the change that is pending, or none when there is none. A change
  // queued since the caller last looked therefore refuses the call instead of being deleted with
  // the record.
  const bool matches = pending != nullptr ? expected_mutation && *expected_mutation == pending->mutation_id : !expected_mutation;
  if (!matches) return refuse(OutboxError::mutation_mismatch);
  // The pending row goes first because it references the canvas row, and foreign keys are enforced
  // on this connection. Deleting nothing is fine: the canvas may have no record.
  for (const char* statement : {"DELETE FROM pending_mutations WHERE canvas_id=?1", "DELETE FROM cloud_canvases WHERE canvas_id=?1"}) {
    auto remove = sql::Statement::prepare(db_, statement);
    if (!remove || !remove->bind_text(1, canvas_id) || !remove->run()) return refuse(kStorage);
  }
  // The rows were deleted by plain SQL and not through the store, so links it has looked up must
  // not be used for the comparison below.
  store.forget_links();
  // Marking a canvas that is already live replaces its revision instead of failing on the key.
  auto bind = sql::Statement::prepare(
      db_,
      "INSERT INTO live_bindings(canvas_id,base_revision) VALUES (?1,?2) ON CONFLICT(canvas_id) DO UPDATE SET "
      "base_revision=excluded.base_revision");
  if (!bind || !bind->bind_text(1, canvas_id) || !bind->bind_text(2, binding) || !bind->run()) return refuse(kStorage);
  KD_TRY(store.write_workspace(prepared.text.view()));
  // Read back: every canvas still linked must equal its record's latest description.
  KD_TRY(store.compare_workspace(prepared));
  return tx.commit();
}

// Only reads, so the owner check also accepts a stopped outbox.
Outcome<std::map<std::string, std::string>> SqliteOutbox::live_bindings() {
  KD_TRY(check_owner(db_, account_, false));
  auto query = sql::Statement::prepare(db_, "SELECT canvas_id,base_revision FROM live_bindings");
  if (!query) return refuse(kStorage);
  std::map<std::string, std::string> bindings;
  for (;;) {
    auto row = query->step();
    if (!row) return refuse(kStorage);
    if (!*row) break;
    // A TEXT column in SQLite can still hold a blob, so the types are checked; one bad row fails
    // the whole read rather than giving a partial map.
    if (query->column_type(0) != SQLITE_TEXT || query->column_type(1) != SQLITE_TEXT) return refuse(kStorage);
    bindings.insert_or_assign(std::string(query->column_text(0)), std::string(query->column_text(1)));
  }
  return bindings;
}

// Puts a server canvas into the workspace, adding or replacing its project, and stores a record
// that has nothing to send. Both ids are needed: `canvas_id` names the record, the project's own
// "id" its place in the workspace.
Done SqliteOutbox::adopt_project(std::string_view canvas_id, const json::Value& project, std::string_view revision) {
  if (!canonical_id(canvas_id)) return refuse(OutboxError::invalid_identifier);
  if (!valid_revision(revision)) return refuse(OutboxError::invalid_revision);
  auto snapshot = KD_TRY(DescriptionSnapshot::capture(project));
  auto id = project.find("id");
  if (id == project.end() || !id->is_string()) return refuse(OutboxError::invalid_description);
  const std::string local_id = id->get<std::string>();

  Store store(db_, account_);
  Transaction tx(db_);
  KD_TRY(store.begin(tx, true));
  auto existing = KD_TRY(store.load(canvas_id));
  // The link is checked from both sides, so a canvas keeps its one project and a project its one
  // canvas.
  if (existing && existing->local_project_id != local_id) return refuse(OutboxError::linked_elsewhere);
  auto linked = KD_TRY(store.canvas_for_project(local_id));
  if (linked && *linked != canvas_id) return refuse(OutboxError::linked_elsewhere);
  // Replacing the project now would lose work the server has not accepted.
  if (existing && (existing->pending || existing->blocked)) return refuse(OutboxError::conflict_needs_resolution);
  auto stored = KD_TRY(store.read_workspace());
  // Without a stored workspace a new one is started, with this project as its first and active
  // one.
  json::Value workspace =
      stored ? std::move(stored->document)
             : json::Value{{"schemaVersion", 3u}, {"activeProjectId", local_id}, {"projects", json::Value::array()}};
  auto projects = workspace.find("projects");
  if (projects == workspace.end() || !projects->is_array()) return refuse(OutboxError::stored_data);
  if (json::Value* found = find_project(*projects, local_id)) {
    // A project with this id but no record exists only locally, so it is not overwritten.
    if (!existing) return refuse(OutboxError::conflict_needs_resolution);
    *found = project;
  } else {
    projects->push_back(project);
  }
  require_schema_three(workspace);
  workspace["activeProjectId"] = local_id;
  auto text = KD_TRY(detail::workspace_json(workspace));

  // A first adoption gets version 1. An existing version 4 stays 4 when the fingerprints are equal
  // and becomes 5 when they differ. The acknowledged version is set to the same number, which
  // leaves no local edits to send.
  std::uint64_t version = 1;
  if (existing) {
    version = existing->local_version;
    if (existing->latest.content_fingerprint != snapshot.content_fingerprint) {
      if (version >= kMaxLocalVersion) return refuse(OutboxError::version_limit);
      ++version;
    }
  }
  OutboxCanvas record;
  record.account_id = account_.name;
  record.canvas_id = std::string(canvas_id);
  record.local_project_id = local_id;
  record.local_version = version;
  record.acknowledged_version = version;
  record.base_revision = std::string(revision);
  record.latest = std::move(snapshot);
  if (existing) record.stored = std::move(existing->stored);
  KD_TRY(store.write_workspace(text));
  KD_TRY(store.write_record(record));
  return tx.commit();
}

// Settles a conflict by keeping both sides: the server's project takes the canvas's place, and the
// local description lives on as a new project with its own id, queued for the server.
Done SqliteOutbox::resolve_conflict(std::string_view canvas_id, const json::Value& project, std::string_view revision) {
  if (!canonical_id(canvas_id)) return refuse(OutboxError::invalid_identifier);
  if (!valid_revision(revision)) return refuse(OutboxError::invalid_revision);
  auto snapshot = KD_TRY(DescriptionSnapshot::capture(project));
  auto id = project.find("id");
  if (id == project.end() || !id->is_string() || id->get_ref<const json::String&>() != canvas_id) {
    return refuse(OutboxError::linked_elsewhere);
  }

  Store store(db_, account_);
  Transaction tx(db_);
  KD_TRY(store.begin(tx, true));
  auto existing = KD_TRY(store.load(canvas_id));
  if (!existing) return refuse(OutboxError::not_linked);
  OutboxCanvas& conflicted = *existing;
  // The server's project replaces the local one under the same id, so a canvas linked to a
  // differently named local project cannot be settled here.
  if (conflicted.local_project_id != canvas_id) return refuse(OutboxError::linked_elsewhere);
  // Only a conflict with its change still pending qualifies; remote_deleted is refused.
  if (conflicted.blocked != BlockReason::conflict || !conflicted.pending) return refuse(OutboxError::other_recovery);
  auto stored = KD_TRY(store.read_workspace());
  if (!stored) return refuse(OutboxError::not_linked);
  json::Value workspace = std::move(stored->document);
  auto projects = workspace.find("projects");
  if (projects == workspace.end() || !projects->is_array()) return refuse(OutboxError::stored_data);
  json::Value* position = find_project(*projects, canvas_id);
  if (position == nullptr) return refuse(OutboxError::not_linked);

  // The copy's id: drawn again while a project, a record or a link already uses it.
  std::string copy_id;
  for (;;) {
    copy_id = new_uuid();
    if (find_project(*projects, copy_id) != nullptr) continue;
    auto exists = KD_TRY(record_exists(db_, copy_id));
    if (exists) continue;
    auto linked = KD_TRY(store.canvas_for_project(copy_id));
    if (linked) continue;
    break;
  }
  // Taken from the record's latest description, which may be newer than the pending change, so
  // edits made after that was queued are kept.
  json::Value copy = conflicted.latest.project();
  auto name = copy.find("name");
  if (name == copy.end() || !name->is_string()) return refuse(OutboxError::stored_data);
  const std::string now = clock::now_rfc3339();
  // Named before any member is set: setting a member may move the others.
  std::string copy_name = local_copy_name(name->get_ref<const json::String&>());
  copy["id"] = copy_id;
  copy["name"] = std::move(copy_name);
  copy["createdAt"] = now;
  copy["updatedAt"] = now;
  // Captured after the new id, name and times are set, so the snapshot describes the copy as it is
  // stored.
  auto copy_snapshot = KD_TRY(DescriptionSnapshot::capture(copy));
  // No earlier record is passed, so the copy starts as a canvas of its own, using `copy_id` for
  // both project and canvas.
  auto copy_record = KD_TRY(enqueue_record(std::nullopt, account_.name, copy_snapshot, copy_id));

  if (conflicted.local_version >= kMaxLocalVersion) return refuse(OutboxError::version_limit);
  OutboxCanvas resolved;
  resolved.account_id = account_.name;
  resolved.canvas_id = std::string(canvas_id);
  resolved.local_project_id = std::string(canvas_id);
  // A conflict at version 7 becomes version 8, already acknowledged. `pending` and `blocked` are
  // left unset, which ends the conflict.
  resolved.local_version = conflicted.local_version + 1;
  resolved.acknowledged_version = resolved.local_version;
  resolved.base_revision = std::string(revision);
  resolved.latest = std::move(snapshot);
  resolved.stored = std::move(conflicted.stored);

  *position = project;
  // Appended only after `position` was written through: growing the array can move its elements
  // and leave that pointer dangling.
  projects->push_back(std::move(copy));
  require_schema_three(workspace);
  // The copy becomes the active project, so the local edits stay in front.
  workspace["activeProjectId"] = copy_id;
  auto text = KD_TRY(detail::workspace_json(workspace));
  KD_TRY(store.write_workspace(text));
  // Both records and the workspace are committed together; the server's version never replaces the
  // local one without the copy being stored.
  KD_TRY(store.write_record(copy_record));
  KD_TRY(store.write_record(resolved));
  return tx.commit();
}

}  // namespace kd::outbox
