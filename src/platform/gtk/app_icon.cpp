/*
 * Draws the application icon with cairo and gives it out as a pixbuf, as PNG bytes, as the default
 * icon of GTK windows and as files of an icon theme. Each form starts from draw_icon, which scales
 * one drawing made in 64 units to the wanted pixel size. Surfaces are created and destroyed within
 * a single call, on the failure paths too.
 */
#include "platform/gtk/app_icon.hpp"

#include <gtk/gtk.h>

#include <initializer_list>
#include <string>

#include "core/files.hpp"

namespace kd::platform::gtk {

namespace {

void colour(cairo_t* cr, unsigned rgb) {
  // Cairo takes channels from 0 to 1: 0x2fac6c becomes about 0.18, 0.67 and 0.42.
  cairo_set_source_rgb(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
}

void rounded_square(cairo_t* cr, double x, double y, double side, double r) {
  // Forgets the current point, otherwise cairo would draw a line from it to the first arc. The
  // four arcs run clockwise from the top right corner, and cairo joins them with the straight
  // sides. `r` must not exceed half of `side`.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + side - r, y + r, r, -G_PI / 2, 0);
  cairo_arc(cr, x + side - r, y + side - r, r, 0, G_PI / 2);
  cairo_arc(cr, x + r, y + side - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, x + r, y + r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
}

// Water: four half-waves from the left edge at height `y`, the troughs 3 units higher, down to the
// bottom.
void water(cairo_t* cr, double y) {
  cairo_move_to(cr, 0, y);
  // The control points lie level with the ends of each curve, so the pieces meet without a kink.
  cairo_curve_to(cr, 8, y, 10, y - 3, 16, y - 3);
  cairo_curve_to(cr, 22, y - 3, 24, y, 32, y);
  cairo_curve_to(cr, 40, y, 42, y - 3, 48, y - 3);
  cairo_curve_to(cr, 54, y - 3, 56, y, 64, y);
  cairo_line_to(cr, 64, 64);
  cairo_line_to(cr, 0, 64);
  cairo_close_path(cr);
}

// The mark on a 64-unit square: a reed bending over a dawn sun that rises out of water.
void draw_mark(cairo_t* cr) {
  cairo_save(cr);
  rounded_square(cr, 2, 2, 60, 16);
  // Keeps the background, sun and water inside the rounded square; the water path runs from 0 to
  // 64 and would stick out. The restore below lifts the clip again.
  cairo_clip(cr);
  colour(cr, 0x2fac6c);
  cairo_paint(cr);
  colour(cr, 0xffd98a);
  // The sun reaches from 28 down to 54. The water is painted after it and hides its lower part, so
  // the order of these fills matters.
  cairo_arc(cr, 40, 41, 13, 0, 2 * G_PI);
  cairo_fill(cr);
  colour(cr, 0x1f7a49);
  water(cr, 44);
  cairo_fill(cr);
  colour(cr, 0x17613a);
  // The darker, nearer water covers the lower part of the first.
  water(cr, 52);
  cairo_fill(cr);
  cairo_restore(cr);

  colour(cr, 0xffffff);
  // In units of the 64-unit square: at 16 pixels the stem is 0.8 pixels wide.
  cairo_set_line_width(cr, 3.2);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_move_to(cr, 23, 52);
  cairo_curve_to(cr, 21, 38, 23, 24, 32, 12);
  cairo_stroke(cr);
  // Two leaves, each a curve out to its tip and another back to its start at the stem: the left
  // tip is at (12, 24.5), the right one at (41, 18.8).
  cairo_move_to(cr, 23.2, 36);
  cairo_curve_to(cr, 16.7, 34.5, 13.2, 30.5, 12, 24.5);
  cairo_curve_to(cr, 17.8, 25.3, 22, 29.1, 23.2, 36);
  cairo_close_path(cr);
  cairo_fill(cr);
  cairo_move_to(cr, 26.3, 27);
  cairo_curve_to(cr, 30.1, 21.6, 35.1, 19, 41, 18.8);
  cairo_curve_to(cr, 38.7, 24.4, 33.6, 27.4, 26.3, 27);
  cairo_close_path(cr);
  cairo_fill(cr);
}

// A `size` × `size` ARGB picture of the mark; null when it cannot be made.
cairo_surface_t* draw_icon(int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  // Cairo reports failure through the status of the surface, not with a null pointer, and the
  // failed surface is still released.
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  cairo_t* cr = cairo_create(surface);
  // Lets draw_mark work in its 64 units: at size 128 a unit covers 2 pixels.
  cairo_scale(cr, size / 64.0, size / 64.0);
  draw_mark(cr);
  cairo_destroy(cr);
  // Finishes pending drawing before the callers read the pixels.
  cairo_surface_flush(surface);
  return surface;
}

cairo_status_t append_png(void* out, const unsigned char* data, unsigned int length) {
  // Cairo may hand over the PNG in several pieces, so each is appended to the string behind `out`.
  static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// A name the theme can hold as a file name: letters, digits, ".", "_" and "-", not beginning
// with ".".
bool plain_icon_name(std::string_view name) {
  // 200 characters and ".png" stay within the usual limit of 255 bytes for a file name. As "/" is
  // not accepted below, the name cannot lead out of the theme folder.
  if (name.empty() || name.size() > 200 || name.front() == '.') return false;
  for (char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

GdkPixbuf* app_icon(int size) {
  if (size <= 0) return nullptr;
  cairo_surface_t* surface = draw_icon(size);
  if (surface == nullptr) return nullptr;
  // The pixbuf has its own copy of the pixels, so the surface can go. The caller owns the returned
  // reference and must be ready for null.
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
  cairo_surface_destroy(surface);
  return pixbuf;
}

void install_app_icon() {
  GList* icons = nullptr;
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    // A size that cannot be made is left out; the others are still used.
    if (GdkPixbuf* icon = app_icon(size)) icons = g_list_append(icons, icon);
  }
  if (icons != nullptr) gtk_window_set_default_icon_list(icons);
  // GTK holds its own references to the icons, so the list and the references made here are
  // released.
  g_list_free_full(icons, g_object_unref);
}

Result<std::string> app_icon_png(int size) {
  if (size <= 0) return fail("the icon size must be positive");
  cairo_surface_t* surface = draw_icon(size);
  if (surface == nullptr) return fail("the icon could not be drawn");
  std::string png;
  const cairo_status_t written = cairo_surface_write_to_png_stream(surface, append_png, &png);
  // Released before the status is looked at, so both outcomes free it.
  cairo_surface_destroy(surface);
  if (written != CAIRO_STATUS_SUCCESS)
    return fail(std::string("the icon could not be encoded: ") + cairo_status_to_string(written));
  return png;
}

Status write_icon_theme(const std::filesystem::path& folder, std::string_view name) {
  if (!plain_icon_name(name)) return fail("the icon name cannot be a file name");
  // Stops at the first failure; sizes already written stay on disk.
  for (int size : kIconThemeSizes) {
    auto png = app_icon_png(size);
    if (!png) return fail(png.error());
    const std::string dimension = std::to_string(size) + "x" + std::to_string(size);
    // Size 48 and the name "reed" give hicolor/48x48/apps/reed.png under `folder`.
    const std::filesystem::path apps = folder / "hicolor" / dimension / "apps";
    if (auto made = files::create_dirs(apps); !made) return made;
    const std::filesystem::path file = apps / (std::string(name) + ".png");
    // Mode 0644 lets other users read the icon but only its owner change it.
    if (auto st = files::atomic_replace(file, *png, {.mode = 0644, .sync_folder = false}); !st) return st;
  }
  return ok();
}

}  // namespace kd::platform::gtk
