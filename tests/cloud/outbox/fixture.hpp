/*
 * Supplies the outbox tests with input and with two views of the result. Canvases built from
 * numbered ids go into a workspace, which a test passes to an outbox opened under a temporary base
 * folder. The SQL helpers then reach the same database file through connections of their own, so a
 * test can alter stored rows or compare them without going through the outbox. The path helpers
 * tie the two sides together and use the first account's folder.
 */
#pragma once
// Shared by the outbox tests: canvases and workspaces as the interface sends them, an outbox in a
// private folder, and direct SQL on its file for fixtures the program would never write.
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cloud/outbox/outbox.hpp"
#include "core/json.hpp"
#include "support/temp_files.hpp"

namespace kd::outbox::testing {

namespace fs = std::filesystem;
using json::Value;
using test_support::TempDir;

inline constexpr std::string_view kAccount = "account_0b8f4d55-2f0a-4c0e-9d4e-2b7a1f3c9e10";
inline constexpr std::string_view kOtherAccount = "account_7d0e8f1a-3b2c-4d5e-8f6a-1b2c3d4e5f60";

// A canonical UUID numbered n (version 4 layout, never nil).
inline std::string id(unsigned n) {
  // The text needs 36 characters and a terminator. The number is printed in hex after adding one,
  // so id(0) ends in 000000000001 and id(50) in 000000000033.
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012x", n + 1);
  return text;
}

inline Value item(const std::string& item_id, const std::string& title = "note") {
  return Value{{"id", item_id},       {"type", "text"}, {"title", title}, {"createdAt", "2026-01-01T00:00:00.000Z"},
               {"x", 10},             {"y", 20.5},      {"width", 100},   {"height", 50},
               {"content", "hello"}};
}

inline Value canvas(const std::string& canvas_id, const std::string& name = "Board", std::size_t items = 1) {
  Value list = Value::array();
  // Items are named i0, i1 and so on, so equal arguments give equal canvases.
  for (std::size_t i = 0; i < items; ++i) list.push_back(item("i" + std::to_string(i)));
  return Value{{"id", canvas_id},
               {"name", name},
               {"createdAt", "2026-01-01T00:00:00.000Z"},
               {"updatedAt", "2026-01-02T00:00:00.000Z"},
               {"viewport", Value{{"x", 0}, {"y", 0}, {"zoom", 1}}},
               {"items", std::move(list)}};
}

inline Value workspace(std::vector<Value> canvases) {
  // The list must not be empty, since front() is read here. The id is copied out before the vector
  // is moved into the result.
  std::string active = canvases.front()["id"].get<std::string>();
  return Value{{"schemaVersion", 2u}, {"activeProjectId", active}, {"projects", Value(std::move(canvases))}};
}

// The folder is fixed to kAccount, so an outbox opened for kOtherAccount is not looked up here.
inline fs::path account_dir(const fs::path& base) { return base / "cloud-v1" / "production" / std::string(kAccount); }
inline fs::path database(const fs::path& base) { return account_dir(base) / "outbox-v1.sqlite3"; }

inline SqliteOutbox open_outbox(const fs::path& base, std::string_view account = kAccount) {
  auto outbox = SqliteOutbox::open(base, account);
  // Throwing keeps setup code short: a caller gets a usable outbox or the test fails with the
  // reason.
  if (!outbox) throw std::runtime_error(outbox.error());
  return std::move(*outbox);
}

// Runs SQL on the file directly (fixtures only); throws on failure.
inline void exec(const fs::path& file, const std::string& statement) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open");
  char* error = nullptr;
  int rc = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error);
  // The message is copied first because sqlite3_free releases it, and the connection is closed
  // before any throw about the statement.
  std::string text = error != nullptr ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error(text);
}

// One text column of the first row, or "<none>".
inline std::string scalar(const fs::path& file, const std::string& query) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_stmt* st = nullptr;
  // This value also remains when the query cannot be prepared, so a misspelled table looks the
  // same as an empty result. An SQL NULL reads as "<null>" instead.
  std::string out = "<none>";
  if (sqlite3_prepare_v2(db, query.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st, 0);
    // SQLite owns the text only until the statement is finalized, hence the copy.
    out = t == nullptr ? "<null>" : reinterpret_cast<const char*>(t);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// Every row of every table as text, for before/after comparisons.
inline std::string dump(const fs::path& file) {
  std::string out;
  // A comparison covers just the tables named here, so a new table has to be added to take part.
  for (const char* table : {"outbox_owner", "cloud_canvases", "pending_mutations", "cloud_workspace",
                            "transfer_metadata", "live_bindings"}) {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_stmt* st = nullptr;
    // Sorting by the first column keeps the text independent of the order in which rows happen to
    // be stored.
    std::string q = std::string("SELECT * FROM ") + table + " ORDER BY 1";
    // A table that cannot be read contributes nothing, not even its heading, while an empty one
    // still shows its name.
    if (sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      out += table;
      out += ":\n";
      while (sqlite3_step(st) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(st); ++c) {
          const unsigned char* t = sqlite3_column_text(st, c);
          // Numbers are converted to text by SQLite. A row holding 1 and NULL becomes "1|NULL|".
          out += t == nullptr ? "NULL" : reinterpret_cast<const char*>(t);
          out += '|';
        }
        out += '\n';
      }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  return out;
}

inline std::string text(OutboxError e) { return std::string(message(e)); }

}  // namespace kd::outbox::testing
