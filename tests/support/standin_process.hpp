#pragma once
// The stand-in cloud service (tools/cloud-standin) as a child process of a test program, and a
// client of its control API. The child listens on 127.0.0.1, writes its port to a file, and ends
// when its standard input closes, so it never outlives the test program; its lifetime is bounded
// as well.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "support/temp_files.hpp"

namespace kd::testing {

class StandinProcess {
 public:
  struct Options {
    bool tls = false;
    // Seconds after which the child ends whatever happens.
    int max_lifetime = 900;
  };

  // Starts the child and waits (bounded) until it listens. Failure: a description.
  static Result<std::unique_ptr<StandinProcess>> start(Options options);
  static Result<std::unique_ptr<StandinProcess>> start() { return start(Options{}); }
  ~StandinProcess();
  StandinProcess(const StandinProcess&) = delete;
  StandinProcess& operator=(const StandinProcess&) = delete;

  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  const std::string& url() const { return url_; }
  int port() const { return port_; }
  // The CA certificate clients must trust (TLS mode only).
  const std::optional<std::filesystem::path>& ca_file() const { return ca_file_; }

  // A control API call (path below "/__standin/"); the parsed reply, or a description.
  Result<json::Value> control(std::string_view method, std::string_view path,
                              const std::optional<json::Value>& body = std::nullopt) const;
  // The same, aborting the test program's current test with a failure when it fails.
  json::Value must(std::string_view method, std::string_view path,
                   const std::optional<json::Value>& body = std::nullopt) const;

  // The request log.
  json::Value log() const { return must("GET", "log"); }

 private:
  StandinProcess() = default;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
  std::string url_;
  test_support::TempDir dir_{"kd-standin"};
  std::optional<std::filesystem::path> ca_file_;
};

}  // namespace kd::testing
