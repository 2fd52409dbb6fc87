/*
 * Decides whether pages paint on the CPU and carries that choice into the process environment, the
 * settings of a view and a flag its page can read. The same PagePainting has to reach both later
 * functions, or a page would be told something other than how its view was set up.
 */
#include "platform/gtk/page_settings.hpp"

#include "platform/painting.hpp"

namespace kd::platform::gtk {

PagePainting choose_page_painting() {
  PagePainting painting;
  painting.on_cpu = paint_pages_on_cpu("/dev/dri");
  if (painting.on_cpu) g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
  return painting;
}

WebKitSettings* new_page_settings(const PagePainting& painting) {
  WebKitSettings* settings = webkit_settings_new();
  g_object_set(settings, "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
               "enable-back-forward-navigation-gestures", FALSE, "enable-media", TRUE, "enable-mediasource", TRUE,
               "enable-html5-local-storage", TRUE, "enable-html5-database", TRUE, "enable-page-cache", FALSE,
               "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
               "enable-write-console-messages-to-stdout", FALSE, "media-playback-requires-user-gesture", FALSE,
               nullptr);
  if (painting.on_cpu) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  return settings;
}

void add_page_painting_script(WebKitUserContentManager* content, const PagePainting& painting) {
  // Without CPU painting the property is left undefined rather than false, so pages should test it
  // for truth.
  if (!painting.on_cpu) return;
  // Defined without `writable`, the property is read-only to page scripts; frames inside the page
  // do not get it.
  WebKitUserScript* script = webkit_user_script_new(
      "Object.defineProperty(window, '__kdPaintsWithoutLayers', { value: true });", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  // The manager takes its own reference, so ours is released next.
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace kd::platform::gtk
