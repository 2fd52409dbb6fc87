/*
 * Describes embedded files as raw pointers; bytes run from start up to end.
 */
#pragma once
namespace kd::web_embed {
struct RawEntry {
  const char* path;
  const char* mime;
  const unsigned char* start;
  const unsigned char* end;
};
extern const RawEntry raw_entries[];
}  // namespace kd::web_embed
