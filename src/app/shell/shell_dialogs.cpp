// The dialog family of shell services: the dialog is shown on the main thread and the reply goes
// out when the user closes it.
#include "app/state/services.hpp"
#include "app/shell/shell_platform_services.hpp"
#include "core/json.hpp"

namespace kd::app {

namespace {

Result<std::vector<platform::FileFilter>> read_filters(const Args& args) {
  auto value = args.optional_value("filters");
  if (!value) return fail(value.error());
  std::vector<platform::FileFilter> out;
  if (!*value) return out;
  const json::Value& list = **value;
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
      const auto& text = e.get_ref<const std::string&>();
      if (!platform::valid_filter_extension(text)) return bad("invalid extension `" + text + "`");
      filter.extensions.push_back(text);
    }
    if (filter.extensions.empty()) return bad("a filter needs at least one extension");
    out.push_back(std::move(filter));
  }
  return out;
}

Result<platform::MessageOptions> read_message(const Args& args, bool question) {
  platform::MessageOptions options;
  auto message = args.string("message");
  if (!message) return fail(message.error());
  options.message = std::move(*message);
  auto title = args.optional_string("title");
  if (!title) return fail(title.error());
  options.title = title->value_or("");
  auto kind = args.optional_string("kind");
  if (!kind) return fail(kind.error());
  const std::string k = kind->value_or("info");
  if (k == "info") {
    options.kind = platform::MessageKind::info;
  } else if (k == "warning") {
    options.kind = platform::MessageKind::warning;
  } else if (k == "error") {
    options.kind = platform::MessageKind::error;
  } else {
    return fail(args.invalid_text("kind", "unknown kind `" + k + "`, expected info, warning or error"));
  }
  auto ok_label = args.optional_string("okLabel");
  if (!ok_label) return fail(ok_label.error());
  options.ok_label = ok_label->value_or("");
  if (question) {
    auto cancel_label = args.optional_string("cancelLabel");
    if (!cancel_label) return fail(cancel_label.error());
    options.cancel_label = cancel_label->value_or("");
  }
  return options;
}

// Runs `show` on the main thread (at once when already there).
void on_main(Services& services, std::function<void()> show, const ReplyFn& reply) {
  auto& shell = services.shell();
  if (shell.on_main_thread()) return show();
  if (auto posted = shell.post_main(std::move(show)); !posted) reply(Reply::error(posted.error()));
}

}  // namespace

void run_dialog_service(Services& services, std::string_view operation, Call call, ReplyFn reply) {
  platform::Dialogs* dialogs = services.dialogs();
  if (dialogs == nullptr) return reply(Reply::error("Dialogs are unavailable"));
  Args args(call);
  const std::string parent = call.window;

  if (operation == "open" || operation == "save") {
    auto title = args.optional_string("title");
    if (!title) return reply(Reply::error(title.error()));
    auto default_path = args.optional_string("defaultPath");
    if (!default_path) return reply(Reply::error(default_path.error()));
    auto filters = read_filters(args);
    if (!filters) return reply(Reply::error(filters.error()));
    if (operation == "save") {
      platform::SaveDialogOptions options{title->value_or(""), default_path->value_or(""), std::move(*filters)};
      return on_main(services, [dialogs, parent, options = std::move(options), reply]() mutable {
        dialogs->save(parent, std::move(options), [reply](Result<std::optional<std::string>> chosen) {
          if (!chosen) return reply(Reply::error(chosen.error()));
          reply(*chosen ? Reply::json(json::Value(**chosen)) : Reply::null());
        });
      }, reply);
    }
    auto directory = args.optional_boolean("directory");
    if (!directory) return reply(Reply::error(directory.error()));
    auto multiple = args.optional_boolean("multiple");
    if (!multiple) return reply(Reply::error(multiple.error()));
    platform::OpenDialogOptions options{title->value_or(""), default_path->value_or(""), directory->value_or(false),
                                        multiple->value_or(false), std::move(*filters)};
    const bool many = options.multiple;
    return on_main(services, [dialogs, parent, options = std::move(options), many, reply]() mutable {
      dialogs->open(parent, std::move(options), [reply, many](Result<std::optional<std::vector<std::string>>> chosen) {
        if (!chosen) return reply(Reply::error(chosen.error()));
        if (!*chosen || (*chosen)->empty()) return reply(Reply::null());
        if (!many) return reply(Reply::json(json::Value((*chosen)->front())));
        json::Value list = json::Value::array();
        for (auto& path : **chosen) list.push_back(std::move(path));
        reply(Reply::json(list));
      });
    }, reply);
  }

  const bool question = operation == "confirm";
  auto options = read_message(args, question);
  if (!options) return reply(Reply::error(options.error()));
  if (question) {
    return on_main(services, [dialogs, parent, options = std::move(*options), reply]() mutable {
      dialogs->confirm(parent, std::move(options), [reply](bool confirmed) { reply(Reply::json(json::Value(confirmed))); });
    }, reply);
  }
  on_main(services, [dialogs, parent, options = std::move(*options), reply]() mutable {
    dialogs->message(parent, std::move(options), [reply] { reply(Reply::null()); });
  }, reply);
}

}  // namespace kd::app
