/*
 * Runs jobs on GLib's default main context and lets a caller there wait against a deadline. A
 * queued job is a one-shot source that frees its Job when destroyed, while the waiting side blocks
 * in the context until its condition holds or its own timer fires.
 */
#include "platform/gtk/main_loop.hpp"

#include <algorithm>

namespace kd::platform::gtk::main_loop_detail {

namespace {

struct Job {
  std::function<void()> run;
};

gboolean run_job(gpointer data) {
  try {
    static_cast<Job*>(data)->run();
  } catch (...) {
    // No exception may cross into GLib.
  }
  return G_SOURCE_REMOVE;
}

void drop_job(gpointer data) { delete static_cast<Job*>(data); }

gboolean on_deadline(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

}  // namespace

void queue(std::function<void()> job) {
  GSource* source = g_idle_source_new();
  // Idle sources start at a lower priority, where busy default-priority sources could hold the job
  // back.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_job, new Job{std::move(job)}, drop_job);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

void iterate_until(Clock::time_point deadline, const std::function<bool()>& done) {
  if (done()) return;
  // Rounded up: 0.4 ms left waits 1 ms instead of counting as 0 and returning.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return;
  GMainContext* context = g_main_context_default();
  bool expired = false;
  GSource* timer = g_timeout_source_new(static_cast<guint>(std::min<long long>(left.count(), G_MAXUINT)));
  g_source_set_priority(timer, G_PRIORITY_HIGH);
  g_source_set_callback(timer, on_deadline, &expired, nullptr);
  g_source_attach(timer, context);
  while (!done() && !expired) g_main_context_iteration(context, TRUE);
  // The timer points at the local `expired`, so it must not outlive this call.
  g_source_destroy(timer);
  g_source_unref(timer);
}

void wake() { g_main_context_wakeup(g_main_context_default()); }

}  // namespace kd::platform::gtk::main_loop_detail
