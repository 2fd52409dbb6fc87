#pragma once
// Helpers for the account session tests: a private temporary data directory, a fixed clock, and
// writing the session files by hand.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "cloud_auth/runtime.hpp"
#include "cloud_auth/session_files.hpp"
#include "cloud_auth/vault.hpp"
#include "core/clock.hpp"
#include "support/temp_files.hpp"

namespace kd::cloud_auth::testing {

namespace fs = std::filesystem;

inline constexpr std::string_view kAccount = "account_6f1c2a44-3b5e-4d2a-9c8f-0e1d2c3b4a59";
inline constexpr std::string_view kOtherAccount = "account_0a9b8c7d-6e5f-4a3b-8c1d-2e3f4a5b6c7d";
inline constexpr std::string_view kSessionId = "4e7d3b2a-1c0f-4e9d-8b7a-6c5d4e3f2a1b";
inline constexpr std::string_view kDeviceId = "12345678-9abc-4def-8123-456789abcdef";
// 43 URL-safe characters decoding to 32 bytes.
inline constexpr std::string_view kCredential = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
inline constexpr std::int64_t kNow = 1'900'000'000;

using kd::test_support::TempDir;

// Fixes the clock at kNow (seconds) for the life of the object.
class FixedClock {
 public:
  explicit FixedClock(std::int64_t seconds = kNow) { set(seconds); }
  ~FixedClock() { clock::set_for_tests({}); }
  void set(std::int64_t seconds) {
    clock::set_for_tests([seconds] { return seconds * 1000; });
  }
};

using kd::test_support::read_file;
using kd::test_support::write_file;

inline mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline fs::path session_folder(const fs::path& data) { return data / "cloud-v1" / "production"; }

// The folders, device.json holding kDeviceId and, when given, session.json.
inline void seed(const fs::path& data, std::string_view session_json = {}) {
  fs::create_directories(session_folder(data));
  write_file(session_folder(data) / "device.json", "\"" + std::string(kDeviceId) + "\"");
  if (!session_json.empty()) write_file(session_folder(data) / "session.json", session_json);
}

inline std::string session_json(std::int64_t expires_at, std::string_view account = kAccount,
                                std::string_view device = kDeviceId) {
  return PersistedSession{std::string(account), std::string(kSessionId), std::string(device), expires_at}.to_json();
}

inline AccountNamespace account_ns(std::string_view account = kAccount) { return *account_namespace(account); }

inline HttpConfig test_http() {
  HttpConfig config;
  config.base_url = "http://127.0.0.1:9";
  return config;
}

// A runtime signed in to kAccount (stored session with its credential in `vault`), expiring at
// kNow + 3600 unless told otherwise.
inline std::shared_ptr<CloudRuntime> signed_in_runtime(const fs::path& data, const std::shared_ptr<MemoryVault>& vault,
                                                       std::int64_t expires_at = kNow + 3600) {
  seed(data, session_json(expires_at));
  vault->put_raw(account_ns(), kDeviceId, kCredential);
  auto runtime = CloudRuntime::open_with(data, vault, test_http());
  if (!runtime) std::abort();
  return *runtime;
}

}  // namespace kd::cloud_auth::testing
