#pragma once
// The product mark as a picture of any size: the window icon of every window and the logo of the
// About box. Drawn with cairo from the same shapes as the interface's mark, so it needs no icon
// theme and no image loader.
#include <gdk-pixbuf/gdk-pixbuf.h>

namespace kd::platform::gtk {

// A new `size` × `size` picture of the mark (the caller owns the reference); null when `size` is
// not positive or the picture cannot be made.
GdkPixbuf* app_icon(int size);

// Makes the mark, at the sizes desktops ask for, the default icon of every window. Main thread.
void install_app_icon();

}  // namespace kd::platform::gtk
