// A child process saves documents in a loop and is killed at an arbitrary moment; the database
// must reopen (quick check included) holding a document that was committed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <random>
#include <thread>

#include "storage/repository.hpp"
#include "support/crash_rounds.hpp"
#include "storage/test_support.hpp"
#include "storage/validator.hpp"

namespace {

using kd::json::Value;
using namespace kd::storage;

Value numbered_document(std::int64_t n) {
  Value items = Value::array();
  for (int i = 0; i < 300; ++i) {
    items.push_back(Value{{"id", "i" + std::to_string(i)}, {"type", "text"}, {"title", "t"}, {"createdAt", "c"},
                          {"x", i}, {"y", n % 1000}, {"width", 10}, {"height", 10},
                          {"content", "document " + std::to_string(n) + " item " + std::to_string(i)}});
  }
  Value project{{"id", "p"}, {"name", "doc " + std::to_string(n)}, {"createdAt", "c"}, {"updatedAt", "u"},
                {"viewport", Value{{"x", 0}, {"y", 0}, {"zoom", 1}}}, {"items", items}};
  return Value{{"schemaVersion", 2u}, {"activeProjectId", "p"}, {"projects", Value::array({project})}};
}

// Runs in the child: saves documents start, start+1, ... forever, reporting each commit.
[[noreturn]] void save_forever(const std::filesystem::path& dir, std::int64_t start, int report_fd) {
  auto repo = Repository::open(dir);
  if (!repo) ::_exit(2);
  for (std::int64_t n = start;; ++n) {
    Value doc = numbered_document(n);
    auto r = n % 5 == 0 ? repo->checkpoint(doc) : repo->save(doc, n % 3 == 0);
    if (!r) ::_exit(3);
    kd::test_support::report_commit(report_fd, n);
  }
}

TEST(RepositoryCrash, KilledDuringSavesReopensWithACommittedDocument) {
  kd::testing_support::TempDir tmp;
  std::mt19937 rng(20260301);
  std::int64_t start = 0;
  std::optional<std::int64_t> last_committed;

  for (int round = 0; round < 10; ++round) {
    // Let a few commits land, then kill at a random moment of the next one.
    ASSERT_NO_FATAL_FAILURE(kd::test_support::crash_round([&](int fd) { save_forever(tmp.path(), start, fd); }, rng, 8,
                                                          4000, last_committed));

    auto repo = Repository::open(tmp.path());
    ASSERT_TRUE(repo) << repo.error();
    auto loaded = repo->load();
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_TRUE(loaded->workspace.has_value());
    EXPECT_FALSE(loaded->recovered);
    // The last reported commit, or the one after it when the kill came between commit and report.
    const Value& stored = *loaded->workspace;
    const bool reported = stored == numbered_document(*last_committed);
    const bool next = stored == numbered_document(*last_committed + 1);
    EXPECT_TRUE(reported || next) << "round " << round << ", last committed " << *last_committed;
    auto backups = repo->backups();
    ASSERT_TRUE(backups) << backups.error();
    EXPECT_LE(backups->size(), 30u);
    start = *last_committed + 2;
  }
}

}  // namespace
