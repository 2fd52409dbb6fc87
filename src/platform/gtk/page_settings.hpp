#pragma once
// How the program's web views are set up: where their pages paint and the settings of every view.
// The board benchmark's bare WebKitGTK program uses the same, so its figures are what users see.
#include <webkit2/webkit2.h>

namespace kd::platform::gtk {

// Where pages paint. With a GPU render node, WebKit's defaults: pages painted and composited in
// layers through GL. Without one, GL would draw through a software rasteriser: pages are then
// painted on the CPU and shown without compositing layers, which moves a whole window's content
// in a fraction of the time software-rendered layers take to be composited.
struct PagePainting {
  bool on_cpu = false;
};

// Chooses where pages paint; call before the first web process starts (it inherits the
// environment the choice sets; a value the user set wins).
PagePainting choose_page_painting();

// The settings every window's view is created with (a new reference).
WebKitSettings* new_page_settings(const PagePainting& painting);

// Tells the pages of the views of `content` how they are painted, before their own scripts run:
// `window.__kdPaintsWithoutLayers` is true when they are shown without compositing layers.
void add_page_painting_script(WebKitUserContentManager* content, const PagePainting& painting);

}  // namespace kd::platform::gtk
