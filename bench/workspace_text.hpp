#pragma once
// A realistic workspace as the interface sends it to "save_workspace": canvases of about 1 MiB of
// items of every kind (notes, images, audio, links, rectangles, freehand strokes), written with
// the interface's own key order, floats with all their digits.
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace kd::bench {

using json::Writer;

inline std::string canvas_id(unsigned n) {
  char text[40];
  std::snprintf(text, sizeof text, "6a1e4b2c-9d3f-4e8a-b7c5-%012x", n + 1);
  return text;
}

// One item as the interface writes it (its own key order), of a kind chosen by `n`.
inline void write_item(Writer& w, int n, std::mt19937_64& rng, std::string_view title) {
  std::uniform_real_distribution<double> coord(-4000.0, 4000.0);
  std::uniform_real_distribution<double> size(40.0, 900.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const char* kinds[] = {"text", "image", "shape", "link", "image", "shape", "text", "audio"};
  const std::string kind = kinds[n % 8];
  char id[48];
  std::snprintf(id, sizeof id, "item-%08x-%04d", static_cast<unsigned>(rng()), n);
  w.begin_object().member("id", id).member("type", kind);
  w.member("x", coord(rng)).member("y", coord(rng)).member("width", size(rng)).member("height", size(rng));
  w.member("title", title).member("createdAt", "2026-03-01T08:05:09.042Z");
  if (kind == "text") {
    const std::string content = "Lighting notes for scene " + std::to_string(n) +
                                ": keep the warm palette, soft key from the left, rim light on the hair. \xe6\xb3\xa8\xe6\x84\x8f";
    w.member("content", content).member("fontSize", 16).member("textStyle", "note").member("fill", "#FFEEAA");
  } else if (kind == "image" || kind == "audio") {
    char asset[64];
    std::snprintf(asset, sizeof asset, "%08x-1c2d-4e5f-8a9b-%012d.%s", static_cast<unsigned>(rng()), n,
                  kind == "image" ? "png" : "mp3");
    w.member("assetId", asset);
  } else if (kind == "link") {
    w.member("url", "https://example.org/gallery/" + std::to_string(n)).member("linkTitle", "Gallery " + std::to_string(n));
  } else if (n % 3 == 0) {
    // A freehand stroke: points in 0..1 relative to its box.
    w.member("shape", "path").member("stroke", "#1E90FF").member("strokeWidth", 2.5);
    w.key("points").begin_array();
    for (int i = 0; i < 160; ++i) w.number(unit(rng));
    w.end_array();
  } else {
    w.member("shape", "rectangle").member("fill", "#FFCC00").member("fillOpacity", 0.8);
  }
  w.end_object();
}

// The "save_workspace" body of a workspace of about `bytes`: canvases of about 1 MiB each. The
// variant changes the title of the first item of the first canvas.
inline std::string save_body(std::int64_t bytes, int variant) {
  std::string out;
  out.reserve(static_cast<std::size_t>(bytes) + 4096);
  Writer w(out);
  w.begin_object().key("workspace").begin_object();
  w.member("schemaVersion", 4).member("activeProjectId", canvas_id(0)).key("projects").begin_array();
  std::mt19937_64 rng(42);
  const std::int64_t per_canvas = 1024 * 1024;
  int n = 0;
  for (unsigned c = 0; static_cast<std::int64_t>(out.size()) + per_canvas / 2 < bytes; ++c) {
    w.begin_object().member("id", canvas_id(c)).member("name", "Board " + std::to_string(c + 1));
    w.member("createdAt", "2026-03-01T08:05:09.042Z").member("updatedAt", "2026-03-02T10:11:12.345Z");
    w.key("items").begin_array();
    const std::size_t start = out.size();
    while (out.size() - start < static_cast<std::size_t>(per_canvas)) {
      const std::string title =
          (c == 0 && n == 0) ? (variant == 0 ? "Note" : "Note (edited)") : "Reference " + std::to_string(n);
      write_item(w, n, rng, title);
      ++n;
    }
    w.end_array();
    w.key("viewport").begin_object().member("x", -120.5).member("y", 64.25).member("zoom", 1.0).end_object();
    w.end_object();
  }
  w.end_array().end_object();
  w.end_object();
  return out;
}

}  // namespace kd::bench
