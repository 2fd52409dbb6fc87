#pragma once
// The one account session of this device for the life of the process: device identity, the
// persisted session, the generation and workspace mode, the credential store and the HTTP client
// of the cloud service. All mutable session data sits in one SessionState behind the session
// mutex; the status the interface reads on the main thread is published as an atomic snapshot
// whenever the session mutex is released, so that reader never waits on the mutex.
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "cloud_auth/http_client.hpp"
#include "cloud_auth/lease.hpp"
#include "cloud_auth/session.hpp"
#include "cloud_auth/vault.hpp"
#include "core/poisonable_mutex.hpp"
#include "core/result.hpp"

namespace kd::cloud_auth {

namespace fs = std::filesystem;

// What the session itself knows of a registered browser sign-in: the attempt it began and its
// expiry (Unix seconds). The browser sign-in module's record (browser_login::BrowserLogin) extends
// it with the listener, the verifier and the rest.
struct BrowserRegistration {
  virtual ~BrowserRegistration() = default;
  std::uint64_t attempt = 0;
  std::int64_t expires_at = 0;
};

class CloudRuntime {
 public:
  // The pending browser sign-in behind its own mutex (taken after the session mutex).
  using BrowserLoginSlot = PoisonableMutex<std::shared_ptr<BrowserRegistration>>;

  // Opens the session of the application data directory: checks and canonicalises the directory,
  // creates "cloud-v1"/"production" (mode 0700), reads or creates "device.json", reads
  // "session.json" and keeps its session only when it is unexpired and its credential is in
  // `vault`. Then builds the HTTP client with `http`. The first failure is the result.
  static Result<std::shared_ptr<CloudRuntime>> open_with(const fs::path& data_dir, std::shared_ptr<Vault> vault,
                                                          HttpConfig http);
  // The local-only runtime used when open_with failed: base `data_dir`, session file
  // "cloud-disabled" (never read or written), a fresh device id that is never stored, an empty
  // session at generation 0, and a client with a 30-second time-out and no user agent that is
  // never used. "cloud_network_unavailable" when that client cannot be built.
  static Result<std::shared_ptr<CloudRuntime>> fallback(const fs::path& data_dir, std::shared_ptr<Vault> vault);

  CloudRuntime(const CloudRuntime&) = delete;
  CloudRuntime& operator=(const CloudRuntime&) = delete;

  const fs::path& base() const { return base_; }
  const fs::path& session_path() const { return session_path_; }
  const std::string& device_id() const { return device_id_; }
  Vault& vault() const { return *vault_; }
  const HttpClient& client() const { return *client_; }
  BrowserLoginSlot& browser_login() { return browser_login_; }

  // The session mutex held. Releasing it publishes the status snapshot (unless an exception is
  // unwinding, which poisons the mutex instead).
  class Lock {
   public:
    Lock(Lock&& other) noexcept;
    Lock& operator=(Lock&&) = delete;
    Lock(const Lock&) = delete;
    ~Lock() { release(); }

    SessionState& operator*() const { return guard_->get(); }
    SessionState* operator->() const { return &guard_->get(); }
    SessionState& state() const { return guard_->get(); }
    // Publishes and unlocks now; the lock is empty afterwards.
    void release();

   private:
    friend class CloudRuntime;
    Lock(CloudRuntime* owner, PoisonableMutex<SessionState>::Guard guard);
    CloudRuntime* owner_;
    std::optional<PoisonableMutex<SessionState>::Guard> guard_;
    int exceptions_;
  };

  // Locks the session mutex; "cloud_state_failed" when it is poisoned.
  Result<Lock> lock();
  // The same without waiting: nothing while another thread holds the mutex. For the main thread,
  // which must never wait on the session mutex.
  Result<std::optional<Lock>> try_lock();

  // The status from the locked state ("cloud_state_failed" when poisoned).
  Result<CloudStatus> current_status();
  static CloudStatus status_locked(const SessionState& state);
  // The last published status, read without the session mutex ("cloud_state_failed" once the
  // mutex is poisoned). Safe on the main thread.
  Result<CloudStatus> published_status() const;

  // A lease for data work. With an expected generation it must be the current one; without one,
  // the generation must be 0 and the mode local. Account mode needs an unexpired session.
  Result<ScopeLease> scope(std::optional<std::uint64_t> expected);
  // A lease for one network call: the current generation, an unexpired session and its stored
  // credential in the credential form. A credential store that cannot be read fails with the
  // kind credential_unavailable.
  Kinded<NativeLease> lease(std::uint64_t expected);

  // The one frame for work under a lease: locks the session mutex, checks the lease again and runs
  // `step(SessionState&)` -> Result<T> with the mutex held; the mutex is released after the step
  // returns. Otherwise the lock's failure text ("cloud_state_failed") or the lease's.
  template <class F>
  auto with_lease(const NativeLease& lease, F&& step) -> std::invoke_result_t<F, SessionState&> {
    return when_valid([&](const SessionState& state) { return check_native(state, lease); }, std::forward<F>(step));
  }
  template <class F>
  auto with_scope(const ScopeLease& lease, F&& step) -> std::invoke_result_t<F, SessionState&> {
    return when_valid([&](const SessionState& state) { return check_scope(state, lease); }, std::forward<F>(step));
  }

  // With the session mutex held (`state` is its state): a browser sign-in registered in the slot
  // whose expiry has passed is dropped, closing its listener. If it still owns the current attempt,
  // this also does what a cancel does (attempt advanced, `busy` cleared), so an abandoned sign-in
  // page cannot keep every sign-in method busy. Nothing when the slot is poisoned. New sign-ins
  // (browser start, code request, password sign-in) call this before their busy test.
  void drop_expired_browser_login(SessionState& state);

  // Tests put the session mutex into the poisoned state.
  void poison_for_tests() { state_.poison_for_tests(); }

 private:
  CloudRuntime(fs::path base, fs::path session_path, std::string device_id, SessionState initial,
               std::shared_ptr<Vault> vault, std::shared_ptr<HttpClient> client);
  void publish(const SessionState& state);

  template <class Check, class F>
  auto when_valid(Check&& check, F&& step) -> std::invoke_result_t<F, SessionState&> {
    auto held = KD_TRY(lock());
    KD_TRY(check(std::as_const(*held)));
    return std::forward<F>(step)(*held);
  }

  BrowserLoginSlot browser_login_;
  fs::path base_;
  fs::path session_path_;
  std::string device_id_;
  PoisonableMutex<SessionState> state_;
  std::shared_ptr<Vault> vault_;
  std::shared_ptr<HttpClient> client_;
  std::atomic<std::shared_ptr<const CloudStatus>> published_;
};

// The file name of the fallback runtime's session path.
inline constexpr std::string_view kDisabledSessionFile = "cloud-disabled";

}  // namespace kd::cloud_auth
