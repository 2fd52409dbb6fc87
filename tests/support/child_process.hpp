#pragma once
// Programs that a test runs as child processes (the GUI test host, openbox): started with a given
// environment and their output appended to a log file, ended when the object goes, and polled
// with bounded waits.
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/time_scale.hpp"

namespace kd::test_support {

// Polls `done` every 50 ms until it holds or `limit` (stretched by the machine's time scale)
// passes; the last answer of `done`.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + bound(limit);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// The environment of this test program less the XDG folders and the GUI test host's variables,
// so that a child gets only the ones its test gives it.
inline std::vector<std::string> base_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (entry.starts_with("XDG_") || entry.starts_with("KD_GUI_")) continue;
    env.push_back(entry);
  }
  return env;
}

class Child {
 public:
  // Runs `binary` (looked up on PATH when it has no slash) with `args` and exactly `env` as its
  // environment; its standard output and error go to the end of `log`.
  Child(const std::string& binary, const std::vector<std::string>& args, const std::vector<std::string>& env,
        const std::filesystem::path& log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      std::vector<std::string> copy = args;
      std::string bin = binary;
      std::vector<char*> argv{bin.data()};
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<std::string> env_copy = env;
      std::vector<char*> envp;
      for (auto& e : env_copy) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execvpe(binary.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  // Asks the process to end (SIGTERM), then ends it when it is still running after `grace`.
  void terminate(std::chrono::milliseconds grace) {
    if (!running()) return;
    ::kill(pid_, SIGTERM);
    wait_exit(grace);
    stop();
  }
  // Ends the process (SIGKILL) and reaps it.
  void stop() {
    if (!running()) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
  }
  bool running() {
    if (exited_ || pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = status;
      return false;
    }
    return true;
  }
  // The exit status (128 + the signal for a process a signal ended) when it ends within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    if (!eventually([this] { return !running(); }, limit)) return std::nullopt;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }
  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

}  // namespace kd::test_support
