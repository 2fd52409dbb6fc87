/*
 * Serves an account's media files to requests whose path carries a workspace generation and an
 * asset id. respond handles a whole request, while open_media stops once the file is open and
 * leaves method, query and range to its caller, who builds replies through OpenedMedia. Both share
 * runtime_and_origin and open_file, so origin, path, scope and media type are judged alike. Later
 * reads and reply heads run through with_scope on the lease taken in open_file; when that fails,
 * the request ends in a 403 or a running stream breaks off.
 */
#include "cloud_media/media_scheme.hpp"

#include <algorithm>
#include <array>

#include "cloud_media/transfer.hpp"
#include "core/encoding.hpp"
#include "core/text.hpp"

namespace kd::cloud_media {

namespace {

using cloud_auth::SessionState;

// Duplicates are kept, so that callers can refuse a request with two Origin or Range headers. The
// results refer into `headers` and must not outlive it.
std::vector<std::string_view> values(const MediaHeaders& headers, std::string_view name) {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : headers) {
    if (text::equals_ignoring_case(n, name)) out.push_back(v);
  }
  return out;
}

// A reply without body: the fixed headers, the access-control headers once the origin is known,
// and with a size "Content-Range: bytes */<size>".
MediaReply reply(int status, const std::optional<std::string>& origin, std::optional<std::uint64_t> size = {}) {
  MediaReply r;
  r.status = status;
  r.headers = {{"Cache-Control", "no-store"},
               {"X-Content-Type-Options", "nosniff"},
               {"Accept-Ranges", "bytes"},
               {"Vary", "Origin"},
               {"Content-Length", "0"}};
  if (origin) {
    r.headers.emplace_back("Access-Control-Allow-Origin", *origin);
    r.headers.emplace_back("Access-Control-Expose-Headers", "Content-Length, Content-Range, Accept-Ranges");
  }
  if (size) r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(*size));
  return r;
}

// Replaces the first match in place, so the "Content-Length: 0" set by reply() becomes the real
// length instead of appearing twice.
void set_header(MediaReply& r, std::string_view name, std::string value) {
  for (auto& [n, v] : r.headers) {
    if (text::equals_ignoring_case(n, name)) {
      v = std::move(value);
      return;
    }
  }
  r.headers.emplace_back(std::string(name), std::move(value));
}

// Extensions are lower case and mime() compares them exactly, so ".PNG" finds nothing. Keep the
// array size equal to the number of entries: a larger one adds empty pairs, and an id ending in a
// dot would match one.
constexpr std::array<std::pair<std::string_view, std::string_view>, 27> kMediaTypes{{
    {"png", "image/png"},        {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},     {"gif", "image/gif"},
    {"webp", "image/webp"},      {"avif", "image/avif"},       {"bmp", "image/bmp"},       {"ico", "image/x-icon"},
    {"tif", "image/tiff"},       {"tiff", "image/tiff"},       {"mp4", "video/mp4"},       {"m4v", "video/mp4"},
    {"mov", "video/quicktime"},  {"mkv", "video/x-matroska"},  {"avi", "video/x-msvideo"}, {"ogv", "video/ogg"},
    {"webm", "video/webm"},      {"mp3", "audio/mpeg"},        {"wav", "audio/wav"},       {"m4a", "audio/mp4"},
    {"aac", "audio/aac"},        {"ogg", "audio/ogg"},         {"oga", "audio/ogg"},       {"opus", "audio/ogg"},
    {"flac", "audio/flac"},      {"aif", "audio/aiff"},        {"aiff", "audio/aiff"},
}};

}  // namespace

std::optional<std::string_view> MediaReply::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (text::equals_ignoring_case(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// Signs, spaces and empty text are refused, but leading zeros are accepted; open_file has its own
// test for those.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the value cannot wrap. After 1844674407370955161 a final 5
    // still fits, while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Only the part after the last dot counts, so "a.tar.png" is a PNG. No dot or an unknown extension
// gives nothing, which open_file answers with 415.
std::optional<std::string_view> mime(std::string_view asset_id) {
  auto dot = asset_id.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto ext = asset_id.substr(dot + 1);
  for (const auto& [e, type] : kMediaTypes) {
    if (e == ext) return type;
  }
  return std::nullopt;
}

std::optional<Interval> interval(std::optional<std::string_view> value, std::uint64_t size) {
  // An empty file has no last byte, and size - 1 would wrap, so no interval exists for it.
  if (size == 0) return std::nullopt;
  if (!value) {
    // Without a range the whole file is served only up to this limit; a larger one has to be
    // fetched by ranges.
    if (size > kMaxWholeReply) return std::nullopt;
    return Interval{0, size - 1, false};
  }
  std::string_view v = *value;
  if (!v.starts_with("bytes=")) return std::nullopt;
  v.remove_prefix(6);
  // A list such as "0-1,5-6" fails further down, because "1,5-6" after the first dash is not a
  // plain number.
  auto dash = v.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view before = v.substr(0, dash);
  std::string_view after = v.substr(dash + 1);
  Interval out;
  out.partial = true;
  if (!before.empty()) {
    auto start = decimal(before);
    if (!start) return std::nullopt;
    std::uint64_t last = size - 1;
    if (!after.empty()) {
      auto end = decimal(after);
      if (!end) return std::nullopt;
      // An end past the file is cut back: with size 100, "90-200" gives 90 to 99. A start past the
      // file is not: "100-" is refused below, and so is "5-3".
      last = std::min(*end, size - 1);
    }
    if (*start >= size || *start > last) return std::nullopt;
    out.first = *start;
    out.last = last;
  } else {
    auto suffix = decimal(after);
    if (!suffix || *suffix == 0) return std::nullopt;
    // A suffix asks for the last bytes: with size 1000, "-200" gives 800 to 999 and "-5000" gives
    // 0 to 999. A lone "-" was refused above, as decimal takes no empty text.
    out.first = *suffix < size ? size - *suffix : 0;
    out.last = size - 1;
  }
  // Both ends are inclusive, so the difference is one less than the length. With a limit of 10, 0
  // to 9 stays and 0 to 10 is cut to 0 to 9; the start is kept.
  if (out.last - out.first >= kMaxRangeReply) out.last = out.first + kMaxRangeReply - 1;
  return out;
}

// What later replies and reads need after open_file has returned. `scope` is the lease that
// with_scope is given again at each later step.
struct OpenedMedia::State {
  std::shared_ptr<cloud_auth::CloudRuntime> runtime;
  cloud_auth::ScopeLease scope;
  std::optional<std::string> origin;
  std::string type;
  std::string path;
  // Shared with the stream function made in respond, which can outlive this state.
  std::shared_ptr<AssetReader> reader;
};

int OpenedMedia::descriptor() const { return state_->reader->descriptor(); }

std::uint64_t OpenedMedia::size() const { return state_->reader->size(); }

// A key for telling file versions apart by path, size and modification time. The nanoseconds are
// not padded, so "12.5" means 12 seconds and 5 nanoseconds, not a decimal fraction.
std::string OpenedMedia::identity() const {
  return state_->path + "|" + std::to_string(state_->reader->size()) + "|" + std::to_string(state_->reader->mtime_sec()) +
         "." + std::to_string(state_->reader->mtime_nsec());
}

MediaReply OpenedMedia::status(int code) const {
  // The requested code is given out only while the lease is still accepted; otherwise a 403 takes
  // its place, whatever `code` was.
  auto built = state_->runtime->with_scope(state_->scope, [&](SessionState&) -> Result<MediaReply> {
    return reply(code, state_->origin);
  });
  return built ? std::move(*built) : reply(403, state_->origin);
}

MediaReply OpenedMedia::body(std::string_view type, std::string bytes) const {
  auto built = state_->runtime->with_scope(state_->scope, [&](SessionState&) -> Result<MediaReply> {
    MediaReply r = reply(200, state_->origin);
    r.headers.emplace_back("Content-Type", std::string(type));
    set_header(r, "Content-Length", std::to_string(bytes.size()));
    return r;
  });
  if (!built) return reply(403, state_->origin);
  // Moved in only after the scope was accepted, so a 403 carries no content. The lambda above has
  // already read the size, which the move would change.
  built->body = std::move(bytes);
  return std::move(*built);
}

namespace {

// Steps 1 and 2: the reply that ends the request, or nothing with the accepted origin set.
std::optional<MediaReply> runtime_and_origin(const std::shared_ptr<cloud_auth::CloudRuntime>& runtime,
                                             const std::vector<std::string>& origins, const MediaRequest& request,
                                             std::optional<std::string>& origin) {
  // 1. No session runtime.
  if (runtime == nullptr) {
    MediaReply r;
    r.status = 503;
    r.headers = {{"Cache-Control", "no-store"}};
    return r;
  }
  // 2. Origin.
  auto given = values(request.headers, "origin");
  // A request without an Origin gets the first configured one. An Origin sent twice, or one that
  // does not match the list exactly, leaves `origin` empty and ends in the 403 below.
  if (given.empty()) {
    if (!origins.empty()) origin = origins.front();
  } else if (given.size() == 1 && std::find(origins.begin(), origins.end(), given.front()) != origins.end()) {
    origin = std::string(given.front());
  }
  if (!origin) return reply(403, std::nullopt);
  return std::nullopt;
}

// Steps 5 to 9: the failure reply, or the opened file.
std::variant<MediaReply, OpenedMedia> open_file(const std::shared_ptr<cloud_auth::CloudRuntime>& runtime,
                                                const std::optional<std::string>& origin, const MediaRequest& request) {
  // 5.-6. Encoding, path, generation and asset id.
  auto decoded = percent_decode(request.path);
  // Decoding comes before splitting, so an encoded slash separates too: "/3/a%2Fb.png" is refused
  // just like "/3/a/b.png".
  if (!decoded || !decoded->starts_with('/')) return reply(400, origin);
  std::string_view rest = std::string_view(*decoded).substr(1);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return reply(400, origin);
  std::string_view generation_text = rest.substr(0, slash);
  std::string_view asset_text = rest.substr(slash + 1);
  if (asset_text.find('/') != std::string_view::npos) return reply(400, origin);
  auto generation = decimal(generation_text);
  // Writing the number back leaves one spelling per generation: "7" passes, while "07" also reads
  // as 7 but is refused.
  if (!generation || std::to_string(*generation) != generation_text) return reply(400, origin);
  auto id = AssetId::parse(asset_text);
  if (!id) return reply(400, origin);
  // 7. The account workspace of exactly that generation.
  auto scope = runtime->scope(*generation);
  if (!scope || scope->mode != cloud_auth::WorkspaceMode::cloud || !scope->account) return reply(403, origin);
  // 8. Media type.
  auto type = mime(id->text());
  // Decided before the file is touched, so an unknown type gives 415 whether or not the file
  // exists.
  if (!type) return reply(415, origin);
  // 9. The file.
  const fs::path folder = scope->directory / "assets";
  auto opened = runtime->with_scope(*scope, [&](SessionState&) { return AssetReader::open(folder, *id); });
  // A scope refused at this point and a file that cannot be opened both give 404; the 403 for a
  // lost scope applies only to later steps.
  if (!opened) return reply(404, origin);
  auto state = std::make_shared<OpenedMedia::State>();
  state->runtime = runtime;
  state->scope = *scope;
  state->origin = origin;
  state->type = std::string(*type);
  state->path = (folder / id->text()).string();
  state->reader = std::make_shared<AssetReader>(std::move(*opened));
  return OpenedMedia(std::move(state));
}

}  // namespace

std::variant<MediaReply, OpenedMedia> open_media(const std::shared_ptr<cloud_auth::CloudRuntime>& runtime,
                                                 const std::vector<std::string>& origins, const MediaRequest& request) {
  std::optional<std::string> origin;
  if (auto refused = runtime_and_origin(runtime, origins, request, origin)) return std::move(*refused);
  return open_file(runtime, origin, request);
}

MediaReply respond(const std::shared_ptr<cloud_auth::CloudRuntime>& runtime, const std::vector<std::string>& origins,
                   const MediaRequest& request) {
  std::optional<std::string> origin;
  if (auto refused = runtime_and_origin(runtime, origins, request, origin)) return std::move(*refused);
  // 3. Method.
  const bool head = request.method == "HEAD";
  // The origin is settled by now, so this refusal and the later ones carry the access-control
  // headers.
  if (request.method != "GET" && !head) {
    auto r = reply(405, origin);
    r.headers.emplace_back("Allow", "GET, HEAD");
    return r;
  }
  // 4. Query.
  if (request.uri.find('?') != std::string::npos) return reply(400, origin);
  // 5.-9.
  auto opened = open_file(runtime, origin, request);
  if (auto* refused = std::get_if<MediaReply>(&opened)) return std::move(*refused);
  // The references below lead into this state, which lasts only as long as this call. The stream
  // function runs later and therefore takes its own copies of scope and reader.
  const auto& state = std::get<OpenedMedia>(opened).state();
  const auto& scope = &state.scope;
  const auto& reader = state.reader;
  const auto* type = &state.type;
  const std::uint64_t size = reader->size();
  // 10. The interval.
  auto ranges = values(request.headers, "range");
  // These headers are not parsed at all, and the 416 goes out without the file size.
  if (ranges.size() > 1 || (ranges.size() == 1 && !text::visible_ascii(ranges.front()))) return reply(416, origin);
  std::optional<Interval> served;
  if (head && ranges.empty()) {
    // HEAD without a range skips the whole-reply limit, so the length of a large file can still be
    // asked for. With size 0 the last byte wraps to the maximum, and the + 1 below wraps the
    // length back to 0.
    served = Interval{0, size - 1, false};
  } else {
    served = interval(ranges.empty() ? std::nullopt : std::optional<std::string_view>(ranges.front()), size);
    if (!served) return reply(416, origin, size);
  }
  // Both ends count: 800 to 999 is 200 bytes.
  const std::uint64_t length = served->last - served->first + 1;
  // 11. A ranged GET reads its bytes now (at most two parts), so any failure is still a 403.
  std::string body;
  // `partial` says that a range was asked for, not that bytes are left out: "bytes=0-" is read
  // below and answered with 206 even when it covers the whole file.
  const bool stream = !head && !served->partial;
  if (!head && !stream) {
    body.reserve(length);
    const std::uint64_t first_part = served->first / kPartBytes;
    const std::uint64_t last_part = served->last / kPartBytes;
    std::string piece;
    for (std::uint64_t p = first_part; p <= last_part; ++p) {
      // Cuts the interval at part borders. If a part held 100 bytes, 150 to 249 would be read as
      // 150 to 199 from part 1 and 200 to 249 from part 2.
      const std::uint64_t from = std::max(served->first, p * kPartBytes);
      const std::uint64_t to = std::min(served->last, (p + 1) * kPartBytes - 1);
      // The scope is checked again for each piece, so losing it halfway drops what was read and
      // gives a 403.
      auto read = runtime->with_scope(*scope, [&](SessionState&) { return reader->read_range(from, to - from + 1, piece); });
      if (!read) return reply(403, origin);
      body += piece;
    }
  }
  // 12. The head, built under the session mutex.
  auto built = runtime->with_scope(*scope, [&](SessionState&) -> Result<MediaReply> {
    MediaReply r = reply(served->partial ? 206 : 200, origin);
    r.headers.emplace_back("Content-Type", std::string(*type));
    set_header(r, "Content-Length", std::to_string(length));
    if (served->partial) {
      r.headers.emplace_back("Content-Range", "bytes " + std::to_string(served->first) + "-" +
                                                  std::to_string(served->last) + "/" + std::to_string(size));
    }
    return r;
  });
  if (!built) return reply(403, origin);
  if (stream) {
    // The whole file, one part in memory at a time, each read checked under the session mutex.
    struct Cursor {
      // Parts are counted from 1 here, unlike the zero-based part numbers in the range loop above.
      std::uint32_t next = 1;
      bool ended = false;
    };
    // Held by shared pointer so that copies of the stream function advance one common position.
    auto cursor = std::make_shared<Cursor>();
    // Each call gives the next part, an empty text at the end, or nothing when a read fails. The
    // failure is reported once: later calls return the empty text, so a caller has to remember it
    // to tell a broken stream from a complete one.
    built->stream = [runtime, scope = *scope, reader, cursor]() -> std::optional<std::string> {
      if (cursor->ended) return std::string();
      if (cursor->next > reader->parts()) {
        cursor->ended = true;
        return std::string();
      }
      std::string piece;
      auto read = runtime->with_scope(scope, [&](SessionState&) { return reader->read_part_into(cursor->next, piece); });
      if (!read) {
        cursor->ended = true;
        return std::nullopt;
      }
      // Advances only after a successful read, so no part is skipped.
      ++cursor->next;
      return piece;
    };
  } else {
    // For HEAD this is empty, while Content-Length still gives the length of the interval.
    built->body = std::move(body);
  }
  return std::move(*built);
}

}  // namespace kd::cloud_media
