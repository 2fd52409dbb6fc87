#pragma once
// Workspaces as the interface sends them to "save_workspace", written with the interface's own key
// order:
// - save_body: canvases of about 1 MiB of items of every kind (notes, images, audio, links,
//   rectangles, freehand strokes), every coordinate a float with all its digits;
// - user_workspace: what a person's library looks like after months of use: many canvases of
//   different sizes, mostly pictures, notes with styled runs of text (some Chinese, some lines),
//   links with their previews, shapes and arrows, a few pen strokes; UUID identifiers, and
//   coordinates that are whole numbers, short decimals or the long ones that zooming leaves.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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


// A version 4 UUID in lower-case hyphenated form, drawn from `rng`.
inline std::string random_uuid(std::mt19937_64& rng) {
  const std::uint64_t a = rng();
  const std::uint64_t b = rng();
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>(a >> 16) & 0xFFFF, static_cast<unsigned>(a) & 0xFFF,
                0x8000 | (static_cast<unsigned>(b >> 48) & 0x3FFF), static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
  return text;
}

// One item of a person's canvas, of a kind drawn from `rng`, at about (cx, cy).
inline void write_user_item(Writer& w, std::mt19937_64& rng, double cx, double cy, const std::string& group) {
  static constexpr std::array<const char*, 8> kTexts = {
      "Keep the warm palette for the evening scenes",
      "\xe5\x8f\x82\xe8\x80\x83\xe8\xbf\x99\xe5\xbc\xa0\xe5\x9b\xbe\xe7\x9a\x84\xe5\x85\x89\xe7\xba\xbf",
      "soft key from the left, rim light on the hair",
      "\xc3\xa9" "clairage doux",
      "ask Mia about the \"final\" version",
      "colour script v3",
      "the fabric folds read better at this scale",
      "\xe6\x9d\x90\xe8\xb4\xa8\xef\xbc\x9a\xe4\xba\x9a\xe9\xba\xbb + \xe7\xbe\x8a\xe6\xaf\x9b",
  };
  static constexpr std::array<const char*, 6> kHosts = {"www.artstation.com", "unsplash.com", "www.pinterest.com",
                                                        "en.wikipedia.org", "www.behance.net", "sspai.com"};
  std::uniform_real_distribution<double> spread(-1800.0, 1800.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> percent(0, 99);
  // A coordinate as the board leaves it: whole after a snap, one decimal after a nudge, all the
  // digits of a division by the zoom otherwise.
  const auto coordinate = [&](double around) {
    const double v = around + spread(rng);
    const int kind = percent(rng);
    if (kind < 30) return static_cast<double>(static_cast<long long>(v));
    if (kind < 45) return static_cast<double>(static_cast<long long>(v * 10)) / 10;
    return v;
  };
  const int kind = percent(rng);
  w.begin_object().member("id", random_uuid(rng));
  if (kind < 45 || kind >= 97) {
    // A picture (or, rarely, a video or a sound).
    const bool video = kind >= 97 && kind < 99;
    const bool audio = kind == 99;
    const char* ext = audio ? "m4a" : video ? "mp4" : percent(rng) < 70 ? "jpg" : "png";
    char name[48];
    std::snprintf(name, sizeof name, percent(rng) < 60 ? "IMG_%04d.%s" : "reference-%d-final.%s",
                  static_cast<int>(rng() % 10000), ext);
    const double width = percent(rng) < 40 ? 480.0 : 200.0 + unit(rng) * 700.0;
    w.member("type", audio ? "audio" : video ? "video" : "image").member("title", name);
    w.member("x", coordinate(cx)).member("y", coordinate(cy)).member("width", width);
    w.member("height", percent(rng) < 50 ? width * 2.0 / 3.0 : width * (0.5 + unit(rng)));
    w.member("createdAt", "2025-11-14T09:26:53.589Z");
    w.member("assetId", random_uuid(rng) + "." + ext).member("assetName", name);
    w.member("mime", audio ? "audio/mp4" : video ? "video/mp4" : ext[0] == 'j' ? "image/jpeg" : "image/png");
  } else if (kind < 70) {
    // A note with styled runs: the runs' texts joined are its content.
    std::vector<std::pair<std::string, int>> runs;
    std::string content;
    const int count = 1 + percent(rng) % 6;
    for (int i = 0; i < count; ++i) {
      std::string text = kTexts[rng() % kTexts.size()];
      if (percent(rng) < 40) text += "\n";
      runs.emplace_back(text, percent(rng));
      content += text;
    }
    w.member("type", "text").member("title", "Note").member("x", coordinate(cx)).member("y", coordinate(cy));
    w.member("width", percent(rng) < 60 ? 280.0 : 150.0 + unit(rng) * 400.0);
    w.member("height", percent(rng) < 60 ? 220.0 : 80.0 + unit(rng) * 300.0);
    w.member("content", content).key("textRuns").begin_array();
    for (const auto& [text, style] : runs) {
      w.begin_object().member("text", text);
      if (style < 25) w.member("bold", true);
      if (style >= 20 && style < 35) w.member("italic", true);
      if (style >= 90) w.member("highlight", "yellow");
      w.end_object();
    }
    w.end_array();
    w.member("color", percent(rng) < 50 ? "yellow" : "white").member("textColor", "#000000").member("fill", "#ffffff");
    if (percent(rng) < 50) w.member("textStyle", "note").member("fontSize", 15);
    w.member("createdAt", "2025-11-14T09:31:07.204Z");
  } else if (kind < 82) {
    // A link with its preview.
    const char* host = kHosts[rng() % kHosts.size()];
    const std::string url = std::string("https://") + host + "/artwork/" + std::to_string(rng() % 100000000) + "?ref=board";
    w.member("type", "link").member("title", host).member("x", coordinate(cx)).member("y", coordinate(cy));
    w.member("width", 320).member("height", 300).member("url", url).member("content", "");
    w.member("createdAt", "2025-11-15T18:02:44.017Z");
    w.member("linkTitle", std::string("Concept art: ") + kTexts[rng() % kTexts.size()]);
    w.member("linkDescription", std::string(kTexts[rng() % kTexts.size()]) + ". " + kTexts[rng() % kTexts.size()] +
                                    ". " + kTexts[rng() % kTexts.size()] + ".");
    w.member("linkPreviewUrl", url).member("assetId", random_uuid(rng) + ".jpg");
  } else if (kind < 94) {
    // A shape: a box, an ellipse or an arrow.
    const char* shapes[] = {"rectangle", "ellipse", "arrow", "diamond"};
    const char* shape = shapes[rng() % 4];
    w.member("type", "shape").member("title", "").member("x", coordinate(cx)).member("y", coordinate(cy));
    w.member("width", coordinate(200.0) + 1900.0).member("height", percent(rng) < 50 ? 120.0 : 40.0 + unit(rng) * 300.0);
    w.member("createdAt", "2025-11-16T07:45:12.730Z").member("shape", shape);
    w.member("fill", percent(rng) < 50 ? "none" : "#dce5ff").member("fillOpacity", 1).member("stroke", "#526fe8");
    w.member("strokeOpacity", percent(rng) < 80 ? 1.0 : 0.65).member("strokeWidth", 2);
    if (shape[0] == 'a') w.member("arrowAxis", "horizontal").member("flipX", percent(rng) < 50);
  } else {
    // A pen stroke: x and y alternating, relative to its box.
    w.member("type", "shape").member("title", "").member("x", coordinate(cx)).member("y", coordinate(cy));
    w.member("width", 50.0 + unit(rng) * 600.0).member("height", 50.0 + unit(rng) * 400.0);
    w.member("createdAt", "2025-11-16T07:49:58.116Z").member("shape", "path");
    w.member("fill", "none").member("stroke", "#e8525b").member("strokeWidth", 3);
    w.key("points").begin_array();
    const int points = 10 + static_cast<int>(rng() % 150);
    double x = unit(rng);
    double y = unit(rng);
    for (int i = 0; i < points; ++i) {
      x = std::min(1.0, std::max(0.0, x + (unit(rng) - 0.5) * 0.05));
      y = std::min(1.0, std::max(0.0, y + (unit(rng) - 0.5) * 0.05));
      w.number(x).number(y);
    }
    w.end_array();
  }
  if (!group.empty()) w.member("groupId", group);
  if (percent(rng) < 3) w.member("locked", true);
  w.end_object();
}

// A person's workspace of about `bytes`: canvases of 20 to 800 items each.
inline std::string user_workspace(std::int64_t bytes) {
  std::string out;
  out.reserve(static_cast<std::size_t>(bytes) + 4096);
  Writer w(out);
  std::mt19937_64 rng(2025);
  w.begin_object().key("workspace").begin_object();
  const std::string first = random_uuid(rng);
  w.member("schemaVersion", 4).member("activeProjectId", first).key("projects").begin_array();
  for (int c = 0; static_cast<std::int64_t>(out.size()) < bytes - 64 * 1024; ++c) {
    w.begin_object().member("id", c == 0 ? first : random_uuid(rng)).member("name", "Moodboard " + std::to_string(c + 1));
    w.member("createdAt", "2025-11-14T09:20:00.000Z").member("updatedAt", "2026-01-08T21:13:37.482Z");
    w.key("items").begin_array();
    const int items = 20 + static_cast<int>(rng() % 780);
    std::string group;
    for (int i = 0; i < items && static_cast<std::int64_t>(out.size()) < bytes - 2048; ++i) {
      // Items come in clusters; some clusters are grouped.
      if (i % 12 == 0) group = rng() % 4 == 0 ? random_uuid(rng) : std::string();
      write_user_item(w, rng, static_cast<double>((i / 12) % 6) * 2400.0, static_cast<double>(i / 72) * 1800.0, group);
    }
    w.end_array();
    w.key("viewport").begin_object().member("x", -312.5).member("y", 148.0).member("zoom", 0.8).end_object();
    w.end_object();
  }
  w.end_array().end_object();
  w.end_object();
  return out;
}

}  // namespace kd::bench
