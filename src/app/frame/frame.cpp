/*
 * Runs the work of commands inside a session scope and turns request headers and bodies into
 * checked values. A command first gets a scope for its expected generation; the `run_with_`
 * functions then do the work as a blocking task and wait for it, with the scope checked against
 * the session. Repository and outbox work runs inside `with_scope`, while asset work runs between
 * two checks. The body readers take JSON number arrays or raw bytes and hold both to the same
 * limit.
 */
#include "app/frame/frame.hpp"

#include <cctype>
#include <limits>

#include "app/state/app_state.hpp"
#include "cloud/outbox/outbox.hpp"
#include "cloud_auth/runtime.hpp"
#include "core/tasks.hpp"
#include "core/text.hpp"
#include "storage/repository.hpp"

namespace kd::app {

namespace {

// Whether the call's raw body is JSON text (sent with a JSON content type).
bool raw_body_is_json(const Call& call) {
  // Parameters are cut off before the comparison: "Application/JSON; charset=utf-8" becomes
  // "Application/JSON" and matches. Without the header the body counts as raw bytes.
  const std::string* type = find_header(call.headers, "content-type");
  if (type == nullptr) return false;
  std::string_view t = *type;
  t = text::trim(t.substr(0, t.find(';')), text::kBlank);
  return text::equals_ignoring_case(t, "application/json");
}

// Reads a JSON text as events, keeping only the top-level array's elements: the text is checked
// whole, but no document is built.
class ByteArrayReader : public json::Events {
 public:
  // The limit counts elements of the top-level array, which is also the number of bytes they
  // decode to.
  explicit ByteArrayReader(std::size_t limit) : limit_(limit) {}

  bool begin_object() override {
    // Counted before the depth grows, while the object is still seen as an element of the array
    // around it.
    if (!element(false, 0)) return false;
    ++depth_;
    return true;
  }
  bool key(std::string_view) override { return true; }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool begin_array() override {
    // Only the outermost array sets the flag. In [1,[2,3],4] the inner array is counted as one
    // element that is not a byte, 2 and 3 are ignored at depth 2, and the count ends at 3.
    if (depth_ == 0) {
      top_is_array_ = true;
    } else if (!element(false, 0)) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  // Only an unsigned integer below 256 is a byte; negative numbers, "-0" and floats are not.
  bool scalar(const json::Value& value) override {
    if (value.is_number_unsigned()) {
      const auto n = value.get<json::Value::number_unsigned_t>();
      return element(n < 256, static_cast<unsigned>(n));
    }
    return element(false, 0);
  }

  // Called once after parsing, since it moves the bytes out. The order of the tests picks the
  // error: broken JSON or no array first, then too many elements, then a bad element, so an array
  // that is both too long and invalid is reported as too large.
  Result<std::string> result(bool parsed) {
    if (!parsed || !top_is_array_) return fail(std::string(frame_text::expected_binary));
    if (count_ > limit_) return fail(std::string(frame_text::binary_too_large));
    if (invalid_) return fail(std::string(frame_text::invalid_binary));
    return std::move(bytes_);
  }

 private:
  // A value; only those directly inside the top-level array are elements.
  bool element(bool is_byte, unsigned value) {
    if (depth_ == 0) return true;  // a top-level scalar: not an array
    if (depth_ > 1) return true;
    // Counting goes on past the limit while storing stops, so memory is bounded by the limit. With
    // a limit of 2, [1,2,3] stores two bytes and counts 3, which `result` refuses. Parsing is
    // never stopped from here, so a syntax error further on is still found.
    ++count_;
    if (!is_byte) invalid_ = true;
    if (count_ <= limit_ && !invalid_) bytes_.push_back(static_cast<char>(value));
    return true;
  }

  std::size_t limit_;
  std::size_t depth_ = 0;
  std::size_t count_ = 0;
  bool top_is_array_ = false;
  bool invalid_ = false;
  std::string bytes_;
};

}  // namespace

Result<AppState*> app_state(const Context& context) {
  if (context.state == nullptr) return fail(std::string(frame_text::state_unavailable));
  return context.state;
}

// The runtime pointer travels with the lease, so the runtime stays alive as long as the scope is
// held.
Result<LeasedScope> scope_for(const AppState& state, std::optional<std::uint64_t> expected) {
  std::shared_ptr<cloud_auth::CloudRuntime> runtime = KD_TRY(state.scope_runtime);
  auto lease = KD_TRY(runtime->scope(expected));
  return LeasedScope{std::move(runtime), std::move(lease)};
}

// Hands on the stored result as it is, including the error if the runtime could not be set up.
Result<std::shared_ptr<cloud_auth::CloudRuntime>> cloud_runtime(const AppState& state) { return state.cloud; }

Result<std::shared_ptr<cloud_auth::CloudRuntime>> cloud_runtime(const Context& context) {
  return cloud_runtime(*KD_TRY(app_state(context)));
}

namespace detail {

// For the local repository only: a cloud scope is refused before a task starts. The work runs
// inside `with_scope`, with the repository slot locked for its whole length.
Status run_with_repository(const AppState& state, const LeasedScope& scope,
                           const std::function<void(storage::Repository&)>& work) {
  if (scope.lease.mode == cloud_auth::WorkspaceMode::cloud) {
    return fail(std::string(frame_text::local_backup_unavailable));
  }
  std::shared_ptr<storage::RepositorySlot> slot = state.repository;
  // The `get()` waits for the task, so the references to `scope` and `work` stay valid while it
  // runs. The slot is captured as a pointer copy and remains alive even if the state gets another
  // one.
  auto outcome = tasks::spawn_blocking([&scope, slot, &work]() -> Status {
                   return scope.runtime->with_scope(scope.lease, [&](cloud_auth::SessionState&) -> Status {
                     if (!slot) return fail(std::string(frame_text::repository_poisoned));
                     auto repository = slot->lock();
                     if (!repository) return fail(std::string(frame_text::repository_poisoned));
                     work(*KD_TRY(repository->get()));
                     return ok();
                   });
                 }).get();
  // Two layers of failure: the outer one means the task did not complete, the inner one is the
  // status of the work itself.
  if (!outcome) return fail(text::joined(frame_text::storage_task_failed, outcome.error()));
  return std::move(*outcome);
}

// Unlike repository work, `work` runs outside `with_scope`, so long file work does not keep the
// session held. The checks before and after it take the place of that hold.
Status run_with_assets(const AppState& state, const LeasedScope& scope,
                       const std::function<void(const std::filesystem::path&)>& work) {
  // The folder is chosen before any blocking work.
  std::filesystem::path folder;
  if (scope.lease.mode == cloud_auth::WorkspaceMode::cloud) {
    // In cloud mode the folder comes from the repository in the lease, not from the state, so it
    // belongs to the account the lease was given for. The slot lock ends with this branch, before
    // the task starts.
    if (!scope.lease.repository) return fail(std::string(frame_text::account_repository_poisoned));
    auto repository = scope.lease.repository->lock();
    if (!repository) return fail(std::string(frame_text::account_repository_poisoned));
    folder = KD_TRY(repository->get())->assets_dir();
  } else {
    folder = KD_TRY(state.assets_dir);
  }

  // An empty piece of work: only the check that `with_scope` makes of the lease matters.
  auto recheck = [&scope]() -> Status {
    return scope.runtime->with_scope(scope.lease, [](cloud_auth::SessionState&) -> Status { return ok(); });
  };
  auto outcome = tasks::spawn_blocking([&]() -> Status {
                   KD_TRY(recheck());
                   work(folder);
                   // Whatever the work produced is discarded when the session moved meanwhile;
                   // files it wrote stay.
                   return recheck();
                 }).get();
  if (!outcome) return fail(text::joined(frame_text::storage_task_failed, outcome.error()));
  return std::move(*outcome);
}

// The `account_only` test happens before a task is started. Without it a local scope is let
// through too, but the lease must still name an account, or the task answers `session_required`.
Status run_with_outbox(const AppState& state, std::uint64_t expected, bool account_only,
                       const std::function<void(outbox::SqliteOutbox&, const LeasedScope&)>& work) {
  const LeasedScope scope = KD_TRY(scope_for(state, expected));
  if (account_only && scope.lease.mode != cloud_auth::WorkspaceMode::cloud) {
    return fail(std::string(frame_text::cloud_workspace_required));
  }
  auto outcome = tasks::spawn_blocking([&scope, &work]() -> Status {
                   return scope.runtime->with_scope(scope.lease, [&](cloud_auth::SessionState& session) -> Status {
                     if (!scope.lease.account) return cloud_auth::fail_with(cloud_auth::code::session_required);
                     // Closed when the work ends, before the mutex is released.
                     auto box = KD_TRY(open_outbox(session, scope.runtime->base(), *scope.lease.account));
                     work(box, scope);
                     return ok();
                   });
                 }).get();
  if (!outcome) return fail(std::string(frame_text::cloud_task_failed));
  return std::move(*outcome);
}

}  // namespace detail

namespace {

// What the workspace saves of one account remember between operations, kept for one generation.
struct KeptSaveMemory final : cloud_auth::GenerationResource {
  KeptSaveMemory(std::string account, std::shared_ptr<outbox::SaveMemory> memory)
      : account(std::move(account)), memory(std::move(memory)) {}
  // Compared in `open_outbox`, so that one account never gets the save memory of another.
  std::string account;
  std::shared_ptr<outbox::SaveMemory> memory;
};

}  // namespace

// Reads and may replace `session.kept`, so the caller must hold the session, as `run_with_outbox`
// does by calling it inside `with_scope`.
Result<outbox::SqliteOutbox> open_outbox(cloud_auth::SessionState& session, const std::filesystem::path& base,
                                         const std::string& account) {
  // The cast gives null both when nothing is kept and when the kept resource is of another type;
  // either way a fresh memory replaces it.
  auto* kept = dynamic_cast<KeptSaveMemory*>(session.kept.get());
  if (kept == nullptr || kept->account != account) {
    auto fresh = std::make_unique<KeptSaveMemory>(account, std::make_shared<outbox::SaveMemory>());
    // Taken before the move. Moving the pointer does not move the object, so `kept` stays valid
    // for the call below.
    kept = fresh.get();
    session.kept = std::move(fresh);
  }
  return outbox::SqliteOutbox::open(base, account, kept->memory);
}

// Does nothing when there is no slot, when it cannot be locked or when the repository failed to
// open, and reports none of these to the caller.
void write_back_logs(const AppState& state) {
  if (const std::shared_ptr<storage::RepositorySlot> slot = state.repository) {
    auto repository = slot->lock();
    if (repository) {
      const auto& opened = repository->get();
      if (opened) (*opened)->write_back_log();
    }
  }
}

// A value with characters outside visible ASCII and tab gets the same "missing" error as an absent
// header.
Result<std::string> header(const Headers& headers, std::string_view name) {
  const std::string* value = find_header(headers, name);
  if (value == nullptr || !text::visible_ascii_or_tab(*value)) return fail(text::joined(frame_text::missing, name));
  return *value;
}

// An absent header is a success with no value, while a present but malformed one fails as a stale
// session. One leading plus is allowed: "+12" gives 12, but "+" and "++1" fail.
Result<std::optional<std::uint64_t>> generation_header(const Headers& headers) {
  const std::string* value = find_header(headers, kGenerationHeader);
  if (value == nullptr) return std::optional<std::uint64_t>{};
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return fail(cloud_auth::failure(cloud_auth::code::stale_session));
  std::uint64_t n = 0;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  for (char c : digits) {
    if (c < '0' || c > '9') return fail(cloud_auth::failure(cloud_auth::code::stale_session));
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. The maximum is 18446744073709551615: with n at
    // 1844674407370955161, a last digit of 5 gives a bound equal to n and passes, while 6 lowers
    // the bound by one and is refused.
    if (n > (max - d) / 10) return fail(cloud_auth::failure(cloud_auth::code::stale_session));
    n = n * 10 + d;
  }
  return std::optional<std::uint64_t>(n);
}

void BinaryBody::take(BinaryBody&& other) noexcept {
  // Must be worked out before the move. A short string can keep its characters inside the object
  // itself, so after the move the old view would point into `other`; an owned view is therefore
  // aimed at the new string, and a borrowed one is copied unchanged.
  const bool owns = other.view_.data() == other.owned_.data() && !other.owned_.empty();
  owned_ = std::move(other.owned_);
  view_ = owns ? std::string_view(owned_) : other.view_;
  other.view_ = {};
}

Result<std::string> binary_from_json_text(std::string_view text, std::size_t limit) {
  ByteArrayReader reader(limit);
  const bool parsed = json::parse_events(text, reader).has_value();
  return reader.result(parsed);
}

Result<std::string> binary_from_json_value(const json::Value& value, std::size_t limit) {
  if (!value.is_array()) return fail(std::string(frame_text::expected_binary));
  // Checked before the reserve, so an array over the limit allocates nothing. The errors come in
  // the same order as in `ByteArrayReader::result`.
  if (value.size() > limit) return fail(std::string(frame_text::binary_too_large));
  std::string bytes;
  bytes.reserve(value.size());
  for (const auto& element : value) {
    if (!element.is_number_unsigned() || element.get<std::uint64_t>() > 255) {
      return fail(std::string(frame_text::invalid_binary));
    }
    bytes.push_back(static_cast<char>(element.get<std::uint64_t>()));
  }
  return bytes;
}

// Parsed arguments come first, then a raw body sent as JSON, then raw bytes. The first two give a
// body that owns its bytes.
Result<BinaryBody> binary_body(const Call& call, std::size_t limit) {
  if (call.args) return BinaryBody(KD_TRY(binary_from_json_value(*call.args, limit)));
  if (!call.raw_body) return fail(std::string(frame_text::expected_binary));
  if (raw_body_is_json(call)) return BinaryBody(KD_TRY(binary_from_json_text(*call.raw_body, limit)));
  if (call.raw_body->size() > limit) return fail(std::string(frame_text::binary_too_large));
  // Borrows the call's raw body without copying it, so the result must not outlive the call.
  return BinaryBody(std::string_view(*call.raw_body));
}

Result<Bytes> base64_bytes(std::string_view text) {
  // The limit is on the encoded characters, so an oversized text is refused before any decoding.
  if (text.size() > kMaxBase64Chars) return fail(std::string(frame_text::clipboard_image_too_large));
  auto bytes = base64_decode(text);
  if (!bytes) return fail(std::string(frame_text::invalid_binary));
  return std::move(*bytes);
}

Result<std::string> percent_decode(std::string_view text) {
  // The `kd::` is needed: a plain `percent_decode` would find this function first and call itself
  // without end.
  auto decoded = kd::percent_decode(text);
  if (!decoded) return fail(std::string(frame_text::invalid_encoded_header));
  return decoded;
}

}  // namespace kd::app
