#pragma once
// Shared by the file-heavy benchmarks: a scratch folder, files of random bytes, and cp(1) as the
// baseline copy.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace kd::bench {

namespace fs = std::filesystem;

// A private folder under /tmp, removed with everything in it when the object goes.
struct Scratch {
  fs::path root;
  Scratch() {
    char tmpl[] = "/tmp/kd-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    root = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

// A file of `size` random bytes, written in 1 MiB blocks.
inline void write_random(const fs::path& path, std::uint64_t size, std::mt19937_64& random) {
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  for (std::uint64_t done = 0; done < size; done += block.size() * 8) {
    for (auto& word : block) word = random();
    const std::uint64_t n = std::min<std::uint64_t>(block.size() * 8, size - done);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
  }
}

// Runs `cp <sources...> <target>`; the wait status, or -1 when cp could not be started.
inline int run_cp(const std::vector<std::string>& sources, const fs::path& target) {
  std::vector<std::string> args = {"cp"};
  args.insert(args.end(), sources.begin(), sources.end());
  args.push_back(target.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "cp", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

}  // namespace kd::bench
