#pragma once
// URL-scheme requests as the shell hands them over and the one response each gets. Handlers may
// answer from any thread; the shell finishes the request on its main loop.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "core/headers.hpp"

namespace kd::platform {

using kd::Headers;  // names in lower case

struct SchemeRequest {
  std::string method;  // "GET", "POST", "HEAD", "OPTIONS"
  std::string uri;     // the whole URI as the web view gave it
  std::string path;    // the path part, still percent-encoded, without query
  std::string query;   // without "?"
  Headers headers;
  std::optional<std::string> body;
  // Label of the window whose web view sent the request ("" when unknown).
  std::string window;
  // Set by the transport once nobody waits for the answer (the web view cancelled the load, the
  // client closed its connection); long work looks at it and stops. Null when the transport
  // cannot tell.
  std::shared_ptr<std::atomic<bool>> abandoned;
};

struct SchemeResponse {
  int status = 200;
  Headers headers;
  std::string body;
  // Instead of `body`: a file region, read by the shell as the web view consumes it.
  struct FileRegion {
    std::filesystem::path path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    // The descriptor the handler opened and checked; the shell reads from it, never reopening
    // `path` (which may name something else by then). Without one the shell opens `path` with
    // no link followed in its last component.
    std::shared_ptr<const files::Fd> descriptor;
  };
  std::optional<FileRegion> file;
  // Instead of `body`: a body produced piece by piece on the reading side's thread. Each call gives
  // the next piece, an empty piece at the end, or nothing when the body must end early (the reader
  // then sees a body shorter than its announced length). Only one piece is held at a time.
  std::function<std::optional<std::string>()> stream;

  static SchemeResponse text(int status, std::string body, std::string content_type = "text/plain;charset=utf-8") {
    SchemeResponse r;
    r.status = status;
    r.headers.emplace_back("content-type", std::move(content_type));
    r.body = std::move(body);
    return r;
  }
};

// The largest request body the shell reads (a scheme may set a smaller limit).
inline constexpr std::size_t kMaxRequestBody = 512ull * 1024 * 1024;

// A request body as its pieces arrive. When the request declares its length within the limit,
// the buffer is made once at that length plus kRoom, so the pieces never move: no second copy of
// the body while it grows, and a block the size of the body whatever the pieces were. The room is
// for the save: its database row is the stored text plus a record header, a few bytes more than
// the body it replaces, and a freed body block that small would not take it.
class RequestBody {
 public:
  static constexpr std::size_t kRoom = 64 * 1024;

  RequestBody(std::optional<std::uint64_t> declared, std::size_t limit);
  // Appends a piece; false (and nothing appended) when the body would pass the limit. A body
  // longer than it declared grows as any string does.
  bool append(std::string_view piece);
  std::size_t size() const { return bytes_.size(); }
  std::string take() { return std::move(bytes_); }

 private:
  std::string bytes_;
  std::size_t limit_;
};

// Gives the one response of a request. Callable from any thread, exactly once.
using Responder = std::function<void(SchemeResponse)>;
using SchemeHandler = std::function<void(SchemeRequest, Responder)>;

// First value of a header (name in lower case), or nothing.
std::optional<std::string> header_value(const Headers& headers, std::string_view name);

// One byte range of a request, resolved against the file size.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
};
enum class RangeKind { none, satisfiable, unsatisfiable };
struct RangeRequest {
  RangeKind kind = RangeKind::none;
  ByteRange range;
};
// Parses a "Range" value ("bytes=a-b", "bytes=a-", "bytes=-n"). Only a single range is honoured;
// a value that is not one well-formed byte range is treated as no range (the whole file is sent).
RangeRequest parse_range(std::string_view value, std::uint64_t size);

// The MIME type for a file name, from its extension ("application/octet-stream" otherwise).
std::string mime_for_path(const std::filesystem::path& path);

}  // namespace kd::platform
