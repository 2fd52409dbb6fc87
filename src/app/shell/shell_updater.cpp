// The updater family of shell services. Each call runs on the blocking pool (network and file
// work); download progress goes to the calling window as events, chunks joined at most every
// 100 ms so a large download does not flood the page.
#include <chrono>

#include "app/state/services.hpp"
#include "app/shell/shell_platform_services.hpp"
#include "core/json.hpp"
#include "core/tasks.hpp"

namespace kd::app {

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMaxTimeoutMs = 3'600'000;

// Gives the `timeout` argument, or `fallback` when there is none. 1 and 3,600,000 pass; 0 and
// 3,600,001 are refused and not pulled into range.
Result<std::chrono::milliseconds> read_timeout(const Args& args, std::chrono::milliseconds fallback) {
  const auto value = KD_TRY(args.optional_u64("timeout"));
  if (!value) return fallback;
  if (*value == 0 || *value > kMaxTimeoutMs) {
    return fail(args.invalid_text("timeout", "expected 1 to 3600000 milliseconds"));
  }
  return std::chrono::milliseconds(*value);
}

json::Value release_json(const platform::UpdateRelease& r) {
  json::Value out = json::Value::object();
  out["version"] = r.version;
  out["currentVersion"] = r.current_version;
  out["notes"] = r.notes;
  out["date"] = r.date.empty() ? json::Value() : json::Value(r.date);
  auto raw = json::parse(r.raw_json);
  // Release text that does not parse as JSON becomes an empty object, so it does not fail the
  // whole check.
  out["rawJson"] = raw ? *raw : json::Value::object();
  return out;
}

// Sends the progress of one download to one window.
class ProgressEvents {
 public:
  ProgressEvents(platform::Shell& shell, std::string window) : shell_(shell), window_(std::move(window)) {}

  // Adds up chunk sizes between sends. With 1000-byte chunks arriving 40, 80 and 120 ms after the
  // last event, the first two wait in pending_ and the third sends one Progress of 3000. The time
  // is looked at only when a chunk comes, so a remainder stays until flush() or finished() is
  // called.
  void on_event(const platform::DownloadEvent& e) {
    if (e.started) {
      json::Value data = json::Value::object();
      data["contentLength"] = e.content_length ? json::Value(*e.content_length) : json::Value();
      send("Started", data);
      last_ = std::chrono::steady_clock::now();
      return;
    }
    pending_ += e.chunk_length;
    if (std::chrono::steady_clock::now() - last_ >= 100ms) flush();
  }

  void flush() {
    // With nothing waiting no event goes out, so finished() adds no Progress of zero bytes.
    if (pending_ == 0) return;
    json::Value data = json::Value::object();
    data["chunkLength"] = pending_;
    pending_ = 0;
    send("Progress", data);
    last_ = std::chrono::steady_clock::now();
  }

  void finished() {
    // The remainder goes out before Finished, so the chunk lengths a page has added up are
    // complete by then.
    flush();
    send("Finished", json::Value());
  }

 private:
  void send(const char* kind, const json::Value& data) {
    json::Value payload = json::Value::object();
    payload["event"] = kind;
    if (!data.is_null()) payload["data"] = data;
    (void)shell_.emit_to(window_, kUpdaterProgressEvent, json::to_compact(payload));
  }

  // Held by reference, and no lock guards the fields below: the shell must outlive this object,
  // and events must arrive one at a time.
  platform::Shell& shell_;
  std::string window_;
  std::uint64_t pending_ = 0;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace

// Timeouts are read before the work is posted, so a bad one is refused without using a worker. The
// work keeps its own copy of the window name, since `call` is gone once this function returns.
void run_updater_service(Services& services, std::string_view operation, Call call, ReplyFn reply) {
  platform::Updater* updater = services.updater();
  if (updater == nullptr) return reply(Reply::error(std::string(platform::Updater::kUpdaterUnavailable)));
  Args args(call);
  std::function<Reply()> work;
  if (operation == "check") {
    const auto timeout = KD_TRY_ELSE(read_timeout(args, 15'000ms), refused(reply));
    work = [updater, timeout] {
      const auto found = KD_TRY_REPLY(updater->check(timeout));
      return found ? Reply::json(release_json(*found)) : Reply::null();
    };
  } else if (operation == "download") {
    const auto timeout = KD_TRY_ELSE(read_timeout(args, 300'000ms), refused(reply));
    platform::Shell* shell = &services.shell();
    work = [updater, shell, window = call.window, timeout] {
      ProgressEvents events(*shell, window);
      auto done = updater->download(timeout, [&events](const platform::DownloadEvent& e) { events.on_event(e); });
      // A failed download still reports the bytes that arrived but sends no Finished; the error
      // reply tells the page how it ended.
      if (!done) {
        events.flush();
        return Reply::error(done.error());
      }
      events.finished();
      return Reply::null();
    };
  } else {
    work = [updater] { return from_result(updater->install()); };
  }
  tasks::blocking_pool().post([work = std::move(work), reply] {
    Reply r = Reply::error("The updater did not complete");
    try {
      r = work();
    } catch (...) {
      r = Reply::error(tasks::describe_current_exception());
    }
    // Replying has a try of its own: inside the first one, a throwing reply would be caught and
    // then answered a second time.
    try {
      reply(std::move(r));
    } catch (...) {
      // A responder must not throw; nothing more can be told to the caller.
    }
  });
}

}  // namespace kd::app
