// Saving the account workspace, linking canvases, transfer values and the read-only catalogue.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <set>

#include "cloud/outbox/outbox.hpp"
#include "cloud_media/asset_cache.hpp"
#include "core/random.hpp"
#include "fixture.hpp"

namespace kd::outbox {
namespace {

using namespace testing;

// Gives a result as plain text, so a failing comparison prints the error's own wording instead of
// just "false".
std::string err(const Done& r) { return r ? "ok" : text(r.error()); }

// GoogleTest builds a new fixture object for each test, so `dir` starts out as that test's own
// folder. The helpers open a new connection per call, so what they return has been read back from
// the database file and not from an earlier connection.
class OutboxSave : public ::testing::Test {
 protected:
  // `newly` names the canvas to link with this save; left out, the save links nothing. The view is
  // used only during the call, so a temporary string in the caller's argument list lives long
  // enough.
  Done save(std::vector<Value> canvases, std::optional<std::string_view> newly = std::nullopt) {
    auto outbox = open_outbox(dir.path());
    return outbox.save_workspace_inner(workspace(std::move(canvases)), newly);
  }
  // Throws where a test body would use ASSERT, because the ASSERT macros need a function returning
  // void. GoogleTest reports the exception as a failure of the running test. A failed read and an
  // absent record both end here.
  OutboxCanvas record(unsigned n) {
    auto outbox = open_outbox(dir.path());
    auto r = outbox.get(id(n));
    if (!r || !*r) throw std::runtime_error("no record");
    return std::move(**r);
  }
  // Hands the outcome back unchecked, so a test can look at refusals as well as at the record.
  Outcome<OutboxCanvas> enable(unsigned n) {
    auto outbox = open_outbox(dir.path());
    return outbox.enable_project(id(n));
  }
  std::string db_dump() { return dump(database(dir.path())); }
  TempDir dir;
};

// A changed title counts as content: it raises the version of a linked canvas, unlike a changed
// viewport. The expected version numbers in these tests depend on that difference.
Value titled(unsigned n, const std::string& title) {
  Value c = canvas(id(n));
  c["items"][0]["title"] = title;
  return c;
}

TEST_F(OutboxSave, StateTable) {
  // No record, not the newly linked id: no record.
  ASSERT_EQ(err(save({canvas(id(1)), canvas(id(2))})), "ok");
  EXPECT_EQ(scalar(database(dir.path()), "SELECT count(*) FROM cloud_canvases"), "0");

  // The newly linked id: v1, ack 0, a pending mutation carrying v1.
  ASSERT_EQ(err(save({canvas(id(1)), canvas(id(2))}, id(2))), "ok");
  // Both canvases were in that save, but only id 2 was named as newly linked, so only it is
  // expected to have a record.
  OutboxCanvas linked = record(2);
  EXPECT_EQ(linked.local_version, 1u);
  EXPECT_EQ(linked.acknowledged_version, 0u);
  // ASSERT and not EXPECT, since the next lines dereference the optional.
  ASSERT_TRUE(linked.pending);
  EXPECT_EQ(linked.pending->local_version, 1u);
  EXPECT_TRUE(canonical_id(linked.pending->mutation_id));
  EXPECT_EQ(linked.local_project_id, id(2));

  // With a pending mutation: same content keeps everything but latest; changed content raises
  // the version and keeps the pending mutation and its block.
  exec(database(dir.path()), "UPDATE cloud_canvases SET blocked_json = '\"quota_exceeded\"'");
  // The viewport lies outside the content fingerprint. Moving x to 99 therefore has to rewrite the
  // latest snapshot while the version stays at 1.
  Value moved = canvas(id(2));
  moved["viewport"]["x"] = 99;
  ASSERT_EQ(err(save({canvas(id(1)), moved})), "ok");
  OutboxCanvas same = record(2);
  EXPECT_EQ(same.local_version, 1u);
  EXPECT_EQ(same.pending->mutation_id, linked.pending->mutation_id);
  EXPECT_EQ(same.latest.project()["viewport"]["x"], 99);
  EXPECT_EQ(same.blocked, BlockReason::quota_exceeded);
  // Two content changes in a row take the version from 1 to 2 to 3, while the pending mutation
  // stays the one queued at version 1.
  ASSERT_EQ(err(save({canvas(id(1)), titled(2, "a")})), "ok");
  ASSERT_EQ(err(save({canvas(id(1)), titled(2, "b")})), "ok");
  OutboxCanvas twice = record(2);
  EXPECT_EQ(twice.local_version, 3u);
  EXPECT_EQ(twice.pending->local_version, 1u);
  EXPECT_EQ(twice.pending->mutation_id, linked.pending->mutation_id);
  // The pending snapshot must still match the content as it was when linked; neither "a" nor "b"
  // may have replaced it.
  EXPECT_EQ(twice.pending->snapshot.content_fingerprint, linked.latest.content_fingerprint);
  EXPECT_EQ(twice.latest.project()["items"][0]["title"], "b");
  EXPECT_EQ(twice.blocked, BlockReason::quota_exceeded);

  // Without a pending mutation: same content keeps the versions and queues nothing; changed
  // content raises the version and queues a new mutation on the record's revision.
  exec(database(dir.path()),
       "DELETE FROM pending_mutations; UPDATE cloud_canvases SET acknowledged_version = 3, base_revision = 'r3', "
       "blocked_json = NULL");
  // Starts from title "b", the content already stored, so the zoom is the only difference. With
  // local and acknowledged version both at 3 there is nothing to queue.
  Value view = titled(2, "b");
  view["viewport"]["zoom"] = 2;
  ASSERT_EQ(err(save({canvas(id(1)), view})), "ok");
  OutboxCanvas synced = record(2);
  EXPECT_EQ(synced.local_version, 3u);
  EXPECT_FALSE(synced.pending);
  EXPECT_EQ(synced.latest.project()["viewport"]["zoom"], 2);
  // The title goes from "b" to "c" with nothing pending, so the version becomes 4 and the new
  // mutation carries 4 together with base revision "r3".
  ASSERT_EQ(err(save({canvas(id(1)), titled(2, "c")})), "ok");
  OutboxCanvas queued = record(2);
  EXPECT_EQ(queued.local_version, 4u);
  ASSERT_TRUE(queued.pending);
  EXPECT_EQ(queued.pending->local_version, 4u);
  EXPECT_EQ(queued.pending->base_revision, std::optional<std::string>("r3"));
  EXPECT_NE(queued.pending->mutation_id, linked.pending->mutation_id);

  // The stored workspace holds the saved canvas, so the next read passes its consistency rule.
  auto outbox = open_outbox(dir.path());
  // The result is an outcome around an optional, hence the two dereferences below. Canvas 2 was
  // saved second, so it is project 1 of the array.
  auto loaded = outbox.load_workspace();
  ASSERT_TRUE(loaded) << text(loaded.error());
  EXPECT_EQ((**loaded)["projects"][1]["items"][0]["title"], "c");
}

TEST_F(OutboxSave, OneBadCanvasAmongFiftyWritesNothing) {
  std::vector<Value> canvases;
  // Ids run from 0 to 49 and match the positions, so canvases[7] is the linked one and
  // canvases[31] is an unlinked one.
  for (unsigned i = 0; i < 50; ++i) canvases.push_back(canvas(id(i)));
  ASSERT_EQ(err(save(canvases, id(7))), "ok");
  const std::string before = db_dump();
  // Each case spoils one canvas in its own way and names the error that the whole save must
  // return.
  struct Case {
    const char* what;
    std::function<void(Value&)> change;
    OutboxError error;
  } cases[] = {
      {"short word id", [](Value& c) { c["id"] = "board"; }, OutboxError::invalid_identifier},
      {"zero zoom", [](Value& c) { c["viewport"]["zoom"] = 0; }, OutboxError::invalid_description},
      {"over 8 MiB", [](Value& c) {
         // Five items of 1,700,000 characters make 8,500,000 bytes, just over 8 MiB (8,388,608).
         // Four of them would stay below it.
         for (int i = 0; i < 5; ++i) {
           Value it = item("big" + std::to_string(i));
           it["content"] = std::string(1'700'000, 'x');
           c["items"].push_back(it);
         }
       }, OutboxError::beta_limit},
  };
  for (const auto& c : cases) {
    std::vector<Value> changed = canvases;
    // The linked canvas gets a valid change in the same save. If canvases were written before all
    // of them had been checked, its new version would show up in the dump.
    changed[7]["items"][0]["title"] = "changed";
    c.change(changed[31]);
    if (std::string_view(c.what) == "short word id") changed[0]["id"] = changed[0]["id"];
    EXPECT_EQ(err(save(changed)), text(c.error)) << c.what;
    EXPECT_EQ(db_dump(), before) << c.what;
  }
  // A workspace refused by the workspace validator.
  std::vector<Value> duplicate = canvases;
  // Canvas 3 takes the id of canvas 4, so the workspace holds that id twice although each canvas
  // is well formed by itself.
  duplicate[3]["id"] = id(4);
  EXPECT_EQ(err(save(duplicate)), text(OutboxError::invalid_description));
  // Id 99 is well formed but belongs to no canvas in the workspace, so there is nothing to link.
  EXPECT_EQ(err(save(canvases, id(99))), text(OutboxError::not_linked));
  EXPECT_EQ(db_dump(), before);
}

TEST_F(OutboxSave, RemovedCanvasesKeepTheirRecords) {
  ASSERT_EQ(err(save({canvas(id(1)), canvas(id(2))}, id(2))), "ok");
  const OutboxCanvas before = record(2);
  // The linked canvas 2 is left out while canvas 1 changes, so this save really has something to
  // write and could have touched the record.
  ASSERT_EQ(err(save({titled(1, "x")})), "ok");
  const OutboxCanvas after = record(2);
  // Compares the whole record as JSON, so a change to any field in that form would show and not
  // just one to the version.
  EXPECT_EQ(after.to_json(), before.to_json());
  auto outbox = open_outbox(dir.path());
  auto list = outbox.list();
  ASSERT_TRUE(list);
  // Only canvas 2 was ever linked, so one record is the full list.
  EXPECT_EQ(list->size(), 1u);
}

TEST_F(OutboxSave, UnchangedSaveWritesNothing) {
  ASSERT_EQ(err(save({canvas(id(1)), canvas(id(2))}, id(1))), "ok");
  auto outbox = open_outbox(dir.path());
  // sqlite3_total_changes counts the rows changed through this one connection. Both saves below
  // must go through the same outbox; the fixture's save() opens its own connection and would leave
  // this counter alone.
  const int before = sqlite3_total_changes(outbox.connection());
  ASSERT_TRUE(outbox.save_workspace_inner(workspace({canvas(id(1)), canvas(id(2))}), std::nullopt));
  EXPECT_EQ(sqlite3_total_changes(outbox.connection()), before);
  // A new view is written: the record's latest and the workspace row.
  Value moved = canvas(id(1));
  moved["viewport"]["x"] = 5;
  ASSERT_TRUE(outbox.save_workspace_inner(workspace({moved, canvas(id(2))}), std::nullopt));
  EXPECT_EQ(sqlite3_total_changes(outbox.connection()), before + 2);
}

// A save loads the record of a linked canvas with its stored "latest" text matched against the
// canvas saved now (a new connection) or the one saved last (the connection that saved it, or a new
// one given its save memory). The row is written exactly when that text would change, also when
// the change keeps the content fingerprint and the size (a view moved by a digit).
TEST_F(OutboxSave, ALoadedRecordIsWrittenExactlyWhenItsLatestTextChanges) {
  Value moved = canvas(id(1));
  moved["viewport"]["x"] = 5;
  // The row counts add up from what changes: nothing gives 0, a moved view rewrites the record and
  // the workspace (2), and changed content also queues a mutation (3).
  const struct Case {
    const char* what;
    Value saved;
    int rows_written;  // the record, the workspace and a queued change
  } cases[] = {
      {"unchanged", canvas(id(1)), 0},
      {"view moved, same size and fingerprint", moved, 2},
      {"content changed, same size", titled(1, "mote"), 3},
      {"content changed, longer", titled(1, "notes"), 3},
  };
  enum class Then { new_connection, same_connection, new_connection_same_memory };
  const std::pair<Then, const char*> thens[] = {{Then::new_connection, ", a new connection"},
                                                {Then::same_connection, ", the connection that saved last"},
                                                {Then::new_connection_same_memory, ", a new connection, the same memory"}};
  for (const auto& [then, then_text] : thens) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + then_text);
      // A new folder for each of the 3 × 4 combinations, so no run starts from rows that another
      // one left.
      TempDir folder;
      // The memory is shared by pointer, so it outlives the connection that filled it and can be
      // handed to the next one.
      const auto memory = std::make_shared<SaveMemory>();
      // Held in an optional so that the connection can be closed and replaced in the middle of the
      // test.
      std::optional<SqliteOutbox> first(*SqliteOutbox::open(folder.path(), kAccount, memory));
      ASSERT_EQ(err(first->save_workspace_inner(workspace({canvas(id(1)), canvas(id(2))}), id(1))), "ok");
      auto record = first->get(id(1));
      ASSERT_TRUE(record && *record && (*record)->pending);
      // Clears the queue. With a mutation still pending, a content change would queue nothing new
      // and write 2 rows instead of 3.
      ASSERT_TRUE(first->acknowledge(id(1), (*record)->pending->mutation_id, "r1"));
      // Saves the same canvases once more, so that what a connection or memory keeps comes from a
      // save made after the acknowledgement.
      ASSERT_EQ(err(first->save_workspace_inner(workspace({canvas(id(1)), canvas(id(2))}), std::nullopt)), "ok");
      if (then == Then::new_connection) first.emplace(open_outbox(folder.path()));
      if (then == Then::new_connection_same_memory) {
        // Closes the old connection first. The argument of emplace is evaluated before the old
        // value is destroyed, so without the reset two open connections would share the memory for
        // a moment.
        first.reset();
        first.emplace(*SqliteOutbox::open(folder.path(), kAccount, memory));
      }
      // Read after any reopening, because the counter belongs to the connection. The check below
      // uses the difference, so earlier saves on a kept connection do not matter.
      const int before = sqlite3_total_changes(first->connection());
      ASSERT_EQ(err(first->save_workspace_inner(workspace({c.saved, canvas(id(2))}), std::nullopt)), "ok");
      // The expected text is computed from the canvas directly, without going through the outbox.
      auto expected = DescriptionSnapshot::capture(c.saved);
      ASSERT_TRUE(expected);
      EXPECT_EQ(scalar(database(folder.path()), "SELECT latest_json FROM cloud_canvases WHERE canvas_id = '" + id(1) + "'"),
                expected->to_json());
      EXPECT_EQ(sqlite3_total_changes(first->connection()) - before, c.rows_written);
    }
  }
}

// The stored rows that a save decides: the workspace, the records and the pending changes (the
// random mutation ids left out).
std::string saved_rows(const fs::path& db) {
  std::string out = scalar(db, "SELECT workspace_json FROM cloud_workspace") + "\n";
  // In SQL, joining text with NULL gives NULL, and group_concat skips NULLs. Without the ifnull
  // calls, a record lacking a revision, a block or an acknowledgement would drop out of the result
  // unnoticed. The ordered subquery keeps the rows comparable between databases.
  out += scalar(db, "SELECT group_concat(canvas_id || '|' || local_version || '|' || acknowledged_version || '|' || "
                    "ifnull(base_revision, '-') || '|' || latest_json || '|' || ifnull(blocked_json, '-') || '|' || "
                    "ifnull(json_remove(last_ack_json, '$.mutationId'), '-'), char(10)) FROM (SELECT * FROM cloud_canvases ORDER BY canvas_id)") +
         "\n";
  // The mutation id also stands inside the JSON text, so it is replaced there by a fixed letter;
  // otherwise two databases with equal content would never compare equal.
  out += scalar(db, "SELECT group_concat(canvas_id || '|' || replace(mutation_json, mutation_id, 'M'), char(10)) "
                    "FROM (SELECT * FROM pending_mutations ORDER BY canvas_id)");
  return out;
}

// One connection kept across saves, and a new connection per operation given the save memory of
// the ones before (as the program opens them), store what a new connection per save without
// memory stores, their own other changes in between included.
TEST_F(OutboxSave, AKeptConnectionOrAKeptMemoryStoresWhatAFreshOneStores) {
  TempDir fresh_dir;
  TempDir memory_dir;
  auto kept = open_outbox(dir.path());
  const auto memory = std::make_shared<SaveMemory>();
  // Runs one action against three outboxes, each with its own folder, and compares the stored rows
  // after every step, so a failure names the first step where they part. A failed ASSERT in here
  // leaves only this lambda, not the test.
  auto step = [&](const char* name, const std::function<Done(SqliteOutbox&)>& action) {
    SCOPED_TRACE(name);
    ASSERT_EQ(err(action(kept)), "ok");
    auto fresh = open_outbox(fresh_dir.path());
    ASSERT_EQ(err(action(fresh)), "ok");
    auto remembering = SqliteOutbox::open(memory_dir.path(), kAccount, memory);
    ASSERT_TRUE(remembering);
    ASSERT_EQ(err(action(*remembering)), "ok");
    // The database with a fresh connection per step is the reference for both comparisons.
    EXPECT_EQ(saved_rows(database(dir.path())), saved_rows(database(fresh_dir.path())));
    EXPECT_EQ(saved_rows(database(memory_dir.path())), saved_rows(database(fresh_dir.path())));
  };
  auto saving = [](std::vector<Value> canvases, std::optional<std::string> newly = std::nullopt) {
    // The lambda runs later and three times, so it owns copies of the canvases and of the id. The
    // string view is made only inside the call; a captured view could outlive the string it points
    // to.
    return [canvases = std::move(canvases), newly](SqliteOutbox& box) -> Done {
      return box.save_workspace_inner(workspace(canvases), newly ? std::optional<std::string_view>(*newly) : std::nullopt);
    };
  };
  step("first save", saving({canvas(id(1)), canvas(id(2)), canvas(id(3))}, id(1)));
  // enable_project returns a record, while a step needs a plain Done, so only the error is passed
  // on.
  step("link another", [](SqliteOutbox& box) -> Done {
    if (auto r = box.enable_project(id(2)); !r) return std::unexpected(r.error());
    return {};
  });
  step("one canvas changed", saving({titled(1, "a"), canvas(id(2)), canvas(id(3))}));
  // Watches the kept connection alone: repeating the save must not change a single row through it.
  const int before = sqlite3_total_changes(kept.connection());
  step("the same again", saving({titled(1, "a"), canvas(id(2)), canvas(id(3))}));
  EXPECT_EQ(sqlite3_total_changes(kept.connection()), before);
  // The first change stays pending while the canvas changes further, also across saves that
  // leave it alone.
  step("changed again while pending", saving({titled(1, "a2"), canvas(id(2)), canvas(id(3))}));
  step("another canvas changed meanwhile", saving({titled(1, "a2"), titled(2, "c"), canvas(id(3))}));
  step("and the first once more", saving({titled(1, "a3"), titled(2, "c"), canvas(id(3))}));
  // The latest content of canvas 1 now equals what is still queued, although another content was
  // saved in between.
  step("back to what is pending", saving({canvas(id(1)), titled(2, "c"), canvas(id(3))}));
  step("and on from there", saving({titled(1, "a"), titled(2, "c"), canvas(id(3))}));
  step("acknowledged", [](SqliteOutbox& box) -> Done {
    // Each of the three outboxes made its own random mutation id, so the id must be looked up in
    // the outbox being acted on.
    auto record = box.get(id(1));
    if (!record || !*record || !(*record)->pending) return refuse(OutboxError::stored_data);
    if (auto r = box.acknowledge(id(1), (*record)->pending->mutation_id, "r1"); !r) return std::unexpected(r.error());
    return {};
  });
  step("changed after the acknowledgement", saving({titled(1, "b"), canvas(id(2)), canvas(id(3))}));
  step("an unlinked canvas changed", saving({titled(1, "b"), canvas(id(2)), titled(3, "x")}));
  step("back to an earlier canvas", saving({titled(1, "a"), canvas(id(2)), titled(3, "x")}));
  // Canvas 2 is linked, so its record stays while the canvas is gone from the workspace, and the
  // next step meets that record again.
  step("a canvas removed", saving({titled(1, "a"), titled(3, "x")}));
  step("and given again", saving({titled(1, "a"), canvas(id(2)), titled(3, "x")}));
  step("reordered", saving({canvas(id(2)), titled(1, "a"), titled(3, "x")}));
}

// A kept connection, or the save memory kept between connections, holds the body of its last save
// alone (the canvases it describes lie in it), never an earlier one, also for a change that stays
// pending while its canvas changes further or is saved unchanged; what is pending is still the
// change first queued.
TEST_F(OutboxSave, AKeptConnectionOrMemoryHoldsNoBodyOfTheSavesBeforeTheLast) {
  struct Step {
    const char* what;
    std::vector<Value> canvases;
    std::optional<std::string> newly;
  };
  // Canvas 1 is queued in the first step and never acknowledged, so its first content must survive
  // as the pending change through all later steps.
  const Step steps[] = {
      {"linked and queued", {canvas(id(1)), canvas(id(2))}, id(1)},
      {"another canvas changed", {canvas(id(1)), titled(2, "x")}, std::nullopt},
      {"changed while pending", {titled(1, "a"), titled(2, "x")}, std::nullopt},
      {"changed again", {titled(1, "b"), titled(2, "x")}, std::nullopt},
      {"saved unchanged", {titled(1, "b"), titled(2, "x")}, std::nullopt},
      {"back to what is pending", {canvas(id(1)), titled(2, "x")}, std::nullopt},
      {"and unchanged", {canvas(id(1)), titled(2, "y")}, std::nullopt},
  };
  // The content queued by the first step, captured separately as the reference for the pending
  // change after every save.
  const auto queued = DescriptionSnapshot::capture(canvas(id(1)));
  ASSERT_TRUE(queued);
  for (const bool reopen : {false, true}) {
    SCOPED_TRACE(reopen ? "a new connection per save, one memory" : "one connection");
    TempDir folder;
    const auto memory = std::make_shared<SaveMemory>();
    std::optional<SqliteOutbox> kept(*SqliteOutbox::open(folder.path(), kAccount, memory));
    // Weak pointers observe the bodies without keeping them alive, so expired() tells whether
    // something else still holds one.
    std::vector<std::weak_ptr<std::string>> bodies;
    for (const auto& step : steps) {
      SCOPED_TRACE(step.what);
      if (reopen) {
        kept.reset();
        kept.emplace(*SqliteOutbox::open(folder.path(), kAccount, memory));
      }
      {
        // The document, the body and the described canvases are locals of this block. Once it
        // ends, a body that is still alive is held by the outbox or its memory.
        const Value document = workspace(step.canvases);
        // The body's buffer, which the text is written into.
        auto body = std::make_shared<std::string>();
        // Reserves 65,536 bytes up front, so a text that fits is appended without the buffer being
        // moved.
        body->reserve(1 << 16);
        std::vector<std::pair<std::size_t, storage::KnownCanvas>> described;
        const storage::DocumentParts parts{document, {}, body};
        const auto newly = step.newly ? std::optional<std::string_view>(*step.newly) : std::nullopt;
        ASSERT_EQ(err(kept->save_workspace_inner(parts, newly, &described)), "ok");
        ASSERT_FALSE(described.empty());
        // Each described canvas must refer to a stretch of this save's body and not to a text of
        // its own.
        for (const auto& [index, canvas] : described) EXPECT_TRUE(canvas.text.within(body));
        bodies.push_back(body);
      }
      // Leaves out the newest body, which may still be held. After the third save this checks
      // bodies 0 and 1. Writing i + 1 < size() also avoids subtracting from an unsigned size.
      for (std::size_t i = 0; i + 1 < bodies.size(); ++i) EXPECT_TRUE(bodies[i].expired()) << "the body of save " << i;
      auto stored = kept->get(id(1));
      ASSERT_TRUE(stored && *stored && (*stored)->pending);
      EXPECT_EQ((*stored)->pending->snapshot.to_json(), queued->to_json());
    }
  }
}

// What another connection writes between two saves of a kept connection, or of two connections
// sharing one save memory, is read as a new connection would read it: damage is refused and
// nothing is written, also where the memory holds the text the file held before.
TEST_F(OutboxSave, AKeptConnectionOrMemorySeesWhatAnotherWroteBetweenSaves) {
  struct Case {
    const char* name;
    std::string statement;
  };
  // Each statement swaps text for other text of the same length, such as "note" for "mote" or 1
  // for 2. The result is still valid JSON of the same size, so neither a length check nor a parse
  // alone would notice it.
  const Case cases[] = {
      {"the workspace text", R"(UPDATE cloud_workspace SET workspace_json = replace(workspace_json, '"zoom":1}', '"zoom":2}'))"},
      {"the workspace's copy of the canvas changed last",
       R"(UPDATE cloud_workspace SET workspace_json = replace(workspace_json, '"title":"a"', '"title":"A"'))"},
      {"the record of a canvas saved unchanged",
       "UPDATE cloud_canvases SET latest_json = replace(latest_json, '\"title\":\"note\"', '\"title\":\"mote\"') "
       "WHERE canvas_id = '" + id(2) + "'"},
      {"the record of the canvas changed last",
       "UPDATE cloud_canvases SET latest_json = replace(latest_json, '\"title\":\"a\"', '\"title\":\"A\"') "
       "WHERE canvas_id = '" + id(1) + "'"},
      {"the change still pending",
       "UPDATE pending_mutations SET mutation_json = replace(mutation_json, '\"title\":\"note\"', '\"title\":\"mote\"') "
       "WHERE canvas_id = '" + id(1) + "'"},
  };
  for (const bool reopen : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (reopen ? ", a new connection per save, one memory" : ", one connection"));
      TempDir folder;
      const auto memory = std::make_shared<SaveMemory>();
      std::optional<SqliteOutbox> kept(*SqliteOutbox::open(folder.path(), kAccount, memory));
      // In the reopening variant this closes the connection and opens a new one with the same
      // memory; otherwise it does nothing. That way both variants share the steps below.
      const auto again = [&] {
        if (!reopen) return;
        kept.reset();
        kept.emplace(*SqliteOutbox::open(folder.path(), kAccount, memory));
      };
      const std::vector<Value> canvases = {canvas(id(1)), canvas(id(2))};
      ASSERT_EQ(err(kept->save_workspace_inner(workspace(canvases), id(1))), "ok");
      again();
      // After this and the next save, canvas 1 has latest title "a" with its original content
      // still pending, and canvas 2 is linked and unchanged. Each damage statement needs that
      // state to find its text.
      ASSERT_TRUE(kept->enable_project(id(2)));
      again();
      ASSERT_EQ(err(kept->save_workspace_inner(workspace({titled(1, "a"), canvas(id(2))}), std::nullopt)), "ok");
      again();
      const std::string undamaged = dump(database(folder.path()));
      exec(database(folder.path()), c.statement);
      const std::string before = dump(database(folder.path()));
      // An UPDATE whose replace() matches nothing still succeeds. This makes sure that the
      // statement really altered the file.
      ASSERT_NE(before, undamaged);
      // The save changes canvas 1, so it has rows to write, yet it must be refused even where the
      // damage lies in canvas 2 or in the pending change.
      EXPECT_EQ(err(kept->save_workspace_inner(workspace({titled(1, "b"), canvas(id(2))}), std::nullopt)),
                text(OutboxError::stored_data));
      EXPECT_EQ(dump(database(folder.path())), before);
    }
  }
}

TEST_F(OutboxSave, SchemaVersionFollowsContent) {
  // An audio item needs schema version 3, so the stored workspace must come out as 3.
  Value audio = canvas(id(1));
  Value clip = item("a");
  clip["type"] = "audio";
  clip["assetId"] = "clip.mp3";
  audio["items"].push_back(clip);
  ASSERT_EQ(err(save({audio})), "ok");
  EXPECT_EQ(scalar(database(dir.path()), "SELECT json_extract(workspace_json, '$.schemaVersion') FROM cloud_workspace"), "3");
  Value four = workspace({canvas(id(1))});
  // Nothing in this plain canvas needs version 4, so finding 4 in the database shows that a higher
  // version given by the caller is kept and not lowered.
  four["schemaVersion"] = 4u;
  auto outbox = open_outbox(dir.path());
  ASSERT_TRUE(outbox.save_workspace_inner(four, std::nullopt));
  EXPECT_EQ(scalar(database(dir.path()), "SELECT json_extract(workspace_json, '$.schemaVersion') FROM cloud_workspace"), "4");
  // A version written as a signed integer (a document built in code) is raised alike: a pen
  // stroke needs 4.
  Value pen = canvas(id(1));
  Value stroke = item("p");
  stroke["type"] = "shape";
  stroke["shape"] = "path";
  stroke["points"] = Value::array({0.0, 0.0, 1.0, 1.0});
  pen["items"].push_back(stroke);
  Value built = workspace({pen});
  built["schemaVersion"] = 3;
  // Guards the setup: a plain int literal must really be held as a signed number, or the save
  // below would repeat the unsigned case.
  ASSERT_TRUE(built["schemaVersion"].is_number_integer() && !built["schemaVersion"].is_number_unsigned());
  EXPECT_EQ(err(outbox.save_workspace_inner(built, std::nullopt)), "ok");
  EXPECT_EQ(scalar(database(dir.path()), "SELECT json_extract(workspace_json, '$.schemaVersion') FROM cloud_workspace"), "4");
  // A negative version must be refused, not turned into a large unsigned number.
  built["schemaVersion"] = -3;
  EXPECT_EQ(err(outbox.save_workspace_inner(built, std::nullopt)), "Invalid recoverable cloud description");
}

TEST_F(OutboxSave, StoredWorkspaceRules) {
  ASSERT_EQ(err(save({canvas(id(1)), canvas(id(2))}, id(1))), "ok");
  const fs::path db = database(dir.path());
  const std::string stored = text(OutboxError::stored_data);
  // A linked canvas that differs from its record only in its viewport.
  exec(db, "UPDATE cloud_workspace SET workspace_json = replace(workspace_json, '\"zoom\":1}', '\"zoom\":2}')");
  // Stays open while the file is edited through other connections below, so each load has to
  // notice the text as it is at that moment.
  auto outbox = open_outbox(dir.path());
  // Loading, saving and linking all start from the stored workspace, so the same damage must stop
  // each of them.
  EXPECT_EQ(text(outbox.load_workspace().error()), stored);
  EXPECT_EQ(err(outbox.save_workspace_inner(workspace({canvas(id(1))}), std::nullopt)), stored);
  EXPECT_EQ(text(outbox.enable_project(id(2)).error()), stored);
  // Duplicate keys in the stored text.
  exec(db, "UPDATE cloud_workspace SET workspace_json = replace(workspace_json, '\"zoom\":2}', '\"zoom\":1}')");
  // With the zoom put back the same outbox loads again, so an earlier refusal does not stick.
  ASSERT_TRUE(outbox.load_workspace());
  // substr from position 2 drops the opening brace, and the new prefix supplies it again. The text
  // then holds "schemaVersion" twice.
  exec(db, "UPDATE cloud_workspace SET workspace_json = '{\"schemaVersion\":2,' || substr(workspace_json, 2)");
  EXPECT_EQ(text(outbox.load_workspace().error()), stored);
}

// A save whose workspace differs from the stored one in one canvas reads only that stored canvas
// again: its damage is still found, and nothing is written.
TEST_F(OutboxSave, StoredCanvasThatDiffersIsCheckedAgain) {
  const fs::path db = database(dir.path());
  struct Case {
    const char* name;
    std::string from;
    std::string to;
  };
  // The patterns match the stored text literally, so they rely on compact JSON with sorted keys.
  // The intact case runs the same two saves without an edit, which shows that the refusals of the
  // others come from the damage.
  const Case cases[] = {
      {"intact", "", ""},
      {"fails the canvas checks", R"("title":"stored")", R"("title":7)"},
      {"duplicate key", R"("title":"stored")", R"("title":"stored","title":"stored")"},
      {"canvas id repeated", id(2), id(1)},
      {"needs a later schema version", R"("title":"stored","type":"text")",
       R"("assetId":"clip.mp3","title":"stored","type":"audio")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(err(save({canvas(id(1)), titled(2, "stored")})), "ok");
    if (!c.from.empty()) {
      exec(db, "UPDATE cloud_workspace SET workspace_json = replace(workspace_json, '" + c.from + "', '" + c.to + "')");
    }
    const std::string before = db_dump();
    // Only canvas 2 differs from the stored workspace, and it is also the canvas that the edits
    // damage.
    const Done saved = save({canvas(id(1)), titled(2, "new")});
    if (c.from.empty()) {
      EXPECT_EQ(err(saved), "ok");
    } else {
      EXPECT_EQ(err(saved), text(OutboxError::stored_data));
      EXPECT_EQ(db_dump(), before);
      // Removes the damaged workspace, or the first save of the next case would be refused as
      // well.
      exec(db, "DELETE FROM cloud_workspace");
    }
  }
}

TEST_F(OutboxSave, EnableProject) {
  // No workspace has been saved yet, so there is no canvas to link.
  auto none = enable(1);
  EXPECT_EQ(text(none.error()), text(OutboxError::not_linked));
  ASSERT_EQ(err(save({canvas(id(1)), canvas(id(2))})), "ok");
  EXPECT_EQ(text(enable(3).error()), text(OutboxError::not_linked));
  {
    // The fixture's enable() takes only numbers and builds valid ids from them, so a malformed id
    // needs a direct call.
    auto outbox = open_outbox(dir.path());
    EXPECT_EQ(text(outbox.enable_project("board").error()), text(OutboxError::invalid_identifier));
  }
  auto first = enable(1);
  ASSERT_TRUE(first) << text(first.error());
  EXPECT_EQ(first->canvas_id, id(1));
  EXPECT_EQ(first->local_version, 1u);
  ASSERT_TRUE(first->pending);
  // Linking a second time must return the record as it is, with the same pending mutation, and
  // queue nothing more.
  auto again = enable(1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->to_json(), first->to_json());
  EXPECT_EQ(scalar(database(dir.path()), "SELECT count(*) FROM pending_mutations"), "1");
  // Canvas X whose id is already the cloud id of a record tracking another local canvas.
  exec(database(dir.path()), "UPDATE cloud_canvases SET canvas_id = '" + id(2) +
                                 "'; UPDATE pending_mutations SET canvas_id = '" + id(2) +
                                 "', mutation_json = replace(mutation_json, '\"canvasId\":\"" + id(1) +
                                 "\"', '\"canvasId\":\"" + id(2) + "\"')");
  // The edited rows still pass the consistency rule: the record now has cloud id 2 and tracks
  // local canvas 1. The refusal below is therefore about the id being taken and not about damaged
  // data.
  ASSERT_TRUE(open_outbox(dir.path()).load_workspace());
  EXPECT_EQ(text(enable(2).error()), text(OutboxError::linked_elsewhere));
}

TEST_F(OutboxSave, MutationIdsAreFresh) {
  std::set<std::string> ids;
  ASSERT_EQ(err(save({canvas(id(1))}, id(1))), "ok");
  ids.insert(record(1).pending->mutation_id);
  for (int i = 0; i < 5; ++i) {
    // Makes the record look fully acknowledged. With a mutation still pending, the next change
    // would keep its id and the set would stop growing.
    exec(database(dir.path()), "DELETE FROM pending_mutations; UPDATE cloud_canvases SET acknowledged_version = local_version");
    ASSERT_EQ(err(save({titled(1, "t" + std::to_string(i))})), "ok");
    ids.insert(record(1).pending->mutation_id);
  }
  // One id from linking and five from the loop; a repeated id would make the set smaller.
  EXPECT_EQ(ids.size(), 6u);
}

TEST(OutboxTransfer, KeysValuesAndLimits) {
  TempDir dir;
  auto outbox = open_outbox(dir.path());
  // A missing key is a success holding an empty optional, not an error.
  auto missing = outbox.transfer_get("asset:x:ab");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // The keys are given as b, a and come back as a, b: the value is stored in compact form with
  // sorted keys.
  ASSERT_TRUE(outbox.transfer_put("k", *json::parse(R"({"b":1,"a":2})")));
  EXPECT_EQ(scalar(database(dir.path()), "SELECT value_json FROM transfer_metadata"), R"({"a":2,"b":1})");
  ASSERT_TRUE(outbox.transfer_put("k", 5));
  // The row count joined with the value: one row holding 5 reads "15", so the second put replaced
  // the first.
  EXPECT_EQ(scalar(database(dir.path()), "SELECT count(*) || value_json FROM transfer_metadata"), "15");
  // A stored JSON null must differ from a missing key: the optional is filled and the value inside
  // it is null.
  ASSERT_TRUE(outbox.transfer_put("n", nullptr));
  auto null = outbox.transfer_get("n");
  ASSERT_TRUE(null && *null);
  EXPECT_TRUE((*null)->is_null());

  EXPECT_TRUE(outbox.transfer_put(std::string(256, 'k'), 1));
  // One character over the limit of 256, an empty key, and two characters that keys may not
  // contain. Reading applies the same rule as writing.
  for (std::string bad : {std::string(257, 'k'), std::string(), std::string("a/b"), std::string("a b")}) {
    EXPECT_EQ(text(outbox.transfer_put(bad, 1).error()), text(OutboxError::invalid_identifier)) << bad;
    EXPECT_EQ(text(outbox.transfer_get(bad).error()), text(OutboxError::invalid_identifier)) << bad;
  }
  // Exactly 32,768 bytes of compact JSON (a string of 32,766 characters and its quotes).
  EXPECT_TRUE(outbox.transfer_put("big", std::string(32'766, 'x')));
  // 32,767 characters and two quotes make 32,769 bytes, one over the limit. The read that follows
  // shows that the refused put left the earlier value in place.
  EXPECT_EQ(text(outbox.transfer_put("big", std::string(32'767, 'x')).error()), text(OutboxError::beta_limit));
  EXPECT_EQ((*outbox.transfer_get("big"))->get<std::string>().size(), 32'766u);

  exec(database(dir.path()), "UPDATE transfer_metadata SET value_json = '{' WHERE key = 'k'");
  EXPECT_EQ(text(outbox.transfer_get("k").error()), text(OutboxError::stored_data));
  // Another account has its own outbox.
  auto other = open_outbox(dir.path(), kOtherAccount);
  // Key "n" exists in the first account's outbox, so finding nothing here shows that the two are
  // separate.
  auto absent = other.transfer_get("n");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

TEST(OutboxCatalog, ReadsWithoutCreatingAnything) {
  TempDir dir;
  const auto account = *cloud_auth::account_namespace(kAccount);
  auto empty = SqliteOutbox::stored_canvas_catalog(dir.path(), account);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Reading the catalogue of a folder without an outbox gives an empty list and must not create
  // the directory.
  EXPECT_FALSE(fs::exists(dir / "cloud-v1"));

  {
    auto outbox = open_outbox(dir.path());
    // Saved in the order 3, 1, 2 so that the list shows workspace order and not id order. The item
    // counts 2 and 0 are checked below.
    ASSERT_TRUE(outbox.save_workspace_inner(workspace({canvas(id(3), "C", 2), canvas(id(1), "A"), canvas(id(2), "B", 0)}),
                                            std::nullopt));
  }
  // Only canvas 1 gets a binding. It is second in the list, so entry 1 shows the text while entry
  // 0 shows null.
  exec(database(dir.path()), "INSERT INTO live_bindings VALUES ('" + id(1) + "', 'on:2:r1')");
  auto listed = SqliteOutbox::stored_canvas_catalog(dir.path(), account);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ(json::to_compact((*listed)[0]),
            R"({"binding":null,"id":")" + id(3) + R"(","itemCount":2,"name":"C","updatedAt":"2026-01-02T00:00:00.000Z"})");
  EXPECT_EQ((*listed)[1]["binding"], "on:2:r1");
  EXPECT_EQ((*listed)[2]["itemCount"], 0);

  // Beside a writer holding the write lock.
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(database(dir.path()).c_str(), &writer), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once, and the update leaves an uncommitted write in
  // the transaction. A catalogue read that needed the write lock would fail here.
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE; UPDATE cloud_workspace SET workspace_json = workspace_json", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_TRUE(SqliteOutbox::stored_canvas_catalog(dir.path(), account));
  sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(writer);

  // A file from before the binding table existed.
  exec(database(dir.path()), "DROP TABLE live_bindings");
  auto old = SqliteOutbox::stored_canvas_catalog(dir.path(), account);
  ASSERT_TRUE(old);
  // Entry 1 had a binding before the table was dropped; now it must read as null instead of making
  // the whole list fail.
  EXPECT_TRUE((*old)[1]["binding"].is_null());

  // Another account's file, and a link on the way.
  exec(database(dir.path()), "UPDATE outbox_owner SET account_id = 'account_x'");
  EXPECT_EQ(text(SqliteOutbox::stored_canvas_catalog(dir.path(), account).error()), text(OutboxError::account_mismatch));
  TempDir linked;
  fs::create_directories(linked / "cloud-v1");
  // The file behind the link now names another owner, so reading it would give account_mismatch.
  // The storage error shows that the link itself is refused first.
  fs::create_directory_symlink(dir / "cloud-v1" / "production", linked / "cloud-v1" / "production");
  EXPECT_EQ(text(SqliteOutbox::stored_canvas_catalog(linked.path(), account).error()), text(OutboxError::storage));
}

TEST(OutboxAssetCache, MakesPrivateLevelsAndRefusesLinks) {
  TempDir dir;
  ::umask(022);
  const auto account = *cloud_auth::account_namespace(kAccount);
  auto cache = cloud_media::AccountAssetCache::open(dir.path(), account);
  ASSERT_TRUE(cache) << cache.error();
  // The temporary folder may itself be reached through a link, as on some systems, so the expected
  // path is resolved before comparing.
  EXPECT_EQ(cache->root(), fs::canonical(dir.path()) / "cloud-v1" / "production" / std::string(kAccount) / "assets");
  struct stat st {};
  ASSERT_EQ(::stat(cache->root().c_str(), &st), 0);
  // The mask strips the file type bits. A umask of 022 alone would leave 0755, so 0700 shows that
  // the directory is made private explicitly.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Opening again with the directories already there must succeed too.
  EXPECT_TRUE(cloud_media::AccountAssetCache::open(dir.path(), account));

  TempDir linked;
  fs::create_directories(linked / "cloud-v1" / "production");
  // The link stands at the account level and leads to a real directory, so the refusal is for the
  // link and not for a missing target.
  fs::create_directory_symlink(dir.path(), linked / "cloud-v1" / "production" / std::string(kAccount));
  EXPECT_EQ(cloud_media::AccountAssetCache::open(linked.path(), account).error(), "Invalid cloud asset");
  test_support::write_file(linked / "file", "");
  EXPECT_EQ(cloud_media::AccountAssetCache::open(linked / "file", account).error(), "Invalid cloud asset");
  // A missing base folder is a failed file operation, unlike a link or a plain file in its place,
  // which count as invalid.
  EXPECT_EQ(cloud_media::AccountAssetCache::open(linked / "missing", account).error(), "Cloud file operation failed");
}

}  // namespace
}  // namespace kd::outbox
