#pragma once
// Account media for the web view: the one request function behind the "cloudasset" URL scheme and
// the loopback media endpoint's "cloudasset" path. A URL names the session generation it was made
// for and an asset file name ("/<generation>/<asset id>", the "/" usually encoded as "%2F"); the
// file is served from the account's asset folder only while the account workspace of exactly that
// generation is active. GET and HEAD, one byte range (at most 8 MiB per reply), never cached.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cloud_auth/runtime.hpp"

namespace kd::cloud_media {

using MediaHeaders = std::vector<std::pair<std::string, std::string>>;

struct MediaRequest {
  std::string method;
  // The whole URI as received (only used to tell whether it has a query, even a bare "?").
  std::string uri;
  // The URI's path, still percent-encoded, without query.
  std::string path;
  // Names in lower case.
  MediaHeaders headers;
};

struct MediaReply {
  int status = 200;
  MediaHeaders headers;
  std::string body;
  // A whole-file GET streams its body instead: each call gives the next piece, an empty piece at
  // the end, or nothing when the body must end early (a check failed after the head was sent).
  std::function<std::optional<std::string>()> stream;

  // The first header of that name (ASCII case ignored).
  std::optional<std::string_view> header(std::string_view name) const;
};

// Largest slice of one ranged reply, and the largest file a GET without "Range" gets whole.
inline constexpr std::uint64_t kMaxRangeReply = 8'388'608;
inline constexpr std::uint64_t kMaxWholeReply = 67'108'864;

// Digits only, at least one, no overflow of 64 bits.
std::optional<std::uint64_t> decimal(std::string_view text);
// The media type of an asset id's extension, or nothing.
std::optional<std::string_view> mime(std::string_view asset_id);

struct Interval {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
  bool partial = false;
};
// The served interval for a "Range" value (or none) and a file size; nothing when unsatisfiable.
std::optional<Interval> interval(std::optional<std::string_view> value, std::uint64_t size);

// The request function. `runtime` null: the session runtime did not start (503). `origins` are
// the accepted page origins, the first being the page's own (used when the request has none).
MediaReply respond(const std::shared_ptr<cloud_auth::CloudRuntime>& runtime, const std::vector<std::string>& origins,
                   const MediaRequest& request);

class AssetReader;

// Account media whose reply body the caller makes from the file itself (a reduced copy of a
// picture): the file as `respond` opens it, after the same checks, read by the caller.
class OpenedMedia {
 public:
  // The open file, for reading with pread while this object lives.
  int descriptor() const;
  std::uint64_t size() const;
  // Names the file's content: its path, size and modification time.
  std::string identity() const;
  // A reply with the fixed and access-control headers: without body, or with `body` of the media
  // type `type`. Built under the session mutex: 403 when the session moved since the file opened.
  MediaReply status(int code) const;
  MediaReply body(std::string_view type, std::string bytes) const;

  struct State;
  explicit OpenedMedia(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  const State& state() const { return *state_; }

 private:
  std::shared_ptr<const State> state_;
};

// Steps 1 to 9 of `respond` for a GET of `request` (its method, query and ranges are not looked
// at): the failure reply, or the opened file.
std::variant<MediaReply, OpenedMedia> open_media(const std::shared_ptr<cloud_auth::CloudRuntime>& runtime,
                                                 const std::vector<std::string>& origins, const MediaRequest& request);

}  // namespace kd::cloud_media
