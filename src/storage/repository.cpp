#include "storage/repository.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "storage/canvas_memo.hpp"
#include "storage/sqlite.hpp"
#include "storage/validator.hpp"

namespace kd::storage {

namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);

// A new database gets 64 KiB pages (the page size of an existing one cannot change in WAL mode):
// the document is one text of several MiB, stored as a chain of overflow pages that each save
// writes, checksums in the log and frees again page by page; with 4 KiB pages a save of an 8 MiB
// document handled more than 2,000 of them.
// Freed pages are not overwritten with zeros (the SQLite of Debian and others is built to do so
// by default): each save frees the previous text's chain, and zeroing it wrote every one of those
// pages to the log again, twice the bytes of the document per save. What a b-tree page no longer
// holds is still cleared where that costs no extra write ("FAST"), and the freed chain is reused
// by the next save's text.
constexpr const char* kOpenBatch =
    "PRAGMA page_size=65536; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;\n"
    "            PRAGMA secure_delete=FAST;\n"
    "            CREATE TABLE IF NOT EXISTS workspace (id INTEGER PRIMARY KEY CHECK(id=1), data TEXT NOT NULL, "
    "updated_at TEXT NOT NULL);\n"
    "            CREATE TABLE IF NOT EXISTS snapshots (id INTEGER PRIMARY KEY AUTOINCREMENT, data TEXT NOT NULL, "
    "created_at TEXT NOT NULL);";

// The layout of the tables above. Files written before the version was recorded read 0 and have
// this layout; each later change of layout adds one step to upgrade_schema.
constexpr std::int64_t kSchemaVersion = 1;

constexpr std::string_view kSelectCurrent = "SELECT data FROM workspace WHERE id=1";
constexpr std::string_view kSelectNewestSnapshotTime = "SELECT created_at FROM snapshots ORDER BY id DESC LIMIT 1";
// The stored document copied into a new snapshot by SQLite itself (see copy_stored_text).
constexpr std::string_view kSnapshotCurrent =
    "INSERT INTO snapshots(data,created_at) SELECT data,?1 FROM workspace WHERE id=1";
constexpr std::string_view kPruneSnapshots =
    "DELETE FROM snapshots WHERE id NOT IN (SELECT id FROM snapshots ORDER BY id DESC LIMIT ?1)";
constexpr std::string_view kUpsertWorkspace =
    "INSERT INTO workspace(id,data,updated_at) VALUES(1,?1,?2) ON CONFLICT(id) DO UPDATE SET "
    "data=excluded.data,updated_at=excluded.updated_at";
constexpr std::string_view kSelectSnapshotTexts = "SELECT data FROM snapshots ORDER BY id DESC";
constexpr std::string_view kUpdateWorkspace = "UPDATE workspace SET data=?1,updated_at=?2 WHERE id=1";
constexpr std::string_view kSnapshotsExist = "SELECT EXISTS(SELECT 1 FROM snapshots)";
constexpr std::string_view kSelectBackups = "SELECT id,data,created_at FROM snapshots ORDER BY id DESC";
constexpr std::string_view kSelectSnapshot = "SELECT data FROM snapshots WHERE id=?1";
constexpr std::string_view kCatalog =
    "SELECT json_extract(p.value,'$.id'),json_extract(p.value,'$.name'),\n"
    "            json_extract(p.value,'$.updatedAt'),json_array_length(p.value,'$.items')\n"
    "            FROM workspace w,json_each(w.data,'$.projects') p WHERE w.id=1\n"
    "            ORDER BY CAST(p.key AS INTEGER)";

constexpr std::string_view kIntegrityText = "本地数据库完整性检查未通过。请先备份数据目录，不要删除数据库。";
constexpr std::string_view kTooLargeText = "画布数据超过 32 MB，请拆分画布";
constexpr std::string_view kNoSnapshotSuffix = "。没有可用的恢复快照，原始数据库已保留。";
constexpr std::string_view kSnapshotMissingText = "找不到恢复快照";

// A database result with the db_error prefix on its failure.
template <class T>
Result<T> db(Result<T> r) {
  if (!r) return fail(db_error(r.error()));
  return r;
}

Result<sql::Statement> prepare(sqlite3* handle, std::string_view text) { return db(sql::Statement::prepare(handle, text)); }

// Whether the stored document is `text`, read where it lies a piece at a time instead of whole:
// a document of another length is not read at all. Nothing when there is no stored document to
// read this way (the caller then reads it by a statement, which tells why).
std::optional<bool> stored_document_is(sqlite3* handle, std::string_view text) {
  sqlite3_blob* blob = nullptr;
  if (sqlite3_blob_open(handle, "main", "workspace", "data", 1, 0, &blob) != SQLITE_OK) {
    sqlite3_blob_close(blob);
    return std::nullopt;
  }
  std::optional<bool> same = static_cast<std::size_t>(sqlite3_blob_bytes(blob)) == text.size();
  constexpr std::size_t kPiece = 65536;
  char piece[kPiece];
  for (std::size_t at = 0; *same && at < text.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, text.size() - at);
    if (sqlite3_blob_read(blob, piece, static_cast<int>(n), static_cast<int>(at)) != SQLITE_OK) {
      same.reset();
      break;
    }
    same = std::memcmp(piece, text.data() + at, n) == 0;
  }
  sqlite3_blob_close(blob);
  return same;
}

// The stored document copied into a new snapshot dated `created`, inside the caller's
// transaction, a piece at a time: the row is inserted with a text of the document's length, its
// bytes any that `placeholder(length)` lends, which is then overwritten where it lies. Copied by
// SQL instead, the text was read whole and its row built whole in memory, twice the document's
// size. False (nothing written) when the stored value cannot be copied this way: no document, a
// value that is not text, a database whose text is not UTF-8, or no placeholder that long.
Result<bool> copy_stored_text(sqlite3* handle, std::string_view created,
                              const std::function<std::string_view(std::size_t)>& placeholder) {
  {
    auto kind = KD_TRY(prepare(handle, "SELECT typeof(data) FROM workspace WHERE id=1"));
    auto row = KD_TRY(db(kind.step()));
    if (!row || kind.column_text(0) != "text") return false;
    auto encoding = KD_TRY(prepare(handle, "PRAGMA encoding"));
    auto named = KD_TRY(db(encoding.step()));
    if (!named || encoding.column_text(0) != "UTF-8") return false;
  }
  sqlite3_blob* from = nullptr;
  if (sqlite3_blob_open(handle, "main", "workspace", "data", 1, 0, &from) != SQLITE_OK) {
    sqlite3_blob_close(from);
    return fail(db_error(sqlite3_errmsg(handle)));
  }
  // Closed on every path below.
  std::unique_ptr<sqlite3_blob, int (*)(sqlite3_blob*)> source(from, sqlite3_blob_close);
  const auto size = static_cast<std::size_t>(sqlite3_blob_bytes(from));
  const std::string_view lent = size == 0 || !placeholder ? std::string_view() : placeholder(size);
  if (lent.size() != size || size == 0) return false;
  {
    auto insert = KD_TRY(prepare(handle, "INSERT INTO snapshots(data,created_at) VALUES(?1,?2)"));
    KD_TRY(db(insert.bind_text(1, lent)));
    KD_TRY(db(insert.bind_text(2, created)));
    KD_TRY(db(insert.run()));
  }
  sqlite3_blob* to = nullptr;
  if (sqlite3_blob_open(handle, "main", "snapshots", "data", sqlite3_last_insert_rowid(handle), 1, &to) != SQLITE_OK) {
    sqlite3_blob_close(to);
    return fail(db_error(sqlite3_errmsg(handle)));
  }
  std::unique_ptr<sqlite3_blob, int (*)(sqlite3_blob*)> target(to, sqlite3_blob_close);
  constexpr std::size_t kPiece = 1 << 20;
  std::vector<char> piece(kPiece);
  for (std::size_t at = 0; at < size; at += kPiece) {
    const int n = static_cast<int>(std::min(kPiece, size - at));
    if (sqlite3_blob_read(from, piece.data(), n, static_cast<int>(at)) != SQLITE_OK ||
        sqlite3_blob_write(to, piece.data(), n, static_cast<int>(at)) != SQLITE_OK) {
      return fail(db_error(sqlite3_errmsg(handle)));
    }
  }
  return true;
}

// Brings the tables to kSchemaVersion, one step per version; a file of a later version is refused
// untouched, since this program cannot know what its newer layout means.
Status upgrade_schema(sqlite3* handle) {
  auto read = KD_TRY(prepare(handle, "PRAGMA user_version"));
  auto row = KD_TRY(db(read.step()));
  const std::int64_t version = row ? read.column_int64(0) : 0;
  if (version > kSchemaVersion) {
    return fail(db_error("the database has schema version " + std::to_string(version) + ", newer than this program's " +
                         std::to_string(kSchemaVersion)));
  }
  if (version == kSchemaVersion) return ok();
  // 0 → 1: the tables of the open batch, already in place.
  const std::string bump = "PRAGMA user_version=" + std::to_string(kSchemaVersion);
  return db(sql::exec(handle, bump.c_str()));
}

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

std::string column_type_error(const sql::Statement& stmt, int col, int type) {
  return db_error("Invalid column type " + std::string(type_name(type)) + " at index: " + std::to_string(col) +
                  ", name: " + stmt.column_name(col));
}

// An unsigned integer (not a float) above 4.
bool is_version_above_4(const json::Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() > 4;
  if (v.is_number_integer()) return v.get<std::int64_t>() > 4;
  return false;
}

}  // namespace

// The bytes are mixed 32 at a time in four lanes, then the rest 8 at a time.
Repository::TextFingerprint Repository::fingerprint(std::string_view text) {
  constexpr std::uint64_t k1 = 0x9E3779B97F4A7C15ull;
  constexpr std::uint64_t k2 = 0xC2B2AE3D27D4EB4Full;
  auto load = [](const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  auto mix = [](std::uint64_t h, std::uint64_t v) { return std::rotl(h ^ (v * k2), 31) * k1; };
  std::uint64_t lanes[4] = {k1, k2, ~k1, ~k2};
  const char* p = text.data();
  std::size_t n = text.size();
  for (; n >= 32; p += 32, n -= 32) {
    for (int i = 0; i < 4; ++i) lanes[i] = mix(lanes[i], load(p + 8 * i));
  }
  std::uint64_t h = lanes[0] ^ std::rotl(lanes[1], 17) ^ std::rotl(lanes[2], 29) ^ std::rotl(lanes[3], 43);
  for (; n >= 8; p += 8, n -= 8) h = mix(h, load(p));
  std::uint64_t last = 0;
  std::memcpy(&last, p, n);
  h = mix(h, last ^ n);
  h ^= h >> 33;
  h *= k2;
  h ^= h >> 29;
  return {text.size(), h};
}

std::string now() { return clock::rfc3339_ms(clock::now_ms()); }

std::string db_error(std::string_view description) {
  return "无法读写本地数据库，请保留数据目录并检查磁盘空间：" + std::string(description);
}

std::string path_text_lossy(const fs::path& path) {
  const std::string& s = path.native();
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // Longest valid prefix of a sequence; a broken sequence becomes one U+FFFD per maximal subpart.
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      cp = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      append_utf8(out, 0xFFFD);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool good = true;
    for (std::size_t k = 0; k < need; ++k, ++j) {
      if (j >= s.size()) {
        good = false;
        break;
      }
      auto c = static_cast<unsigned char>(s[j]);
      if (c < lo || c > hi) {
        good = false;
        break;
      }
      cp = (cp << 6) | (c & 0x3F);
      lo = 0x80;
      hi = 0xBF;
    }
    if (good) {
      append_utf8(out, cp);
    } else {
      append_utf8(out, 0xFFFD);
    }
    i = j;
  }
  return out;
}

// ---- LoadResult, BackupInfo ----

std::string LoadResult::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("workspace");
  if (workspace) {
    w.value(*workspace);
  } else {
    w.null();
  }
  w.member("assetsDir", assets_dir).member("recovered", recovered).member("backupAvailable", backup_available);
  w.end_object();
  return out;
}

json::Value LoadResult::serialize() const {
  json::Value v = json::Value::object();
  v["workspace"] = workspace ? *workspace : json::Value(nullptr);
  v["assetsDir"] = assets_dir;
  v["recovered"] = recovered;
  v["backupAvailable"] = backup_available;
  return v;
}

std::string BackupInfo::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object().member("id", id).member("createdAt", created_at).member("projectCount", project_count).end_object();
  return out;
}

std::string backups_to_json(const std::vector<BackupInfo>& backups) {
  std::string out = "[";
  for (std::size_t i = 0; i < backups.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += backups[i].to_json();
  }
  out.push_back(']');
  return out;
}

// ---- Repository ----

Repository::Repository(Repository&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      root_(std::move(other.root_)),
      stored_print_(std::exchange(other.stored_print_, std::nullopt)),
      stored_state_(std::exchange(other.stored_state_, std::nullopt)) {}

Repository& Repository::operator=(Repository&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    root_ = std::move(other.root_);
    stored_print_ = std::exchange(other.stored_print_, std::nullopt);
    stored_state_ = std::exchange(other.stored_state_, std::nullopt);
  }
  return *this;
}

Repository::~Repository() { sqlite3_close_v2(db_); }

Result<Repository> Repository::open(const fs::path& dir) {
  if (auto r = files::create_dirs(dir / kAssetsFolder); !r) return fail("无法创建素材目录：" + r.error());

  const fs::path file = dir / kDatabaseFile;
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &handle, kOpenFlags, nullptr);
  // From here on the connection is closed on every failure.
  Repository repo(handle, dir);
  if (rc != SQLITE_OK) {
    std::string message = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    return fail(db_error(message));
  }
  if (sqlite3_busy_timeout(handle, 10'000) != SQLITE_OK) return fail(db_error(sqlite3_errmsg(handle)));
  KD_TRY(db(sql::exec(handle, kOpenBatch)));
  KD_TRY(upgrade_schema(handle));

  auto check = KD_TRY(prepare(handle, "PRAGMA quick_check"));
  auto row = KD_TRY(db(check.step()));
  if (!row || check.column_text(0) != "ok") return fail(std::string(kIntegrityText));
  return repo;
}

Status Repository::for_each_stored_text(const std::function<void(std::string_view)>& each) const {
  for (std::string_view query : {kSelectCurrent, kSelectSnapshotTexts}) {
    auto stmt = KD_TRY(prepare(db_, query));
    for (;;) {
      auto row = KD_TRY(db(stmt.step()));
      if (!row) break;
      each(stmt.column_text(0));
    }
  }
  return ok();
}

Result<std::optional<std::string>> Repository::current_text() {
  auto stmt = KD_TRY(prepare(db_, kSelectCurrent));
  auto row = KD_TRY(db(stmt.step()));
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(std::string(stmt.column_text(0)));
}

Status Repository::snapshot_current(const std::function<std::string_view(std::size_t)>& placeholder) {
  const std::string created = now();
  auto copied = KD_TRY(copy_stored_text(db_, created, placeholder));
  if (!copied) {
    auto insert = KD_TRY(prepare(db_, kSnapshotCurrent));
    KD_TRY(db(insert.bind_text(1, created)));
    KD_TRY(db(insert.run()));
  }
  auto prune = KD_TRY(prepare(db_, kPruneSnapshots));
  KD_TRY(db(prune.bind_int64(1, kSnapshotsKept)));
  return db(prune.run());
}

Status Repository::save(const DocumentParts& parts, bool force, std::vector<std::pair<std::size_t, KnownCanvas>>* fresh,
                        const std::function<void()>& composed) {
  return store(parts, force, false, fresh, composed);
}

Status Repository::store(const DocumentParts& parts, bool force, bool snapshot_stored,
                         std::vector<std::pair<std::size_t, KnownCanvas>>* fresh, const std::function<void()>& composed) {
  const SharedText held = KD_TRY(compact_text_in_room(parts, fresh));
  if (composed) composed();
  const std::string_view text = held.view();
  if (text.size() > kMaxWorkspaceBytes) return fail(std::string(kTooLargeText));

  const TextFingerprint print = fingerprint(text);
  // The bytes a snapshot's copy may lend (see snapshot_current): the room the text lies in, which
  // this save owns, lengthened within its capacity when the stored text is longer; else the text.
  const auto placeholder = [&](std::size_t n) -> std::string_view {
    if (held.within(parts.room)) {
      std::string& room = *parts.room;
      if (n > room.capacity()) return {};
      if (room.size() < n) room.resize(n);
      return std::string_view(room).substr(0, n);
    }
    return text.substr(0, std::min(n, text.size()));
  };

  sql::Transaction tx(db_);
  KD_TRY(db(tx.begin_deferred()));
  const auto state = current_state();
  // Ends the save once `text` is the stored document: the snapshot of a checkpoint (the text now
  // stored, copied inside the same transaction), the commit, and what this connection then knows.
  auto finish = [&]() -> Status {
    if (snapshot_stored) {
      KD_TRY(snapshot_current(placeholder));
    }
    KD_TRY(db(tx.commit()));
    stored_print_ = print;
    // No other connection can have committed inside this transaction (a write one whenever it
    // wrote): the data version read at its start still holds.
    if (state) {
      stored_state_ = StoredState{state->data_version, sqlite3_total_changes64(db_)};
    } else {
      stored_state_.reset();
    }
    return ok();
  };
  // Nothing changed the database since this connection stored the text of `stored_print_`: a
  // document whose fingerprint differs is a changed one, and the stored text is not read at all;
  // one with the same fingerprint is compared with the stored text (and written when it cannot be).
  const bool known = state && state == stored_state_ && stored_print_;
  if (known && *stored_print_ == print && stored_document_is(db_, text) == true) return finish();

  // Whether the text being replaced goes into a snapshot: when forced, or when the newest snapshot
  // is at least a minute old (whole seconds, truncated toward zero; one dated in the future is
  // younger), or when there is none.
  auto snapshot_due = [&]() -> Result<bool> {
    if (force) return true;
    auto newest_stmt = KD_TRY(prepare(db_, kSelectNewestSnapshotTime));
    auto newest_row = KD_TRY(db(newest_stmt.step()));
    std::optional<std::int64_t> newest;
    if (newest_row && newest_stmt.column_type(0) != SQLITE_NULL) {
      newest = clock::parse_rfc3339_ms(newest_stmt.column_text(0));
    }
    return !newest || (clock::now_ms() - *newest) / 1'000 >= kSnapshotIntervalSeconds;
  };
  if (known) {
    // The stored text is the one this connection stored and checked: it is copied as it lies.
    auto due = KD_TRY(snapshot_due());
    if (due) {
      KD_TRY(snapshot_current(placeholder));
    }
  } else {
    // An unchanged document costs one comparison with the stored text, and writes nothing. The
    // stored text is compared where it lies, a piece at a time; it is read whole only when it
    // cannot be read that way, or to be checked before it becomes a backup.
    const std::optional<bool> same = stored_document_is(db_, text);
    if (same == true) return finish();
    auto due = KD_TRY(snapshot_due());
    bool back_up = false;
    if (!same || due) {
      auto stmt = KD_TRY(prepare(db_, kSelectCurrent));
      auto row = KD_TRY(db(stmt.step()));
      if (row) {
        const std::string_view current = stmt.column_text(0);
        if (current == text) return finish();
        // Only a text that still passes its checks is worth keeping as a backup.
        back_up = due && workspace_text_passes(current);
      }
    }
    // The statement, and the stored text it holds, is gone before SQLite copies that text.
    if (back_up) {
      KD_TRY(snapshot_current(placeholder));
    }
  }

  {
    const std::string updated = now();
    auto stmt = KD_TRY(prepare(db_, kUpsertWorkspace));
    KD_TRY(db(stmt.bind_text(1, text)));
    KD_TRY(db(stmt.bind_text(2, updated)));
    KD_TRY(db(stmt.run()));
  }
  return finish();
}

std::optional<Repository::StoredState> Repository::current_state() const {
  auto stmt = prepare(db_, "PRAGMA data_version");
  if (!stmt) return std::nullopt;
  auto row = db(stmt->step());
  if (!row || !*row) return std::nullopt;
  return StoredState{stmt->column_int64(0), sqlite3_total_changes64(db_)};
}

void Repository::write_back_log() { sql::write_back_log(db_); }

Status Repository::checkpoint(const DocumentParts& parts, std::vector<std::pair<std::size_t, KnownCanvas>>* fresh,
                              const std::function<void()>& composed) {
  return store(parts, false, true, fresh, composed);
}

Result<json::Value> Repository::recover(const std::string& damaged, const std::string& message) {
  // Newest first, one snapshot text in memory at a time; the first valid one wins.
  std::optional<json::Value> accepted;
  {
    auto stmt = KD_TRY(prepare(db_, kSelectSnapshotTexts));
    for (;;) {
      auto row = KD_TRY(db(stmt.step()));
      if (!row) break;
      if (auto doc = parse_workspace(stmt.column_text(0))) {
        accepted = std::move(*doc);
        break;
      }
    }
  }
  if (!accepted) return fail(message + std::string(kNoSnapshotSuffix));

  // Keep the damaged text, flushed together with its folder, before the row is replaced.
  const fs::path copy = root_ / ("recovered-original-" + std::to_string(clock::now_ms()) + ".json");
  if (auto r = files::atomic_replace(copy, damaged); !r) return fail("无法保留损坏数据副本：" + r.error());

  const std::string text = json::to_compact(*accepted);
  const std::string updated = now();
  auto stmt = KD_TRY(prepare(db_, kUpdateWorkspace));
  KD_TRY(db(stmt.bind_text(1, text)));
  KD_TRY(db(stmt.bind_text(2, updated)));
  KD_TRY(db(stmt.run()));
  return std::move(*accepted);
}

Result<LoadResult> Repository::load() {
  LoadResult result;
  auto current = KD_TRY(current_text());
  if (current) {
    const std::string& text = *current;
    auto parsed = parse_workspace(text);
    if (parsed) {
      result.workspace = std::move(*parsed);
    } else {
      // A document from a newer version is never "repaired" with an older snapshot.
      if (auto raw = json::parse(text); raw && raw->is_object()) {
        auto it = raw->find("schemaVersion");
        if (it != raw->end() && is_version_above_4(*it)) return fail(parsed.error());
      }
      auto recovered = KD_TRY(recover(text, parsed.error()));
      result.workspace = std::move(recovered);
      result.recovered = true;
    }
  }

  auto exists = KD_TRY(prepare(db_, kSnapshotsExist));
  auto row = KD_TRY(db(exists.step()));
  result.backup_available = row && exists.column_int64(0) != 0;
  result.assets_dir = path_text_lossy(assets_dir());
  return result;
}

Result<std::vector<BackupInfo>> Repository::backups() {
  std::vector<BackupInfo> list;
  auto stmt = KD_TRY(prepare(db_, kSelectBackups));
  for (;;) {
    auto row = KD_TRY(db(stmt.step()));
    if (!row) break;
    auto doc = parse_workspace(stmt.column_text(1));
    if (!doc) continue;
    list.push_back({stmt.column_int64(0), std::string(stmt.column_text(2)), (*doc)["projects"].size()});
  }
  return list;
}

Result<json::Value> Repository::restore(std::int64_t id) {
  std::string text;
  {
    auto stmt = sql::Statement::prepare(db_, kSelectSnapshot);
    if (!stmt || !stmt->bind_int64(1, id)) return fail(std::string(kSnapshotMissingText));
    auto row = stmt->step();
    if (!row || !*row) return fail(std::string(kSnapshotMissingText));
    text = stmt->column_text(0);
  }
  auto doc = KD_TRY(parse_workspace(text));
  KD_TRY(save(doc, true));
  return doc;
}

Result<std::vector<json::Value>> Repository::canvas_catalog() {
  std::vector<json::Value> entries;
  auto stmt = KD_TRY(prepare(db_, kCatalog));
  for (;;) {
    auto row = KD_TRY(db(stmt.step()));
    if (!row) break;
    for (int col = 0; col < 3; ++col) {
      int type = stmt.column_type(col);
      if (type != SQLITE_TEXT) return fail(column_type_error(stmt, col, type));
    }
    int count_type = stmt.column_type(3);
    if (count_type != SQLITE_INTEGER || stmt.column_int64(3) < 0) return fail(column_type_error(stmt, 3, count_type));
    json::Value entry = json::Value::object();
    entry["id"] = std::string(stmt.column_text(0));
    entry["name"] = std::string(stmt.column_text(1));
    entry["updatedAt"] = std::string(stmt.column_text(2));
    entry["itemCount"] = static_cast<std::uint64_t>(stmt.column_int64(3));
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace kd::storage
