#pragma once
// Shared by the storage and asset tests: a temporary folder, whole-file reads and writes, and a
// fixed clock.
#include <atomic>
#include <cstdint>

#include "core/clock.hpp"
#include "support/temp_files.hpp"

namespace kd::testing_support {

namespace fs = std::filesystem;

using test_support::TempDir;

// Fixes the clock for the life of the object; advance() moves it.
class FixedClock {
 public:
  explicit FixedClock(std::int64_t start_ms) : now_(start_ms) {
    kd::clock::set_for_tests([this] { return now_.load(); });
  }
  ~FixedClock() { kd::clock::set_for_tests({}); }
  void set(std::int64_t ms) { now_.store(ms); }
  void advance(std::int64_t ms) { now_.fetch_add(ms); }
  std::int64_t now() const { return now_.load(); }

 private:
  std::atomic<std::int64_t> now_;
};

using test_support::read_file;
using test_support::write_file;

}  // namespace kd::testing_support
