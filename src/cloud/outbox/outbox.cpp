// The outbox file and its connection (open, close), the reads, the workspace save with what it
// remembers of the last one, linking a canvas, transfer values and the catalogue read without
// opening the outbox for writing.
#include "cloud/outbox/outbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "cloud/outbox/store.hpp"
#include "core/files.hpp"
#include "storage/sqlite.hpp"

namespace kd::outbox {

namespace sql = storage::sql;
using detail::kStorage;
using detail::Store;
using detail::Transaction;

namespace detail {
// The snapshots of the changes pending after a save, by local canvas id.
using PendingSnapshots = std::unordered_map<std::string, DescriptionSnapshot>;
}  // namespace detail

using detail::PendingSnapshots;
using detail::Remembered;

namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
constexpr int kReadOnlyFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
constexpr int kBusyMs = 5000;

static_assert(kOpenFlags == 0x1008006);
static_assert(kReadOnlyFlags == 0x1008001);

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS outbox_owner (
  singleton INTEGER PRIMARY KEY CHECK(singleton = 1),
  schema_version INTEGER NOT NULL,
  account_id TEXT NOT NULL,
  environment TEXT NOT NULL CHECK(environment IN ('development','production')),
  state TEXT NOT NULL CHECK(state IN ('active','stopped'))
);
CREATE TABLE IF NOT EXISTS cloud_canvases (
  canvas_id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  local_project_id TEXT NOT NULL,
  local_version INTEGER NOT NULL CHECK(local_version >= 1 AND local_version <= 9007199254740991),
  acknowledged_version INTEGER NOT NULL CHECK(acknowledged_version >= 0 AND acknowledged_version <= local_version),
  base_revision TEXT,
  latest_json TEXT NOT NULL,
  blocked_json TEXT,
  last_ack_json TEXT
);
CREATE TABLE IF NOT EXISTS pending_mutations (
  canvas_id TEXT PRIMARY KEY REFERENCES cloud_canvases(canvas_id),
  mutation_id TEXT NOT NULL UNIQUE,
  mutation_json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS cloud_workspace (
  singleton INTEGER PRIMARY KEY CHECK(singleton = 1),
  workspace_json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS transfer_metadata (
  key TEXT PRIMARY KEY,
  value_json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS live_bindings (
  canvas_id TEXT PRIMARY KEY,
  base_revision TEXT NOT NULL
);
)";

// An open connection closed when it goes.
struct Connection {
  sqlite3* db = nullptr;
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (db != nullptr) sqlite3_close_v2(db);
  }
  sqlite3* release() { return std::exchange(db, nullptr); }
};

Done open_connection(const fs::path& path, int flags, Connection& connection) {
  int rc = sqlite3_open_v2(path.c_str(), &connection.db, flags, nullptr);
  if (rc != SQLITE_OK) return refuse(kStorage);
  if (sqlite3_busy_timeout(connection.db, kBusyMs) != SQLITE_OK) return refuse(kStorage);
  return {};
}

// A folder made (not recursively) with 0700 unless it exists, then checked.
Done make_private_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return refuse(kStorage);
  return reject_link(path, EntryKind::directory);
}

// The account directory below the canonical base, levels checked one at a time, made when `make`.
Outcome<fs::path> account_folder(const fs::path& root, const cloud_auth::AccountNamespace& account, bool make) {
  fs::path path = root;
  for (std::string_view level : {cloud_auth::kCloudFolder, account.environment(), std::string_view(account.name)}) {
    path /= level;
    KD_TRY(make ? make_private_folder(path) : reject_link(path, EntryKind::directory));
  }
  return path;
}

std::string text_of(OutboxError error) { return std::string(message(error)); }

// The directory or regular file `name` in the folder of descriptor `at`, opened as a path only
// and never through a link; nothing when it is missing or of another kind.
std::optional<files::Fd> open_entry(int at, const char* name, bool directory) {
  const int raw = ::openat(at, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return std::nullopt;
  files::Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return std::nullopt;
  return fd;
}

// The account folder below `base`, reached one level at a time by descriptors: `base` itself and
// the three folders directories and no links.
std::optional<files::Fd> open_account_folder(const fs::path& base, const cloud_auth::AccountNamespace& account) {
  auto at = open_entry(AT_FDCWD, base.c_str(), true);
  for (std::string_view level : {cloud_auth::kCloudFolder, account.environment(), std::string_view(account.name)}) {
    if (!at) return std::nullopt;
    at = open_entry(at->get(), std::string(level).c_str(), true);
  }
  return at;
}

// The regular file (no link) `name` in the folder of descriptor `folder`.
std::optional<SqliteOutbox::FileIdentity> identify(int folder, const std::string& name) {
  auto file = open_entry(folder, name.c_str(), false);
  if (!file) return std::nullopt;
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return std::nullopt;
  return SqliteOutbox::FileIdentity{st.st_dev, st.st_ino};
}

// SQLite's names of the log and index beside the database.
std::string log_name() { return std::string(kOutboxFile) + "-wal"; }
std::string index_name() { return std::string(kOutboxFile) + "-shm"; }

// Whether SQLite finds the file of the connection's database no longer at its path.
bool file_moved(sqlite3* db) {
  int moved = 1;
  return sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved != 0;
}

// The snapshots of the changes pending after a save, by local canvas id, made to lie in the text
// just saved or in strings of their own: a change stays pending while its canvas changes further,
// and a snapshot lying in the body of an earlier save would hold that whole body for as long. One
// whose canvas was saved with the same text now takes that canvas's stretch; any other is copied.
void keep_apart(PendingSnapshots& pending, const detail::PreparedWorkspace& prepared) {
  for (auto& [local_id, snapshot] : pending) {
    const storage::SharedText text = snapshot.compact();
    if (text.is_whole() || text.shares_string_with(prepared.text)) continue;
    storage::SharedText apart;
    for (const auto& canvas : prepared.canvases) {
      if (canvas.id() != snapshot.id()) continue;
      if (storage::SharedText now = canvas.compact(); now.view() == text.view()) apart = std::move(now);
      break;
    }
    if (!apart) apart = text.whole();
    snapshot =
        DescriptionSnapshot::described(std::string(*snapshot.id()), std::move(apart), snapshot.content_fingerprint);
  }
}

// The workspace about to be saved, prepared before the database is touched: every canvas captured,
// `composed` run, and `newly_linked` among its canvases.
Outcome<detail::PreparedWorkspace> prepare_save(const storage::DocumentParts& parts,
                                                std::optional<std::string_view> newly_linked,
                                                std::vector<std::pair<std::size_t, storage::KnownCanvas>>* described,
                                                const std::function<void()>& composed) {
  auto prepared = KD_TRY(detail::prepare_workspace(parts, described));
  if (prepared.capture_failure) return refuse(*prepared.capture_failure);
  if (composed) composed();
  const auto is_linked = [&](const DescriptionSnapshot& snapshot) { return snapshot.id() == *newly_linked; };
  if (newly_linked && std::none_of(prepared.canvases.begin(), prepared.canvases.end(), is_linked)) {
    return refuse(OutboxError::not_linked);
  }
  return prepared;
}

// What a save of `prepared` leaves for the saves after it: each canvas as described now (its compact
// text and fingerprint; no tree is kept) and the changes pending after it.
std::unique_ptr<Remembered> remember(const detail::PreparedWorkspace& prepared, const PendingSnapshots& pending) {
  auto saved = std::make_unique<Remembered>();
  saved->canvases.reserve(prepared.canvases.size());
  for (std::size_t i = 0; i < prepared.canvases.size(); ++i) {
    const DescriptionSnapshot& snapshot = prepared.canvases[i];
    saved->by_id.emplace(std::string(*snapshot.id()), saved->canvases.size());
    saved->canvases.push_back(
        {DescriptionSnapshot::described(std::string(*snapshot.id()), snapshot.compact(), snapshot.content_fingerprint),
         prepared.required[i]});
  }
  // Only what a snapshot was made from stays: a canvas read back from the file for a pending
  // change would hold its whole tree.
  for (const auto& [local_id, snapshot] : pending) {
    saved->pending.emplace(local_id, DescriptionSnapshot::described(std::string(*snapshot.id()), snapshot.compact(),
                                                                    snapshot.content_fingerprint));
  }
  return saved;
}

// Stores the new description of each canvas of `prepared` that is linked (or is `newly_linked`),
// queueing a change where its content moved. A record read while the stored workspace was checked
// (`loaded`) is not read again; what an earlier save described (`remembered`) serves to read a
// record's texts without parsing them where they are exactly its own. The snapshots of the changes
// pending after the save.
Outcome<PendingSnapshots> write_records(Store& store, const std::string& account,
                                        const detail::PreparedWorkspace& prepared, const Remembered* remembered,
                                        Store::LoadedRecords& loaded, std::optional<std::string_view> newly_linked) {
  PendingSnapshots pending_now;
  for (const auto& snapshot : prepared.canvases) {
    const auto id = snapshot.id();
    if (!id) return refuse(OutboxError::invalid_description);
    const std::string_view local_id = *id;
    const Remembered::Canvas* earlier = remembered != nullptr ? remembered->described(local_id) : nullptr;
    const DescriptionSnapshot* before = earlier != nullptr ? &earlier->snapshot : nullptr;
    const DescriptionSnapshot* pending_before = remembered != nullptr ? remembered->pending_of(local_id) : nullptr;
    auto linked = KD_TRY(store.canvas_for_project(local_id));
    std::string canvas_id;
    if (linked) {
      canvas_id = *linked;
    } else if (newly_linked && local_id == *newly_linked) {
      canvas_id = local_id;
    } else {
      continue;
    }
    std::optional<OutboxCanvas> existing;
    if (auto hit = loaded.find(canvas_id);
        hit != loaded.end() && (hit->second.known == &snapshot || (before != nullptr && hit->second.known == before))) {
      existing = std::move(hit->second.record);
      loaded.erase(hit);
    } else {
      existing = KD_TRY(store.load(canvas_id, &snapshot, before, pending_before));
    }
    auto next = KD_TRY(enqueue_record(existing, account, snapshot, canvas_id));
    if (existing) next.stored = std::move(existing->stored);
    KD_TRY(store.write_record(next));
    if (next.pending && next.pending->snapshot.proven()) pending_now.emplace(local_id, next.pending->snapshot);
  }
  return pending_now;
}

}  // namespace

SaveMemory::SaveMemory() = default;
SaveMemory::~SaveMemory() = default;

Done reject_link(const fs::path& path, EntryKind kind) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return refuse(kStorage);
  const bool right = kind == EntryKind::directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  if (!right) return refuse(kStorage);
  return {};
}

Outcome<fs::path> canonical_app_root(const fs::path& directory) {
  KD_TRY(reject_link(directory, EntryKind::directory));
  std::error_code ec;
  fs::path canonical = fs::canonical(directory, ec);
  if (ec) return refuse(kStorage);
  return canonical;
}

Done check_owner(sqlite3* db, const cloud_auth::AccountNamespace& account, bool for_change) {
  auto query = sql::Statement::prepare(
      db, "SELECT schema_version, account_id, environment, state FROM outbox_owner WHERE singleton = 1");
  if (!query) return refuse(kStorage);
  auto found = query->step();
  if (!found || !*found) return refuse(kStorage);
  if (query->column_type(0) != SQLITE_INTEGER || query->column_type(1) != SQLITE_TEXT ||
      query->column_type(2) != SQLITE_TEXT || query->column_type(3) != SQLITE_TEXT) {
    return refuse(kStorage);
  }
  if (query->column_int64(0) != 1) return refuse(OutboxError::stored_data);
  if (query->column_text(1) != account.name || query->column_text(2) != account.environment()) {
    return refuse(OutboxError::account_mismatch);
  }
  std::string_view state = query->column_text(3);
  if (state == "active") return {};
  if (state == "stopped") return for_change ? refuse(OutboxError::stopped) : Done{};
  return refuse(OutboxError::stored_data);
}

bool valid_transfer_key(std::string_view key) {
  if (key.empty() || key.size() > 256) return false;
  for (char c : key) {
    const bool good = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
                      c == '.' || c == '_' || c == '-';
    if (!good) return false;
  }
  return true;
}

Result<SqliteOutbox> SqliteOutbox::open(const fs::path& base, std::string_view account_id,
                                        std::shared_ptr<SaveMemory> memory) {
  auto account = KD_TRY(cloud_auth::account_namespace(account_id));
  auto root = canonical_app_root(base);
  if (!root) return fail(text_of(root.error()));
  auto folder = account_folder(*root, account, true);
  if (!folder) return fail(text_of(folder.error()));
  const fs::path database = *folder / kOutboxFile;
  struct stat st {};
  if (::lstat(database.c_str(), &st) == 0) {
    if (auto checked = reject_link(database, EntryKind::regular_file); !checked) return fail(text_of(checked.error()));
  } else {
    // The file is made empty, owner-only and without following links before SQLite sees it, so
    // the write-ahead-log files SQLite makes beside it get the same bits. One that appeared
    // meanwhile is left to SQLite's own no-follow open.
    auto created = files::create_new(database, 0600);
    (void)created;
  }
  Place place{base, std::nullopt, std::nullopt};
  Connection connection;
  if (auto opened = open_connection(database, kOpenFlags, connection); !opened) return fail(text_of(opened.error()));
  // 64 KiB pages for a new file, before the log starts (see the local library's database: the
  // workspace and canvas texts are long chains of overflow pages, and freed chains are not zeroed
  // page by page in the log).
  for (const char* pragma : {"PRAGMA page_size = 65536", "PRAGMA foreign_keys = ON", "PRAGMA journal_mode = WAL",
                             "PRAGMA synchronous = FULL", "PRAGMA secure_delete = FAST"}) {
    if (!sql::exec(connection.db, pragma)) return fail(text_of(kStorage));
  }
  {
    Transaction tx(connection.db);
    if (auto begun = tx.begin(true); !begun) return fail(text_of(begun.error()));
    if (!sql::exec(connection.db, kSchema)) return fail(text_of(kStorage));
    auto owner = sql::Statement::prepare(
        connection.db, "INSERT INTO outbox_owner VALUES (1, ?1, ?2, ?3, 'active') ON CONFLICT(singleton) DO NOTHING");
    if (!owner || !owner->bind_int64(1, 1) || !owner->bind_text(2, account.name) ||
        !owner->bind_text(3, account.environment()) || !owner->run()) {
      return fail(text_of(kStorage));
    }
    if (auto checked = check_owner(connection.db, account, false); !checked) return fail(text_of(checked.error()));
    if (auto committed = tx.commit(); !committed) return fail(text_of(committed.error()));
  }
  // In write-ahead-log mode both exist once a transaction has run.
  if (auto folder = open_account_folder(base, account)) {
    place.log = identify(folder->get(), log_name());
    place.index = identify(folder->get(), index_name());
  }
  if (!memory) memory = std::make_shared<SaveMemory>();
  return SqliteOutbox(connection.release(), std::move(account), std::move(place), std::move(memory));
}

void SqliteOutbox::close() {
  if (db_ == nullptr) return;
  if (file_moved(db_)) {
    if (auto folder = open_account_folder(place_.base, account_)) {
      for (const auto& [name, identity] : {std::pair{log_name(), place_.log}, std::pair{index_name(), place_.index}}) {
        if (identity && identify(folder->get(), name) == identity) ::unlinkat(folder->get(), name.c_str(), 0);
      }
    }
  }
  // The last connection to the file writes the log back into it and removes it.
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

SqliteOutbox::SqliteOutbox(sqlite3* db, cloud_auth::AccountNamespace account, Place place,
                           std::shared_ptr<SaveMemory> memory)
    : db_(db), account_(std::move(account)), place_(std::move(place)), memory_(std::move(memory)) {}

SqliteOutbox::SqliteOutbox(SqliteOutbox&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      account_(std::move(other.account_)),
      place_(std::move(other.place_)),
      memory_(std::move(other.memory_)) {}

SqliteOutbox& SqliteOutbox::operator=(SqliteOutbox&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    account_ = std::move(other.account_);
    place_ = std::move(other.place_);
    memory_ = std::move(other.memory_);
  }
  return *this;
}

SqliteOutbox::~SqliteOutbox() { close(); }

Outcome<std::optional<OutboxCanvas>> SqliteOutbox::get(std::string_view canvas_id) {
  if (!canonical_id(canvas_id)) return refuse(OutboxError::invalid_identifier);
  Store store(db_, account_);
  Transaction tx(db_);
  KD_TRY(store.begin(tx, false));
  auto record = KD_TRY(store.load(canvas_id));
  KD_TRY(tx.commit());
  return record;
}

Outcome<std::vector<OutboxCanvas>> SqliteOutbox::list() {
  Store store(db_, account_);
  Transaction tx(db_);
  KD_TRY(store.begin(tx, false));
  std::vector<std::string> ids;
  {
    auto query = sql::Statement::prepare(db_, "SELECT canvas_id FROM cloud_canvases ORDER BY canvas_id");
    if (!query) return refuse(kStorage);
    for (;;) {
      auto row = query->step();
      if (!row) return refuse(kStorage);
      if (!*row) break;
      if (query->column_type(0) != SQLITE_TEXT) return refuse(kStorage);
      ids.emplace_back(query->column_text(0));
    }
  }
  std::vector<OutboxCanvas> records;
  records.reserve(ids.size());
  for (const auto& id : ids) {
    auto record = KD_TRY(store.load(id));
    if (!record) return refuse(OutboxError::stored_data);
    records.push_back(std::move(*record));
  }
  KD_TRY(tx.commit());
  return records;
}

Outcome<std::optional<json::Value>> SqliteOutbox::load_workspace() {
  Store store(db_, account_);
  Transaction tx(db_);
  KD_TRY(store.begin(tx, false));
  auto stored = KD_TRY(store.read_workspace());
  KD_TRY(tx.commit());
  if (!stored) return std::optional<json::Value>();
  return std::optional<json::Value>(std::move(stored->document));
}

Done SqliteOutbox::save_workspace_inner(const json::Value& workspace, std::optional<std::string_view> newly_linked) {
  return save_workspace_inner(storage::DocumentParts{workspace}, newly_linked, nullptr);
}

Done SqliteOutbox::save_workspace_inner(const storage::DocumentParts& parts,
                                        std::optional<std::string_view> newly_linked,
                                        std::vector<std::pair<std::size_t, storage::KnownCanvas>>* described,
                                        const std::function<void()>& composed) {
  // Everything that needs no database happens before the write lock is taken.
  const auto prepared = KD_TRY(prepare_save(parts, newly_linked, described, composed));
  // What the last save described serves this one while it runs; only a committed save is
  // remembered afterwards.
  std::unique_ptr<Remembered> last = std::move(memory_->last_);
  Store store(db_, account_);
  Transaction tx(db_);
  KD_TRY(store.begin(tx, true));
  // A damaged stored state is never overwritten. The stored text is compared with the new one piece
  // by piece; its canvases of a text described before (now or by the last save) are not read again.
  auto stored = KD_TRY(store.compare_workspace(prepared, last.get()));
  auto pending = KD_TRY(write_records(store, account_.name, prepared, last.get(), stored.loaded, newly_linked));
  // The text is written once nothing of the saves before is held: the last save's canvases, the
  // records read against them and a change still pending since one of them are stretches of those
  // saves' bodies, and the database's row of the text is a block as large as the body.
  stored.loaded.clear();
  keep_apart(pending, prepared);
  last.reset();
  if (!stored.present || !stored.same) KD_TRY(store.write_workspace(prepared.text.view()));
  KD_TRY(tx.commit());
  memory_->last_ = remember(prepared, pending);
  return {};
}

Outcome<OutboxCanvas> SqliteOutbox::enable_project(std::string_view local_canvas_id) {
  if (!canonical_id(local_canvas_id)) return refuse(OutboxError::invalid_identifier);
  Store store(db_, account_);
  Transaction tx(db_);
  KD_TRY(store.begin(tx, true));
  auto stored = KD_TRY(store.read_workspace());
  if (!stored) return refuse(OutboxError::not_linked);
  const json::Value& workspace = stored->document;
  auto projects = workspace.find("projects");
  if (projects == workspace.end() || !projects->is_array()) return refuse(OutboxError::stored_data);
  const json::Value* canvas = nullptr;
  for (const auto& candidate : *projects) {
    auto id = candidate.find("id");
    if (id != candidate.end() && id->is_string() && id->get_ref<const json::String&>() == local_canvas_id) {
      canvas = &candidate;
      break;
    }
  }
  if (canvas == nullptr) return refuse(OutboxError::not_linked);
  auto linked = KD_TRY(store.canvas_for_project(local_canvas_id));
  const std::string canvas_id = linked ? *linked : std::string(local_canvas_id);
  auto snapshot = DescriptionSnapshot::capture(*canvas);
  auto existing = KD_TRY(store.load(canvas_id, snapshot ? &*snapshot : nullptr));
  if (!snapshot) return std::unexpected(snapshot.error());
  auto next = KD_TRY(enqueue_record(existing, account_.name, *snapshot, canvas_id));
  if (existing) next.stored = std::move(existing->stored);
  KD_TRY(store.write_record(next));
  KD_TRY(tx.commit());
  next.stored.reset();
  return next;
}

Outcome<std::optional<json::Value>> SqliteOutbox::transfer_get(std::string_view key) {
  if (!valid_transfer_key(key)) return refuse(OutboxError::invalid_identifier);
  Transaction tx(db_);
  KD_TRY(tx.begin(false));
  // A read, but one that needs the owner state "active".
  KD_TRY(check_owner(db_, account_, true));
  auto query = sql::Statement::prepare(db_, "SELECT value_json FROM transfer_metadata WHERE key = ?1");
  if (!query || !query->bind_text(1, key)) return refuse(kStorage);
  auto row = query->step();
  if (!row) return refuse(kStorage);
  std::optional<json::Value> value;
  if (*row) {
    if (query->column_type(0) != SQLITE_TEXT) return refuse(kStorage);
    std::string_view text = query->column_text(0);
    if (text.empty() || text.size() > kMaxTransferValueBytes) return refuse(OutboxError::stored_data);
    auto parsed = json::parse(text);
    if (!parsed) return refuse(OutboxError::stored_data);
    value = std::move(*parsed);
  }
  KD_TRY(tx.commit());
  return value;
}

Done SqliteOutbox::transfer_put(std::string_view key, const json::Value& value) {
  if (!valid_transfer_key(key)) return refuse(OutboxError::invalid_identifier);
  std::string text = json::to_compact(value);
  if (text.size() > kMaxTransferValueBytes) return refuse(OutboxError::beta_limit);
  Store store(db_, account_);
  Transaction tx(db_);
  KD_TRY(store.begin(tx, true));
  auto upsert = sql::Statement::prepare(
      db_, "INSERT INTO transfer_metadata (key, value_json) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json");
  if (!upsert || !upsert->bind_text(1, key) || !upsert->bind_text(2, text) || !upsert->run()) return refuse(kStorage);
  return tx.commit();
}

Outcome<std::vector<json::Value>> SqliteOutbox::stored_canvas_catalog(const fs::path& base,
                                                                      const cloud_auth::AccountNamespace& account) {
  auto root = KD_TRY(canonical_app_root(base));
  const fs::path folder = account.directory(root);
  const fs::path database = folder / kOutboxFile;
  struct stat st {};
  if (::stat(database.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::vector<json::Value>();
    return refuse(kStorage);
  }
  KD_TRY(account_folder(root, account, false));
  KD_TRY(reject_link(database, EntryKind::regular_file));
  Connection connection;
  KD_TRY(open_connection(database, kReadOnlyFlags, connection));
  KD_TRY(check_owner(connection.db, account, false));
  bool has_bindings = false;
  {
    auto exists = sql::Statement::prepare(
        connection.db, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='live_bindings')");
    if (!exists) return refuse(kStorage);
    auto row = exists->step();
    if (!row || !*row) return refuse(kStorage);
    has_bindings = exists->column_int64(0) != 0;
  }
  std::string query_text =
      "SELECT json_extract(p.value,'$.id'),json_extract(p.value,'$.name'),\n"
      "            json_extract(p.value,'$.updatedAt'),json_array_length(p.value,'$.items'),";
  query_text += has_bindings ? "(SELECT base_revision FROM live_bindings WHERE canvas_id=json_extract(p.value,'$.id'))"
                             : "NULL";
  query_text +=
      "\n            FROM cloud_workspace w,json_each(w.workspace_json,'$.projects') p WHERE w.singleton=1"
      "\n            ORDER BY CAST(p.key AS INTEGER)";
  auto query = sql::Statement::prepare(connection.db, query_text);
  if (!query) return refuse(kStorage);
  std::vector<json::Value> entries;
  for (;;) {
    auto row = query->step();
    if (!row) return refuse(kStorage);
    if (!*row) break;
    if (query->column_type(0) != SQLITE_TEXT || query->column_type(1) != SQLITE_TEXT ||
        query->column_type(2) != SQLITE_TEXT || query->column_type(3) != SQLITE_INTEGER ||
        query->column_int64(3) < 0 || (query->column_type(4) != SQLITE_TEXT && query->column_type(4) != SQLITE_NULL)) {
      return refuse(kStorage);
    }
    json::Value entry = json::Value::object();
    entry["binding"] = query->column_type(4) == SQLITE_NULL ? json::Value(nullptr) : json::Value(std::string(query->column_text(4)));
    entry["id"] = std::string(query->column_text(0));
    entry["itemCount"] = static_cast<std::uint64_t>(query->column_int64(3));
    entry["name"] = std::string(query->column_text(1));
    entry["updatedAt"] = std::string(query->column_text(2));
    entries.push_back(std::move(entry));
  }
  return entries;
}

Result<storage::LoadResult> cloud_load(SqliteOutbox& outbox) {
  auto loaded = outbox.load_workspace();
  if (!loaded) return fail(std::string(message(loaded.error())));
  storage::LoadResult result;
  result.workspace = std::move(*loaded);
  result.assets_dir = storage::path_text_lossy(outbox.account().directory(outbox.base()) / storage::kAssetsFolder);
  return result;
}

}  // namespace kd::outbox
