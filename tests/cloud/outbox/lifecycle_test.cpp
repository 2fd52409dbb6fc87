// After the server answered: acknowledge, block and resume; live bindings; adopting server
// canvases and resolving conflicts.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "core/clock.hpp"
#include "core/random.hpp"
#include "fixture.hpp"

namespace kd::outbox {
namespace {

using namespace testing;

const std::string A = id(1);
const std::string B = id(2);
const std::string kOther = id(50);  // a mutation id the outbox never issued

// Changes the content of the canvas's single item and leaves the viewport alone, which matters
// because the adoption tests treat content and view changes differently.
Value titled(const std::string& canvas_id, const std::string& title) {
  Value c = canvas(canvas_id);
  c["items"][0]["title"] = title;
  return c;
}

// The two overloads reduce both result types to one string, so a table row can state its expected
// reply as "ok" or an error text.
std::string outcome(const Outcome<OutboxCanvas>& r) { return r ? "ok" : text(r.error()); }
std::string outcome(const Done& r) { return r ? "ok" : text(r.error()); }

// Each value is a state that arrange can build through the outbox's own calls, without editing the
// database.
enum class Start { unlinked, synced, pending, needs_login, quota_exceeded, error, conflict, remote_deleted, live, beside_binding };

const char* name(Start s) {
  switch (s) {
    case Start::unlinked: return "Unlinked";
    case Start::synced: return "Synced";
    case Start::pending: return "Pending";
    case Start::needs_login: return "Blocked(needs_login)";
    case Start::quota_exceeded: return "Blocked(quota_exceeded)";
    case Start::error: return "Blocked(error)";
    case Start::conflict: return "Blocked(conflict)";
    case Start::remote_deleted: return "Blocked(remote_deleted)";
    case Start::live: return "Live";
    case Start::beside_binding: return "Pending beside a binding";
  }
  // Reached only for a value outside the enumeration, since the switch returns for each named one.
  return "?";
}

// An outbox whose stored workspace holds canvases A and B, with A in the given state. Returns the
// id of A's pending mutation (empty when there is none).
std::string arrange(const fs::path& base, Start start) {
  // This outbox lives only for the duration of the call. Tests open another one afterwards and so
  // start from what was stored, not from anything held in memory.
  auto box = open_outbox(base);
  // A goes first, and the tests rely on that when they read projects[0] as the copy of A.
  if (!box.save_workspace_inner(workspace({canvas(A), canvas(B)}), std::nullopt)) throw std::runtime_error("save");
  if (start == Start::unlinked) return "";
  auto enabled = box.enable_project(A);
  if (!enabled) throw std::runtime_error("enable");
  // Enabling a canvas queues its first change at once. The id is kept because acknowledging,
  // blocking and going live all have to name it.
  std::string pending = enabled->pending->mutation_id;
  auto reason_of = [](Start s) -> std::optional<BlockReason> {
    switch (s) {
      case Start::needs_login: return BlockReason::needs_login;
      case Start::quota_exceeded: return BlockReason::quota_exceeded;
      case Start::error: return BlockReason::error;
      case Start::conflict: return BlockReason::conflict;
      case Start::remote_deleted: return BlockReason::remote_deleted;
      // An empty answer means the start is not a blocked one, so the block step below is skipped.
      default: return std::nullopt;
    }
  };
  if (start == Start::synced) {
    if (!box.acknowledge(A, pending, "r1")) throw std::runtime_error("ack");
    return "";
  }
  if (auto reason = reason_of(start)) {
    if (!box.block(A, pending, *reason)) throw std::runtime_error("block");
  }
  if (start == Start::live || start == Start::beside_binding) {
    // The canvas has a queued change here, so its id must be passed as the expected one; MarkLive
    // shows that leaving it out is refused.
    if (!box.mark_live(workspace({canvas(A), canvas(B)}), A, "on:1:r0", pending)) throw std::runtime_error("live");
    if (start == Start::live) return "";
    // Going live dropped the record together with its queued change. Enabling again creates a new
    // record while the binding stays, and the id returned is the new change's, not the one taken
    // earlier.
    auto again = box.enable_project(A);
    if (!again) throw std::runtime_error("enable again");
    return again->pending->mutation_id;
  }
  return pending;
}

// Runs single operations against prepared states. A refused operation must leave the listed tables
// exactly as they were; an accepted one must leave the stated pending change and block, with the
// workspace copy matching the record.
TEST(OutboxLifecycleStateMachine, Table) {
  const std::string not_linked = text(OutboxError::not_linked);
  const std::string mismatch = text(OutboxError::mutation_mismatch);
  const std::string explicit_resolution = text(OutboxError::conflict_needs_resolution);
  const std::string other_recovery = text(OutboxError::other_recovery);
  using Op = std::function<std::string(SqliteOutbox&, const std::string& pending)>;
  // States without a pending change supply an empty id. A well-formed foreign id takes its place,
  // so the reply reflects the state of the canvas and not the identifier check.
  const Op ack = [](SqliteOutbox& b, const std::string& m) { return outcome(b.acknowledge(A, m.empty() ? kOther : m, "r2")); };
  const Op ack_other = [](SqliteOutbox& b, const std::string&) { return outcome(b.acknowledge(A, kOther, "r2")); };
  const Op block_error = [](SqliteOutbox& b, const std::string& m) { return outcome(b.block(A, m.empty() ? kOther : m, BlockReason::error)); };
  const Op block_other = [](SqliteOutbox& b, const std::string&) { return outcome(b.block(A, kOther, BlockReason::error)); };
  const Op resume_login = [](SqliteOutbox& b, const std::string&) { return outcome(b.resume(A, BlockReason::needs_login)); };
  const Op resume_quota = [](SqliteOutbox& b, const std::string&) { return outcome(b.resume(A, BlockReason::quota_exceeded)); };
  // The server's version differs in content from the stored canvas, so success here involves
  // replacing it.
  const Op resolve = [](SqliteOutbox& b, const std::string&) { return outcome(b.resolve_conflict(A, titled(A, "server"), "r2")); };
  const Op adopt = [](SqliteOutbox& b, const std::string&) { return outcome(b.adopt_project(A, titled(A, "server"), "r2")); };

  // Refusal rows leave the last two fields at their defaults, because the loop moves on before
  // reading them.
  struct Row {
    Start start;
    const char* op_name;
    Op op;
    std::string reply;
    // For successful rows: whether a pending mutation remains and the block afterwards.
    bool pending_after = false;
    std::optional<BlockReason> blocked_after = std::nullopt;
  };
  // The rows show which blocks give way. An error replaces needs_login, but conflict and
  // remote_deleted stay although the block call succeeds. Resuming works only for needs_login or
  // quota_exceeded, and only when the same reason is named. An acknowledgement clears the ordinary
  // blocks yet is refused for conflict and remote_deleted, and resolve_conflict accepts conflict
  // alone.
  std::vector<Row> rows = {
      {Start::unlinked, "ack", ack, not_linked},
      {Start::unlinked, "block", block_error, not_linked},
      {Start::unlinked, "resume", resume_login, not_linked},
      {Start::unlinked, "resolve", resolve, not_linked},
      {Start::unlinked, "adopt (local canvas untracked)", adopt, explicit_resolution},
      {Start::synced, "ack other", ack_other, mismatch},
      {Start::synced, "block", block_other, mismatch},
      {Start::synced, "resume", resume_login, other_recovery},
      {Start::synced, "resolve", resolve, other_recovery},
      {Start::synced, "adopt", adopt, "ok", false, std::nullopt},
      {Start::pending, "ack", ack, "ok", false, std::nullopt},
      {Start::pending, "ack other", ack_other, mismatch},
      {Start::pending, "block", block_error, "ok", true, BlockReason::error},
      {Start::pending, "resume", resume_quota, other_recovery},
      {Start::pending, "resolve", resolve, other_recovery},
      {Start::pending, "adopt", adopt, explicit_resolution},
      {Start::needs_login, "resume same", resume_login, "ok", true, std::nullopt},
      {Start::needs_login, "resume other", resume_quota, other_recovery},
      {Start::needs_login, "block", block_error, "ok", true, BlockReason::error},
      {Start::needs_login, "ack", ack, "ok", false, std::nullopt},
      {Start::quota_exceeded, "resume same", resume_quota, "ok", true, std::nullopt},
      {Start::error, "resume", resume_login, other_recovery},
      {Start::error, "ack", ack, "ok", false, std::nullopt},
      {Start::error, "adopt", adopt, explicit_resolution},
      {Start::conflict, "block keeps conflict", block_error, "ok", true, BlockReason::conflict},
      {Start::conflict, "ack", ack, explicit_resolution},
      {Start::conflict, "resume", resume_login, other_recovery},
      {Start::conflict, "resolve", resolve, "ok", false, std::nullopt},
      {Start::remote_deleted, "block keeps remote_deleted", block_error, "ok", true, BlockReason::remote_deleted},
      {Start::remote_deleted, "ack", ack, explicit_resolution},
      {Start::remote_deleted, "resolve", resolve, other_recovery},
      {Start::live, "ack", ack, not_linked},
      {Start::live, "block", block_error, not_linked},
      {Start::live, "resume", resume_login, not_linked},
      {Start::live, "resolve", resolve, not_linked},
      {Start::beside_binding, "ack", ack, "ok", false, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(name(row.start)) + " / " + row.op_name);
    // A fresh folder per row keeps one operation's changes out of the next row's starting state.
    TempDir dir;
    const std::string pending = arrange(dir.path(), row.start);
    // Taken after arrange has finished, so the comparison covers the operation and not its setup.
    const std::string before = dump(database(dir.path()));
    auto box = open_outbox(dir.path());
    EXPECT_EQ(row.op(box, pending), row.reply);
    if (row.reply != "ok") {
      EXPECT_EQ(dump(database(dir.path())), before);
      continue;
    }
    // The result has two layers: the outer one tells whether the read worked, the inner one
    // whether a record exists. Both are checked before use.
    auto record = box.get(A);
    ASSERT_TRUE(record && *record);
    EXPECT_EQ((**record).pending.has_value(), row.pending_after);
    EXPECT_EQ((**record).blocked, row.blocked_after);
    // The workspace copy of the canvas follows the record.
    auto stored = box.load_workspace();
    ASSERT_TRUE(stored && *stored) << (stored ? "none" : text(stored.error()));
    EXPECT_TRUE(same_json((**stored)["projects"][0], (**record).latest.project()));
  }
}

// Each test gets its own fixture object and therefore its own folder and database.
class OutboxLifecycle : public ::testing::Test {
 protected:
  // Opens a new outbox per call. A temporary one is gone at the end of its statement, so the next
  // step sees only what reached the database. State that must survive between steps therefore has
  // to be stored.
  SqliteOutbox box() { return open_outbox(dir.path()); }
  OutboxCanvas record(const std::string& canvas_id) {
    auto r = box().get(canvas_id);
    // A failed read and an absent record both end the test here, which lets callers use the fields
    // directly.
    if (!r || !*r) throw std::runtime_error("no record");
    return std::move(**r);
  }
  TempDir dir;
};

TEST_F(OutboxLifecycle, AcknowledgeWithAndWithoutLaterSaves) {
  const std::string first = arrange(dir.path(), Start::pending);
  // Two more saves while the change is in flight: v3 locally, pending still v1.
  ASSERT_TRUE(box().save_workspace_inner(workspace({titled(A, "two"), canvas(B)}), std::nullopt));
  ASSERT_TRUE(box().save_workspace_inner(workspace({titled(A, "three"), canvas(B)}), std::nullopt));
  auto acked = box().acknowledge(A, first, "r1");
  ASSERT_TRUE(acked) << text(acked.error());
  // Acknowledging settles the version that was sent, not the newest one. Enabling made version 1
  // and the two saves raised the local version to 3, so 3 is still ahead of 1 and the same call
  // queues a new change.
  EXPECT_EQ(acked->acknowledged_version, 1u);
  EXPECT_EQ(acked->local_version, 3u);
  ASSERT_TRUE(acked->pending);
  EXPECT_NE(acked->pending->mutation_id, first);
  EXPECT_EQ(acked->pending->local_version, 3u);
  EXPECT_EQ(acked->pending->base_revision, std::optional<std::string>("r1"));
  // The new change carries the latest content, so "three" goes out next and "two" is never queued
  // as a change of its own. Its base is the revision just acknowledged.
  EXPECT_EQ(acked->pending->snapshot.content_fingerprint, acked->latest.content_fingerprint);
  EXPECT_EQ(acked->last_acknowledgement, (Acknowledgement{first, "r1"}));
  // Repeats: the same answer changes nothing; another revision is a conflict.
  const std::string before = dump(database(dir.path()));
  auto again = box().acknowledge(A, first, "r1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->to_json(), acked->to_json());
  // The last answer is remembered as a pair of mutation and revision. The pair (first, r1) may
  // arrive again, but first with r9 contradicts it.
  EXPECT_EQ(text(box().acknowledge(A, first, "r9").error()), text(OutboxError::conflicting_results));
  // A block for the acknowledged mutation is a mismatch.
  EXPECT_EQ(text(box().block(A, first, BlockReason::error).error()), text(OutboxError::mutation_mismatch));
  // Covers all three calls above: the repeated answer, the contradicting one and the late block.
  EXPECT_EQ(dump(database(dir.path())), before);

  auto second = box().acknowledge(A, acked->pending->mutation_id, "r2");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->pending);
  // Local and acknowledged versions now both stand at 3, so nothing is left to send.
  EXPECT_EQ(second->acknowledged_version, 3u);
  EXPECT_EQ(second->base_revision, std::optional<std::string>("r2"));
}

// Several arguments are wrong at once here, so the error that comes back shows which check runs
// first. A reordering of the checks would change these replies.
TEST_F(OutboxLifecycle, ArgumentOrderAndProjectMissingFromTheWorkspace) {
  const std::string m = arrange(dir.path(), Start::pending);
  const std::string ident = text(OutboxError::invalid_identifier);
  const std::string rev = text(OutboxError::invalid_revision);
  EXPECT_EQ(text(box().acknowledge("bad", "bad", "r 1").error()), ident);  // mutation id first
  EXPECT_EQ(text(box().acknowledge("bad", m, "r 1").error()), rev);        // then the revision
  EXPECT_EQ(text(box().acknowledge("bad", m, "r1").error()), ident);       // then the canvas id
  // One character over the limit: 129 is refused here, while 128 is accepted further down.
  EXPECT_EQ(text(box().acknowledge(A, m, std::string(129, 'r')).error()), rev);
  EXPECT_EQ(text(box().block("bad", "bad", BlockReason::error).error()), ident);
  // The reason is checked before the canvas id. Conflict cannot be resumed at all and hides the
  // bad id; needs_login can, so there the id is what fails.
  EXPECT_EQ(text(box().resume("bad", BlockReason::conflict).error()), text(OutboxError::other_recovery));
  EXPECT_EQ(text(box().resume("bad", BlockReason::needs_login).error()), ident);

  // A linked canvas removed from the workspace: the operation succeeds, the copy is untouched.
  ASSERT_TRUE(box().save_workspace_inner(workspace({canvas(B)}), std::nullopt));
  const std::string stored = scalar(database(dir.path()), "SELECT workspace_json FROM cloud_workspace");
  // The record still exists although the workspace no longer lists the canvas, so the pending id
  // remains valid. The revision is exactly 128 characters and made of punctuation, which is
  // allowed, unlike the space refused above.
  auto acked = box().acknowledge(A, m, std::string(128, '!'));
  ASSERT_TRUE(acked) << text(acked.error());
  // Compares the raw stored text, so even a rewrite with equal meaning but another spelling would
  // be noticed.
  EXPECT_EQ(scalar(database(dir.path()), "SELECT workspace_json FROM cloud_workspace"), stored);
}

TEST_F(OutboxLifecycle, MarkLive) {
  const std::string m = arrange(dir.path(), Start::pending);
  const Value both = workspace({canvas(A), canvas(B)});
  const std::string before = dump(database(dir.path()));
  // Omitting the id is no shortcut: while a change is queued, a missing id and a foreign one are
  // refused alike.
  EXPECT_EQ(outcome(box().mark_live(both, A, "on:2:r1", std::nullopt)), text(OutboxError::mutation_mismatch));
  EXPECT_EQ(outcome(box().mark_live(both, A, "on:2:r1", kOther)), text(OutboxError::mutation_mismatch));
  // The canvas going live must be part of the workspace passed along with it.
  EXPECT_EQ(outcome(box().mark_live(workspace({canvas(B)}), A, "on:2:r1", m)), text(OutboxError::invalid_description));
  EXPECT_EQ(outcome(box().mark_live(both, A, std::string(129, 'a'), m)), text(OutboxError::invalid_revision));
  // A binding text follows limits like those of a revision: 129 characters are too many, and a
  // double quote is not accepted.
  EXPECT_EQ(outcome(box().mark_live(both, A, "on:\"2", m)), text(OutboxError::invalid_revision));
  EXPECT_EQ(outcome(box().mark_live(both, "bad", "on:2:r1", m)), text(OutboxError::invalid_identifier));
  // Another linked canvas that differs from its record fails the read-back.
  ASSERT_TRUE(box().enable_project(B));
  // Taken after B was linked, because that step changes the database legitimately. The failed call
  // below must not leave the new workspace, the binding or the removal of A's record behind.
  const std::string linked_b = dump(database(dir.path()));
  EXPECT_EQ(outcome(box().mark_live(workspace({canvas(A), titled(B, "changed")}), A, "on:2:r1", m)),
            text(OutboxError::stored_data));
  EXPECT_EQ(dump(database(dir.path())), linked_b);
  (void)before;

  // A's content also differs from its record here, yet the call succeeds, because A stops being a
  // linked canvas in the same step. B matches its record, so the read-back passes.
  ASSERT_EQ(outcome(box().mark_live(workspace({titled(A, "live"), canvas(B)}), A, "on:2:r1", m)), "ok");
  auto gone = box().get(A);
  ASSERT_TRUE(gone);
  // An absent record is a successful read with an empty inner value, not an error.
  EXPECT_FALSE(*gone);
  EXPECT_EQ(scalar(database(dir.path()), "SELECT count(*) FROM pending_mutations WHERE canvas_id = '" + A + "'"), "0");
  EXPECT_EQ(box().live_bindings()->at(A), "on:2:r1");
  // Later saves do not queue it; every answer is "not linked".
  ASSERT_TRUE(box().save_workspace_inner(workspace({titled(A, "edited live"), canvas(B)}), std::nullopt));
  // The save above changed A's content, which would queue a change for a linked canvas. A live one
  // gets no record from it.
  EXPECT_FALSE(*box().get(A));
  EXPECT_EQ(outcome(box().acknowledge(A, m, "r1")), text(OutboxError::not_linked));
  EXPECT_EQ(outcome(box().block(A, m, BlockReason::error)), text(OutboxError::not_linked));
  EXPECT_EQ(outcome(box().resume(A, BlockReason::needs_login)), text(OutboxError::not_linked));
  EXPECT_EQ(outcome(box().resolve_conflict(A, canvas(A), "r1")), text(OutboxError::not_linked));
  // Live again with a new text (no record: no expected mutation).
  ASSERT_EQ(outcome(box().mark_live(workspace({titled(A, "edited live"), canvas(B)}), A, "on:3:r2", std::nullopt)), "ok");
  auto bindings = box().live_bindings();
  ASSERT_TRUE(bindings);
  // Going live again replaces the earlier text, so the canvas keeps a single binding.
  EXPECT_EQ(bindings->size(), 1u);
  EXPECT_EQ(bindings->at(A), "on:3:r2");
  // A later enable links it beside its binding.
  auto relinked = box().enable_project(A);
  ASSERT_TRUE(relinked);
  // The version counter starts over at 1, since the former record was deleted. The binding is left
  // in place beside the new record.
  EXPECT_EQ(relinked->local_version, 1u);
  EXPECT_EQ(box().live_bindings()->size(), 1u);
}

TEST_F(OutboxLifecycle, LiveBindingsOrderAndStoppedOutbox) {
  arrange(dir.path(), Start::unlinked);
  auto empty = box().live_bindings();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // B is bound before A on purpose. A still comes first in the listing, so the order follows the
  // canvas id and not the time of binding.
  ASSERT_EQ(outcome(box().mark_live(workspace({canvas(A), canvas(B)}), B, "b", std::nullopt)), "ok");
  ASSERT_EQ(outcome(box().mark_live(workspace({canvas(A), canvas(B)}), A, "a", std::nullopt)), "ok");
  auto listed = box().live_bindings();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->begin()->first, A);
  // Set by SQL so that the test needs no call that stops an outbox. The outbox can still be opened
  // and its bindings read afterwards, but binding a canvas is refused.
  exec(database(dir.path()), "UPDATE outbox_owner SET state = 'stopped'");
  EXPECT_TRUE(box().live_bindings());
  EXPECT_EQ(outcome(box().mark_live(workspace({canvas(A), canvas(B)}), A, "c", std::nullopt)), text(OutboxError::stopped));
}

TEST_F(OutboxLifecycle, AdoptIntoAnEmptyAccount) {
  Value server = canvas(A);
  Value clip = item("a");
  clip["type"] = "audio";
  clip["assetId"] = "clip.mp3";
  server["items"].push_back(clip);
  // No workspace has been saved yet, so adoption has to create one. The adopted canvas becomes its
  // only project and the active one.
  ASSERT_EQ(outcome(box().adopt_project(A, server, "r1")), "ok");
  auto stored = box().load_workspace();
  ASSERT_TRUE(stored && *stored);
  // Comparing the serialized form checks the whole workspace at once, including that nothing was
  // added to the server's canvas.
  EXPECT_EQ(json::to_compact(**stored),
            json::to_compact(Value{{"schemaVersion", 3u}, {"activeProjectId", A}, {"projects", Value::array({server})}}));
  OutboxCanvas r = record(A);
  EXPECT_EQ(r.local_version, 1u);
  // Both versions start at 1, since the content came from the server and there is nothing to send
  // back.
  EXPECT_EQ(r.acknowledged_version, 1u);
  EXPECT_EQ(r.base_revision, std::optional<std::string>("r1"));

  TempDir other;
  Value path_canvas = canvas(A);
  Value stroke = item("s");
  stroke["type"] = "shape";
  stroke["shape"] = "path";
  // A path shape raises the stored schema version to 4, where the audio item above left it at 3.
  stroke["points"] = Value::array({0.1, 0.2, 0.3, 0.4});
  path_canvas["items"].push_back(stroke);
  // The second case needs an account without a workspace, and the fixture's own one already holds
  // this canvas.
  auto fresh = open_outbox(other.path());
  ASSERT_EQ(outcome(fresh.adopt_project(A, path_canvas, "r1")), "ok");
  EXPECT_EQ(scalar(database(other.path()), "SELECT json_extract(workspace_json, '$.schemaVersion') FROM cloud_workspace"), "4");
}

TEST_F(OutboxLifecycle, AdoptOverASyncedRecord) {
  arrange(dir.path(), Start::synced);
  // Same content, new view: versions stay, the stored project and latest take the server version.
  Value view = canvas(A);
  view["viewport"]["x"] = 42;
  ASSERT_EQ(outcome(box().adopt_project(A, view, "r2")), "ok");
  OutboxCanvas same = record(A);
  EXPECT_EQ(same.local_version, 1u);
  EXPECT_EQ(same.base_revision, std::optional<std::string>("r2"));
  // The setup acknowledged a change with r1. Adoption moves the base to r2 and drops that
  // remembered answer.
  EXPECT_FALSE(same.last_acknowledgement);
  EXPECT_EQ(same.latest.project()["viewport"]["x"], 42);
  // New content: both versions + 1, same position, the canvas active.
  ASSERT_EQ(outcome(box().adopt_project(A, titled(A, "server"), "r3")), "ok");
  OutboxCanvas moved = record(A);
  // Adopted content counts as a new local version that is already acknowledged, so both go from 1
  // to 2 and no change is queued.
  EXPECT_EQ(moved.local_version, 2u);
  EXPECT_EQ(moved.acknowledged_version, 2u);
  auto stored = *box().load_workspace();
  EXPECT_EQ((*stored)["projects"][0]["items"][0]["title"], "server");
  EXPECT_EQ((*stored)["projects"].size(), 2u);
  EXPECT_EQ((*stored)["activeProjectId"], A);
  // The workspace passed in by arrange declared version 2; after adoption the stored one reads 3.
  EXPECT_EQ((*stored)["schemaVersion"], 3);
  // Refusals: a pending change, an untracked local canvas of that id, a project linked elsewhere.
  ASSERT_TRUE(box().save_workspace_inner(workspace({titled(A, "local"), canvas(B)}), std::nullopt));
  // A now has a queued change and B was never enabled, which sets up the first two refusals. In
  // the third, the requested id and the id inside the canvas disagree.
  const std::string before = dump(database(dir.path()));
  EXPECT_EQ(outcome(box().adopt_project(A, titled(A, "server 2"), "r4")), text(OutboxError::conflict_needs_resolution));
  EXPECT_EQ(outcome(box().adopt_project(B, canvas(B), "r4")), text(OutboxError::conflict_needs_resolution));
  EXPECT_EQ(outcome(box().adopt_project(id(7), canvas(A), "r4")), text(OutboxError::linked_elsewhere));
  EXPECT_EQ(dump(database(dir.path())), before);
}

TEST_F(OutboxLifecycle, ResolveConflict) {
  const std::string m = arrange(dir.path(), Start::conflict);
  // Saving is still possible while the canvas is blocked. It raises the local version from 1 to 2
  // and gives the local side content that the resolution has to preserve.
  ASSERT_TRUE(box().save_workspace_inner(workspace({titled(A, "mine"), canvas(B)}), std::nullopt));
  EXPECT_EQ(outcome(box().resolve_conflict(A, canvas(B), "r5")), text(OutboxError::linked_elsewhere));
  // The first drawn id collides with canvas B; the second is used.
  std::vector<std::string> ids = {B, id(30), id(31)};
  std::size_t next = 0;
  // The index stops at the last entry, so further draws repeat id(31) instead of running past the
  // list.
  set_uuid_source_for_tests([&] { return ids[std::min(next++, ids.size() - 1)]; });
  // The value is in milliseconds since the epoch and corresponds to 2027-01-15T08:00:00.123Z, the
  // creation time expected below.
  clock::set_for_tests([] { return std::int64_t{1'800'000'000'123}; });
  auto resolved = box().resolve_conflict(A, titled(A, "theirs"), "r5");
  // Both overrides are removed before the first assertion. ASSERT_EQ returns on failure, and the
  // id source refers to locals of this test that would then be gone.
  set_uuid_source_for_tests({});
  clock::set_for_tests({});
  ASSERT_EQ(outcome(resolved), "ok");
  auto stored = *box().load_workspace();
  ASSERT_EQ((*stored)["projects"].size(), 3u);
  EXPECT_EQ((*stored)["projects"][0]["items"][0]["title"], "theirs");
  // The local side is appended after A and B, so A keeps its position with the server's content
  // and the user's version survives under a new id.
  const Value& copy = (*stored)["projects"][2];
  EXPECT_EQ(copy["id"], id(30));
  EXPECT_EQ(copy["name"], "Board (local copy)");
  EXPECT_EQ(copy["items"][0]["title"], "mine");
  EXPECT_EQ(copy["createdAt"], "2027-01-15T08:00:00.123Z");
  EXPECT_EQ(copy["updatedAt"], copy["createdAt"]);
  // The copy becomes the active canvas, so the content the user was working on stays selected.
  EXPECT_EQ((*stored)["activeProjectId"], id(30));
  OutboxCanvas canvas_record = record(A);
  // Enabling gave 1, the save above 2 and the server's content 3. Acknowledged is 3 as well, which
  // is why no change remains for A.
  EXPECT_EQ(canvas_record.local_version, 3u);
  EXPECT_EQ(canvas_record.acknowledged_version, 3u);
  EXPECT_FALSE(canvas_record.pending);
  EXPECT_FALSE(canvas_record.blocked);
  EXPECT_EQ(canvas_record.base_revision, std::optional<std::string>("r5"));
  OutboxCanvas copy_record = record(id(30));
  // The copy is a linked canvas in its own right: its first version is queued for sending.
  ASSERT_TRUE(copy_record.pending);
  EXPECT_EQ(copy_record.pending->local_version, 1u);
  (void)m;
  // Resolving a record that is not blocked "conflict".
  EXPECT_EQ(outcome(box().resolve_conflict(A, canvas(A), "r6")), text(OutboxError::other_recovery));
}

// The suffix " (local copy)" takes 13 bytes and the result may have 600, which leaves 587 for the
// name. The limit counts bytes, but a cut must not split a UTF-8 character, so it moves back to
// the start of one that would cross it.
TEST(OutboxLifecycleNames, LocalCopyNameCut) {
  const std::string three = "\xe4\xb8\xad";  // one character of three bytes
  struct Case {
    std::string name;
    // Bytes of the original name expected before the suffix. With 586 letters and a three-byte
    // character, the character would end at 589, so 586 remain; with 584 letters it ends exactly
    // at 587 and is kept.
    std::size_t kept;
  } cases[] = {
      {std::string(600, 'a'), 587},
      {std::string(585, 'a') + three + "bb", 585},  // the character spans bytes 585..587
      {std::string(586, 'a') + three, 586},
      {std::string(584, 'a') + three, 587},
      {std::string(587, 'a'), 587},
      {"Ten chars!", 10},
      {"", 0},
  };
  for (const auto& c : cases) {
    const std::string cut = local_copy_name(c.name);
    // An empty name yields the suffix alone, including its leading space.
    EXPECT_EQ(cut, c.name.substr(0, c.kept) + " (local copy)") << c.name.size();
    EXPECT_LE(cut.size(), 600u);
  }
}

}  // namespace
}  // namespace kd::outbox
