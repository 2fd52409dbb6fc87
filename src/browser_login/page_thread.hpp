#pragma once
// The short-lived thread that answers a valid callback: it waits (at most a few seconds) for the
// sign-in's outcome and writes the result page, or the success reply, to the browser, so the
// browser gets an answer even while the code exchange is slow.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "browser_login/language.hpp"
#include "browser_login/loopback.hpp"
#include "browser_login/result_page.hpp"

namespace kd::browser_login {

// A one-shot channel carrying an optional page (none meaning success).
class OutcomeChannel {
 public:
  // Sends the outcome; a second send, or one after the receiver gave up, is ignored.
  void send(std::optional<Page> page);
  // Closes the channel without a value (the receiver then answers at once).
  void close();

  enum class Received { value, closed, timed_out };
  Received receive(std::chrono::steady_clock::time_point deadline, std::optional<Page>& page);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool has_value_ = false;
  bool closed_ = false;
  std::optional<Page> page_;
};

// The response for what the channel gave: the success reply, a page, check_app after the
// deadline, or see_app for a channel closed without a value.
std::string page_thread_response(OutcomeChannel::Received received, const std::optional<Page>& page,
                                 PageLanguage language, const std::string& product_name);

class PageThread {
 public:
  // Starts the thread with the accepted connection. If no thread can be started, the answer is
  // written by finish() on the caller's thread instead.
  PageThread(Socket connection, PageLanguage language, std::string product_name, std::chrono::milliseconds wait);
  ~PageThread();
  PageThread(const PageThread&) = delete;
  PageThread& operator=(const PageThread&) = delete;

  // Hands over the outcome (none for success), waits for the answer to be written, and closes the
  // connection.
  void finish(std::optional<Page> outcome);

 private:
  struct Shared {
    OutcomeChannel channel;
    Socket connection;
    PageLanguage language;
    std::string product_name;
    std::chrono::steady_clock::time_point deadline;
  };
  static void run(const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  bool finished_ = false;
};

}  // namespace kd::browser_login
