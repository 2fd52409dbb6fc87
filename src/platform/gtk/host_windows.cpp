// The GTK host: windows and their web views.
#include "platform/gtk/host_parts.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

#include "platform/desktop_page_flag.hpp"
#include "platform/file_drop.hpp"
#include "platform/gtk/gtk_file_drop.hpp"
#include "platform/gtk/view_tooltips.hpp"
#include "platform/web_rules.hpp"

namespace kd::platform::gtk {

namespace {

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* impl = static_cast<Host::Impl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(request);
  const std::string origin = config::page_origin(impl->config);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Links that open a new window go to the system's handler, from the main window only.
    WindowRec* rec = impl->find_view(view);
    bool from_main = rec != nullptr && rec->label == "main";
    if (from_main && allowed_opener_url(uri) && config::window_may_use(impl->config, "main", "opener:open_url")) {
      (void)impl->opener->open_url(uri);
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Navigation stays on our own pages.
  if (url_origin(uri) == origin) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

struct WindowCallbackData {
  Host::Impl* impl;
  WindowRec* rec;
};

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* d = static_cast<WindowCallbackData*>(data);
  if (d->rec->label == "main" && d->rec->view) {
    // The close button of "main" is a close request to its page, which decides (the tray stays);
    // with no page listening the window hides.
    Host::Impl* impl = d->impl;
    impl->emit_heard(d->rec->label, kCloseRequestEvent, "null", [impl, label = d->rec->label](bool heard) {
      if (heard) return;
      if (WindowRec* rec = impl->find(label)) gtk_widget_hide(rec->window);
    });
  }
  return TRUE;  // the window stays
}

struct Hearing {
  std::function<void(bool)> heard;
};

// The page's answer to an event: how many of its listeners got it.
void on_event_answered(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Hearing> hearing(static_cast<Hearing*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  bool heard = value != nullptr && jsc_value_is_number(value) && jsc_value_to_int32(value) > 0;
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
  try {
    hearing->heard(heard);
  } catch (...) {
    // No exception may cross into GLib.
  }
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto* d = static_cast<WindowCallbackData*>(data);
  int w = 0, h = 0, x = 0, y = 0;
  gtk_window_get_size(GTK_WINDOW(widget), &w, &h);
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  bool resized = w != d->rec->width || h != d->rec->height;
  if (!d->rec->maximized && !d->rec->fullscreen) {
    d->rec->width = w;
    d->rec->height = h;
    d->rec->x = x;
    d->rec->y = y;
  }
  if (resized) {
    try {
      if (d->impl->window_hook) d->impl->window_hook(d->rec->label, WindowEventKind::resized);
      d->impl->save_state(*d->rec);
    } catch (...) {
    }
  }
  return FALSE;
}

gboolean on_focus(GtkWidget*, GdkEventFocus*, gpointer data) {
  auto* d = static_cast<WindowCallbackData*>(data);
  try {
    if (d->impl->window_hook) d->impl->window_hook(d->rec->label, WindowEventKind::focus_changed);
  } catch (...) {
  }
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* d = static_cast<WindowCallbackData*>(data);
  d->rec->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  d->rec->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  try {
    d->impl->save_state(*d->rec);
  } catch (...) {
  }
  return FALSE;
}

// The view's presses, remembered before WebKit handles them, so that a page can start a window
// drag from the press it is handling.
gboolean on_view_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* d = static_cast<WindowCallbackData*>(data);
  if (event->type == GDK_BUTTON_PRESS) {
    d->rec->held_press = WindowRec::Press{event->button, event->x_root, event->y_root, event->time};
  }
  return FALSE;
}

gboolean on_view_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* d = static_cast<WindowCallbackData*>(data);
  if (d->rec->held_press && d->rec->held_press->button == event->button) d->rec->held_press.reset();
  return FALSE;
}

void free_callback_data(gpointer data, GClosure*) { delete static_cast<WindowCallbackData*>(data); }

// A page that starts anew has no menu or dialog open: the window's tooltips show.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_COMMITTED) show_view_tooltips(view, true);
}

void on_stopped_dialog_response(GtkDialog* dialog, gint, gpointer) { gtk_widget_destroy(GTK_WIDGET(dialog)); }

// Tells the user, over the main window, that its interface stopped and asks for a restart.
void show_interface_stopped(Host::Impl& impl, WindowRec& main) {
  impl.show(main.label);
  const InterfaceStoppedTexts texts = interface_stopped_texts(impl.interface_language);
  const std::string message(texts.message), close(texts.close);
  // The button speaks the interface's language too, not the system's.
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(main.window), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_NONE, "%s", message.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), close.c_str(), GTK_RESPONSE_CLOSE);
  // Titled as the main window, which the interface names in its language.
  const char* title = gtk_window_get_title(GTK_WINDOW(main.window));
  gtk_window_set_title(GTK_WINDOW(dialog), title != nullptr ? title : impl.config.product_name.c_str());
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_stopped_dialog_response), nullptr);
  gtk_widget_show(dialog);
}

// The web process of a window's page ended (crashed, or ended by the system for its memory): the
// page is loaded again, or, when it ends again soon after that, left; the main window then says
// that the interface stopped. Windows that share the process (the collector shares the main
// window's) each hear it. Nothing is done for a process the program ended itself, nor while the
// program is closing.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* impl = static_cast<Host::Impl*>(data);
  try {
    if (!impl->loop_running || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    WindowRec* rec = impl->find_view(view);
    if (rec == nullptr || rec->window == nullptr) return;
    switch (rec->recovery.process_ended(std::chrono::steady_clock::now())) {
      case PageRecovery::Step::reload:
        webkit_web_view_load_uri(view, rec->page.c_str());
        break;
      case PageRecovery::Step::tell_the_user:
        if (rec->label == "main") show_interface_stopped(*impl, *rec);
        break;
      case PageRecovery::Step::nothing:
        break;
    }
  } catch (...) {
    // No exception may cross into GLib.
  }
}

}  // namespace

WindowRec* Host::Impl::create_window(const config::WindowConfig& wc) {
  if (find(wc.label)) return find(wc.label);
  auto rec = std::make_unique<WindowRec>();
  rec->label = wc.label;
  rec->keep_state = wc.label != "collector";
  rec->recovery = PageRecovery(page_recovery_window);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  PageFlagValues flag = desktop_page_flag_values(wc.label, config.product_name, media_base, cloud_web_url);
  flag.release_page_url = release_page_url;
  flag.support_email = config.support_email;
  flag.canvas_input = std::find(canvas_input_pages.begin(), canvas_input_pages.end(), wc.label) != canvas_input_pages.end();
  std::string shim = page_flag_script(flag);
  WebKitUserScript* script = webkit_user_script_new(shim.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  add_page_painting_script(content, painting);
  WebKitSettings* settings = new_page_settings(painting);

  // Every other window's page shares the web process of "main": one process fewer to start and
  // to keep (the pages are the same interface from the same origin).
  WindowRec* main = wc.label == "main" ? nullptr : find("main");
  if (main != nullptr && main->view != nullptr) {
    rec->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", main->view, "user-content-manager",
                                             content, "settings", settings, nullptr));
  } else {
    rec->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                             content, "settings", settings, nullptr));
  }
  g_object_unref(content);
  g_object_unref(settings);
  g_signal_connect(rec->view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(rec->view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(rec->view, "permission-request", G_CALLBACK(on_permission_request), this);
  g_signal_connect(rec->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  gate_view_tooltips(rec->view);
  g_signal_connect(rec->view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  install_script_dialogs(rec->view, config::window_may_use(config, wc.label, "dialog:message"));
  attach_file_drop(rec->view, [this, label = wc.label](std::string payload) {
    (void)emit(label, kFileDropEvent, payload);
  });

  rec->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(rec->window);
  gtk_window_set_title(window, wc.title.c_str());
  gtk_window_set_decorated(window, wc.decorations);
  gtk_window_set_resizable(window, wc.resizable);
  gtk_window_set_accept_focus(window, wc.focus);
  gtk_window_set_focus_on_map(window, wc.focus);
  rec->width = wc.width;
  rec->height = wc.height;
  bool positioned = false;
  if (rec->keep_state && window_state) {
    if (auto saved = window_state->get(wc.label)) {
      rec->width = saved->width;
      rec->height = saved->height;
      rec->x = saved->x;
      rec->y = saved->y;
      gtk_window_move(window, saved->x, saved->y);
      positioned = true;
      if (saved->maximized) gtk_window_maximize(window);
      if (saved->fullscreen) gtk_window_fullscreen(window);
    }
  }
  gtk_window_set_default_size(window, rec->width, rec->height);
  if (!positioned && wc.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (wc.min_width > 0 || wc.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = wc.min_width;
    geometry.min_height = wc.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  rec->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(rec->box), GTK_WIDGET(rec->view), TRUE, TRUE, 0);
  // The overlay carries the resize band of an immersive frame above the content.
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), rec->box);
  gtk_container_add(GTK_CONTAINER(rec->window), overlay);
  gtk_widget_show_all(overlay);

  WindowRec* raw = rec.get();
  auto connect = [&](const char* signal, GCallback cb) {
    g_signal_connect_data(rec->window, signal, cb, new WindowCallbackData{this, raw}, free_callback_data,
                          static_cast<GConnectFlags>(0));
  };
  connect("delete-event", G_CALLBACK(on_delete_event));
  connect("configure-event", G_CALLBACK(on_configure));
  connect("focus-in-event", G_CALLBACK(on_focus));
  connect("focus-out-event", G_CALLBACK(on_focus));
  connect("window-state-event", G_CALLBACK(on_window_state));
  g_signal_connect_data(rec->view, "button-press-event", G_CALLBACK(on_view_press), new WindowCallbackData{this, raw},
                        free_callback_data, static_cast<GConnectFlags>(0));
  g_signal_connect_data(rec->view, "button-release-event", G_CALLBACK(on_view_release),
                        new WindowCallbackData{this, raw}, free_callback_data, static_cast<GConnectFlags>(0));

  rec->page = config::page_origin(config) + "/" + wc.page;
  webkit_web_view_load_uri(rec->view, rec->page.c_str());
  if (wc.visible) {
    gtk_widget_show(rec->window);
    gtk_window_present(window);
  }

  {
    std::lock_guard lock(labels_mutex);
    labels.push_back(wc.label);
  }
  windows[wc.label] = std::move(rec);
  return raw;
}

void Host::Impl::show(std::string_view label) {
  WindowRec* rec = find(label);
  if (!rec) return;
  GtkWindow* window = GTK_WINDOW(rec->window);
  gtk_window_deiconify(window);
  gtk_widget_show(rec->window);
  gtk_window_present(window);
}

Status Host::Impl::emit(std::string_view label, std::string_view event, std::string_view payload) {
  WindowRec* rec = find(label);
  if (!rec) return fail("window not found");
  std::string script = event_script(event, payload);
  webkit_web_view_evaluate_javascript(rec->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  return ok();
}

void Host::Impl::emit_heard(std::string_view label, std::string_view event, std::string_view payload,
                            std::function<void(bool heard)> heard) {
  WindowRec* rec = find(label);
  if (!rec || !rec->view) {
    heard(false);
    return;
  }
  std::string script = event_script(event, payload);
  webkit_web_view_evaluate_javascript(rec->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, on_event_answered, new Hearing{std::move(heard)});
}

void Host::Impl::save_state(WindowRec& rec) {
  if (!rec.keep_state || !window_state) return;
  window_state->set(rec.label, {rec.width, rec.height, rec.x, rec.y, rec.maximized, rec.fullscreen});
}

}  // namespace kd::platform::gtk
