/*
 * Shows GTK file choosers, message boxes and a web view's alert and confirm boxes, with each call
 * returning while its dialog is still open. Each dialog carries a heap-allocated state with the
 * caller's callback, attached to it as object data. The "response" handler answers through
 * finish() and then destroys the dialog; finalizing the dialog runs a release function that
 * answers as cancelled if nothing has answered yet, then frees the state. The answered flag,
 * shared by both paths, keeps the callback to a single call. File choosers meet in run_chooser,
 * message and script boxes in show_message_dialog.
 */
#include "platform/gtk/gtk_dialogs.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <vector>

namespace kd::platform::gtk {

namespace {

// GTK's own translation of its button texts.
const char* gtk_text(const char* text) { return g_dgettext("gtk30", text); }

// What a file chooser hands back when it closes; owned by the dialog.
struct FileChooserState {
  bool multiple = false;
  PathsDone done;
  // Shared by the response handler and the release function: whichever comes first answers, and
  // the other then does nothing.
  bool answered = false;
};

// The flag goes up before the callback runs, so a callback that throws, or that leads back here,
// is not called a second time.
void finish(FileChooserState& state, Result<std::optional<std::vector<std::string>>> result) {
  if (state.answered) return;
  state.answered = true;
  try {
    state.done(std::move(result));
  } catch (...) {
    // No exception may cross into GLib.
  }
}

// Sorts GTK's list into three outcomes: an error, no value when the list is empty, or the paths.
// One name that is not valid UTF-8 fails the whole choice; the valid ones are not handed on alone.
Result<std::optional<std::vector<std::string>>> chosen_paths(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  GSList* files = gtk_file_chooser_get_filenames(chooser);
  bool readable = true;
  for (GSList* f = files; f != nullptr; f = f->next) {
    auto* name = static_cast<char*>(f->data);
    if (!g_utf8_validate(name, -1, nullptr)) readable = false;
    if (readable) paths.emplace_back(name);
    // The names and the list nodes both belong to the caller, so the loop goes on after a bad name
    // to free the remaining ones.
    g_free(name);
  }
  g_slist_free(files);
  if (!readable) return fail("The chosen path is not valid UTF-8 and cannot be passed on");
  if (paths.empty()) return std::optional<std::vector<std::string>>();
  return std::optional<std::vector<std::string>>(std::move(paths));
}

void on_file_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* state = static_cast<FileChooserState*>(data);
  if (response == GTK_RESPONSE_ACCEPT) {
    finish(*state, chosen_paths(GTK_FILE_CHOOSER(dialog)));
  } else {
    // Any response but accept lands here, including the delete event sent when the user closes the
    // window. It counts as a success that holds no value, not as an error.
    finish(*state, std::optional<std::vector<std::string>>());
  }
  // Destroying has to come after the answer: it can finalize the dialog, which reports a cancel if
  // nothing was answered and frees the state.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Runs once, when the dialog is finalized: a dialog that went with its window counts as cancelled.
void release_file_state(gpointer data) {
  // Takes the state back from the dialog, so it is freed on return, after the last chance to
  // answer.
  std::unique_ptr<FileChooserState> state(static_cast<FileChooserState*>(data));
  finish(*state, std::optional<std::vector<std::string>>());
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    std::string name = f.name;
    if (name.empty()) {
      // A filter without a name is labelled with its patterns: the extensions png and jpg give
      // "*.png, *.jpg".
      for (const auto& e : f.extensions) name += (name.empty() ? "*." : ", *.") + e;
    }
    gtk_file_filter_set_name(filter, name.c_str());
    for (const auto& e : f.extensions) gtk_file_filter_add_pattern(filter, case_insensitive_pattern(e).c_str());
    // The chooser takes over the new filter's floating reference, so there is nothing to release
    // here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

GtkWidget* new_chooser(_GtkWindow* parent, const std::string& title, GtkFileChooserAction action, const char* accept) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), parent, action, gtk_text("_Cancel"),
                                                  GTK_RESPONSE_CANCEL, gtk_text(accept), GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // When the parent goes, this dialog goes too, and the caller gets its answer through
  // release_file_state.
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  // Keeps the choice to files with a local path, which is what chosen_paths reads.
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  return dialog;
}

void run_chooser(GtkWidget* dialog, FileChooserState* state) {
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_response), state);
  // From here the dialog owns the state. The signal handler only borrows it, which works because
  // the state lives until the dialog is finalized.
  g_object_set_data_full(G_OBJECT(dialog), "kd-dialog-state", state, release_file_state);
  gtk_widget_show(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

// ---- Message dialogs -----------------------------------------------------------------------------

struct MessageState {
  std::function<void(bool)> done;
  bool answered = false;
};

// Follows the same single-answer rule as the file chooser's finish(), with false standing for a
// cancel.
void finish(MessageState& state, bool ok) {
  if (state.answered) return;
  state.answered = true;
  try {
    state.done(ok);
  } catch (...) {
  }
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  // Only the OK button gives true; Cancel and closing the window both give false.
  finish(*static_cast<MessageState*>(data), response == GTK_RESPONSE_OK);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void release_message_state(gpointer data) {
  std::unique_ptr<MessageState> state(static_cast<MessageState*>(data));
  finish(*state, false);
}

GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::warning: return GTK_MESSAGE_WARNING;
    case MessageKind::error: return GTK_MESSAGE_ERROR;
    // Leaves the switch for the final return, which also serves as the result for a value outside
    // the listed kinds.
    case MessageKind::info: break;
  }
  return GTK_MESSAGE_INFO;
}

// ---- Script dialogs ------------------------------------------------------------------------------

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) {
  const bool native = GPOINTER_TO_INT(data) != 0;
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  if (!native) return TRUE;  // handled: closes at once, a confirm answering false
  try {
    MessageOptions options;
    options.message = webkit_script_dialog_get_message(dialog);
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkWindow* parent = GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
    if (parent != nullptr && gtk_window_get_title(parent) != nullptr) options.title = gtk_window_get_title(parent);
    const bool question = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
    // The extra reference lets this handler return before the user has answered, as WebKit then
    // waits for the dialog to be closed. The callback below closes it and drops the reference, and
    // because finish() calls it once, both happen once.
    webkit_script_dialog_ref(dialog);
    show_message_dialog(parent, options, question, [dialog, question](bool ok) {
      // The answer has to be set before the close, which is what lets the page's script go on.
      if (question) webkit_script_dialog_confirm_set_confirmed(dialog, ok ? TRUE : FALSE);
      webkit_script_dialog_close(dialog);
      webkit_script_dialog_unref(dialog);
    });
  } catch (...) {
    return FALSE;
  }
  return TRUE;
}

}  // namespace

// Turns each ASCII letter into a set of its two cases and puts pattern characters in brackets of
// their own. Other bytes pass unchanged, so UTF-8 sequences stay whole: "7z" gives "*.7[zZ]". A
// lone "*" gives "*", which also matches names without a dot.
std::string case_insensitive_pattern(std::string_view extension) {
  if (extension == "*") return "*";
  std::string out = "*.";
  for (char c : extension) {
    const auto u = static_cast<unsigned char>(c);
    if (g_ascii_isalpha(u)) {
      out += '[';
      out += static_cast<char>(g_ascii_tolower(u));
      out += static_cast<char>(g_ascii_toupper(u));
      out += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// The desktop's folders that exist (XDG user directories), for start_folder.
UserFolders user_folders() {
  // A folder that is not configured or not on disk becomes an empty string, so start_folder can
  // tell it is missing. The home directory is passed on without this check.
  auto existing = [](GUserDirectory which) {
    const char* dir = g_get_user_special_dir(which);
    return dir != nullptr && g_file_test(dir, G_FILE_TEST_IS_DIR) ? std::string(dir) : std::string();
  };
  return {existing(G_USER_DIRECTORY_PICTURES), existing(G_USER_DIRECTORY_DOCUMENTS), g_get_home_dir()};
}

}  // namespace

GtkDialogs::GtkDialogs(std::function<_GtkWindow*(std::string_view label)> window_of) : window_of_(std::move(window_of)) {}

void GtkDialogs::open(std::string_view parent, OpenDialogOptions options, PathsDone done) {
  const GtkFileChooserAction action = options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkWidget* dialog = new_chooser(window_of_(parent), options.title, action, options.directory ? "_Select" : "_Open");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, options.multiple ? TRUE : FALSE);
  if (!options.directory) add_filters(chooser, options.filters);
  if (!options.default_path.empty()) {
    // An existing folder is opened; any other absolute path is handed over as the file to select.
    // A relative path that is not a folder is ignored, leaving GTK's own starting place.
    if (g_file_test(options.default_path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, options.default_path.c_str());
    } else if (g_path_is_absolute(options.default_path.c_str())) {
      gtk_file_chooser_set_filename(chooser, options.default_path.c_str());
    }
  } else if (options.directory) {
    gtk_file_chooser_set_current_folder(chooser, start_folder("", true, user_folders()).c_str());
  }
  run_chooser(dialog, new FileChooserState{options.multiple, std::move(done)});
}

void GtkDialogs::save(std::string_view parent, SaveDialogOptions options, PathDone done) {
  GtkWidget* dialog = new_chooser(window_of_(parent), options.title, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, options.filters);
  if (!options.default_path.empty()) {
    // Splits the path for the case where it is not itself a folder. "/tmp/a.png" gives "/tmp" and
    // "a.png"; a bare "a.png" gives "." and "a.png", and since "." is not absolute, start_folder
    // picks the folder from the name.
    gchar* folder = g_path_get_dirname(options.default_path.c_str());
    gchar* name = g_path_get_basename(options.default_path.c_str());
    if (g_path_is_absolute(options.default_path.c_str()) && g_file_test(options.default_path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, options.default_path.c_str());
    } else {
      if (g_path_is_absolute(folder) && g_file_test(folder, G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(chooser, folder);
      } else {
        gtk_file_chooser_set_current_folder(chooser, start_folder(name, false, user_folders()).c_str());
      }
      // Sets the text of the name entry, which works for a file that does not exist yet.
      gtk_file_chooser_set_current_name(chooser, name);
    }
    g_free(folder);
    g_free(name);
  } else {
    gtk_file_chooser_set_current_folder(chooser, start_folder("", false, user_folders()).c_str());
  }
  // Narrows the list answer to one path. front() has an element to return because chosen_paths
  // reports an empty list as no value.
  auto paths_done = [done = std::move(done)](Result<std::optional<std::vector<std::string>>> chosen) {
    if (!chosen) return done(fail(chosen.error()));
    if (!*chosen) return done(std::optional<std::string>());
    done(std::optional<std::string>((*chosen)->front()));
  };
  run_chooser(dialog, new FileChooserState{false, std::move(paths_done)});
}

void show_message_dialog(_GtkWindow* parent, const MessageOptions& options, bool question, std::function<void(bool)> done) {
  // The message goes through "%s", so a percent sign in it is shown as text and not read as a
  // format.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, message_type(options.kind),
                                             GTK_BUTTONS_NONE, "%s", options.message.c_str());
  if (!options.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
  if (question) {
    gtk_dialog_add_button(GTK_DIALOG(dialog),
                          options.cancel_label.empty() ? gtk_text("_Cancel") : options.cancel_label.c_str(),
                          GTK_RESPONSE_CANCEL);
  }
  gtk_dialog_add_button(GTK_DIALOG(dialog), options.ok_label.empty() ? gtk_text("_OK") : options.ok_label.c_str(),
                        GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  auto* state = new MessageState{std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), state);
  g_object_set_data_full(G_OBJECT(dialog), "kd-dialog-state", state, release_message_state);
  gtk_widget_show(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

void GtkDialogs::message(std::string_view parent, MessageOptions options, std::function<void()> done) {
  // The answer is dropped: done runs once the box is gone, whichever way it was closed.
  show_message_dialog(window_of_(parent), options, false, [done = std::move(done)](bool) { done(); });
}

void GtkDialogs::confirm(std::string_view parent, MessageOptions options, std::function<void(bool)> done) {
  show_message_dialog(window_of_(parent), options, true, std::move(done));
}

void install_script_dialogs(_WebKitWebView* view, bool native) {
  // The flag travels inside the user-data pointer itself, so nothing is allocated and nothing has
  // to be freed with the view.
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), GINT_TO_POINTER(native ? 1 : 0));
}

}  // namespace kd::platform::gtk
