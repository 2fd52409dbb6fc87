// JSON reader and compact writer on an ~8 MiB canvas-like document: 20,000 items of every type,
// the shapes among them freehand paths whose pen strokes are long runs of floats (200 items, once
// each, in the smoke run).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include "core/json.hpp"
#include "core/secure_buffer.hpp"
#include "smoke.hpp"

namespace {

using kd::json::Value;

// The generator has a fixed seed and the draws come in a fixed order, so each run measures the
// same document. Adding, removing or reordering a draw shifts the numbers that follow it and makes
// new results hard to compare with old ones.
Value make_canvas() {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> coord(-5000.0, 5000.0);
  std::uniform_real_distribution<double> size(20.0, 800.0);
  std::uniform_real_distribution<double> step(-3.0, 3.0);
  std::uniform_real_distribution<double> pressure(0.0, 1.0);
  const char* types[] = {"text", "link", "image", "audio", "video", "shape"};

  const int count = kd::bench::sized(20000, 200);
  Value items = Value::array();
  // `list` refers to the array held inside `items`, so the loop appends straight to it. It must
  // not be used once `items` has been moved into the canvas below.
  auto& list = items.get_ref<Value::array_t&>();
  list.reserve(count);
  for (int i = 0; i < count; ++i) {
    // The types repeat every six items, so a shape comes at i = 5, 11, 17 and so on.
    const std::string type = types[i % 6];
    Value item = Value::object();
    // The formatted id takes 36 characters (8, 4, 4, 4 and 12 digits with four dashes) plus the
    // terminating zero, which fits in 40. The mask holds the second group to four hex digits.
    char id[40];
    std::snprintf(id, sizeof id, "4f1c2b7e-%04x-4a5b-8c9d-%012d", i & 0xffff, i);
    item["id"] = id;
    item["type"] = type;
    item["x"] = coord(rng);
    item["y"] = coord(rng);
    item["width"] = size(rng);
    item["height"] = size(rng);
    // The escaped bytes are one three-byte UTF-8 character, so the text is not pure ASCII. The
    // space after the last escape matters, because a hex escape takes in every hex digit that
    // follows it.
    item["title"] = "Reference " + std::to_string(i) + " \xe2\x80\x94 mood board";
    item["createdAt"] = "2024-06-11T09:30:00.000Z";
    item["zIndex"] = i;
    // The quotes around "warm" have to be escaped in JSON, so these strings make the writer escape
    // and the reader unescape.
    if (type == "text") {
      item["content"] = "<p>Notes on <b>lighting</b> and colour for scene " + std::to_string(i) +
                        "; keep the \"warm\" palette.</p>";
    } else if (type == "link") {
      // Within the shapes, i / 6 counts 0, 1, 2 and so on, and every fourth one is a path: i = 5
      // gives 0 and becomes a path, while i = 11 gives 1 and becomes a rectangle. The full run has
      // 3,333 shapes, 834 of them paths.
      item["url"] = "https://example.org/gallery/" + std::to_string(i);
    } else if (type == "shape" && (i / 6) % 4 != 0) {
      item["shape"] = "rectangle";
      item["fill"] = "#ffcc00";
    } else if (type == "shape") {
      item["shape"] = "path";
      item["strokeColor"] = "#1e90ff";
      item["strokeWidth"] = 2.5;
      Value strokes = Value::array();
      // Each path holds two strokes of 24 points with three numbers a point, which makes 144
      // floats. The points are a random walk with steps of at most 3 on each axis.
      for (int s = 0; s < 2; ++s) {
        Value points = Value::array();
        double x = coord(rng), y = coord(rng);
        for (int p = 0; p < 24; ++p) {
          x += step(rng);
          y += step(rng);
          points.push_back(Value::array({x, y, pressure(rng)}));
        }
        strokes.push_back(Value::object({{"points", std::move(points)}, {"color", "#333333"}}));
      }
      item["strokes"] = std::move(strokes);
    } else {
      item["assetId"] = "asset_" + std::to_string(i) + ".png";
    }
    list.push_back(std::move(item));
  }
  Value canvas = Value::object();
  canvas["id"] = "0b6f3c1e-5d2a-4c8b-9e7f-1a2b3c4d5e6f";
  canvas["name"] = "Benchmark canvas";
  canvas["createdAt"] = "2024-06-11T09:30:00.000Z";
  canvas["updatedAt"] = "2024-06-11T10:00:00.000Z";
  canvas["viewport"] = Value::object({{"x", 0.0}, {"y", 0.0}, {"zoom", 1.0}});
  canvas["items"] = std::move(items);
  return canvas;
}

// The text is built on the first call and then shared by the benchmarks below. Each of them asks
// for it before its loop, so generating it is never timed.
const std::string& canvas_text() {
  static const std::string text = kd::json::to_compact(make_canvas());
  return text;
}

// The reader alone: the value is dropped outside the timed part.
void BM_JsonParse(benchmark::State& state) {
  const std::string& text = canvas_text();
  for (auto _ : state) {
    auto v = kd::json::parse(text);
    if (!v) state.SkipWithError(v.error().c_str());
    benchmark::DoNotOptimize(v);
    state.PauseTiming();
    // Emptying `v` here releases the parsed value while the clock is stopped. Left to the end of
    // the loop body, the release would run after ResumeTiming and be measured.
    v = kd::Result<Value>();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["doc_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_JsonParse)->Unit(benchmark::kMillisecond)->Apply(kd::bench::once_in_smoke);

// Reading plus releasing the value again, as a command that reads a canvas and lets it go.
void BM_JsonParseAndDrop(benchmark::State& state) {
  const std::string& text = canvas_text();
  for (auto _ : state) {
    // `v` lives for one pass of the loop, so its destructor runs with the clock still on.
    auto v = kd::json::parse(text);
    if (!v) state.SkipWithError(v.error().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParseAndDrop)->Unit(benchmark::kMillisecond)->Apply(kd::bench::once_in_smoke);

void BM_JsonWriteCompact(benchmark::State& state) {
  const Value v = *kd::json::parse(canvas_text());
  // The string outlives the iterations, and clear() in practice keeps its capacity, so after the
  // first pass the loop measures writing and not the growth of the buffer.
  std::string out;
  for (auto _ : state) {
    out.clear();
    kd::json::write_compact(v, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_JsonWriteCompact)->Unit(benchmark::kMillisecond)->Apply(kd::bench::once_in_smoke);

void BM_JsonWriteCompactSecure(benchmark::State& state) {
  const Value v = *kd::json::parse(canvas_text());
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Unlike the plain string above, this buffer is new in each iteration, so its growth and its
    // destruction are part of the time.
    kd::SecureBuffer out;
    kd::json::write_compact(v, out);
    // The size is saved because `out` is gone once the loop ends, when the throughput is worked
    // out.
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_JsonWriteCompactSecure)->Unit(benchmark::kMillisecond)->Apply(kd::bench::once_in_smoke);

}  // namespace
