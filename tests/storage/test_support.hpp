#pragma once
// Shared by the storage and asset tests: a temporary folder and a fixed clock.
#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/clock.hpp"

namespace kd::testing_support {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kd-library-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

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

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace kd::testing_support
