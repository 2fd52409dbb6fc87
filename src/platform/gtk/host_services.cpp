// The GTK host: the platform services (shell with application menu and tray, system, login item,
// opener, deep links, window states).
#include "platform/gtk/app_icon.hpp"
#include "platform/gtk/canvas_input_gtk.hpp"
#include "platform/gtk/host_parts.hpp"
#include "platform/gtk/view_tooltips.hpp"

namespace kd::platform::gtk {

namespace {

// Accelerator text of the menu vocabulary ("CmdOrCtrl+Q") in GTK's form ("<Control>q").
std::optional<std::string> gtk_accelerator(std::string_view text) {
  std::string out;
  std::string_view rest = text;
  // Each pass cuts one modifier off the front, up to the next plus sign; what remains after the
  // last one is the key. "CmdOrCtrl+Q" gives the modifier "cmdorctrl", so out is "<Control>" and
  // rest is "Q", which ends as "<Control>q". An unknown modifier rejects the whole text rather
  // than being dropped, since a shortcut with fewer modifiers would be a different one.
  while (true) {
    auto plus = rest.find('+');
    if (plus == std::string_view::npos) break;
    std::string mod = lower(std::string(rest.substr(0, plus)));
    rest.remove_prefix(plus + 1);
    if (mod == "cmdorctrl" || mod == "commandorcontrol" || mod == "ctrl" || mod == "control" || mod == "cmd") {
      out += "<Control>";
    } else if (mod == "shift") {
      out += "<Shift>";
    } else if (mod == "alt" || mod == "option") {
      out += "<Alt>";
    } else if (mod == "super" || mod == "meta") {
      out += "<Super>";
    } else {
      return std::nullopt;
    }
  }
  // A text that ends in a plus sign, such as "Ctrl+", names no key.
  if (rest.empty()) return std::nullopt;
  // Only a single character is lowered. Longer names such as "F4" or "Escape" keep their case,
  // because GDK looks key names up by exact case.
  out += rest.size() == 1 ? lower(std::string(rest)) : std::string(rest);
  guint key = 0;
  GdkModifierType mods{};
  // The parse here is only a check: GTK reports a text it cannot read through a key of 0. The
  // values are dropped, and install_app_menu parses the returned text again to get them.
  gtk_accelerator_parse(out.c_str(), &key, &mods);
  if (key == 0) return std::nullopt;
  return out;
}

// GTK objects and the window map belong to the main thread, so methods that may be called
// elsewhere copy their arguments into a job and post it. From other threads only the mutex-guarded
// label list is read. The install methods and relabel_app_menu touch GTK or the window map
// directly and so must be called on the main thread.
class GtkShellImpl final : public Shell {
 public:
  explicit GtkShellImpl(Host::Impl& impl) : impl_(impl) {}

  // The status says only that the job was handed over; nothing of its outcome comes back.
  Status post_main(std::function<void()> job) override {
    post(std::move(job));
    return ok();
  }
  bool on_main_thread() const override { return impl_.on_main(); }

  void request_exit(int code) override {
    // Low priority: the reply of the calling command is finished first.
    auto* impl = &impl_;
    post_low([impl, code] {
      impl->exit_code = code;
      // The exchange lets just one request stop the loop. If two jobs run with codes 1 and 2, the
      // exit code ends as 2 but gtk_main_quit is called once.
      if (impl->loop_running.exchange(false)) gtk_main_quit();
    });
  }

  Status restart() override;

  // Usable from any thread, since it reads the guarded label list and not the window map. The
  // answer can be outdated as soon as the lock is released, so the jobs below look the window up
  // again.
  bool has_window(std::string_view label) const override {
    std::lock_guard lock(impl_.labels_mutex);
    return std::find(impl_.labels.begin(), impl_.labels.end(), label) != impl_.labels.end();
  }

  std::vector<std::string> window_labels() const override {
    std::lock_guard lock(impl_.labels_mutex);
    // The copy is made while the lock is still held, so the caller may walk it freely.
    return impl_.labels;
  }

  void show_window(std::string_view label) override {
    if (impl_.on_main()) {
      impl_.show(label);
      return;
    }
    auto* impl = &impl_;
    // The label is copied because the view may point to text that is gone by the time the job
    // runs.
    post([impl, l = std::string(label)] { impl->show(l); });
  }

  // Off the main thread the call posts itself and returns ok at once, so an unknown window or
  // action is reported only to callers on the main thread. The posted job uses this object, which
  // must therefore outlive it.
  Status window_action(std::string_view label, std::string_view action) override {
    if (!impl_.on_main()) {
      auto* impl = &impl_;
      post([this, impl, l = std::string(label), a = std::string(action)] {
        (void)impl;
        (void)window_action(l, a);
      });
      return ok();
    }
    WindowRec* rec = impl_.find(label);
    if (!rec) return fail("window not found");
    GtkWindow* window = GTK_WINDOW(rec->window);
    if (action == "minimize") {
      gtk_window_iconify(window);
    } else if (action == "hide") {
      gtk_widget_hide(rec->window);
    } else if (action == "close") {
      // This asks for a close as the title bar's button does, so a delete-event handler can still
      // refuse it.
      gtk_window_close(window);
    } else if (action == "toggle_maximize") {
      if (gtk_window_is_maximized(window)) {
        gtk_window_unmaximize(window);
      } else {
        gtk_window_maximize(window);
      }
    } else {
      return fail("unknown window action");
    }
    return ok();
  }

  Status set_window_title(std::string_view label, std::string_view title) override {
    auto* impl = &impl_;
    if (!has_window(label)) return fail("window not found");
    post([impl, l = std::string(label), t = std::string(title)] {
      // The window may have closed between the label check and this job; then find returns null
      // and the title is dropped.
      if (WindowRec* rec = impl->find(l)) gtk_window_set_title(GTK_WINDOW(rec->window), t.c_str());
    });
    return ok();
  }

  // On the main thread the change is made before the call returns; from other threads it is
  // queued, and ok means only that the label was known at the time.
  Status set_always_on_top(std::string_view label, bool above) override {
    if (!has_window(label)) return fail("window not found");
    auto job = [impl = &impl_, l = std::string(label), above] {
      if (WindowRec* rec = impl->find(l)) gtk_window_set_keep_above(GTK_WINDOW(rec->window), above ? TRUE : FALSE);
    };
    if (impl_.on_main()) {
      job();
    } else {
      post(job);
    }
    return ok();
  }

  Status set_tooltips_shown(std::string_view label, bool shown) override {
    if (!has_window(label)) return fail("window not found");
    auto job = [impl = &impl_, l = std::string(label), shown] {
      if (WindowRec* rec = impl->find(l)) show_view_tooltips(rec->view, shown);
    };
    if (impl_.on_main()) {
      job();
    } else {
      post(job);
    }
    return ok();
  }

  // A drag can start only while a button press is held in the view. Without one the job does
  // nothing, and the caller still gets ok.
  Status start_dragging(std::string_view label) override {
    if (!has_window(label)) return fail("window not found");
    auto job = [impl = &impl_, l = std::string(label)] {
      WindowRec* rec = impl->find(l);
      if (!rec || !rec->held_press) return;
      // Copied before the reset below, which destroys the stored press whose values the drag
      // needs.
      const WindowRec::Press press = *rec->held_press;
      // The window manager takes the pointer over; the view sees no release of this press.
      rec->held_press.reset();
      // Button, root position and time are those of the original press, so the window manager can
      // tie the move to it.
      gtk_window_begin_move_drag(GTK_WINDOW(rec->window), static_cast<gint>(press.button),
                                 static_cast<gint>(press.x_root), static_cast<gint>(press.y_root), press.time);
    };
    if (impl_.on_main()) {
      job();
    } else {
      post(job);
    }
    return ok();
  }

  // On the main thread the caller gets the result of the emit itself. From another thread it
  // learns only whether the label was known, and a later failure is dropped.
  Status emit_to(std::string_view label, std::string_view event, std::string_view payload_json) override {
    if (impl_.on_main()) return impl_.emit(label, event, payload_json);
    if (!has_window(label)) return fail("window not found");
    auto* impl = &impl_;
    post([impl, l = std::string(label), e = std::string(event), p = std::string(payload_json)] {
      (void)impl->emit(l, e, p);
    });
    return ok();
  }

  void emit_to_listener(std::string_view label, std::string_view event, std::string_view payload_json,
                        std::function<void(bool heard)> heard) override {
    auto* impl = &impl_;
    // The job is mutable so that the callback can be moved out of it rather than copied; it must
    // therefore run only once. No label check is made here: emit_heard gets the callback whatever
    // the label is.
    auto job = [impl, l = std::string(label), e = std::string(event), p = std::string(payload_json),
                h = std::move(heard)]() mutable { impl->emit_heard(l, e, p, std::move(h)); };
    if (impl_.on_main()) {
      job();
    } else {
      post(std::move(job));
    }
  }

  void emit_all(std::string_view event, std::string_view payload_json) override {
    auto* impl = &impl_;
    auto job = [impl, e = std::string(event), p = std::string(payload_json)] {
      // The map is walked inside the job because it may be read on the main thread only. A window
      // whose emit fails does not keep the others from getting the event.
      for (auto& [label, rec] : impl->windows) (void)impl->emit(label, e, p);
    };
    if (impl_.on_main()) {
      job();
    } else {
      post(job);
    }
  }

  Status install_app_menu(AppMenu menu) override;
  Status relabel_app_menu(const AppMenuLabels& labels) override;
  Status install_tray(Tray tray) override;

  Status install_canvas_input(std::string_view label) override {
    WindowRec* rec = impl_.find(label);
    if (!rec || !rec->view) return fail("the web view of the window is not available");
    // The flag in the window's record makes a second call a no-op, so the input is attached to a
    // view once.
    if (rec->canvas_input) return ok();
    rec->canvas_input = true;
    attach_canvas_input(rec->view);
    return ok();
  }

  DesktopWindows* desktop() override { return impl_.desktop.get(); }

 private:
  Host::Impl& impl_;
};

void on_menu_activate(GtkMenuItem* item, gpointer data) {
  auto* impl = static_cast<Host::Impl*>(data);
  // The id was put on the item by install_app_menu, as a copy that the item owns and frees.
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "kd-id"));
  if (id && impl->menu && impl->menu->on_item) impl->menu->on_item(id);
}

void on_about(GtkMenuItem*, gpointer data) {
  auto* impl = static_cast<Host::Impl*>(data);
  if (!impl->menu) return;
  const AppMenu& m = *impl->menu;
  WindowRec* main = impl->find("main");
  GtkWidget* dialog = gtk_about_dialog_new();
  GtkAboutDialog* about = GTK_ABOUT_DIALOG(dialog);
  gtk_about_dialog_set_program_name(about, m.about_name.c_str());
  gtk_about_dialog_set_version(about, m.about_version.c_str());
  if (GdkPixbuf* logo = app_icon(128)) {
    gtk_about_dialog_set_logo(about, logo);
    // The dialog holds its own reference to the logo, so the one from app_icon is given back here.
    g_object_unref(logo);
  }
  if (!m.about_copyright.empty()) gtk_about_dialog_set_copyright(about, m.about_copyright.c_str());
  if (!m.about_comments.empty()) gtk_about_dialog_set_comments(about, m.about_comments.c_str());
  if (!m.about_publisher.empty()) {
    // GTK expects a list ended by null and copies it, so a local array is enough.
    const char* authors[] = {m.about_publisher.c_str(), nullptr};
    gtk_about_dialog_set_authors(about, authors);
  }
  if (main) gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(main->window));
  // This runs a nested main loop until the dialog is answered, so posted jobs go on running
  // meanwhile. Nothing from the menu or the main window's record is read after it.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

Status GtkShellImpl::install_app_menu(AppMenu menu) {
  WindowRec* main = impl_.find("main");
  if (!main) return ok();  // no window to carry the menu
  // Stored before any signal is connected: the handlers get only the host's state and read the
  // menu from there when an item is activated.
  impl_.menu = std::make_unique<AppMenu>(std::move(menu));
  const AppMenu& m = *impl_.menu;

  GtkWidget* bar = gtk_menu_bar_new();
  GtkWidget* top = gtk_menu_item_new_with_label(m.title.c_str());
  GtkWidget* sub = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), sub);

  GtkWidget* about = gtk_menu_item_new_with_label(m.about_label.c_str());
  g_signal_connect(about, "activate", G_CALLBACK(on_about), &impl_);
  gtk_menu_shell_append(GTK_MENU_SHELL(sub), about);
  gtk_menu_shell_append(GTK_MENU_SHELL(sub), gtk_separator_menu_item_new());

  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(main->window), accel);
  gtk_menu_set_accel_group(GTK_MENU(sub), accel);
  GtkWidget* quit = gtk_menu_item_new_with_label(m.quit.label.c_str());
  g_object_set_data_full(G_OBJECT(quit), "kd-id", g_strdup(m.quit.id.c_str()), g_free);
  g_signal_connect(quit, "activate", G_CALLBACK(on_menu_activate), &impl_);
  // An accelerator that cannot be read leaves the item without a shortcut; the menu is still
  // installed.
  if (auto accelerator = gtk_accelerator(m.quit.accelerator)) {
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(accelerator->c_str(), &key, &mods);
    gtk_widget_add_accelerator(quit, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
  }
  gtk_menu_shell_append(GTK_MENU_SHELL(sub), quit);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  // The window and the submenu keep their own references to the group.
  g_object_unref(accel);

  gtk_box_pack_start(GTK_BOX(main->box), bar, FALSE, FALSE, 0);
  // Packing puts the bar after the children already in the box; the reorder moves it to the top.
  gtk_box_reorder_child(GTK_BOX(main->box), bar, 0);
  gtk_widget_show_all(bar);
  // The three items are set together, which is why relabel_app_menu tests only the first of them.
  impl_.menu_title = top;
  impl_.menu_about = about;
  impl_.menu_quit = quit;
  return ok();
}

Status GtkShellImpl::relabel_app_menu(const AppMenuLabels& labels) {
  // The language is kept even when there is no menu to relabel, and an empty one leaves the last
  // known language in place.
  if (!labels.language.empty()) impl_.interface_language = labels.language;
  if (!impl_.menu_title) return ok();
  // Only the texts change; the items stay the same, with their ids, handlers and shortcut.
  gtk_menu_item_set_label(GTK_MENU_ITEM(impl_.menu_title), labels.title.c_str());
  gtk_menu_item_set_label(GTK_MENU_ITEM(impl_.menu_about), labels.about.c_str());
  gtk_menu_item_set_label(GTK_MENU_ITEM(impl_.menu_quit), labels.quit.c_str());
  return ok();
}

void on_tray_activate_item(GtkMenuItem* item, gpointer data) {
  auto* impl = static_cast<Host::Impl*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "kd-id"));
  if (id && impl->tray && impl->tray->on_item) impl->tray->on_item(id);
}

Status GtkShellImpl::install_tray(Tray tray) {
  impl_.tray = std::make_unique<Tray>(std::move(tray));
  const Tray& t = *impl_.tray;
  std::string icon = t.icon.empty() ? impl_.config.identifier : t.icon;
  // With the identifier "app.demo" and the tray id "main" this gives "app.demo-main".
  std::string id = impl_.config.identifier + "-" + t.id;
  // No icon named: the product mark, which no installed theme has, written as a theme of the
  // program's own that the tray host is pointed at. Should it not be written, the tray still
  // shows, under the bare name.
  std::string theme;
  if (t.icon.empty()) {
    const fs::path folder = fs::path(g_get_user_runtime_dir()) / impl_.config.identifier / "icons";
    if (write_icon_theme(folder, icon)) theme = folder.string();
  }
  impl_.indicator = theme.empty()
                        ? app_indicator_new(id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS)
                        : app_indicator_new_with_path(id.c_str(), icon.c_str(),
                                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS, theme.c_str());
  if (!impl_.indicator) return fail("the tray icon could not be created");
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* first = nullptr;
  for (const auto& item : t.items) {
    GtkWidget* w = gtk_menu_item_new_with_label(item.label.c_str());
    g_object_set_data_full(G_OBJECT(w), "kd-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(w, "activate", G_CALLBACK(on_tray_activate_item), &impl_);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    // The first item is remembered for the secondary activation below; with an empty item list it
    // stays null and no target is set.
    if (!first) first = w;
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(impl_.indicator, GTK_MENU(menu));
  app_indicator_set_title(impl_.indicator, t.tooltip.c_str());
  // Status-notifier hosts give no left click of their own; the primary action is the first item.
  if (first) app_indicator_set_secondary_activate_target(impl_.indicator, first);
  // A new indicator starts out passive, which hosts do not show, so it is activated last, once its
  // menu and title are in place.
  app_indicator_set_status(impl_.indicator, APP_INDICATOR_STATUS_ACTIVE);
  return ok();
}

class GtkSystem final : public System {
 public:
  explicit GtkSystem(Host::Impl& impl) : impl_(impl) {}
  Result<fs::path> data_dir() override {
    fs::path dir = KD_TRY(impl_.data_dir);
    // Missing parent folders are created too, with access for the user alone. A folder that
    // already exists counts as success and keeps its mode.
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return fail(files::describe_errno(errno));
    return dir;
  }
  Result<fs::path> executable_path() override {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.message());
    return p;
  }
  std::vector<std::string> preferred_languages() override {
    std::vector<std::string> out;
    // GLib lists the names in order of preference, ended by null. Names without a tag are skipped,
    // and when several names lead to the same tag the first keeps its place.
    for (const char* const* n = g_get_language_names(); n && *n; ++n) {
      auto tag = locale_to_bcp47(*n);
      if (tag && std::find(out.begin(), out.end(), *tag) == out.end()) out.push_back(*tag);
    }
    return out;
  }
  std::vector<std::string> launch_args() override { return impl_.args; }

 private:
  Host::Impl& impl_;
};

class XdgLoginItem final : public LoginItem {
 public:
  explicit XdgLoginItem(Host::Impl& impl) : impl_(impl) {}
  // The presence of this file is the whole state of the login item. The identifier "app.demo"
  // gives "autostart/app.demo.desktop" in the user's configuration folder.
  fs::path entry() const {
    return fs::path(g_get_user_config_dir()) / "autostart" / (impl_.config.identifier + ".desktop");
  }
  Result<bool> is_enabled() override {
    std::error_code ec;
    // A missing file is not an error here: exists returns false and leaves ec clear, so a failure
    // means the folder could not be examined.
    bool exists = fs::exists(entry(), ec);
    if (ec) return fail(ec.message());
    return exists;
  }
  Status enable() override {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.message());
    std::string path = exe.string();
    // A desktop entry is read line by line, so a line break in the path would end its line early
    // and start another.
    if (path.find('\n') != std::string::npos || path.find('\r') != std::string::npos)
      return fail("the program path cannot be written to a desktop entry");
    std::string text = autostart_entry(impl_.config.product_name, path);
    KD_TRY(files::create_dirs(entry().parent_path(), 0700));
    // An entry that is already there is replaced, so enabling again brings the program path up to
    // date.
    return files::atomic_replace(entry(), text, {.mode = 0644, .sync_folder = true});
  }
  Status disable() override {
    std::error_code ec;
    // Removing a file that does not exist sets no error, so disabling twice succeeds.
    fs::remove(entry(), ec);
    if (ec) return fail(ec.message());
    return ok();
  }

 private:
  Host::Impl& impl_;
};

class GioOpener final : public Opener {
 public:
  Status open_url(std::string_view url) override {
    // The check comes first, so an address it refuses never reaches the desktop's default
    // application.
    if (!allowed_opener_url(url)) return fail("Not allowed to open url " + std::string(url));
    GError* error = nullptr;
    std::string u(url);
    if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &error)) {
      std::string text = error ? error->message : "cannot open the address";
      if (error) g_error_free(error);
      return fail(text);
    }
    return ok();
  }
};

}  // namespace

std::vector<std::string> links_in(const std::vector<std::string>& args, const std::string& scheme) {
  std::vector<std::string> out;
  std::string prefix = scheme + ":";
  for (std::size_t i = 1; i < args.size(); ++i) {
    // Only the prefix is compared without regard to case; the link itself is kept as given. With
    // the scheme "demo", "DEMO:a/B" matches and is returned unchanged, while "demos:a" does not,
    // since its first five characters are "demos". The scheme must be given in lower case, as the
    // prefix is not lowered. The loop starts at 1 because the first argument is the program.
    if (lower(args[i].substr(0, prefix.size())) == prefix) out.push_back(args[i]);
  }
  return out;
}

namespace {

class ArgDeepLinks final : public DeepLinks {
 public:
  explicit ArgDeepLinks(Host::Impl& impl) : impl_(impl) {}
  std::vector<std::string> current() override { return links_in(impl_.args, impl_.config.deep_link_scheme); }
  void on_open(std::function<void(std::vector<std::string>)> listener) override {
    // There is one listener; setting another replaces it.
    impl_.link_listener = std::move(listener);
  }

 private:
  Host::Impl& impl_;
};

class GtkWindowStates final : public WindowStates {
 public:
  explicit GtkWindowStates(Host::Impl& impl) : impl_(impl) {}
  std::string file_name() const override { return std::string(kWindowStateFileName); }
  Status save() override {
    if (!impl_.window_state) return fail("No data directory");
    // Every window's state is collected first, then written by a single flush. This walks the
    // window map, so it belongs on the main thread.
    for (auto& [label, rec] : impl_.windows) impl_.save_state(*rec);
    return impl_.window_state->flush();
  }
  Status restore(std::string_view label, unsigned flags) override {
    WindowRec* rec = impl_.find(label);
    if (!rec) return fail("window not found");
    // Having nothing to restore is a success: the window does not keep its state, there is no
    // state file, or nothing was saved under its label.
    if (!rec->keep_state || !impl_.window_state) return ok();
    auto saved = impl_.window_state->get(rec->label);
    if (!saved) return ok();
    GtkWindow* window = GTK_WINDOW(rec->window);
    // The order matters: fullscreen and maximized are left first, then size and position are set,
    // and only then are the two states entered again. A window saved as maximized with 1200 by 800
    // is first given that size and then maximized, so the size is there to return to.
    if ((flags & kStateFullscreen) && !saved->fullscreen) gtk_window_unfullscreen(window);
    if ((flags & kStateMaximized) && !saved->maximized) gtk_window_unmaximize(window);
    if (flags & kStateSize) gtk_window_resize(window, saved->width, saved->height);
    if (flags & kStatePosition) gtk_window_move(window, saved->x, saved->y);
    if ((flags & kStateMaximized) && saved->maximized) gtk_window_maximize(window);
    if ((flags & kStateFullscreen) && saved->fullscreen) gtk_window_fullscreen(window);
    return ok();
  }

 private:
  Host::Impl& impl_;
};

Status GtkShellImpl::restart() {
  auto* impl = &impl_;
  post([impl] {
    // This must come before the exec, which on success replaces the process without returning or
    // running destructors.
    if (impl->before_restart) impl->before_restart();
    std::vector<char*> argv;
    // The pointers lead into the host's own argument strings, which stay alive up to the exec; the
    // list must end with null.
    for (auto& a : impl->args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The file on disk, not /proc/self/exe: after an update that names the replaced program.
    const std::string exe = impl->executable.empty() ? std::string("/proc/self/exe") : impl->executable.string();
    ::execv(exe.c_str(), argv.data());
    // Still here: the new program could not start; keep running.
  });
  return ok();
}

}  // namespace

// The services made here keep a reference to the host's state, which must outlive them; the opener
// alone needs none.
std::unique_ptr<Shell> make_host_shell(Host::Impl& impl) { return std::make_unique<GtkShellImpl>(impl); }
std::unique_ptr<System> make_host_system(Host::Impl& impl) { return std::make_unique<GtkSystem>(impl); }
std::unique_ptr<DeepLinks> make_host_deep_links(Host::Impl& impl) { return std::make_unique<ArgDeepLinks>(impl); }
std::unique_ptr<LoginItem> make_host_login_item(Host::Impl& impl) { return std::make_unique<XdgLoginItem>(impl); }
std::unique_ptr<Opener> make_host_opener() { return std::make_unique<GioOpener>(); }
std::unique_ptr<WindowStates> make_host_window_states(Host::Impl& impl) {
  return std::make_unique<GtkWindowStates>(impl);
}

}  // namespace kd::platform::gtk
