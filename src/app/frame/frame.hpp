#pragma once
// The data-command frame: every command that touches the local library or the account's data
// finds the runtime that grants leases, takes a ScopeLease for the generation the interface last
// saw, moves its work to the blocking pool and there checks the lease again under the session
// mutex. Also the helpers that read raw bodies, headers and encoded payloads of the channel.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/channel/command.hpp"
#include "cloud_auth/lease.hpp"
#include "core/headers.hpp"
#include "core/encoding.hpp"
#include "core/result.hpp"
#include "core/tasks.hpp"
#include "storage/fwd.hpp"

namespace kd::cloud_auth {
class CloudRuntime;
struct SessionState;
}
namespace kd::outbox {
class SqliteOutbox;
}

namespace kd::app {

struct AppState;

namespace frame_text {
inline constexpr std::string_view local_backup_unavailable = "cloud_local_backup_unavailable";
inline constexpr std::string_view repository_poisoned = "存储任务异常中断，请重启岚苇";
inline constexpr std::string_view account_repository_poisoned = "cloud_storage_failed";
// Followed by the description of the failure.
inline constexpr std::string_view storage_task_failed = "后台存储任务失败：";
inline constexpr std::string_view cloud_task_failed = "cloud_task_failed";
inline constexpr std::string_view cloud_workspace_required = "cloud_workspace_required";
inline constexpr std::string_view web_image_task_failed = "网页图片下载任务中断";
// Followed by the header name.
inline constexpr std::string_view missing = "Missing ";
inline constexpr std::string_view expected_binary = "Expected binary data";
inline constexpr std::string_view binary_too_large = "Binary payload too large";
inline constexpr std::string_view invalid_binary = "Invalid binary data";
inline constexpr std::string_view clipboard_image_too_large = "Clipboard image too large";
inline constexpr std::string_view invalid_encoded_header = "Invalid encoded header";
// A command body reached before the setup hook registered the state.
inline constexpr std::string_view state_unavailable = "unavailable";
}  // namespace frame_text

// The header that carries the generation of a raw-body command.
inline constexpr std::string_view kGenerationHeader = "x-kelpdawn-generation";
// Body limits of the raw-body commands.
inline constexpr std::size_t kImportBytesLimit = 134'217'728;
inline constexpr std::size_t kImportRgbaLimit = 128'000'000;
// The base64 length of 64 MiB: longer payloads are refused before decoding.
inline constexpr std::size_t kMaxBase64Chars = 89'478'488;

// The state of a call, or "unavailable" before the setup hook registered it.
Result<AppState*> app_state(const Context& context);

// The argument that carries the generation a command expects (see the table above): required and
// read first by the cloud, outbox and session commands; optional and read last by the
// local-library commands.
namespace arg {
inline constexpr U64 generation{"expectedGeneration"};
inline constexpr OptionalU64 optional_generation{"expectedGeneration"};
}  // namespace arg

// The runtime that grants data leases and a lease from it.
struct LeasedScope {
  std::shared_ptr<cloud_auth::CloudRuntime> runtime;
  cloud_auth::ScopeLease lease;
};

// The scope runtime's lease for `expected`, or the stored error text of scope_runtime, or the
// lease's own text.
Result<LeasedScope> scope_for(const AppState& state, std::optional<std::uint64_t> expected);
// The runtime of the `cloud` field, or a copy of its start-up error text.
Result<std::shared_ptr<cloud_auth::CloudRuntime>> cloud_runtime(const AppState& state);
// The same for the state of a call: "unavailable" before the setup hook registered it.
Result<std::shared_ptr<cloud_auth::CloudRuntime>> cloud_runtime(const Context& context);

// Runs account or sign-in `work` -> Result<T> on the blocking pool and waits for it; a task that
// did not complete is "cloud_task_failed".
template <class F>
auto run_cloud_task(F&& work) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  auto outcome = tasks::spawn_blocking(std::forward<F>(work)).get();
  if (!outcome) return R(std::unexpect, std::string(frame_text::cloud_task_failed));
  return std::move(*outcome);
}

namespace detail {
// The frames without their result types. The work callbacks run on a blocking-pool thread while
// the caller waits; a failure of the frame (or a task that did not complete) is the Status.
Status run_with_repository(const AppState& state, const LeasedScope& scope,
                           const std::function<void(storage::Repository&)>& work);
Status run_with_assets(const AppState& state, const LeasedScope& scope,
                       const std::function<void(const std::filesystem::path&)>& work);
Status run_with_outbox(const AppState& state, std::uint64_t expected, bool account_only,
                       const std::function<void(outbox::SqliteOutbox&, const LeasedScope&)>& work);
}  // namespace detail

// Opens the account outbox of `account` (the lease's account id) below `base` for one operation,
// while the caller holds the session mutex (as `session`); the caller closes it before it releases
// the mutex. Its workspace saves share what the saves before them remember (outbox::SaveMemory),
// kept in the session state for that account until the generation advances. Error texts as
// SqliteOutbox::open.
Result<outbox::SqliteOutbox> open_outbox(cloud_auth::SessionState& session, const std::filesystem::path& base,
                                         const std::string& account);

// For a quiet moment: writes the write-ahead log of the library's connection back into its
// database file, so that the saves to come find a short log and seldom write one back themselves.
// Waits for a save that is running; failures are left for SQLite. (The account outbox keeps no
// connection: each operation's close writes its log back.)
void write_back_logs(const AppState& state);

// Runs `work(storage::Repository&)` -> Result<T> on the local repository, holding the session mutex
// and then the repository mutex for the whole work, after checking the lease again. Refused with
// "cloud_local_backup_unavailable" while the account workspace is active.
template <class F>
auto with_repository(const AppState& state, const LeasedScope& scope, F&& work)
    -> std::invoke_result_t<F, storage::Repository&> {
  using R = std::invoke_result_t<F, storage::Repository&>;
  std::optional<R> out;
  KD_TRY(detail::run_with_repository(state, scope, [&](storage::Repository& repo) { out.emplace(work(repo)); }));
  return std::move(*out);
}
// The same with a lease of its own for `expected`.
template <class F>
auto with_repository(const AppState& state, std::optional<std::uint64_t> expected, F&& work)
    -> std::invoke_result_t<F, storage::Repository&> {
  return with_repository(state, KD_TRY(scope_for(state, expected)), std::forward<F>(work));
}

// Runs `work(const std::filesystem::path& assets_folder)` -> Result<T> with no lock held, between
// two checks of the lease. When the second check fails, the work's result is discarded and the
// check's text is the result; files the work wrote stay.
template <class F>
auto with_assets(const AppState& state, const LeasedScope& scope, F&& work)
    -> std::invoke_result_t<F, const std::filesystem::path&> {
  using R = std::invoke_result_t<F, const std::filesystem::path&>;
  std::optional<R> out;
  KD_TRY(
      detail::run_with_assets(state, scope, [&](const std::filesystem::path& folder) { out.emplace(work(folder)); }));
  return std::move(*out);
}
// The same with a lease of its own for `expected`.
template <class F>
auto with_assets(const AppState& state, std::optional<std::uint64_t> expected, F&& work)
    -> std::invoke_result_t<F, const std::filesystem::path&> {
  return with_assets(state, KD_TRY(scope_for(state, expected)), std::forward<F>(work));
}

// The outbox frame: a ScopeLease for `expected` (its refusal is the result; with `account_only`, a
// lease in local mode is "cloud_workspace_required"), then one blocking task that holds the session
// mutex throughout: the lease checked again (same generation, mode and account; in account mode an
// unexpired session), an account required ("cloud_session_required"), the account's outbox opened
// (its text on failure), `work(outbox, scope)` -> Result<T>, the outbox closed, the mutex released.
// A task that does not complete is "cloud_task_failed".
template <class F>
auto with_outbox(const AppState& state, std::uint64_t expected, bool account_only, F&& work)
    -> std::invoke_result_t<F, outbox::SqliteOutbox&, const LeasedScope&> {
  using R = std::invoke_result_t<F, outbox::SqliteOutbox&, const LeasedScope&>;
  std::optional<R> out;
  KD_TRY(detail::run_with_outbox(
      state, expected, account_only,
      [&](outbox::SqliteOutbox& box, const LeasedScope& scope) { out.emplace(work(box, scope)); }));
  return std::move(*out);
}

// The first value of a header (names compared without case); it must be visible ASCII or tab.
// Otherwise "Missing " followed by the name.
Result<std::string> header(const Headers& headers, std::string_view name);

// The generation of "x-kelpdawn-generation": absent when there is no such header; an unsigned
// 64-bit decimal (optional "+", leading zeros allowed) when present; anything else is
// "cloud_stale_session".
Result<std::optional<std::uint64_t>> generation_header(const Headers& headers);

// The bytes of a body: a view into the call's raw body, or bytes read from a JSON array.
class BinaryBody {
 public:
  explicit BinaryBody(std::string_view borrowed) : view_(borrowed) {}
  explicit BinaryBody(std::string owned) : owned_(std::move(owned)), view_(owned_) {}
  BinaryBody(BinaryBody&& other) noexcept { take(std::move(other)); }
  BinaryBody& operator=(BinaryBody&& other) noexcept {
    if (this != &other) take(std::move(other));
    return *this;
  }
  BinaryBody(const BinaryBody&) = delete;
  BinaryBody& operator=(const BinaryBody&) = delete;
  std::string_view view() const { return view_; }

 private:
  void take(BinaryBody&& other) noexcept;
  std::string owned_;
  std::string_view view_;
};

// The body of a raw-body command. A raw body (not sent as JSON) of at most `limit` bytes is taken
// as it is. A JSON body must be an array of at most `limit` integers 0..255 ("Invalid binary data"
// for any other element, "Binary payload too large" above the limit); anything else is "Expected
// binary data". A JSON body that arrives as text (a raw body whose content type is JSON) is read
// element by element without building a document. The result may view into `call`.
Result<BinaryBody> binary_body(const Call& call, std::size_t limit);
// The JSON-text reader alone.
Result<std::string> binary_from_json_text(std::string_view text, std::size_t limit);
// The same rule for a JSON value.
Result<std::string> binary_from_json_value(const json::Value& value, std::size_t limit);

// Standard base64 with canonical padding; more than 89,478,488 characters is "Clipboard image too
// large" (not decoded); any fault is "Invalid binary data".
Result<Bytes> base64_bytes(std::string_view text);

// "%XX" (either case) becomes that byte, everything else stays (also "+"); the result must be
// UTF-8. Otherwise "Invalid encoded header".
Result<std::string> percent_decode(std::string_view text);

}  // namespace kd::app
