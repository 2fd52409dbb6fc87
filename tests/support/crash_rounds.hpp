#pragma once
// Crash rounds: a forked child commits numbered states in a loop and reports each number on a
// pipe; the test lets a few commits land, kills the child at a random moment of the next one and
// then checks what is on disk against the last reported number.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <thread>

namespace kd::test_support {

// In the child: reports that state `n` is committed; ends the child when the pipe is gone.
inline void report_commit(int report_fd, std::int64_t n) {
  if (::write(report_fd, &n, sizeof n) != sizeof n) ::_exit(4);
}

// The next reported number; nullopt once the child's end of the pipe is closed.
inline std::optional<std::int64_t> read_commit(int fd) {
  std::int64_t n = 0;
  std::size_t got = 0;
  while (got < sizeof n) {
    ssize_t r = ::read(fd, reinterpret_cast<char*>(&n) + got, sizeof n - got);
    if (r <= 0) return std::nullopt;
    got += static_cast<std::size_t>(r);
  }
  return n;
}

// One round: runs `commit_forever(report_fd)` (which never returns) in a child, waits for
// 1 + rng() % `commits` reports, sleeps rng() % `max_delay_us` microseconds, kills the child and
// reaps it, and reads the reports still in the pipe. `last_committed` ends as the last reported
// number. Use it with ASSERT_NO_FATAL_FAILURE.
inline void crash_round(const std::function<void(int report_fd)>& commit_forever, std::mt19937& rng, int commits,
                        unsigned max_delay_us, std::optional<std::int64_t>& last_committed) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    commit_forever(fds[1]);
    ::_exit(5);
  }
  ::close(fds[1]);
  const int wanted = 1 + static_cast<int>(rng() % static_cast<unsigned>(commits));
  for (int i = 0; i < wanted; ++i) {
    auto n = read_commit(fds[0]);
    ASSERT_TRUE(n.has_value()) << "child stopped early";
    last_committed = *n;
  }
  std::this_thread::sleep_for(std::chrono::microseconds(rng() % max_delay_us));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
  while (auto n = read_commit(fds[0])) last_committed = *n;
  ::close(fds[0]);
}

}  // namespace kd::test_support
