#pragma once
// The fixture of the integration tests: one stand-in cloud service for the whole test program
// (reset before every test), a private data directory, an in-memory credential store and a
// runtime that talks to the stand-in.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "cloud_auth/runtime.hpp"
#include "cloud_auth/sign_in.hpp"
#include "cloud_auth/vault.hpp"
#include "core/clock.hpp"
#include "support/standin_process.hpp"
#include "support/temp_files.hpp"
#include "support/time_scale.hpp"

namespace kd::testing {

namespace fs = std::filesystem;
using cloud_auth::CloudRuntime;
using cloud_auth::CloudStatus;

// The stand-in shared by every test of the program; started on first use, ended at exit.
inline StandinProcess& shared_standin() {
  static std::unique_ptr<StandinProcess> standin = [] {
    auto started = StandinProcess::start();
    if (!started) {
      std::fprintf(stderr, "cannot start the stand-in cloud service: %s\n", started.error().c_str());
      std::abort();
    }
    return std::move(*started);
  }();
  return *standin;
}

using kd::test_support::TempDir;

inline std::string read_text(const fs::path& path) { return kd::test_support::read_file(path); }

inline std::int64_t now_seconds() { return clock::now_seconds(); }

// A credential store whose operations can be made to fail one by one.
class FaultyVault final : public cloud_auth::Vault {
 public:
  Result<std::optional<cloud_auth::RefreshSecret>> load(const cloud_auth::AccountNamespace& ns,
                                                        std::string_view device) override {
    return inner.load(ns, device);
  }
  Status save(const cloud_auth::AccountNamespace& ns, std::string_view device,
              const cloud_auth::RefreshSecret& credential) override {
    ++saves;
    if (failing_saves > 0) {
      --failing_saves;
      return fail("cloud_credential_unavailable");
    }
    return inner.save(ns, device, credential);
  }
  Status clear(const cloud_auth::AccountNamespace& ns, std::string_view device) override {
    ++clears;
    if (fail_clear) return fail("cloud_credential_unavailable");
    return inner.clear(ns, device);
  }
  cloud_auth::MemoryVault inner;
  int failing_saves = 0;
  bool fail_clear = false;
  int saves = 0;
  int clears = 0;
};

class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin().must("POST", "reset");
    vault = std::make_shared<cloud_auth::MemoryVault>();
    runtime = open_runtime(vault);
    ASSERT_TRUE(runtime);
  }

  void TearDown() override { clock::set_for_tests({}); }

  StandinProcess& standin() { return shared_standin(); }

  cloud_auth::HttpConfig http() {
    cloud_auth::HttpConfig config;
    config.base_url = standin().url();
    config.ca_file = standin().ca_file();
    config.connect_timeout = std::chrono::seconds(10);
    config.total_timeout = std::chrono::seconds(60);
    return config;
  }

  std::shared_ptr<CloudRuntime> open_runtime(std::shared_ptr<cloud_auth::Vault> v) {
    auto opened = CloudRuntime::open_with(data.path(), std::move(v), http());
    if (!opened) {
      ADD_FAILURE() << opened.error();
      return nullptr;
    }
    return *opened;
  }

  // Signs in with the stand-in's password route ("a@b.c", "pw" unless given).
  CloudStatus sign_in(const std::string& email = "a@b.c") {
    auto status = cloud_auth::sign_in_password(*runtime, email, SecureBuffer(std::string_view("pw")));
    if (!status) {
      ADD_FAILURE() << "sign-in failed: " << status.error();
      return {};
    }
    return *status;
  }

  // Requests the stand-in received since the last reset (control calls are never logged).
  json::Value log() { return standin().log(); }
  std::size_t request_count() { return log().size(); }
  void clear_log() { standin().must("DELETE", "log"); }

  void fault(const json::Value& spec) { standin().must("POST", "faults", spec); }
  void script(const json::Value& spec) { standin().must("POST", "handlers", spec); }

  // Waits (bounded, stretched by the machine's time scale) until the stand-in holds `count` requests.
  bool wait_held(std::size_t count = 1) {
    const auto end = std::chrono::steady_clock::now() + kd::test_support::bound(std::chrono::seconds(10));
    for (;;) {
      if (standin().must("GET", "held").size() >= count) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void release_all() { standin().must("POST", "release", json::Value::object()); }

  fs::path session_file() const { return data.path() / "cloud-v1" / "production" / "session.json"; }

  TempDir data;
  std::shared_ptr<cloud_auth::MemoryVault> vault;
  std::shared_ptr<CloudRuntime> runtime;
};

}  // namespace kd::testing
