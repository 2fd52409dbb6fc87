/*
 * Answers one browser connection from a second thread, which sleeps on a one-shot channel until an
 * outcome is sent, the channel is closed or the deadline passes. The constructor fills the shared
 * state before the thread starts; after that the owner touches only the channel, whose fields are
 * guarded by its mutex. finish() and the destructor settle the channel first and then join, or run
 * the same code inline when no thread exists, so the connection is closed before the object goes
 * away.
 */
#include "browser_login/page_thread.hpp"

#include <system_error>

namespace kd::browser_login {

void OutcomeChannel::send(std::optional<Page> page) {
  {
    std::lock_guard lock(mutex_);
    if (has_value_ || closed_) return;
    has_value_ = true;
    page_ = page;
  }
  changed_.notify_all();
}

void OutcomeChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

OutcomeChannel::Received OutcomeChannel::receive(std::chrono::steady_clock::time_point deadline,
                                                 std::optional<Page>& page) {
  std::unique_lock lock(mutex_);
  // The predicate is tested before sleeping and after each wake-up, so an outcome sent before the
  // receiver arrives is not missed. False means the deadline passed with neither flag set.
  bool settled = changed_.wait_until(lock, deadline, [this] { return has_value_ || closed_; });
  if (has_value_) {
    page = page_;
    return Received::value;
  }
  // The receiver gives up: whatever comes later is dropped.
  closed_ = true;
  return settled ? Received::closed : Received::timed_out;
}

std::string page_thread_response(OutcomeChannel::Received received, const std::optional<Page>& page,
                                 PageLanguage language, const std::string& product_name) {
  switch (received) {
    case OutcomeChannel::Received::value:
      if (!page) return std::string(kSuccessReply);
      return page_response(*page, language, product_name);
    case OutcomeChannel::Received::timed_out: return page_response(Page::check_app, language, product_name);
    case OutcomeChannel::Received::closed: break;
  }
  return page_response(Page::see_app, language, product_name);
}

PageThread::PageThread(Socket connection, PageLanguage language, std::string product_name,
                       std::chrono::milliseconds wait)
    : shared_(std::make_shared<Shared>()) {
  shared_->connection = std::move(connection);
  shared_->language = language;
  shared_->product_name = std::move(product_name);
  shared_->deadline = std::chrono::steady_clock::now() + wait;
  try {
    thread_ = std::thread([shared = shared_] { run(shared); });
  } catch (const std::system_error&) {
    // No thread: finish() answers on the caller's thread.
  }
}

PageThread::~PageThread() {
  if (finished_) return;
  // Left without an outcome: the closed channel makes the thread answer with see_app at once.
  finished_ = true;
  // Must come before the join, which would otherwise last until the deadline.
  shared_->channel.close();
  if (thread_.joinable()) {
    thread_.join();
  } else {
    run(shared_);
  }
}

void PageThread::run(const std::shared_ptr<Shared>& shared) {
  try {
    std::optional<Page> page;
    auto received = shared->channel.receive(shared->deadline, page);
    write_all(shared->connection, page_thread_response(received, page, shared->language, shared->product_name));
  } catch (...) {
    // Nothing can be answered (out of memory); the browser sees the connection close.
  }
  // Outside the try block, so the connection is also closed after an exception.
  close_after_answer(shared->connection);
}

void PageThread::finish(std::optional<Page> outcome) {
  if (finished_) return;
  finished_ = true;
  shared_->channel.send(outcome);
  if (thread_.joinable()) {
    thread_.join();
  } else {
    // The channel already holds a value here, so receive() returns without waiting.
    run(shared_);
  }
}

}  // namespace kd::browser_login
