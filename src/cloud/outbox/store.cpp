#include "cloud/outbox/store.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "storage/sqlite.hpp"
#include "storage/validator.hpp"

namespace kd::outbox::detail {

namespace sql = storage::sql;

namespace {

std::optional<std::string> nullable_text(const sql::Statement& statement, int column) {
  if (statement.column_type(column) == SQLITE_NULL) return std::nullopt;
  return std::string(statement.column_text(column));
}

bool is_text(const sql::Statement& statement, int column) { return statement.column_type(column) == SQLITE_TEXT; }
bool is_text_or_null(const sql::Statement& statement, int column) {
  return statement.column_type(column) == SQLITE_TEXT || statement.column_type(column) == SQLITE_NULL;
}

}  // namespace

Transaction::~Transaction() {
  if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

Done Transaction::begin(bool change) {
  if (!sql::exec(db_, change ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED")) return refuse(kStorage);
  open_ = true;
  return {};
}

Done Transaction::commit() {
  if (!sql::exec(db_, "COMMIT")) return refuse(kStorage);
  open_ = false;
  return {};
}

namespace {

// The compact text of the workspace with `version` as its schema version, each canvas written by
// `canvas(index, out)`, which writes about `canvas_bytes` in all; `list` gets the offsets of the
// first canvas and of the list's "]". The text goes into `room` when that buffer is large enough.
template <class WriteCanvas>
std::string compose_workspace_text(const json::Value& workspace, std::uint64_t version, WriteCanvas&& canvas,
                                   std::pair<std::size_t, std::size_t>* list = nullptr, std::size_t canvas_bytes = 0,
                                   const std::shared_ptr<std::string>& room = nullptr) {
  const storage::TextAroundCanvases around = storage::compact_text_around_canvases(workspace, version);
  std::string out = storage::text_buffer(room, around.head.size() + canvas_bytes + around.tail.size());
  out += around.head;
  if (list != nullptr) list->first = out.size();
  const auto projects = workspace.find("projects");
  for (std::size_t i = 0; projects != workspace.end() && i < projects->size(); ++i) {
    if (i > 0) out.push_back(',');
    canvas(i, out);
  }
  if (list != nullptr) list->second = out.size();
  out += around.tail;
  return out;
}

// The stored workspace text as split_like reads it: its size, a byte, whether a stretch equals
// given bytes, and a stretch itself. This one is the text whole in memory.
struct WholeText {
  std::string_view text;
  std::size_t size() const { return text.size(); }
  // The byte at `i` (as unsigned), or -1 past the end.
  int byte(std::size_t i) const { return i < text.size() ? static_cast<unsigned char>(text[i]) : -1; }
  bool equals(std::size_t at, std::string_view bytes) const {
    return at <= text.size() && text.size() - at >= bytes.size() && text.compare(at, bytes.size(), bytes) == 0;
  }
  std::string_view stretch(std::size_t at, std::size_t n) const { return text.substr(at, n); }
};

// The same for the text where SQLite keeps it, read through an open blob handle a piece at a time,
// so that a stored workspace compared with the one about to be stored is never read whole. A
// failed read counts as a difference and is remembered (`failed`).
class PiecewiseText {
 public:
  explicit PiecewiseText(sqlite3_blob* blob)
      : blob_(blob), size_(static_cast<std::size_t>(sqlite3_blob_bytes(blob))), piece_(kPiece) {}
  PiecewiseText(const PiecewiseText&) = delete;
  PiecewiseText& operator=(const PiecewiseText&) = delete;
  ~PiecewiseText() { sqlite3_blob_close(blob_); }

  bool failed() const { return failed_; }
  std::size_t size() const { return size_; }
  int byte(std::size_t i) {
    if (i >= size_ || !hold(i)) return -1;
    return static_cast<unsigned char>(piece_[i - begin_]);
  }
  bool equals(std::size_t at, std::string_view bytes) {
    if (at > size_ || size_ - at < bytes.size()) return false;
    for (std::size_t done = 0; done < bytes.size();) {
      if (!hold(at + done)) return false;
      const std::size_t offset = at + done - begin_;
      const std::size_t n = std::min(length_ - offset, bytes.size() - done);
      if (std::memcmp(piece_.data() + offset, bytes.data() + done, n) != 0) return false;
      done += n;
    }
    return true;
  }
  std::string stretch(std::size_t at, std::size_t n) {
    std::string out(n, '\0');
    if (at > size_ || size_ - at < n ||
        sqlite3_blob_read(blob_, out.data(), static_cast<int>(n), static_cast<int>(at)) != SQLITE_OK) {
      failed_ = failed_ || n > 0;
      out.clear();
    }
    return out;
  }

 private:
  static constexpr std::size_t kPiece = 65536;
  // Whether the piece held now covers `i`, reading it when it does not.
  bool hold(std::size_t i) {
    if (i >= begin_ && i - begin_ < length_) return true;
    begin_ = i - i % kPiece;
    length_ = std::min(kPiece, size_ - begin_);
    if (sqlite3_blob_read(blob_, piece_.data(), static_cast<int>(length_), static_cast<int>(begin_)) != SQLITE_OK) {
      failed_ = true;
      length_ = 0;
      return false;
    }
    return true;
  }
  sqlite3_blob* blob_;
  std::size_t size_;
  std::vector<char> piece_;
  std::size_t begin_ = 0;
  std::size_t length_ = 0;
  bool failed_ = false;
};

// The end of the JSON object or array that starts at `at`, found by its brackets alone (strings
// skipped), or npos. It only says where to read: the span is then read strictly.
template <class Text>
std::size_t skim_end(Text& text, std::size_t at) {
  std::size_t depth = 0;
  for (std::size_t i = at;; ++i) {
    const int c = text.byte(i);
    if (c < 0) return std::string_view::npos;
    if (c == '"') {
      int d = 0;
      for (++i; (d = text.byte(i)) >= 0 && d != '"'; ++i) {
        if (d == '\\') ++i;
      }
      if (d < 0) return std::string_view::npos;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return std::string_view::npos;
      if (--depth == 0) return i + 1;
    } else if (depth == 0) {
      return std::string_view::npos;
    }
  }
}

// A canvas of the stored workspace: the canvas described before (prepared now, or remembered from
// an earlier save) whose text it repeats byte for byte, or its own value, read strictly and
// checked.
struct StoredCanvas {
  const DescriptionSnapshot* same = nullptr;
  json::Value own;
  std::string_view id() const {
    return same != nullptr ? *same->id() : std::string_view(own.at("id").get_ref<const json::String&>());
  }
};

// The stored canvases when the stored text is the prepared one with some canvases different: the
// same text around the canvas list, each canvas either repeating a prepared canvas's text at the
// same place, or the text of a canvas an earlier save described (`remembered`: the one it stored
// at that place or under the prepared canvas's id), or reading and passing the checks on its own,
// and the workspace's checks holding for the whole list. Nothing when the text is not of that form
// or a check fails; the caller then reads the whole text. A repeated canvas is the same value as
// the one described, which passed every check.
template <class Text>
std::optional<std::vector<StoredCanvas>> split_like(Text& stored, const PreparedWorkspace& prepared,
                                                    const Remembered* remembered) {
  const std::string_view text = prepared.text.view();
  if (stored.size() <= prepared.canvases_begin || !stored.equals(0, text.substr(0, prepared.canvases_begin))) {
    return std::nullopt;
  }
  std::vector<StoredCanvas> canvases;
  std::unordered_set<std::string_view> ids;
  std::size_t at = prepared.canvases_begin;
  for (std::size_t index = 0;; ++index) {
    StoredCanvas canvas;
    std::size_t end = std::string_view::npos;
    const auto repeats = [&](const DescriptionSnapshot& described) {
      const storage::SharedText same = described.compact();
      if (!stored.equals(at, same.view()) || at + same.size() >= stored.size()) return false;
      canvas.same = &described;
      end = at + same.size();
      return true;
    };
    const bool prepared_here = index < prepared.canvases.size();
    if (prepared_here) repeats(prepared.canvases[index]);
    if (canvas.same == nullptr && remembered != nullptr) {
      const Remembered::Canvas* candidates[] = {
          remembered->at(index), prepared_here ? remembered->described(*prepared.canvases[index].id()) : nullptr};
      for (const Remembered::Canvas* candidate : candidates) {
        if (candidate != nullptr && candidate->required <= prepared.schema_version && repeats(candidate->snapshot)) break;
      }
    }
    if (canvas.same == nullptr) {
      end = skim_end(stored, at);
      if (end == std::string_view::npos) return std::nullopt;
      auto value = json::parse(stored.stretch(at, end - at), json::ParseOptions{.reject_duplicate_keys = true});
      if (!value || !storage::validate_project(*value) ||
          storage::project_required_schema(*value) > prepared.schema_version) {
        return std::nullopt;
      }
      canvas.own = std::move(*value);
    }
    canvases.push_back(std::move(canvas));
    at = end;
    const int next = stored.byte(at);
    if (next == ']') break;
    if (next != ',') return std::nullopt;
    ++at;
  }
  const std::string_view tail = text.substr(prepared.canvases_end);
  if (stored.size() - at != tail.size() || !stored.equals(at, tail)) return std::nullopt;
  if (canvases.size() > storage::kMaxProjects) return std::nullopt;
  for (const auto& canvas : canvases) {
    if (!ids.insert(canvas.id()).second) return std::nullopt;
  }
  if (!ids.contains(prepared.active_id)) return std::nullopt;
  return canvases;
}

}  // namespace

namespace {

// The stored workspace text for reading a piece at a time, or null when it cannot be read so (no
// row, or a database whose text is not UTF-8: the pieces would not be the text's bytes).
std::unique_ptr<PiecewiseText> open_piecewise(sqlite3* db) {
  auto encoding = sql::Statement::prepare(db, "PRAGMA encoding");
  if (!encoding) return nullptr;
  auto row = encoding->step();
  if (!row || !*row || encoding->column_text(0) != "UTF-8") return nullptr;
  sqlite3_blob* blob = nullptr;
  if (sqlite3_blob_open(db, "main", "cloud_workspace", "workspace_json", 1, 0, &blob) != SQLITE_OK) {
    sqlite3_blob_close(blob);
    return nullptr;
  }
  return std::make_unique<PiecewiseText>(blob);
}

}  // namespace

Outcome<PreparedWorkspace> prepare_workspace(const json::Value& workspace) {
  return prepare_workspace(storage::DocumentParts{workspace}, nullptr);
}

namespace {

// The canvases of a workspace being prepared: the snapshot of each in array order and the schema
// version each needs, the ones captured now (by index, when asked for), and the first capture that
// failed (the canvases after it are not captured).
struct Captured {
  std::vector<DescriptionSnapshot> canvases;
  std::vector<std::uint64_t> required;
  std::vector<std::pair<std::size_t, storage::KnownCanvas>> fresh;
  std::optional<OutboxError> failure;
};

// Every canvas passed the canvas validator inside the workspace validator (a known one when it was
// first read). A canvas described before is taken as it was then; any other is captured: in place
// in the caller's document, which outlives the snapshots, or, for a known canvas the outbox has
// not described yet, read again from its kept text.
Captured capture_canvases(const storage::DocumentParts& parts, bool describing) {
  const json::Value& projects = parts.document.at("projects");
  Captured out;
  out.required.reserve(projects.size());
  out.canvases.reserve(projects.size());
  for (std::size_t i = 0; i < projects.size(); ++i) {
    const storage::KnownCanvas* kept = parts.known.empty() ? nullptr : parts.known[i];
    if (kept != nullptr && !kept->fingerprint.empty()) {
      out.canvases.push_back(DescriptionSnapshot::described(kept->id, kept->text, kept->fingerprint));
      out.required.push_back(kept->required);
      continue;
    }
    std::shared_ptr<const json::Value> canvas(std::shared_ptr<void>(), &projects[i]);
    if (kept != nullptr) {
      auto read = json::parse(kept->text.view());
      if (!read) throw std::logic_error("a kept canvas's text does not read back");
      canvas = std::make_shared<const json::Value>(std::move(*read));
    }
    auto snapshot = DescriptionSnapshot::capture_validated(canvas);
    if (!snapshot) {
      out.failure = snapshot.error();
      break;
    }
    if (kept != nullptr) {
      // The tree read again from the kept text is dropped now rather than held by the snapshot
      // for the rest of the save (the snapshot reads it again only if asked for it), and the
      // kept text, the same bytes, stands for the one capture wrote.
      storage::SharedText text = snapshot->compact();
      if (text.view() == kept->text.view()) text = kept->text;
      snapshot = DescriptionSnapshot::described(std::string(*snapshot->id()), std::move(text),
                                                std::move(snapshot->content_fingerprint));
    }
    out.required.push_back(kept != nullptr ? kept->required : storage::project_required_schema(*canvas));
    if (describing) {
      out.fresh.emplace_back(i, storage::KnownCanvas{std::string(*snapshot->id()), out.required.back(),
                                                     snapshot->compact(), snapshot->content_fingerprint});
    }
    out.canvases.push_back(std::move(*snapshot));
  }
  return out;
}

// With every canvas captured, the text is written into the save body's buffer (`parts.room`)
// around the canvases that lie in it already: each snapshot then describes its canvas by the
// stretch of that text where it lies, and every canvas goes to `described`. False when the text
// does not fit there.
Outcome<bool> write_in_room(const storage::DocumentParts& parts, std::uint64_t version,
                            const std::vector<std::uint64_t>& required, PreparedWorkspace& out,
                            std::vector<std::pair<std::size_t, storage::KnownCanvas>>* described) {
  const storage::TextAroundCanvases around = storage::compact_text_around_canvases(parts.document, version);
  std::vector<storage::SharedText> texts;
  texts.reserve(out.canvases.size());
  for (const auto& snapshot : out.canvases) texts.push_back(snapshot.compact());
  const auto places = storage::write_in_room(parts.room, around.head, texts, around.tail);
  if (!places) return false;
  out.text = storage::SharedText(parts.room, 0, parts.room->size());
  if (out.text.size() > kMaxWorkspaceBytes) return refuse(OutboxError::beta_limit);
  out.canvases_begin = around.head.size();
  out.canvases_end = out.text.size() - around.tail.size();
  std::vector<std::pair<std::size_t, storage::KnownCanvas>> all;
  all.reserve(out.canvases.size());
  for (std::size_t i = 0; i < out.canvases.size(); ++i) {
    DescriptionSnapshot& snapshot = out.canvases[i];
    const storage::SharedText placed(parts.room, (*places)[i], texts[i].size());
    std::string id(*snapshot.id());
    if (described != nullptr) {
      all.emplace_back(i, storage::KnownCanvas{id, required[i], placed, snapshot.content_fingerprint});
    }
    snapshot = DescriptionSnapshot::described(std::move(id), placed, std::move(snapshot.content_fingerprint));
  }
  if (described != nullptr) {
    for (auto& entry : all) described->push_back(std::move(entry));
  }
  return true;
}

// The text composed on its own: each canvas's text taken from its snapshot where there is one,
// else from its kept text or its value.
Done compose_text(const storage::DocumentParts& parts, std::uint64_t version, PreparedWorkspace& out) {
  const json::Value& projects = parts.document.at("projects");
  std::pair<std::size_t, std::size_t> list{0, 0};
  std::size_t canvas_bytes = 0;
  for (const auto& snapshot : out.canvases) canvas_bytes += snapshot.serialized_bytes + 1;
  out.text = std::make_shared<const std::string>(compose_workspace_text(
      parts.document, version,
      [&](std::size_t i, std::string& text) {
        if (i < out.canvases.size()) {
          text.append(out.canvases[i].compact().view());
        } else if (const storage::KnownCanvas* kept = parts.known.empty() ? nullptr : parts.known[i]) {
          text.append(kept->text.view());
        } else {
          json::write_compact(projects[i], text);
        }
      },
      &list, canvas_bytes, parts.room));
  out.canvases_begin = list.first;
  out.canvases_end = list.second;
  if (out.text.size() > kMaxWorkspaceBytes) return refuse(OutboxError::beta_limit);
  return {};
}

}  // namespace

Outcome<PreparedWorkspace> prepare_workspace(const storage::DocumentParts& parts,
                                             std::vector<std::pair<std::size_t, storage::KnownCanvas>>* described) {
  auto version = storage::validate_raised_workspace(parts);
  if (!version) return refuse(OutboxError::invalid_description);
  Captured captured = capture_canvases(parts, described != nullptr);
  PreparedWorkspace out;
  out.canvases = std::move(captured.canvases);
  out.required = captured.required;
  out.schema_version = *version;
  out.active_id = parts.document.at("activeProjectId").get<std::string>();
  if (!captured.failure && parts.room != nullptr) {
    if (KD_TRY(write_in_room(parts, *version, captured.required, out, described))) return out;
  }
  KD_TRY(compose_text(parts, *version, out));
  if (captured.failure) {
    out.canvases.clear();
    out.required.clear();
    out.capture_failure = captured.failure;
  } else if (described != nullptr) {
    for (auto& entry : captured.fresh) described->push_back(std::move(entry));
  }
  return out;
}

Outcome<std::string> workspace_json(const json::Value& workspace) {
  auto version = storage::validate_raised_workspace(workspace);
  if (!version) return refuse(OutboxError::invalid_description);
  const json::Value& projects = workspace.at("projects");
  std::string text =
      compose_workspace_text(workspace, *version, [&](std::size_t i, std::string& out) { json::write_compact(projects[i], out); });
  if (text.size() > kMaxWorkspaceBytes) return refuse(OutboxError::beta_limit);
  return text;
}

Done Store::begin(Transaction& tx, bool change) {
  KD_TRY(tx.begin(change));
  return check_owner(db_, account_, change);
}

Outcome<std::optional<OutboxCanvas>> Store::load(std::string_view canvas_id, const DescriptionSnapshot* known,
                                                  const DescriptionSnapshot* before, const DescriptionSnapshot* pending) {
  auto row = sql::Statement::prepare(
      db_,
      "SELECT account_id, local_project_id, local_version, acknowledged_version, base_revision, latest_json, "
      "blocked_json, last_ack_json\n         FROM cloud_canvases WHERE canvas_id = ?1");
  if (!row || !row->bind_text(1, canvas_id)) return refuse(kStorage);
  auto found = row->step();
  if (!found) return refuse(kStorage);
  if (!*found) return std::optional<OutboxCanvas>();
  if (!is_text(*row, 0) || !is_text(*row, 1) || row->column_type(2) != SQLITE_INTEGER ||
      row->column_type(3) != SQLITE_INTEGER || !is_text_or_null(*row, 4) || !is_text(*row, 5) ||
      !is_text_or_null(*row, 6) || !is_text_or_null(*row, 7)) {
    return refuse(kStorage);
  }
  OutboxCanvas record;
  StoredRow stored;
  record.account_id = std::string(row->column_text(0));
  record.canvas_id = std::string(canvas_id);
  stored.local_project_id = std::string(row->column_text(1));
  record.local_project_id = stored.local_project_id;
  const std::int64_t local_version = row->column_int64(2);
  const std::int64_t acknowledged_version = row->column_int64(3);
  stored.base_revision = nullable_text(*row, 4);
  // Where SQLite holds it, valid while `row` stays on this row: copied only when it is kept as text.
  const std::string_view latest_text = row->column_text(5);
  stored.blocked_json = nullable_text(*row, 6);
  stored.last_ack_json = nullable_text(*row, 7);

  auto pending_row = sql::Statement::prepare(db_, "SELECT mutation_id, mutation_json FROM pending_mutations WHERE canvas_id = ?1");
  if (!pending_row || !pending_row->bind_text(1, canvas_id)) return refuse(kStorage);
  auto has_pending = pending_row->step();
  if (!has_pending) return refuse(kStorage);
  if (*has_pending) {
    if (!is_text(*pending_row, 0) || !is_text(*pending_row, 1)) return refuse(kStorage);
    stored.mutation_id = std::string(pending_row->column_text(0));
    stored.mutation_json = std::string(pending_row->column_text(1));
  }

  // Negative versions cannot pass the invariants; they read as out of range.
  if (local_version < 0 || acknowledged_version < 0) return refuse(OutboxError::stored_data);
  record.local_version = static_cast<std::uint64_t>(local_version);
  record.acknowledged_version = static_cast<std::uint64_t>(acknowledged_version);
  stored.local_version = record.local_version;
  stored.acknowledged_version = record.acknowledged_version;
  record.base_revision = stored.base_revision;

  // A stored "latest" that a given snapshot writes exactly is kept as that snapshot's parts, the
  // canvas's text not held a second time while the record is.
  if (known != nullptr && known->proven() && known->written_as(latest_text)) {
    record.latest = *known;
    stored.latest = StoredLatest::written(latest_text, *known);
  } else if (before != nullptr && before->proven() && before->written_as(latest_text)) {
    record.latest = *before;
    stored.latest = StoredLatest::written(latest_text, *before);
  } else {
    auto latest = KD_TRY(parse_snapshot(latest_text));
    record.latest = std::move(latest);
    stored.latest = StoredLatest(std::string(latest_text));
  }
  if (stored.blocked_json) {
    auto blocked = KD_TRY(parse_block(*stored.blocked_json));
    record.blocked = blocked;
  }
  if (stored.last_ack_json) {
    auto ack = KD_TRY(parse_acknowledgement(*stored.last_ack_json));
    record.last_acknowledgement = std::move(ack);
  }
  if (stored.mutation_json) {
    // The stored "latest" is proven first when it can be, so that a pending change carrying the
    // same content is read without parsing that content again.
    if (!record.latest.proven() && record.account_id == account_id()) (void)record.latest.check();
    // A change stays pending while the canvas changes further: its snapshot is often "latest",
    // else the one it carried before, or the one saved now (a canvas changed back).
    const DescriptionSnapshot* candidates[] = {&record.latest, pending, known, before};
    auto read = KD_TRY(parse_pending_like(*stored.mutation_json, candidates));
    if (read.mutation_id != *stored.mutation_id) return refuse(OutboxError::stored_data);
    record.pending = std::move(read);
  }
  KD_TRY(check_record(record, account_id()));
  record.stored = std::move(stored);
  return std::optional<OutboxCanvas>(std::move(record));
}

Done Store::write_record(OutboxCanvas& record) {
  KD_TRY(check_record(record, account_id()));
  auto linked = KD_TRY(canvas_for_project(record.local_project_id));
  if (linked && *linked != record.canvas_id) return refuse(OutboxError::linked_elsewhere);

  std::optional<std::string> blocked;
  if (record.blocked) {
    blocked.emplace();
    json::write_string(reason_text(*record.blocked), *blocked);
  }
  std::optional<std::string> ack;
  if (record.last_acknowledgement) {
    ack.emplace();
    record.last_acknowledgement->write(*ack);
  }
  const StoredRow* before = record.stored ? &*record.stored : nullptr;
  // The stored "latest" is compared where it lies; its text is written only for a changed row.
  const bool row_unchanged = before != nullptr && before->local_version == record.local_version &&
                             before->acknowledged_version == record.acknowledged_version &&
                             before->base_revision == record.base_revision && before->blocked_json == blocked &&
                             before->last_ack_json == ack && before->latest.written_by(record.latest);
  if (!row_unchanged) {
    std::string latest;
    latest.reserve(record.latest.serialized_bytes + 128);
    record.latest.write(latest);
    auto upsert = sql::Statement::prepare(
        db_,
        "INSERT INTO cloud_canvases VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT(canvas_id) DO UPDATE SET "
        "local_version = excluded.local_version, acknowledged_version = excluded.acknowledged_version, "
        "base_revision = excluded.base_revision, latest_json = excluded.latest_json, "
        "blocked_json = excluded.blocked_json, last_ack_json = excluded.last_ack_json");
    if (!upsert) return refuse(kStorage);
    bool bound = upsert->bind_text(1, record.canvas_id) && upsert->bind_text(2, record.account_id) &&
                 upsert->bind_text(3, record.local_project_id) &&
                 upsert->bind_int64(4, static_cast<std::int64_t>(record.local_version)) &&
                 upsert->bind_int64(5, static_cast<std::int64_t>(record.acknowledged_version)) &&
                 (!record.base_revision || upsert->bind_text(6, *record.base_revision)) &&
                 upsert->bind_text(7, latest) && (!blocked || upsert->bind_text(8, *blocked)) &&
                 (!ack || upsert->bind_text(9, *ack));
    if (!bound || !upsert->run()) return refuse(kStorage);
    // A new row links its local canvas; an existing row keeps the local canvas it had.
    if (links_read_ && !local_of_.contains(record.canvas_id)) {
      local_of_.emplace(record.canvas_id, record.local_project_id);
      canvases_of_[record.local_project_id].push_back(record.canvas_id);
    }
  }
  if (!record.pending) {
    if (before == nullptr || before->mutation_id) {
      auto remove = sql::Statement::prepare(db_, "DELETE FROM pending_mutations WHERE canvas_id = ?1");
      if (!remove || !remove->bind_text(1, record.canvas_id) || !remove->run()) return refuse(kStorage);
    }
  } else {
    std::string text;
    record.pending->write(text);
    const bool pending_unchanged =
        before != nullptr && before->mutation_id == record.pending->mutation_id && before->mutation_json == text;
    if (!pending_unchanged) {
      auto upsert = sql::Statement::prepare(
          db_,
          "INSERT INTO pending_mutations VALUES (?1, ?2, ?3) ON CONFLICT(canvas_id) DO UPDATE SET "
          "mutation_id = excluded.mutation_id, mutation_json = excluded.mutation_json");
      if (!upsert || !upsert->bind_text(1, record.canvas_id) || !upsert->bind_text(2, record.pending->mutation_id) ||
          !upsert->bind_text(3, text) || !upsert->run()) {
        return refuse(kStorage);
      }
    }
  }
  return {};
}

Done Store::read_links() {
  canvases_of_.clear();
  local_of_.clear();
  auto query = sql::Statement::prepare(db_, "SELECT canvas_id, local_project_id FROM cloud_canvases");
  if (!query) return refuse(kStorage);
  for (;;) {
    auto row = query->step();
    if (!row) return refuse(kStorage);
    if (!*row) break;
    // A value that is not text never equals a text key.
    if (!is_text(*query, 1)) continue;
    if (!is_text(*query, 0)) return refuse(kStorage);
    std::string canvas_id(query->column_text(0));
    std::string local_id(query->column_text(1));
    canvases_of_[local_id].push_back(canvas_id);
    local_of_.emplace(std::move(canvas_id), std::move(local_id));
  }
  links_read_ = true;
  return {};
}

Outcome<std::optional<std::string>> Store::canvas_for_project(std::string_view local_id) {
  if (!links_read_) {
    KD_TRY(read_links());
  }
  auto it = canvases_of_.find(std::string(local_id));
  if (it == canvases_of_.end() || it->second.empty()) return std::optional<std::string>();
  if (it->second.size() > 1) return refuse(OutboxError::linked_elsewhere);
  return std::optional<std::string>(it->second.front());
}

namespace {

// The stored workspace text as read for a check: where SQLite holds it (the query stays open, and
// the view valid, for the whole check), or, when compared with a prepared workspace piece by
// piece, only what differs from it.
struct StoredText {
  std::optional<sql::Statement> query;
  std::string_view text;  // when read whole
  bool same = false;      // the stored text is the prepared one
  // The stored canvases when the text is the prepared one with some canvases different.
  std::optional<std::vector<StoredCanvas>> split;
  json::Value parsed;  // the document, when read as one
};

// The stored text, nothing while no workspace is stored. A stored text to compare with the one
// about to be stored (`prepared`) is read where it lies, a piece at a time: the same text, or one
// that differs in some canvases, is never in memory whole. Any other (or one that cannot be read
// so) is read whole.
Outcome<std::optional<StoredText>> read_stored_text(sqlite3* db, const PreparedWorkspace* prepared,
                                                     const Remembered* remembered) {
  constexpr auto bad = OutboxError::stored_data;
  StoredText stored;
  if (prepared != nullptr) {
    auto kind = sql::Statement::prepare(db, "SELECT typeof(workspace_json) FROM cloud_workspace WHERE singleton = 1");
    if (!kind) return refuse(kStorage);
    auto found = kind->step();
    if (!found) return refuse(kStorage);
    if (!*found) return std::optional<StoredText>();
    if (kind->column_text(0) != "text") return refuse(kStorage);
    if (auto pieces = open_piecewise(db)) {
      if (pieces->size() > kMaxWorkspaceBytes) return refuse(bad);
      stored.same = pieces->size() == prepared->text.size() && pieces->equals(0, prepared->text.view());
      if (!stored.same) stored.split = split_like(*pieces, *prepared, remembered);
      if (pieces->failed()) {
        stored.same = false;
        stored.split.reset();
      }
    }
  }
  if (stored.same || stored.split) return std::optional<StoredText>(std::move(stored));
  auto whole = sql::Statement::prepare(db, "SELECT workspace_json FROM cloud_workspace WHERE singleton = 1");
  if (!whole) return refuse(kStorage);
  stored.query.emplace(std::move(*whole));
  auto found = stored.query->step();
  if (!found) return refuse(kStorage);
  if (!*found) return std::optional<StoredText>();
  if (!is_text(*stored.query, 0)) return refuse(kStorage);
  stored.text = stored.query->column_text(0);
  if (stored.text.size() > kMaxWorkspaceBytes) return refuse(bad);
  stored.same = prepared != nullptr && stored.text == prepared->text.view();
  return std::optional<StoredText>(std::move(stored));
}

// A stored canvas: the prepared snapshot of the same text, or its own value.
struct Entry {
  const DescriptionSnapshot* same;
  const json::Value* own;
  const json::Value& project() const { return own != nullptr ? *own : same->project(); }
};

// The stored canvases, and for each the prepared (or remembered) snapshot of the same text, if any.
// A stored text equal to the one about to be stored is the same workspace, already checked and
// captured; one that differs from it in some canvases needs only those read and checked (those an
// earlier save described not even that). Any other is read as a document into `stored.parsed`
// and checked whole. The entries view `stored`, `prepared` and `remembered`.
Outcome<std::vector<Entry>> stored_canvases(StoredText& stored, const PreparedWorkspace* prepared,
                                           const Remembered* remembered) {
  std::vector<Entry> canvases;
  WholeText whole{stored.text};
  if (stored.same) {
    for (const auto& snapshot : prepared->canvases) canvases.push_back({&snapshot, nullptr});
  } else if (prepared != nullptr && (stored.split || (stored.split = split_like(whole, *prepared, remembered)))) {
    for (const auto& canvas : *stored.split) {
      canvases.push_back({canvas.same, canvas.same != nullptr ? nullptr : &canvas.own});
    }
  } else {
    auto value = json::parse(stored.text, json::ParseOptions{.reject_duplicate_keys = true});
    if (!value || !storage::validate_workspace(*value)) return refuse(OutboxError::stored_data);
    stored.parsed = std::move(*value);
    auto projects = stored.parsed.find("projects");
    if (projects == stored.parsed.end() || !projects->is_array()) return refuse(OutboxError::stored_data);
    canvases.reserve(projects->size());
    for (const auto& canvas : *projects) canvases.push_back({nullptr, &canvas});
  }
  return canvases;
}

// Each stored canvas that is linked has a record whose "latest" is that canvas. A canvas with a
// prepared snapshot of the same text is not looked at as a value unless its record disagrees. The
// records of stored canvases equal to prepared ones go to `loaded` (when given).
Done check_records(Store& store, const std::vector<Entry>& canvases, const PreparedWorkspace* prepared,
                   Store::LoadedRecords* loaded) {
  constexpr auto bad = OutboxError::stored_data;
  // Snapshots of the new workspace by canvas id, reused for stored canvases equal to them.
  std::unordered_map<std::string_view, const DescriptionSnapshot*> known;
  if (prepared != nullptr) {
    for (const auto& snapshot : prepared->canvases) known.emplace(*snapshot.id(), &snapshot);
  }
  for (const Entry& entry : canvases) {
    std::string_view local_id;
    if (entry.own != nullptr) {
      auto id = entry.own->find("id");
      if (id == entry.own->end() || !id->is_string()) return refuse(bad);
      local_id = id->get_ref<const json::String&>();
    } else {
      local_id = *entry.same->id();
    }
    std::optional<DescriptionSnapshot> captured;
    const DescriptionSnapshot* snapshot = entry.same;
    if (snapshot == nullptr) {
      const json::Value& canvas = *entry.own;
      if (auto hit = known.find(local_id); hit != known.end() && same_json(hit->second->project(), canvas)) {
        snapshot = hit->second;
      } else {
        // The canvas validator passed every canvas. The snapshot views the canvas where it lies
        // (no owner): it and the record loaded with it end with this iteration, before the
        // document that holds the canvas.
        auto fresh =
            DescriptionSnapshot::capture_validated(std::shared_ptr<const json::Value>(std::shared_ptr<void>(), &canvas));
        if (!fresh) return refuse(bad);
        captured = std::move(*fresh);
        snapshot = &*captured;
      }
    }
    auto linked = KD_TRY(store.canvas_for_project(local_id));
    if (!linked) continue;
    auto record = KD_TRY(store.load(*linked, snapshot));
    if (!record) return refuse(bad);
    // A "latest" read from the snapshot's own text shares its compact text and is the same value
    // by construction; any other is compared as a value.
    if (record->latest.compact() != snapshot->compact() && !same_json(record->latest.project(), entry.project())) {
      return refuse(bad);
    }
    if (loaded != nullptr && !captured) {
      loaded->insert_or_assign(*linked, Store::LoadedRecord{snapshot, std::move(*record)});
    }
  }
  return {};
}

}  // namespace

Outcome<std::optional<Store::StoredWorkspace>> Store::read_workspace(bool keep_text) {
  auto stored = KD_TRY(read_stored_text(db_, nullptr, nullptr));
  if (!stored) return std::optional<StoredWorkspace>();
  KD_TRY(check_records(*this, KD_TRY(stored_canvases(*stored, nullptr, nullptr)), nullptr, nullptr));
  StoredWorkspace out{std::move(stored->parsed), {}};
  if (keep_text) out.text.assign(stored->text);
  return std::optional<StoredWorkspace>(std::move(out));
}

Outcome<Store::Comparison> Store::compare_workspace(const PreparedWorkspace& prepared, const Remembered* remembered) {
  // Without every canvas captured there is nothing to compare with: the stored workspace is read
  // and checked whole.
  const PreparedWorkspace* against = prepared.capture_failure ? nullptr : &prepared;
  auto stored = KD_TRY(read_stored_text(db_, against, remembered));
  if (!stored) return Comparison{};
  Comparison out;
  out.present = true;
  out.same = stored->same;
  KD_TRY(check_records(*this, KD_TRY(stored_canvases(*stored, against, remembered)), against, &out.loaded));
  return out;
}

Done Store::write_workspace(std::string_view text) {
  auto upsert = sql::Statement::prepare(
      db_,
      "INSERT INTO cloud_workspace (singleton, workspace_json) VALUES (1, ?1) ON CONFLICT(singleton) DO UPDATE SET "
      "workspace_json = excluded.workspace_json");
  if (!upsert || !upsert->bind_text(1, text) || !upsert->run()) return refuse(kStorage);
  return {};
}

}  // namespace kd::outbox::detail
