// A child process saves large account workspaces in a loop and is killed at an arbitrary moment;
// the reopened outbox must pass SQLite's integrity check and hold a committed workspace whose
// linked canvas matches its record.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <thread>

#include "fixture.hpp"
#include "support/crash_rounds.hpp"

namespace kd::outbox {
namespace {

using namespace testing;

Value numbered_workspace(std::int64_t n) {
  std::vector<Value> canvases;
  for (unsigned c = 0; c < 3; ++c) {
    Value board = canvas(id(c), "board " + std::to_string(c), 0);
    for (int i = 0; i < 250; ++i) {
      Value it = item("i" + std::to_string(i));
      it["content"] = "workspace " + std::to_string(n) + " item " + std::to_string(i) + std::string(400, 'x');
      it["y"] = static_cast<double>(n % 1000) + 0.25;
      board["items"].push_back(std::move(it));
    }
    canvases.push_back(std::move(board));
  }
  return workspace(std::move(canvases));
}

// Saves numbered workspaces, opening the outbox for each save or (`keep`) once for all of them,
// as the program keeps it open for one session generation.
[[noreturn]] void save_forever(const fs::path& base, std::int64_t start, bool keep, int report_fd) {
  std::optional<SqliteOutbox> kept;
  for (std::int64_t n = start;; ++n) {
    if (!kept || !keep) {
      kept.reset();
      auto outbox = SqliteOutbox::open(base, kAccount);
      if (!outbox) ::_exit(2);
      kept.emplace(std::move(*outbox));
    }
    auto saved = kept->save_workspace_inner(numbered_workspace(n), id(1));
    if (!saved) ::_exit(3);
    kd::test_support::report_commit(report_fd, n);
  }
}

class OutboxCrashSoak : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(OpenPerSaveOrKept, OutboxCrashSoak, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "KeptConnection" : "OpenPerSave"; });

TEST_P(OutboxCrashSoak, KilledDuringSavesReopensWithACommittedWorkspace) {
  const bool keep = GetParam();
  TempDir tmp;
  std::mt19937 rng(20261213);
  std::int64_t start = 0;
  std::optional<std::int64_t> last_committed;
  for (int round = 0; round < 6; ++round) {
    ASSERT_NO_FATAL_FAILURE(kd::test_support::crash_round([&](int fd) { save_forever(tmp.path(), start, keep, fd); }, rng, 2,
                                                          30000, last_committed));

    EXPECT_EQ(scalar(database(tmp.path()), "PRAGMA integrity_check"), "ok") << round;
    auto outbox = SqliteOutbox::open(tmp.path(), kAccount);
    ASSERT_TRUE(outbox) << outbox.error();
    // Reading the workspace checks every linked canvas against its record.
    auto loaded = outbox->load_workspace();
    ASSERT_TRUE(loaded) << text(loaded.error());
    ASSERT_TRUE(loaded->has_value());
    const bool reported = same_json(**loaded, numbered_workspace(*last_committed));
    const bool next = same_json(**loaded, numbered_workspace(*last_committed + 1));
    EXPECT_TRUE(reported || next) << "round " << round << ", last committed " << *last_committed;
    auto record = outbox->get(id(1));
    ASSERT_TRUE(record && *record);
    EXPECT_TRUE(same_json((**record).latest.project(), (**loaded)["projects"][1]));
    start = *last_committed + 2;
  }
}

}  // namespace
}  // namespace kd::outbox
