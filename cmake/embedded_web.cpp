/*
 * Answers path lookups for the embedded web files from one sorted list, built from raw_entries on
 * first use and kept afterwards.
 */
#include "kd_embedded_web.hpp"

#include <algorithm>
#include <vector>

#include "kd_embedded_web_table.hpp"

namespace kd::web_embed {
namespace {

const std::vector<File>& table() {
  static const std::vector<File> files = [] {
    std::vector<File> out;
    // Only an entry with a null path ends this loop, so the table must close with one.
    for (const RawEntry* e = raw_entries; e->path != nullptr; ++e) {
      out.push_back(File{e->path, e->mime,
                         std::span<const unsigned char>(e->start, static_cast<size_t>(e->end - e->start))});
    }
    std::sort(out.begin(), out.end(), [](const File& a, const File& b) { return a.path < b.path; });
    return out;
  }();
  return files;
}

}  // namespace

const File* find(std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  const auto& files = table();
  // The binary search relies on table() having sorted by path with the same comparison.
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const File& f, std::string_view p) { return f.path < p; });
  if (it == files.end() || it->path != path) return nullptr;
  return &*it;
}

std::span<const File> all() { return table(); }

}  // namespace kd::web_embed
