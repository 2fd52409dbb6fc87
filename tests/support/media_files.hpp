#pragma once
// Helpers of the media tests: temporary folders, small files, and running a step in a child
// process (with a file-size limit, or as an unprivileged user).
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grp.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_files.hpp"

namespace kd::media_test {

namespace fs = std::filesystem;

using kd::test_support::TempDir;

using kd::test_support::read_file;
using kd::test_support::write_file;

inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs `step` in a forked child and returns its exit status (-1 when it did not exit normally).
inline int in_child(const std::function<int()>& step) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int code = 99;
    try {
      code = step();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// In a child: files may not grow beyond `bytes` (writes past it fail with EFBIG).
inline void limit_file_size(std::uint64_t bytes) {
  std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit{bytes, bytes};
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

// In a child: become the unprivileged user "nobody" (65534). false when that is impossible.
inline bool become_nobody() {
  if (::geteuid() != 0) return true;  // already unprivileged
  return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0 && ::geteuid() == 65534;
}

}  // namespace kd::media_test
