#include "browser_login/browser_login.hpp"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>
#include <utility>

#include "browser_login/callback.hpp"
#include "browser_login/page_thread.hpp"
#include "browser_login/result_page.hpp"
#include "cloud_auth/identity.hpp"
#include "cloud_auth/requests.hpp"
#include "cloud_auth/sign_in.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/tasks.hpp"

namespace kd::browser_login {

namespace ca = cloud_auth;
using ca::fail_with;

namespace {

constexpr std::string_view kStartPath = "/auth/native/browser/start";
constexpr std::string_view kExchangePath = "/auth/native/browser/exchange";
constexpr std::string_view kCallbackPrefix = "/callback/";

// Clears `busy` if the attempt is still the caller's.
void end_attempt(ca::CloudRuntime& runtime, std::uint64_t attempt) {
  auto held = runtime.lock();
  if (held && (*held)->attempt == attempt) (*held)->busy = false;
}

// Clears `busy` for the attempt when it goes out of scope, also while an exception unwinds.
class AttemptEnd {
 public:
  AttemptEnd(ca::CloudRuntime& runtime, std::uint64_t attempt) : runtime_(runtime), attempt_(attempt) {}
  ~AttemptEnd() {
    if (armed_) end_attempt(runtime_, attempt_);
  }
  AttemptEnd(const AttemptEnd&) = delete;
  AttemptEnd& operator=(const AttemptEnd&) = delete;
  void disarm() { armed_ = false; }

 private:
  ca::CloudRuntime& runtime_;
  std::uint64_t attempt_;
  bool armed_ = true;
};

// Steps 2 to 6 of a start, for an attempt that set `busy`: listener, secrets, registration with
// the service and, if the attempt is still current, the record in the slot.
Result<std::string> register_login(ca::CloudRuntime& runtime, std::uint64_t attempt, std::uint64_t generation,
                                   std::string_view product_name, std::optional<std::string_view> language) {
  auto login = std::make_shared<BrowserLogin>();
  auto listener = open_listener();
  if (!listener) return fail_with(code::callback_unavailable);
  login->listener = std::move(*listener);
  auto port = local_port(login->listener);
  if (!port) return fail_with(code::callback_unavailable);

  {
    SecureBuffer path_secret = random_hex();
    login->callback_path.reserve(kCallbackPrefix.size() + path_secret.size());
    login->callback_path.append(kCallbackPrefix).append(path_secret.view());
  }
  login->verifier = random_hex();
  const std::string callback = "http://127.0.0.1:" + std::to_string(*port) + login->callback_path;

  std::string body;
  json::Writer(body)
      .begin_object()
      .member("callback", callback)
      .member("challenge", challenge_of(login->verifier.view()))
      .member("deviceId", runtime.device_id())
      .end_object();
  auto reply = KD_TRY(ca::post_json(runtime, kStartPath, body));

  const json::Value& value = reply.value;
  const bool id_ok = value.is_object() && value.contains("id") && value["id"].is_string() &&
                     ca::canonical_id(value["id"].get_ref<const json::String&>());
  const auto expires_at = ca::integer_member(value, "expiresAt");
  const std::int64_t now = ca::timestamp();
  if (!id_ok || !expires_at || !(now < *expires_at) || *expires_at - now > kMaxLoginSeconds || reply.status != 201) {
    return fail_with(ca::code::auth_unavailable);
  }
  login->login_id = value["id"].get<std::string>();
  login->expires_at = *expires_at;
  login->attempt = attempt;
  login->generation = generation;
  login->product_name = std::string(product_name);
  login->language = app_language(language);

  std::string url = runtime.client().base_url();
  url.append("/auth?desktop=").append(login->login_id);
  std::string out;
  json::Writer(out).begin_object().member("expiresAt", *expires_at).member("url", url).end_object();

  auto held = KD_TRY(runtime.lock());
  const ca::SessionState& state = *held;
  if (state.attempt != attempt || !state.busy || state.session) return fail_with(ca::code::stale_session);
  auto slot = runtime.browser_login().lock();
  if (!slot) return fail_with(ca::code::state_failed);
  **slot = std::move(login);  // a record already there is dropped
  return out;
}

// What the waiting loop ends with: the connection of a valid callback and its code.
struct Callback {
  Socket connection;
  SecureBuffer code;
  PageLanguage language = PageLanguage::en;
};

// A browser connection whose request is still arriving.
struct Waiting {
  Socket connection;
  SecureBuffer request;
  std::chrono::steady_clock::time_point line_deadline;  // for its request line, once it has begun
  std::chrono::steady_clock::time_point deadline;       // for the whole request
};

// When a waiting connection's time runs out. One that has sent nothing yet may be a connection a
// browser opened ahead of its request, which it sends when the page needs it (on a loaded machine
// well after the request line's deadline): it may wait as long as any.
std::chrono::steady_clock::time_point ends_at(const Waiting& w) {
  if (w.request.empty() || holds_request_line(w.request)) return w.deadline;
  return std::min(w.line_deadline, w.deadline);
}

// Invalid requests get the 400 page off the waiting loop, a few at a time; beyond that they are
// closed without it.
constexpr int kMaxAnswering = 8;
std::atomic<int> answering{0};

void answer_bad_request(Socket connection, PageLanguage language, const std::string& product_name) {
  if (answering.fetch_add(1) >= kMaxAnswering) {
    answering.fetch_sub(1);
    return;
  }
  auto shared = std::make_shared<Socket>(std::move(connection));
  try {
    tasks::blocking_pool().post([shared, page = page_response(Page::bad_request, language, product_name)] {
      write_all(*shared, page);
      close_after_answer(*shared);
      answering.fetch_sub(1);
    });
  } catch (...) {
    answering.fetch_sub(1);
  }
}

// Steps 2 and 3 of a finish: waits for a valid callback, answering invalid requests with the
// 400 page. Accepted connections are read side by side, so slow ones cannot hold up the browser.
Result<Callback> wait_for_callback(ca::CloudRuntime& runtime, const BrowserLogin& login, const FinishOptions& options) {
  using steady = std::chrono::steady_clock;
  auto port = local_port(login.listener);
  if (!port) return fail_with(code::callback_unavailable);
  const std::size_t max_waiting = std::max<std::size_t>(options.max_connections, 1);
  std::vector<Waiting> waiting;
  std::vector<pollfd> polled;
  for (;;) {
    {
      auto held = KD_TRY(runtime.lock());
      if (held->attempt != login.attempt || held->generation != login.generation) {
        return fail_with(ca::code::stale_session);
      }
    }
    if (ca::timestamp() >= login.expires_at) return fail_with(code::login_expired);

    polled.clear();
    polled.push_back({login.listener.fd(), POLLIN, 0});
    auto now = steady::now();
    auto wait = options.poll_interval;
    for (const auto& w : waiting) {
      polled.push_back({w.connection.fd(), POLLIN, 0});
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(ends_at(w) - now) + std::chrono::milliseconds(1));
    }
    wait = std::max(wait, std::chrono::milliseconds(0));
    int ready = ::poll(polled.data(), polled.size(), static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) return fail_with(code::callback_unavailable);
    now = steady::now();

    // Requests that arrived, or whose time ran out: a valid callback ends the wait.
    std::vector<Waiting> still;
    still.reserve(waiting.size());
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      Waiting& w = waiting[i];
      bool done = ready > 0 && polled[i + 1].revents != 0 && read_available(w.connection, w.request);
      if (!done && now >= ends_at(w)) {
        // A connection that never sent a byte made no request: it is closed unanswered (a
        // browser opens connections ahead of its requests and opens another for a closed one).
        if (w.request.empty()) continue;
        done = true;
      }
      if (!done) {
        still.push_back(std::move(w));
        continue;
      }
      const PageLanguage language = login.language ? *login.language : language_from_request(w.request.view());
      auto code = callback_code(w.request.view(), login.callback_path, *port);
      w.request.clear();
      if (code) return Callback{std::move(w.connection), std::move(*code), language};
      answer_bad_request(std::move(w.connection), language, login.product_name);  // the sign-in goes on waiting
    }
    waiting = std::move(still);

    if (ready > 0 && (polled[0].revents & POLLIN)) {
      for (;;) {
        auto accepted = accept_connection(login.listener, std::chrono::milliseconds(0));
        if (!accepted) return fail_with(code::callback_unavailable);
        if (!accepted->valid()) break;
        if (!prepare_connection(*accepted)) return fail_with(code::callback_unavailable);
        if (waiting.size() >= max_waiting) {
          // The one waiting longest is answered as if its time had run out.
          Waiting& oldest = waiting.front();
          if (!oldest.request.empty()) {
            const PageLanguage language =
                login.language ? *login.language : language_from_request(oldest.request.view());
            oldest.request.clear();
            answer_bad_request(std::move(oldest.connection), language, login.product_name);
          }
          waiting.erase(waiting.begin());
        }
        // A connection may take until its own deadline, and never past the sign-in's expiry.
        const std::int64_t until_expiry_ms = login.expires_at * 1000 - clock::now_ms();
        const auto allowed =
            std::min<std::int64_t>(options.connection_deadline.count(), std::max<std::int64_t>(until_expiry_ms, 0));
        Waiting w{std::move(*accepted), SecureBuffer(), now + options.request_line_deadline,
                  now + std::chrono::milliseconds(allowed)};
        w.request.reserve(4096 + 512);
        waiting.push_back(std::move(w));
      }
    }
  }
}

// Step 6 of a finish: the code exchange and the sign-in. A code the service refuses fails with the
// kind login_expired.
ca::Kinded<ca::CloudStatus> exchange(ca::CloudRuntime& runtime, const BrowserLogin& login, SecureBuffer code) {
  SecureBuffer body;
  json::Writer(body)
      .begin_object()
      .member("code", code.view())
      .member("id", login.login_id)
      .member("verifier", login.verifier.view())
      .end_object();
  code.clear();
  auto reply = ca::post_json(runtime, kExchangePath, body.view());
  body.clear();
  if (!reply) return ca::fail_other(reply.error());
  if (reply->status != 200) return ca::fail_as(ca::ErrorKind::login_expired, code::login_expired);
  return ca::accept_login(runtime, reply->value, login.attempt, login.generation);
}

Result<ca::CloudStatus> run_finish(ca::CloudRuntime& runtime, const BrowserLogin& login, const FinishOptions& options) {
  auto callback = KD_TRY(wait_for_callback(runtime, login, options));
  if (options.bring_to_front) options.bring_to_front();
  PageThread page(std::move(callback.connection), callback.language, login.product_name, options.page_wait);
  auto outcome = exchange(runtime, login, std::move(callback.code));
  page.finish(result_page(outcome));
  return ca::text_only(std::move(outcome));
}

// The steps of a cancel, with the session mutex held.
Status cancel_locked(ca::CloudRuntime& runtime, ca::SessionState& state) {
  state.attempt += 1;
  state.busy = false;
  auto slot = runtime.browser_login().lock();
  if (!slot) return fail_with(ca::code::state_failed);
  (**slot).reset();
  return ok();
}

}  // namespace

Result<std::string> browser_start(ca::CloudRuntime& runtime, std::string_view product_name,
                                  std::optional<std::string_view> language) {
  std::uint64_t attempt = 0, generation = 0;
  {
    auto held = KD_TRY(runtime.lock());
    ca::SessionState& state = *held;
    if (!state.session) runtime.drop_expired_browser_login(state);
    if (state.session || state.busy) return fail_with(ca::code::auth_busy);
    attempt = ++state.attempt;
    state.busy = true;
    state.pending_challenge.reset();
    generation = state.generation;
  }
  // A failed start has closed its listener and wiped its verifier (the record is gone); `busy` goes
  // too. A successful one leaves `busy` set for the finish or a cancel.
  AttemptEnd end(runtime, attempt);
  auto registered = register_login(runtime, attempt, generation, product_name, language);
  if (registered) end.disarm();
  return registered;
}

Result<ca::CloudStatus> browser_finish(ca::CloudRuntime& runtime, const FinishOptions& options) {
  std::shared_ptr<BrowserLogin> login;
  {
    auto slot = runtime.browser_login().lock();
    if (!slot) return fail_with(ca::code::state_failed);
    login = std::dynamic_pointer_cast<BrowserLogin>(std::exchange(**slot, nullptr));
  }
  if (!login) return fail_with(ca::code::auth_request_required);
  // However the finish ends, `busy` is cleared (if the attempt is still this one), and then the
  // record goes, closing the listener and wiping the verifier.
  AttemptEnd end(runtime, login->attempt);
  return run_finish(runtime, *login, options);
}

Status browser_cancel(const std::shared_ptr<ca::CloudRuntime>& runtime) {
  // The main thread never waits on the session mutex: a holder may be waiting for the main thread.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  for (;;) {
    auto held = KD_TRY(runtime->try_lock());
    if (held) return cancel_locked(*runtime, **held);
    if (std::chrono::steady_clock::now() >= give_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  tasks::blocking_pool().post([runtime] {
    auto held = runtime->lock();
    if (held) (void)cancel_locked(*runtime, **held);
  });
  return ok();
}

}  // namespace kd::browser_login
