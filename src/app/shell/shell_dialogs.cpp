// The dialog family of shell services: the dialog is shown on the main thread and the reply goes
// out when the user closes it.
#include <filesystem>
#include <system_error>

#include "app/state/services.hpp"
#include "app/shell/shell_platform_services.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace kd::app {

namespace {

// Turns the optional `filters` argument into platform filters, one per list item in the same
// order; a missing argument gives an empty list. The first bad entry refuses the whole call, so a
// dialog does not open with only some of its filters.
Result<std::vector<platform::FileFilter>> read_filters(const Args& args) {
  const auto value = KD_TRY(args.optional_value("filters"));
  std::vector<platform::FileFilter> out;
  if (!value) return out;
  const json::Value& list = *value;
  auto bad = [&](std::string_view why) { return fail(args.invalid_text("filters", why)); };
  if (!list.is_array()) return bad("expected a sequence of filters");
  for (const auto& item : list) {
    if (!item.is_object()) return bad("expected a filter object");
    platform::FileFilter filter;
    if (auto name = item.find("name"); name != item.end() && !name->is_null()) {
      if (!name->is_string()) return bad("a filter name must be a string");
      filter.name = name->get<std::string>();
    }
    auto extensions = item.find("extensions");
    if (extensions == item.end() || !extensions->is_array()) return bad("a filter needs a sequence of extensions");
    for (const auto& e : *extensions) {
      if (!e.is_string()) return bad("an extension must be a string");
      const std::string text(e.get_ref<const json::String&>());
      if (!platform::valid_filter_extension(text)) return bad("invalid extension `" + text + "`");
      filter.extensions.push_back(text);
    }
    // An empty `extensions` array passes the loop above without a complaint, so it is refused
    // here.
    if (filter.extensions.empty()) return bad("a filter needs at least one extension");
    out.push_back(std::move(filter));
  }
  return out;
}

// Reads what message and confirm dialogs share. `cancelLabel` is looked at only for a question, so
// a plain message that carries one, even of the wrong type, is not refused. A title or label that
// is not given goes on as an empty string.
Result<platform::MessageOptions> read_message(const Args& args, bool question) {
  platform::MessageOptions options;
  options.message = KD_TRY(args.string("message"));
  options.title = KD_TRY(args.optional_string("title")).value_or("");
  const std::string k = KD_TRY(args.optional_string("kind")).value_or("info");
  if (k == "info") {
    options.kind = platform::MessageKind::info;
  } else if (k == "warning") {
    options.kind = platform::MessageKind::warning;
  } else if (k == "error") {
    options.kind = platform::MessageKind::error;
  } else {
    return fail(args.invalid_text("kind", "unknown kind `" + k + "`, expected info, warning or error"));
  }
  options.ok_label = KD_TRY(args.optional_string("okLabel")).value_or("");
  if (question) options.cancel_label = KD_TRY(args.optional_string("cancelLabel")).value_or("");
  return options;
}

// The completion of a saved name: `extension` is added to a chosen name that lacks it, and `replace`
// is asked before such a completed name replaces an existing file.
struct Completion {
  std::string extension;  // "" for none
  // When unset, a completed name is answered without a question, even if a file already has it.
  std::optional<platform::MessageOptions> replace;
};

// Reads how a saved name is to be completed; both parts are optional, and a null `replace` counts
// as missing. `*` has a check of its own because it names no ending that could be appended.
// finish_save puts in the dot itself.
Result<Completion> read_completion(const Args& args) {
  Completion out;
  const auto extension = KD_TRY(args.optional_string("extension"));
  if (extension) {
    if (*extension == "*" || !platform::valid_filter_extension(*extension))
      return fail(args.invalid_text("extension", "invalid extension `" + *extension + "`"));
    out.extension = *extension;
  }
  const auto replace = KD_TRY(args.optional_value("replace"));
  if (replace && !replace->is_null()) {
    const json::Value& question = *replace;
    auto bad = [&](std::string_view why) { return fail(args.invalid_text("replace", why)); };
    if (!question.is_object()) return bad("expected a question object");
    platform::MessageOptions options;
    options.kind = platform::MessageKind::warning;
    // Copies one string of the question into `into`. A missing or null key leaves `into` as it was
    // and fails only when `required`; a value of another type fails either way.
    auto text = [&](const char* key, std::string& into, bool required) -> bool {
      auto it = question.find(key);
      if (it == question.end() || it->is_null()) return !required;
      if (!it->is_string()) return false;
      into = it->get<std::string>();
      return true;
    };
    if (!text("message", options.message, true)) return bad("a question needs a message string");
    if (!text("okLabel", options.ok_label, false) || !text("cancelLabel", options.cancel_label, false))
      return bad("labels must be strings");
    out.replace = std::move(options);
  }
  return out;
}

// Looks for a dot right before the tail, then compares the tail without regard to case. For
// `photo.PNG` and `png` the sizes are 9 and 3, so index 5 must hold the dot and `PNG` matches. The
// size check comes first, since a name no longer than the extension would wrap the index below
// zero.
bool ends_with_extension(std::string_view name, std::string_view extension) {
  if (name.size() <= extension.size() || name[name.size() - extension.size() - 1] != '.') return false;
  return text::equals_ignoring_case(name.substr(name.size() - extension.size()), extension);
}

// Answers a save dialog's choice, completed as the page asked.
void finish_save(platform::Dialogs* dialogs, const std::string& parent, const Completion& completion, std::string path,
                 const ReplyFn& reply) {
  const std::filesystem::path chosen(path);
  const std::string name = chosen.filename().string();
  // The path goes back as chosen when no extension was asked for, when it ends in a separator and
  // so has no file name, or when the name already has the extension.
  if (completion.extension.empty() || name.empty() || ends_with_extension(name, completion.extension))
    return reply(Reply::json(json::Value(path)));
  path += "." + completion.extension;
  std::error_code ec;
  // The extension was added after the dialog closed, so the dialog never saw this path.
  // symlink_status does not follow links, so a link whose target is gone still counts as taken.
  const bool taken = std::filesystem::exists(std::filesystem::symlink_status(path, ec));
  if (!taken || !completion.replace) return reply(Reply::json(json::Value(path)));
  platform::MessageOptions question = *completion.replace;
  const std::string shown = name + "." + completion.extension;
  // Puts the completed name in place of each `{name}`, which is 6 characters long. The search goes
  // on behind the inserted text, so a file that is itself called `{name}` cannot keep the loop
  // running. With `report` and `txt`, `Replace {name}?` becomes `Replace report.txt?`.
  for (std::size_t at = question.message.find("{name}"); at != std::string::npos;
       at = question.message.find("{name}", at + shown.size())) {
    question.message.replace(at, 6, shown);
  }
  dialogs->confirm(parent, std::move(question), [reply, path](bool replace) {
    reply(replace ? Reply::json(json::Value(path)) : Reply::null());
  });
}

// Runs `show` on the main thread (at once when already there).
void on_main(Services& services, std::function<void()> show, const ReplyFn& reply) {
  auto& shell = services.shell();
  if (shell.on_main_thread()) return show();
  // A failed post is answered from here, which is why callers copy `reply` into `show` and do not
  // move it.
  if (auto posted = shell.post_main(std::move(show)); !posted) reply(Reply::error(posted.error()));
}

}  // namespace

// Arguments are read before on_main, so a bad one is answered without a dialog. The closures may
// run after this function has returned, so they own their options, parent name and reply;
// `dialogs` is a bare pointer and must outlive them. An operation other than open, save and
// confirm is shown as a message.
void run_dialog_service(Services& services, std::string_view operation, Call call, ReplyFn reply) {
  platform::Dialogs* dialogs = services.dialogs();
  if (dialogs == nullptr) return reply(Reply::error("Dialogs are unavailable"));
  Args args(call);
  const std::string parent = call.window;

  if (operation == "open" || operation == "save") {
    const auto title = KD_TRY_ELSE(args.optional_string("title"), refused(reply));
    const auto default_path = KD_TRY_ELSE(args.optional_string("defaultPath"), refused(reply));
    auto filters = KD_TRY_ELSE(read_filters(args), refused(reply));
    if (operation == "save") {
      auto completion = KD_TRY_ELSE(read_completion(args), refused(reply));
      platform::SaveDialogOptions options{title.value_or(""), default_path.value_or(""), std::move(filters)};
      return on_main(
          services,
          [dialogs, parent, options = std::move(options), completion = std::move(completion), reply]() mutable {
            dialogs->save(parent, std::move(options),
                          [dialogs, parent, completion, reply](Result<std::optional<std::string>> chosen) {
                            auto path = KD_TRY_ELSE(std::move(chosen), refused(reply));
                            if (!path) return reply(Reply::null());
                            finish_save(dialogs, parent, completion, std::move(*path), reply);
                          });
          },
          reply);
    }
    const auto directory = KD_TRY_ELSE(args.optional_boolean("directory"), refused(reply));
    const auto multiple = KD_TRY_ELSE(args.optional_boolean("multiple"), refused(reply));
    platform::OpenDialogOptions options{title.value_or(""), default_path.value_or(""), directory.value_or(false),
                                        multiple.value_or(false), std::move(filters)};
    // Read before `options` moves into the closure, because the shape of the answer depends on it
    // once the dialog has closed.
    const bool many = options.multiple;
    return on_main(
        services,
        [dialogs, parent, options = std::move(options), many, reply]() mutable {
          dialogs->open(parent, std::move(options),
                        [reply, many](Result<std::optional<std::vector<std::string>>> chosen) {
                          auto paths = KD_TRY_ELSE(std::move(chosen), refused(reply));
                          // An empty choice counts as cancelled, which also gives front() below
                          // the one path it needs.
                          if (!paths || paths->empty()) return reply(Reply::null());
                          if (!many) return reply(Reply::json(json::Value(paths->front())));
                          json::Value list = json::Value::array();
                          for (auto& path : *paths) list.push_back(std::move(path));
                          reply(Reply::json(list));
                        });
        },
        reply);
  }

  const bool question = operation == "confirm";
  auto options = KD_TRY_ELSE(read_message(args, question), refused(reply));
  if (question) {
    return on_main(
        services,
        [dialogs, parent, options = std::move(options), reply]() mutable {
          dialogs->confirm(parent, std::move(options),
                           [reply](bool confirmed) { reply(Reply::json(json::Value(confirmed))); });
        },
        reply);
  }
  on_main(
      services,
      [dialogs, parent, options = std::move(options), reply]() mutable {
        dialogs->message(parent, std::move(options), [reply] { reply(Reply::null()); });
      },
      reply);
}

}  // namespace kd::app
