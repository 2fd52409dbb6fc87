#pragma once
// In-memory forms of the page-facing platform services: dialogs that tests answer, a clipboard,
// the window state service and an updater that plays back a scripted release.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dialogs.hpp"
#include "platform/page_clipboard.hpp"
#include "platform/services.hpp"
#include "platform/window_states.hpp"

namespace kd::platform::fake {

// Dialogs stay open until the test answers them, oldest first.
class FakeDialogs final : public Dialogs {
 public:
  enum class Kind { open, save, message, confirm };
  struct Shown {
    Kind kind = Kind::open;
    std::string parent;
    OpenDialogOptions open;
    SaveDialogOptions save;
    MessageOptions message;
  };

  void open(std::string_view parent, OpenDialogOptions options, PathsDone done) override;
  void save(std::string_view parent, SaveDialogOptions options, PathDone done) override;
  void message(std::string_view parent, MessageOptions options, std::function<void()> done) override;
  void confirm(std::string_view parent, MessageOptions options, std::function<void(bool)> done) override;

  // Every dialog shown so far, in order.
  std::vector<Shown> shown() const;
  std::size_t open_count() const;
  // Waits until at least `count` dialogs are open.
  bool wait_open(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  // Answer the oldest open dialog; false (and nothing answered) when it is of another kind or
  // none is open. A message is closed by close_message; `fail_*` make it report an error.
  bool answer_open(std::optional<std::vector<std::string>> paths);
  bool answer_save(std::optional<std::string> path);
  bool close_message();
  bool answer_confirm(bool ok);
  bool fail_file_dialog(std::string error);

 private:
  struct Pending {
    Kind kind;
    PathsDone paths;
    PathDone path;
    std::function<void()> closed;
    std::function<void(bool)> answered;
  };
  std::optional<Pending> take(Kind kind);
  std::optional<Pending> take_file();
  void push(Shown shown, Pending pending);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Shown> shown_;
  std::deque<Pending> pending_;
};

class FakePageClipboard final : public PageClipboard {
 public:
  Result<std::optional<std::string>> read_text() override;
  Status write_text(std::string_view text) override;
  Result<std::optional<RgbaImage>> read_image() override;

  // What the clipboard holds; writes replace both.
  void set_text(std::optional<std::string> text);
  void set_image(std::optional<RgbaImage> image);
  std::optional<std::string> text() const;
  // Every call fails with this text when set.
  void set_unreachable(std::optional<std::string> text);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
  std::optional<RgbaImage> image_;
  std::optional<std::string> unreachable_;
};

class FakeWindowStates final : public WindowStates {
 public:
  std::string file_name() const override { return std::string(kWindowStateFileName); }
  Status save() override;
  Status restore(std::string_view label, unsigned flags) override;

  int saves() const;
  // "label:flags" for every restore.
  std::vector<std::string> restores() const;
  void set_failure(std::optional<std::string> text);

 private:
  mutable std::mutex mutex_;
  int saves_ = 0;
  std::vector<std::string> restores_;
  std::optional<std::string> failure_;
};

// Plays back a scripted feed: check answers `release` (or fails), download reports the scripted
// events (or fails), install counts. Keeps the checked release and the downloaded flag like the
// real updater.
class FakeReleaseUpdater final : public Updater {
 public:
  struct Script {
    std::optional<UpdateRelease> release = std::nullopt;
    std::optional<std::string> check_failure = std::nullopt;
    std::optional<std::uint64_t> content_length = std::nullopt;
    std::vector<std::uint64_t> chunks = {};
    std::optional<std::string> download_failure = std::nullopt;
    std::optional<std::string> install_failure = std::nullopt;
  };

  std::string feed_url() const override { return "https://updates.invalid/feed"; }
  Result<std::optional<UpdateRelease>> check(std::chrono::milliseconds timeout) override;
  Status download(std::chrono::milliseconds timeout, const std::function<void(const DownloadEvent&)>& on_event) override;
  Status install() override;

  void set_script(Script script);
  int installs() const;
  // The time-outs the calls were given, in order.
  std::vector<std::chrono::milliseconds> timeouts() const;

 private:
  mutable std::mutex mutex_;
  Script script_;
  std::optional<UpdateRelease> checked_;
  bool downloaded_ = false;
  int installs_ = 0;
  std::vector<std::chrono::milliseconds> timeouts_;
};

}  // namespace kd::platform::fake
