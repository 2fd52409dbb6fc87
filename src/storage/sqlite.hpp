#pragma once
// Small owning wrappers over the SQLite C interface: for the storage module's workspace database
// (whose log the program writes back when it is idle) and the account outbox's (cloud/outbox).
// Every failure comes back as the database's own description (callers add their prefix).
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kd::storage::sql {

class Statement {
 public:
  static Result<Statement> prepare(sqlite3* db, std::string_view text) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, text.data(), static_cast<int>(text.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
      std::string message = sqlite3_errmsg(db);
      sqlite3_finalize(stmt);
      return fail(std::move(message));
    }
    return Statement(db, stmt);
  }

  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  // Binds text that must stay alive until the statement is stepped.
  Status bind_text(int index, std::string_view text) {
    return check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
  }
  Status bind_int64(int index, std::int64_t value) { return check(sqlite3_bind_int64(stmt_, index, value)); }

  // true: a row is ready; false: done.
  Result<bool> step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(sqlite3_errmsg(db_));
  }
  // Runs a statement that returns no rows (or ignores them) to completion.
  Status run() {
    for (;;) {
      if (!KD_TRY(step())) return ok();
    }
  }

  int column_type(int col) const { return sqlite3_column_type(stmt_, col); }
  std::int64_t column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }
  // The column as text; valid until the next step, reset or finalize.
  std::string_view column_text(int col) const {
    const unsigned char* p = sqlite3_column_text(stmt_, col);
    int n = sqlite3_column_bytes(stmt_, col);
    return p == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
  }
  const char* column_name(int col) const { return sqlite3_column_name(stmt_, col); }

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Status check(int rc) {
    if (rc == SQLITE_OK) return ok();
    return fail(sqlite3_errmsg(db_));
  }
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

inline Status exec(sqlite3* db, const char* text) {
  char* error = nullptr;
  int rc = sqlite3_exec(db, text, nullptr, nullptr, &error);
  if (rc == SQLITE_OK) return ok();
  std::string message = error != nullptr ? error : sqlite3_errmsg(db);
  sqlite3_free(error);
  return fail(std::move(message));
}

// Copies the pages of the write-ahead log into the database file as far as no reader needs the
// log (a passive checkpoint). Crash-safe whenever it stops; failures leave the log as it was.
inline void write_back_log(sqlite3* db) {
  (void)sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

// A transaction rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Status begin_deferred() {
    auto r = exec(db_, "BEGIN DEFERRED");
    open_ = r.has_value();
    return r;
  }
  Status commit() {
    auto r = exec(db_, "COMMIT");
    if (r) open_ = false;
    return r;
  }

 private:
  sqlite3* db_;
  bool open_ = false;
};

}  // namespace kd::storage::sql
