#pragma once
// The system's file and message dialogs as pages use them: open (files or folders, one or several,
// filtered by extension), save (a default name, filters), a message with OK, and a question with
// OK and Cancel. Every dialog is asynchronous: the call shows it and returns; `done` runs on the
// main thread once the user closes it. Calls are made on the main thread.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kd::platform {

struct FileFilter {
  std::string name;
  // Extensions without the dot ("kdawn"), matched without regard to case; "*" matches every file.
  std::vector<std::string> extensions;
};

struct OpenDialogOptions {
  std::string title;         // "" for the platform's own
  std::string default_path;  // a folder to start in, or a file to preselect; "" for none
  bool directory = false;    // choose folders instead of files
  bool multiple = false;
  std::vector<FileFilter> filters;
};

struct SaveDialogOptions {
  std::string title;
  // A file name, or a path whose folder the dialog starts in and whose name it proposes.
  std::string default_path;
  std::vector<FileFilter> filters;
};

enum class MessageKind { info, warning, error };

struct MessageOptions {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::info;
  std::string ok_label;      // "" for the platform's own "OK"
  std::string cancel_label;  // questions only; "" for the platform's own "Cancel"
};

// The chosen paths (UTF-8), or nothing when the user cancelled; an error text when the dialog
// could not be shown or its answer cannot be passed on.
using PathsDone = std::function<void(Result<std::optional<std::vector<std::string>>>)>;
using PathDone = std::function<void(Result<std::optional<std::string>>)>;

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // `parent` is the label of the window the dialog belongs to (modal for it when it exists).
  virtual void open(std::string_view parent, OpenDialogOptions options, PathsDone done) = 0;
  virtual void save(std::string_view parent, SaveDialogOptions options, PathDone done) = 0;
  virtual void message(std::string_view parent, MessageOptions options, std::function<void()> done) = 0;
  // `done(true)` only when the user chose OK.
  virtual void confirm(std::string_view parent, MessageOptions options, std::function<void(bool)> done) = 0;
};

// The user's folders a file dialog may start in; empty when the desktop names none.
struct UserFolders {
  std::string pictures;
  std::string documents;
  std::string home;
};

// Where a dialog starts when the page names no folder (no default path, or a bare file name):
// the pictures folder for a picture's name and for a folder choice (media are saved there), the
// documents folder for any other file and when there is no pictures folder, else the home folder.
// Never the process's working directory.
std::string start_folder(std::string_view file_name, bool choosing_folder, const UserFolders& folders);

// Whether an extension can be used in a filter: "*", or 1 to 32 ASCII letters, digits, "-", "_"
// and "+", optionally with inner dots ("tar.gz").
bool valid_filter_extension(std::string_view extension);

}  // namespace kd::platform
