#pragma once
// Files dropped on a window by another program. The drag carries a "text/uri-list"; the local
// files it names are handed to the page as paths with their names and sizes (the event
// kFileDropEvent), and the page applies its own limits and imports them by path. Everything
// else the list names (other schemes, other hosts, folders, missing files, names that are not
// UTF-8) is reported as refused, so the page can refuse the drop as it refuses unsupported files.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kd::platform {

// The shell event that carries a file drop to the page of the window it was dropped on.
inline constexpr std::string_view kFileDropEvent = "desktop-file-drop";

// The entries of a "text/uri-list": lines separated by CR LF (or LF), "#" lines are comments,
// white space around a line is dropped.
struct UriListEntries {
  std::vector<std::string> paths;    // decoded absolute paths of local "file:" URIs, in order
  std::vector<std::string> refused;  // names of the other entries (their last segment as written)
};

// Whether the list names at least one local "file:" URI (a drop the page cannot read itself).
bool names_local_files(std::string_view uri_list);

// The local paths of a "text/uri-list". A "file:" URI is local with an empty host or "localhost";
// its path is percent-decoded and must be absolute, UTF-8, without NUL, query or fragment.
UriListEntries parse_uri_list(std::string_view uri_list);

struct DroppedFile {
  std::string path;
  std::string name;  // the last path segment
  std::uint64_t size = 0;
};

struct FileDrop {
  std::vector<DroppedFile> files;    // regular files (links followed), in the order dropped
  std::vector<std::string> refused;  // names of everything else
};

// Looks at each path of the list: regular files are kept with their size, anything else refused.
FileDrop examine_drop(const UriListEntries& entries);

// The event payload: {"x", "y", "files": [{"path", "name", "size"}], "refused": [name]}; x and y
// are the drop point in the page's CSS pixels.
std::string file_drop_payload(const FileDrop& drop, double x, double y);

}  // namespace kd::platform
