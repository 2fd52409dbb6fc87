#pragma once
// The product mark as a picture of any size: the window icon of every window, the logo of the
// About box and the tray's icon. Drawn with cairo from the same shapes as the interface's mark, so
// it needs no installed icon and no image loader.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kd::platform::gtk {

// A new `size` × `size` picture of the mark (the caller owns the reference); null when `size` is
// not positive or the picture cannot be made.
GdkPixbuf* app_icon(int size);

// Makes the mark, at the sizes desktops ask for, the default icon of every window. Main thread.
void install_app_icon();

// The mark as a PNG file of `size` × `size` pixels.
Result<std::string> app_icon_png(int size);

// The sizes of the mark in an icon theme: those tray hosts and panels ask for.
inline constexpr std::array<int, 8> kIconThemeSizes{16, 22, 24, 32, 48, 64, 128, 256};

// Writes the mark as an icon theme for programs that find an icon by its name in a theme folder
// (the tray's status-notifier hosts): "hicolor/<n>x<n>/apps/<name>.png" under `folder` at each of
// kIconThemeSizes, each file replaced whole, new folders private to the user. `name` must be a
// plain file name (letters, digits, ".", "_", "-", not beginning with "."). Any thread.
Status write_icon_theme(const std::filesystem::path& folder, std::string_view name);

}  // namespace kd::platform::gtk
