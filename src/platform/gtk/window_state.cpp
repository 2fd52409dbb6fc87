/*
 * Holds window geometries in one map that is filled from the file at construction and written back
 * whole as JSON. A changed geometry marks the map dirty and starts a timer, and the timer or a
 * direct flush() does the write. Destruction only cancels the timer, so changes still waiting need
 * a flush() first.
 */
#include "platform/gtk/window_state.hpp"

#include <glib.h>

#include "core/files.hpp"
#include "core/json.hpp"

namespace kd::platform::gtk {

WindowStateFile::WindowStateFile(std::filesystem::path path) : path_(std::move(path)) {
  auto text = files::read_file_no_follow(path_, 1 << 20);
  if (text) windows_ = parse(*text);
}

WindowStateFile::~WindowStateFile() {
  // The timer carries a raw pointer to this object and would fire on freed memory if it outlived
  // it.
  if (timer_ != 0) g_source_remove(timer_);
}

std::optional<WindowGeometry> WindowStateFile::get(const std::string& label) const {
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

void WindowStateFile::set(const std::string& label, const WindowGeometry& geometry) {
  auto it = windows_.find(label);
  if (it != windows_.end() && it->second == geometry) return;
  windows_[label] = geometry;
  dirty_ = true;
  // A running timer is not restarted, so steady changes cannot postpone the save: changes at 0,
  // 100 and 400 ms share the write at about 500 ms.
  if (timer_ == 0) timer_ = g_timeout_add(500, reinterpret_cast<GSourceFunc>(on_timer), this);
}

int WindowStateFile::on_timer(void* self) {
  auto* file = static_cast<WindowStateFile*>(self);
  // Cleared because returning G_SOURCE_REMOVE ends this source. A stale id would keep set() from
  // scheduling again and make the destructor remove a source that is gone.
  file->timer_ = 0;
  (void)file->flush();
  return G_SOURCE_REMOVE;
}

Status WindowStateFile::flush() {
  if (!dirty_) return ok();
  auto written = files::atomic_replace(path_, serialize(windows_));
  dirty_ = !written;  // tried again with the next save
  return written;
}

std::string WindowStateFile::serialize(const std::map<std::string, WindowGeometry>& windows) {
  json::Value root = json::Value::object();
  for (const auto& [label, g] : windows) {
    json::Value w = json::Value::object();
    w["width"] = g.width;
    w["height"] = g.height;
    w["x"] = g.x;
    w["y"] = g.y;
    w["maximized"] = g.maximized;
    w["fullscreen"] = g.fullscreen;
    root[label] = w;
  }
  return json::to_pretty(root);
}

std::map<std::string, WindowGeometry> WindowStateFile::parse(std::string_view text) {
  std::map<std::string, WindowGeometry> out;
  auto root = json::parse(text);
  if (!root || !root->is_object()) return out;
  for (const auto& [label, w] : root->items()) {
    if (!w.is_object()) continue;
    // The range is checked on the long long, before narrowing to int. For a width, 0 and 100001
    // are rejected, 1 and 100000 pass, and 1.5 fails as a non-integer.
    auto integer = [&](const char* key, int& into, int min) {
      auto it = w.find(key);
      if (it == w.end() || !it->is_number_integer()) return false;
      auto v = it->get<long long>();
      if (v < min || v > 100000) return false;
      into = static_cast<int>(v);
      return true;
    };
    WindowGeometry g;
    // One missing or bad number drops the whole entry, whereas a missing or non-boolean flag just
    // reads as false.
    if (!integer("width", g.width, 1) || !integer("height", g.height, 1) || !integer("x", g.x, -100000) ||
        !integer("y", g.y, -100000))
      continue;
    auto flag = [&](const char* key) {
      auto it = w.find(key);
      return it != w.end() && it->is_boolean() && it->get<bool>();
    };
    g.maximized = flag("maximized");
    g.fullscreen = flag("fullscreen");
    out[std::string(label)] = g;
  }
  return out;
}

}  // namespace kd::platform::gtk
