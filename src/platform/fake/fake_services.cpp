/*
 * Keeps the state of the dialogs, clipboard, window state service and updater in memory, each
 * class guarding its own state with one mutex. Showing a dialog records its options and queues its
 * callback; the test's answer takes the callback off the front of the queue and runs it. The
 * clipboard and window state calls of the service interface look at an optional failure text
 * before they touch anything. The updater plays its script through check, download and install,
 * and the later steps need what the earlier ones left behind.
 */
#include "platform/fake/fake_services.hpp"

namespace kd::platform::fake {

// ---- Dialogs -------------------------------------------------------------------------------------

void FakeDialogs::push(Shown shown, Pending pending) {
  {
    // Both lists grow under one lock, so a thread that sees the new pending dialog also finds it
    // in shown(). Answers shrink pending_ but leave shown_ alone.
    std::lock_guard lock(mutex_);
    shown_.push_back(std::move(shown));
    pending_.push_back(std::move(pending));
  }
  // Notified after the lock is released, so a woken waiter does not block on it at once. All are
  // woken because waiters may want different counts.
  changed_.notify_all();
}

void FakeDialogs::open(std::string_view parent, OpenDialogOptions options, PathsDone done) {
  Shown s{Kind::open, std::string(parent), std::move(options), {}, {}};
  // The callback's position picks its slot in Pending (paths, path, closed, answered). Only the
  // slot that belongs to the kind is filled, and the answering methods rely on that.
  push(std::move(s), Pending{Kind::open, std::move(done), {}, {}, {}});
}

void FakeDialogs::save(std::string_view parent, SaveDialogOptions options, PathDone done) {
  Shown s{Kind::save, std::string(parent), {}, std::move(options), {}};
  push(std::move(s), Pending{Kind::save, {}, std::move(done), {}, {}});
}

void FakeDialogs::message(std::string_view parent, MessageOptions options, std::function<void()> done) {
  Shown s{Kind::message, std::string(parent), {}, {}, std::move(options)};
  push(std::move(s), Pending{Kind::message, {}, {}, std::move(done), {}});
}

void FakeDialogs::confirm(std::string_view parent, MessageOptions options, std::function<void(bool)> done) {
  Shown s{Kind::confirm, std::string(parent), {}, {}, std::move(options)};
  push(std::move(s), Pending{Kind::confirm, {}, {}, {}, std::move(done)});
}

std::vector<FakeDialogs::Shown> FakeDialogs::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

std::size_t FakeDialogs::open_count() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

bool FakeDialogs::wait_open(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Counts the dialogs open now, not those shown so far: after two were shown and one answered, a
  // count of 2 waits for a third. Returns false when the limit passes first.
  return changed_.wait_for(lock, limit, [&] { return pending_.size() >= count; });
}

std::optional<FakeDialogs::Pending> FakeDialogs::take(Kind kind) {
  std::lock_guard lock(mutex_);
  // Only the front is looked at. With a message open ahead of a confirm, taking the confirm yields
  // nothing until the message is closed.
  if (pending_.empty() || pending_.front().kind != kind) return std::nullopt;
  Pending p = std::move(pending_.front());
  pending_.pop_front();
  return p;
}

std::optional<FakeDialogs::Pending> FakeDialogs::take_file() {
  std::lock_guard lock(mutex_);
  // Accepts either file kind, since fail_file_dialog does not say which one it expects.
  if (pending_.empty() || (pending_.front().kind != Kind::open && pending_.front().kind != Kind::save)) return std::nullopt;
  Pending p = std::move(pending_.front());
  pending_.pop_front();
  return p;
}

// The answers run outside the lock: they may show the next dialog.
bool FakeDialogs::answer_open(std::optional<std::vector<std::string>> paths) {
  // The dialog has left the queue before its callback runs, so open_count() no longer includes it
  // and a dialog shown by the callback joins at the back.
  auto p = take(Kind::open);
  if (!p) return false;
  p->paths(std::move(paths));
  return true;
}

bool FakeDialogs::answer_save(std::optional<std::string> path) {
  auto p = take(Kind::save);
  if (!p) return false;
  p->path(std::move(path));
  return true;
}

bool FakeDialogs::close_message() {
  auto p = take(Kind::message);
  if (!p) return false;
  p->closed();
  return true;
}

bool FakeDialogs::answer_confirm(bool ok) {
  auto p = take(Kind::confirm);
  if (!p) return false;
  p->answered(ok);
  return true;
}

bool FakeDialogs::fail_file_dialog(std::string error) {
  auto p = take_file();
  if (!p) return false;
  // The kind tells which slot holds the callback; the other one is empty.
  if (p->kind == Kind::open) {
    p->paths(fail(std::move(error)));
  } else {
    p->path(fail(std::move(error)));
  }
  return true;
}

// ---- Clipboard -----------------------------------------------------------------------------------

Result<std::optional<std::string>> FakePageClipboard::read_text() {
  std::lock_guard lock(mutex_);
  // An unreachable clipboard keeps its contents, and they can be read again once the failure text
  // is cleared.
  if (unreachable_) return fail(*unreachable_);
  return text_;
}

Status FakePageClipboard::write_text(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (unreachable_) return fail(*unreachable_);
  text_ = std::string(text);
  // Text written through the service replaces an image too, so a later read_image finds none.
  image_.reset();
  return ok();
}

Result<std::optional<RgbaImage>> FakePageClipboard::read_image() {
  std::lock_guard lock(mutex_);
  if (unreachable_) return fail(*unreachable_);
  return image_;
}

void FakePageClipboard::set_text(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  // Unlike write_text, this leaves the image in place, so a test can hold text and an image at
  // once.
  text_ = std::move(text);
}

void FakePageClipboard::set_image(std::optional<RgbaImage> image) {
  std::lock_guard lock(mutex_);
  image_ = std::move(image);
}

std::optional<std::string> FakePageClipboard::text() const {
  // Ignores the failure text, so a test can look at the contents while the service calls fail.
  std::lock_guard lock(mutex_);
  return text_;
}

void FakePageClipboard::set_unreachable(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  unreachable_ = std::move(text);
}

// ---- Window state --------------------------------------------------------------------------------

Status FakeWindowStates::save() {
  std::lock_guard lock(mutex_);
  // A failed save is not counted, and a failed restore below is not recorded.
  if (failure_) return fail(*failure_);
  ++saves_;
  return ok();
}

Status FakeWindowStates::restore(std::string_view label, unsigned flags) {
  std::lock_guard lock(mutex_);
  if (failure_) return fail(*failure_);
  // Label "main" with flags 5 is recorded as "main:5".
  restores_.push_back(std::string(label) + ":" + std::to_string(flags));
  return ok();
}

int FakeWindowStates::saves() const {
  std::lock_guard lock(mutex_);
  return saves_;
}

std::vector<std::string> FakeWindowStates::restores() const {
  std::lock_guard lock(mutex_);
  return restores_;
}

void FakeWindowStates::set_failure(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

// ---- Updater -------------------------------------------------------------------------------------

void FakeReleaseUpdater::set_script(Script script) {
  std::lock_guard lock(mutex_);
  // The checked release and the downloaded flag stay, so a test can change the script between two
  // steps, for example to make only the install fail.
  script_ = std::move(script);
}

Result<std::optional<UpdateRelease>> FakeReleaseUpdater::check(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mutex_);
  // Recorded before any failure is reported, so timeouts() lists failed calls too.
  timeouts_.push_back(timeout);
  // Earlier progress is dropped before the failure test: after a failed check, download and
  // install fail until another check finds a release.
  checked_.reset();
  downloaded_ = false;
  if (script_.check_failure) return fail(*script_.check_failure);
  checked_ = script_.release;
  return script_.release;
}

Status FakeReleaseUpdater::download(std::chrono::milliseconds timeout,
                                    const std::function<void(const DownloadEvent&)>& on_event) {
  Script script;
  {
    std::lock_guard lock(mutex_);
    timeouts_.push_back(timeout);
    downloaded_ = false;
    if (!checked_) return fail("No checked update");
    // Works on a copy so that the events run without the lock. The callback may then call this
    // object's other methods without deadlocking, and a script set meanwhile does not alter this
    // download.
    script = script_;
  }
  // The first event carries the total length, the others one chunk size each: chunks {3, 4} give
  // three events.
  on_event(DownloadEvent{true, script.content_length, 0});
  for (auto chunk : script.chunks) on_event(DownloadEvent{false, std::nullopt, chunk});
  // A scripted failure comes after all the chunks were reported, and leaves downloaded_ false.
  if (script.download_failure) return fail(*script.download_failure);
  std::lock_guard lock(mutex_);
  downloaded_ = true;
  return ok();
}

Status FakeReleaseUpdater::install() {
  std::lock_guard lock(mutex_);
  // Needs a release from check and a finished download after it. Neither is cleared here, so a
  // second install succeeds and counts again.
  if (!checked_ || !downloaded_) return fail("No verified update");
  if (script_.install_failure) return fail(*script_.install_failure);
  ++installs_;
  return ok();
}

int FakeReleaseUpdater::installs() const {
  std::lock_guard lock(mutex_);
  return installs_;
}

std::vector<std::chrono::milliseconds> FakeReleaseUpdater::timeouts() const {
  std::lock_guard lock(mutex_);
  return timeouts_;
}

}  // namespace kd::platform::fake
