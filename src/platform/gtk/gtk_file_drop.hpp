#pragma once
// Files dragged onto a web view from other programs. WebKitGTK gives the page such a drop (XDND
// with a "text/uri-list" of local files) without its files: the page sees the types, no files and
// an empty address list. The bridge watches the address list WebKit fetches while the drag moves
// over the view; when it names local files, the drop itself is taken from WebKit and the files go
// to the page as the event platform::kFileDropEvent (platform/file_drop.hpp). Whether the page
// takes the drop is still the page's: its drop effect during the drag (none: refused, nothing
// sent). Drags that start in the program, and drops of links or text, stay WebKit's.
#include <functional>
#include <string>

#include <webkit2/webkit2.h>

namespace kd::platform::gtk {

// Attaches the bridge to the view; `deliver` gets each drop's event payload on the main thread.
// The bridge lives as long as the view. Main thread only.
void attach_file_drop(WebKitWebView* view, std::function<void(std::string payload)> deliver);

}  // namespace kd::platform::gtk
