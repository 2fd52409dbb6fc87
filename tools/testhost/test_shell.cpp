/*
 * Wraps the in-memory shell with a main loop and a per-window event log that other threads can
 * wait on. Events that are emitted are serialized, given an id and appended to the window's
 * stream; a reader subscribes, waits for events past a given id and marks what it has delivered.
 * One mutex guards the streams, the titles and the loop's flags, while two condition variables
 * wake the loop and the stream readers separately. Stopping wakes both.
 */
#include "test_shell.hpp"

#include <future>

#include "core/json.hpp"

namespace kd::testhost {

// The job is queued before the flag is set, so a loop that wakes and clears the flag finds the job
// on its next pass.
Status TestShell::post_main(std::function<void()> job) {
  auto st = inner_.post_main(std::move(job));
  {
    std::lock_guard lock(mutex_);
    posted_ = true;
  }
  wake_.notify_all();
  return st;
}

void TestShell::request_exit(int code) { inner_.request_exit(code); }

Status TestShell::set_window_title(std::string_view label, std::string_view title) {
  auto st = inner_.set_window_title(label, title);
  if (st) {
    std::lock_guard lock(mutex_);
    titles_.emplace_back(std::string(label), std::string(title));
  }
  return st;
}

Status TestShell::emit_to(std::string_view label, std::string_view event, std::string_view payload_json) {
  auto st = inner_.emit_to(label, event, payload_json);
  if (st) push(std::string(label), event, payload_json);
  return st;
}

void TestShell::emit_to_listener(std::string_view label, std::string_view event, std::string_view payload_json,
                                 std::function<void(bool heard)> heard) {
  // The callback is posted, so it runs later on the main loop and not inside this call.
  const bool sent = static_cast<bool>(emit_to(label, event, payload_json));
  (void)post_main([heard = std::move(heard), sent] { heard(sent); });
}

void TestShell::emit_all(std::string_view event, std::string_view payload_json) {
  inner_.emit_all(event, payload_json);
  for (const auto& label : inner_.window_labels()) push(label, event, payload_json);
}

// The payload is inserted as it is and must already be JSON; an empty one becomes null. Ids come
// from one counter shared by all windows, so a single stream may hold 4 and 7 with nothing lost
// between.
void TestShell::push(const std::string& label, std::string_view event, std::string_view payload_json) {
  std::string data = "{\"event\":";
  json::write_string(event, data);
  data += ",\"payload\":";
  data += payload_json.empty() ? std::string_view("null") : payload_json;
  data += "}";
  {
    std::lock_guard lock(mutex_);
    streams_[label].events.push_back({next_event_++, std::move(data)});
  }
  events_changed_.notify_all();
}

std::uint64_t TestShell::subscribe(const std::string& label) {
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    // The first subscription gets 1. The notify below wakes a reader still waiting under the older
    // number.
    id = ++streams_[label].subscription;
  }
  events_changed_.notify_all();
  return id;
}

bool TestShell::current(const std::string& label, std::uint64_t subscription) const {
  std::lock_guard lock(mutex_);
  auto it = streams_.find(label);
  return it != streams_.end() && it->second.subscription == subscription && !stopping_;
}

std::vector<TestShell::StreamEvent> TestShell::wait_events(const std::string& label, std::uint64_t subscription,
                                                           std::uint64_t after, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  auto pending = [&] {
    std::vector<StreamEvent> out;
    for (const auto& e : streams_[label].events) {
      if (e.id > after) out.push_back(e);
    }
    return out;
  };
  std::vector<StreamEvent> out;
  bool superseded = false;
  events_changed_.wait_for(lock, limit, [&] {
    superseded = streams_[label].subscription != subscription;
    if (superseded) return true;
    out = pending();
    return !out.empty() || stopping_;
  });
  // A replaced reader gets nothing, which leaves the events to its successor. An empty result can
  // also mean a timeout or a stop.
  if (superseded) out.clear();
  return out;
}

std::uint64_t TestShell::delivered(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = streams_.find(label);
  return it == streams_.end() ? 0 : it->second.delivered;
}

void TestShell::mark_delivered(const std::string& label, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto& s = streams_[label];
  // Taking the maximum keeps a late report from moving the mark back: 5 after 7 leaves 7.
  s.delivered = std::max(s.delivered, id);
}

std::vector<std::pair<std::string, std::string>> TestShell::titles() const {
  std::lock_guard lock(mutex_);
  return titles_;
}

void TestShell::run_main_loop() {
  for (;;) {
    inner_.run_pending();
    std::unique_lock lock(mutex_);
    // Jobs posted to the inner shell directly (the collector's) are picked up within 20 ms.
    wake_.wait_for(lock, std::chrono::milliseconds(20), [this] { return posted_ || stopping_; });
    posted_ = false;
    if (stopping_) break;
  }
  // One last pass runs jobs queued before the loop saw the stop.
  inner_.run_pending();
}

void TestShell::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  events_changed_.notify_all();
}

// Call it from another thread, since waiting on the main loop would block the job itself. After a
// false from the timeout the job may still run, so what it captures must outlive this call; the
// shared promise does.
bool TestShell::run_on_main(std::function<void()> job, std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  if (!post_main([job = std::move(job), done] {
        job();
        done->set_value();
      })) {
    return false;
  }
  return future.wait_for(limit) == std::future_status::ready;
}

}  // namespace kd::testhost
