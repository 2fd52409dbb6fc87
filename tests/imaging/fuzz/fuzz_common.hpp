#pragma once
// What every picture reader's fuzz target does with its input: the header, the recorded
// orientation, the whole decode and a reduced one (streamed where the format allows), and a reduced
// one stopped before it starts. Every outcome must be a clean value; an image that comes out must
// hold exactly its pixels. The limits are small enough that one input decodes in milliseconds.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "imaging/imaging.hpp"

namespace kd::imaging::fuzzing {

inline Limits limits() {
  Limits l;
  l.max_width = l.max_height = 8192;
  l.max_alloc = 64u << 20;
  l.max_pixels = 16u << 20;
  return l;
}

inline void expect(bool holds) {
  if (!holds) __builtin_trap();
}

inline void expect_consistent(const Outcome<Image>& image) {
  if (image) {
    expect(image->rgba.size() == std::size_t{image->width} * image->height * 4);
  } else {
    expect(!image.error().text.empty());
  }
}

inline void exercise(Format format, const std::uint8_t* data, std::size_t size) {
  MemorySource source(std::span<const std::uint8_t>(data, size));
  auto header = read_header(format, source, limits());
  (void)read_orientation(format, source);
  expect_consistent(decode(format, source, limits()));
  auto reduced = decode_reduced(format, source, Size{37, 23}, limits());
  expect_consistent(reduced);
  if (reduced) expect(reduced->width <= 37 && reduced->height <= 37);
  const std::atomic<bool> stop{true};
  expect(!decode_reduced(format, source, Size{37, 23}, limits(), &stop));
  (void)header;
}

}  // namespace kd::imaging::fuzzing
