/*
 * Turns the "text/uri-list" of a drag into the JSON payload the page receives. The text is cut
 * into entries, local "file:" URIs are decoded into paths, each path is looked up on disk, and the
 * result is written as JSON. An entry that fails a step is not dropped but carried on as a display
 * name in the refused list. No state is kept between calls.
 */
#include "platform/file_drop.hpp"

#include <sys/stat.h>

#include <cmath>
#include <cstdint>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace kd::platform {

namespace {

// The lines of the list that are entries.
std::vector<std::string_view> entry_lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a line feed takes the rest and ends the loop. "a\r\n# b\n c" gives "a"
    // and "c".
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // Tested after trimming, so an indented "#" line is a comment too.
    if (line.empty() || line.front() == '#') continue;
    lines.push_back(line);
  }
  return lines;
}

bool starts_with_file_scheme(std::string_view uri) { return text::starts_with_ignoring_case(uri, "file:"); }

// The still-encoded path of a local "file:" URI ("file:///p", "file://localhost/p", "file:/p"),
// or empty when the URI is not one.
std::string_view local_file_path(std::string_view uri) {
  if (!starts_with_file_scheme(uri)) return {};
  std::string_view rest = uri.substr(5);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return {};
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !text::equals_ignoring_case(host, "localhost")) return {};
    rest.remove_prefix(slash);
  }
  if (!rest.starts_with('/')) return {};
  // Tested before decoding, so a file name may still contain these characters when they are
  // written as %3F and %23.
  if (rest.find_first_of("?#") != std::string_view::npos) return {};
  return rest;
}

// The name shown for an entry that is refused: the last segment as written, decoded when it can be.
std::string refused_name(std::string_view entry) {
  std::string_view segment = entry;
  while (segment.size() > 1 && segment.back() == '/') segment.remove_suffix(1);
  std::size_t slash = segment.rfind('/');
  if (slash != std::string_view::npos && slash + 1 < segment.size()) segment.remove_prefix(slash + 1);
  auto decoded = percent_decode(segment);
  if (decoded && decoded->find('\0') == std::string::npos) return *decoded;
  // Falls back to the text as written, or to "?" when that is not UTF-8 and so could not go into
  // the JSON.
  return is_valid_utf8(segment) ? std::string(segment) : std::string("?");
}

}  // namespace

bool names_local_files(std::string_view uri_list) {
  for (std::string_view line : entry_lines(uri_list)) {
    if (!local_file_path(line).empty()) return true;
  }
  return false;
}

UriListEntries parse_uri_list(std::string_view uri_list) {
  UriListEntries out;
  for (std::string_view line : entry_lines(uri_list)) {
    std::string_view encoded = local_file_path(line);
    if (!encoded.empty()) {
      auto decoded = percent_decode(encoded);
      // A NUL would end the path early in stat(), which would then look at another file than the
      // one named.
      if (decoded && decoded->find('\0') == std::string::npos) {
        out.paths.push_back(std::move(*decoded));
        continue;
      }
    }
    out.refused.push_back(refused_name(line));
  }
  return out;
}

FileDrop examine_drop(const UriListEntries& entries) {
  FileDrop drop;
  for (const std::string& path : entries.paths) {
    std::string name = std::filesystem::path(path).filename().string();
    struct stat st {};
    // A path ending in "/" has no file name and is refused without a lookup. stat() follows links,
    // so a link to a file is kept with the target's size and a broken link is refused.
    if (name.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      drop.refused.push_back(name.empty() ? refused_name(path) : name);
      continue;
    }
    drop.files.push_back({path, std::move(name), static_cast<std::uint64_t>(st.st_size)});
  }
  // Paths refused here come before the entries parse_uri_list refused, so this list is not in drop
  // order.
  drop.refused.insert(drop.refused.end(), entries.refused.begin(), entries.refused.end());
  return drop;
}

std::string file_drop_payload(const FileDrop& drop, double x, double y) {
  json::Value files = json::Value::array();
  for (const DroppedFile& file : drop.files) {
    json::Value entry = json::Value::object();
    entry["path"] = file.path;
    entry["name"] = file.name;
    entry["size"] = file.size;
    files.push_back(std::move(entry));
  }
  json::Value refused = json::Value::array();
  for (const std::string& name : drop.refused) refused.push_back(name);
  json::Value payload = json::Value::object();
  // Rounds to the nearest whole pixel, halves away from zero: 10.5 becomes 11.
  payload["x"] = static_cast<std::int64_t>(std::lround(x));
  payload["y"] = static_cast<std::int64_t>(std::lround(y));
  payload["files"] = std::move(files);
  payload["refused"] = std::move(refused);
  return json::to_compact(payload);
}

}  // namespace kd::platform
