#pragma once
// The dialogs on GTK: file choosers and message dialogs, modal for their window and never run in
// a nested loop; the answer is handed on from the dialog's "response" signal. Also the web views'
// own alert and confirm boxes, shown as the same GTK message dialogs. Main thread only.
// This header includes no GTK or WebKit headers.
#include <functional>
#include <string>
#include <string_view>

#include "platform/dialogs.hpp"

struct _GtkWindow;
struct _WebKitWebView;

namespace kd::platform::gtk {

class GtkDialogs final : public Dialogs {
 public:
  // `window_of` finds the GTK window of a label (null when there is none).
  explicit GtkDialogs(std::function<_GtkWindow*(std::string_view label)> window_of);

  void open(std::string_view parent, OpenDialogOptions options, PathsDone done) override;
  void save(std::string_view parent, SaveDialogOptions options, PathDone done) override;
  void message(std::string_view parent, MessageOptions options, std::function<void()> done) override;
  void confirm(std::string_view parent, MessageOptions options, std::function<void(bool)> done) override;

 private:
  std::function<_GtkWindow*(std::string_view)> window_of_;
};

// Shows a message dialog (with Cancel when `question`) for `parent`; `done(ok)` when it closes.
void show_message_dialog(_GtkWindow* parent, const MessageOptions& options, bool question, std::function<void(bool)> done);

// The web view's alert and confirm boxes: as GTK message dialogs (OK; OK and Cancel) when
// `native` is set; otherwise they close at once (an alert shows nothing, a confirm answers false).
// Prompts and leave-page questions keep the web view's own form.
void install_script_dialogs(_WebKitWebView* view, bool native);

// The GTK file-name pattern matching `extension` without regard to ASCII case ("*.[pP][nN][gG]").
std::string case_insensitive_pattern(std::string_view extension);

}  // namespace kd::platform::gtk
