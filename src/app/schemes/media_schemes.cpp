#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <variant>

#include "app/schemes/schemes.hpp"
#include "cloud_auth/runtime.hpp"
#include "cloud_media/media_scheme.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/tasks.hpp"
#include "core/text.hpp"
#include "imaging/rendition.hpp"

namespace kd::app {

namespace {

platform::SchemeResponse status_only(int status, const std::string& origin, std::string text) {
  auto r = platform::SchemeResponse::text(status, std::move(text));
  r.headers.emplace_back("access-control-allow-origin", origin);
  return r;
}

// A reply, or word that the request needs a reduced copy made first (which the caller runs later,
// on the media queue, by asking again with `now`).
struct Deferred {};
using Step = std::variant<platform::SchemeResponse, Deferred>;

// The status of a copy that could not be made: 413 for a picture past the limits, 503 for work
// stopped because nobody waits for it, 415 for anything the decoder could not read.
int failure_status(const imaging::Error& error) {
  switch (error.kind) {
    case imaging::ErrorKind::dimension_limit:
    case imaging::ErrorKind::memory_limit: return 413;
    case imaging::ErrorKind::cancelled: return 503;
    default: return 415;
  }
}

// How a rendition request of a picture goes: a failure, the copy, the copy still to be made, or
// serve the file as it is (nothing). `reply(status, bytes)` builds the reply in the scheme's own
// manner (a status alone when `bytes` is null).
using Replier = std::function<platform::SchemeResponse(int status, const imaging::RenditionBytes& png, std::string text)>;
std::optional<Step> rendition_step(imaging::Format format, const imaging::Wanted& wanted, const imaging::Source& source,
                                   const std::string& identity, const Replier& reply, bool now,
                                   const std::atomic<bool>* stop) {
  auto plan = imaging::plan_rendition(identity, format, source, wanted);
  if (!plan) return reply(failure_status(plan.error()), nullptr, plan.error().text);
  if (plan->as_is) return std::nullopt;
  if (auto cached = imaging::cached_rendition(plan->key)) return reply(200, cached, "");
  if (!now) return Deferred{};
  auto made = imaging::make_rendition(*plan, format, source, imaging::rendition_limits(), stop);
  if (!made) return reply(failure_status(made.error()), nullptr, made.error().text);
  return reply(200, *made, "");
}

std::string extension_of(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  return ext.empty() ? ext : ext.substr(1);
}

// What the media queue answers for a request it dropped (its queue overflowed): try again soon.
platform::SchemeResponse busy() {
  auto r = platform::SchemeResponse::text(503, "busy");
  r.headers.emplace_back("retry-after", "1");
  return r;
}

// Runs a scheme's request function on the blocking pool; a request that needs a reduced copy made
// goes on to the media queue (a job dropped unrun once its requester has gone), so no thread of
// the blocking pool ever waits on a reduction.
void serve_in_two_steps(platform::SchemeRequest request, platform::Responder respond,
                        std::function<Step(const platform::SchemeRequest&, bool now, const std::atomic<bool>* stop)> step,
                        std::function<platform::SchemeResponse()> failed) {
  auto shared = std::make_shared<platform::Responder>(std::move(respond));
  auto req = std::make_shared<platform::SchemeRequest>(std::move(request));
  tasks::blocking_pool().post([req, shared, step, failed] {
    Step first;
    try {
      first = step(*req, false, nullptr);
    } catch (...) {
      return (*shared)(failed());
    }
    if (auto* r = std::get_if<platform::SchemeResponse>(&first)) return (*shared)(std::move(*r));
    tasks::media_queue().post({[req, shared, step, failed] {
                                 platform::SchemeResponse r;
                                 try {
                                   auto later = step(*req, true, req->abandoned.get());
                                   if (auto* answer = std::get_if<platform::SchemeResponse>(&later)) r = std::move(*answer);
                                 } catch (...) {
                                   r = failed();
                                 }
                                 (*shared)(std::move(r));
                               },
                               [shared] { (*shared)(busy()); }, req->abandoned});
  });
}

Step asset_step(const platform::AssetScope& scope, const std::string& origin, const platform::SchemeRequest& request,
                bool now, const std::atomic<bool>* stop) {
  if (request.method != "GET" && request.method != "HEAD") return status_only(405, origin, "method not allowed");
  std::string_view raw = request.path;
  if (raw.starts_with('/')) raw.remove_prefix(1);
  auto decoded = percent_decode(raw);
  if (!decoded) return status_only(400, origin, decoded.error());
  std::filesystem::path path(*decoded);
  if (!path.is_absolute() || decoded->find('\0') != std::string::npos) return status_only(403, origin, "forbidden");

  // The scope first: a path outside it is refused alike whether anything exists there or not.
  if (!scope.covers(path)) return status_only(403, origin, "forbidden");
  auto resolved = scope.resolve(path);
  if (!resolved) return status_only(404, origin, "not found");

  // Open without following a final link (the canonical path has none) and size the descriptor;
  // the bytes are served from this descriptor.
  auto opened = files::open_regular_no_follow(*resolved);
  if (!opened) return status_only(404, origin, "not found");
  auto fd = std::make_shared<const files::Fd>(std::move(*opened));
  auto fst = files::stat_fd(fd->get());
  if (!fst) return status_only(500, origin, fst.error());
  const std::uint64_t size = static_cast<std::uint64_t>(fst->st_size);

  // A picture asked for reduced. The file's extension says it is a picture; its bytes say which
  // kind: a medium is imported by its name, whatever it holds (a PNG saved as .jpg), and the web
  // view too reads a picture by its bytes. Bytes of no kind read here are served as they are, for
  // the web view to show or refuse.
  const auto wanted = request.method == "GET" ? imaging::rendition_request(request.query) : std::nullopt;
  std::optional<imaging::FileSource> source;
  std::optional<imaging::Format> format;
  if (wanted && imaging::format_for_extension(extension_of(*resolved))) {
    auto opened_source = imaging::FileSource::open(fd->get());
    if (!opened_source) return status_only(500, origin, opened_source.error());
    source.emplace(std::move(*opened_source));
    format = imaging::recognize(*source);
  }
  if (format) {
    const std::string identity = "asset|" + resolved->string() + "|" + std::to_string(size) + "|" +
                                 std::to_string(fst->st_mtim.tv_sec) + "." + std::to_string(fst->st_mtim.tv_nsec);
    const Replier reply = [&](int status, const imaging::RenditionBytes& png, std::string text) {
      if (!png) return status_only(status, origin, std::move(text));
      platform::SchemeResponse r;
      r.status = status;
      r.headers = {{"access-control-allow-origin", origin}, {"content-type", "image/png"},
                   {"content-length", std::to_string(png->size())}};
      r.body.assign(png->begin(), png->end());
      return r;
    };
    if (auto step = rendition_step(*format, *wanted, *source, identity, reply, now, stop)) return std::move(*step);
  }

  platform::SchemeResponse r;
  r.headers.emplace_back("content-type", platform::mime_for_path(*resolved));
  r.headers.emplace_back("accept-ranges", "bytes");
  r.headers.emplace_back("access-control-allow-origin", origin);

  auto range_value = platform::header_value(request.headers, "range");
  auto range = range_value ? platform::parse_range(*range_value, size) : platform::RangeRequest{};
  if (range.kind == platform::RangeKind::unsatisfiable) {
    r.status = 416;
    r.headers.emplace_back("content-range", "bytes */" + std::to_string(size));
    return r;
  }
  if (range.kind == platform::RangeKind::none) {
    r.status = 200;
    r.headers.emplace_back("content-length", std::to_string(size));
    if (request.method == "GET") r.file = platform::SchemeResponse::FileRegion{*resolved, 0, size, fd};
    return r;
  }
  std::uint64_t start = range.range.start;
  std::uint64_t end = std::min(range.range.end, start + kMaxRangeReply - 1);
  std::uint64_t length = end - start + 1;
  r.status = 206;
  r.headers.emplace_back("content-range",
                         "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(size));
  r.headers.emplace_back("content-length", std::to_string(length));
  if (request.method == "HEAD") return r;
  r.body.resize(length);
  std::uint64_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd->get(), r.body.data() + done, length - done, static_cast<off_t>(start + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return status_only(500, origin, n < 0 ? files::describe_errno(errno) : "file shrank while reading");
    done += static_cast<std::uint64_t>(n);
  }
  return r;
}

platform::SchemeResponse from_media(cloud_media::MediaReply reply) {
  platform::SchemeResponse r;
  r.status = reply.status;
  r.headers = std::move(reply.headers);
  r.body = std::move(reply.body);
  r.stream = std::move(reply.stream);
  return r;
}

platform::SchemeResponse cloudasset_failed() {
  platform::SchemeResponse r;
  r.status = 403;
  r.headers = {{"Cache-Control", "no-store"}, {"Content-Length", "0"}};
  return r;
}

Step cloudasset_step(const AppState* state, const std::string& origin, const platform::SchemeRequest& request, bool now,
                     const std::atomic<bool>* stop) {
  std::shared_ptr<cloud_auth::CloudRuntime> runtime;
  if (state != nullptr && state->cloud) runtime = *state->cloud;
  cloud_media::MediaRequest req{request.method, request.uri, request.path, request.headers};
  const auto wanted = request.method == "GET" ? imaging::rendition_request(request.query) : std::nullopt;
  if (!wanted) return from_media(cloud_media::respond(runtime, cloudasset_origins(origin), req));
  // A rendition is asked for with the one query the scheme accepts; the file itself is checked as a
  // whole-file GET without it. Only a picture is opened for it: anything else is served as it is.
  req.uri = req.uri.substr(0, req.uri.find('?'));
  std::erase_if(req.headers, [](const auto& h) { return text::ascii_lower(h.first) == "range"; });
  const std::string path = percent_decode(request.path).value_or("");
  const auto format = imaging::format_for_extension(extension_of(std::filesystem::path(path)));
  if (!format) return from_media(cloud_media::respond(runtime, cloudasset_origins(origin), req));
  auto opened = cloud_media::open_media(runtime, cloudasset_origins(origin), req);
  if (auto* refused = std::get_if<cloud_media::MediaReply>(&opened)) return from_media(std::move(*refused));
  const auto& media = std::get<cloud_media::OpenedMedia>(opened);
  auto source = imaging::FileSource::open(media.descriptor());
  if (!source) return from_media(media.status(404));
  // The extension said picture; the bytes say which kind (anything else is served as it is).
  const auto held = imaging::recognize(*source);
  if (!held) return from_media(cloud_media::respond(runtime, cloudasset_origins(origin), req));
  const Replier reply = [&](int status, const imaging::RenditionBytes& png, std::string) {
    if (!png) return from_media(media.status(status));
    return from_media(media.body("image/png", std::string(png->begin(), png->end())));
  };
  if (auto step = rendition_step(*held, *wanted, *source, "cloudasset|" + media.identity(), reply, now, stop))
    return std::move(*step);
  return from_media(cloud_media::respond(runtime, cloudasset_origins(origin), req));
}

}  // namespace

platform::SchemeResponse asset_response(const platform::AssetScope& scope, const std::string& origin,
                                        const platform::SchemeRequest& request) {
  return std::get<platform::SchemeResponse>(asset_step(scope, origin, request, true, request.abandoned.get()));
}

void handle_asset(std::shared_ptr<platform::AssetScope> scope, const std::string& origin,
                  platform::SchemeRequest request, platform::Responder respond) {
  serve_in_two_steps(
      std::move(request), std::move(respond),
      [scope, origin](const platform::SchemeRequest& req, bool now, const std::atomic<bool>* stop) {
        return asset_step(*scope, origin, req, now, stop);
      },
      [origin] { return status_only(500, origin, tasks::describe_current_exception()); });
}

Status apply_configured_scope(const std::vector<std::string>& patterns, const std::filesystem::path& data_dir,
                              platform::AssetScope& scope) {
  constexpr std::string_view kBase = "$APPDATA/";
  constexpr std::string_view kRecursive = "/**";
  for (const auto& pattern : patterns) {
    std::string_view p = pattern;
    if (!p.starts_with(kBase) || !p.ends_with(kRecursive) || p.size() <= kBase.size() + kRecursive.size()) {
      return fail("unsupported asset scope pattern " + pattern);
    }
    std::string_view rest = p.substr(kBase.size(), p.size() - kBase.size() - kRecursive.size());
    std::filesystem::path relative(rest);
    for (const auto& part : relative) {
      if (part == ".." || part == ".") return fail("unsupported asset scope pattern " + pattern);
    }
    if (auto st = scope.allow_directory(data_dir / relative); !st) return st;
  }
  return ok();
}

std::vector<std::string> cloudasset_origins(const std::string& page_origin) {
  // The page's own origin ("<scheme>://localhost") and the scheme's localhost host over HTTP and HTTPS.
  std::string scheme = page_origin.substr(0, page_origin.find("://"));
  return {page_origin, "http://" + scheme + ".localhost", "https://" + scheme + ".localhost"};
}

platform::SchemeResponse cloudasset_response(const AppState* state, const std::string& origin,
                                             const platform::SchemeRequest& request) {
  return std::get<platform::SchemeResponse>(cloudasset_step(state, origin, request, true, request.abandoned.get()));
}

void handle_cloudasset(const AppState* state, const std::string& origin, platform::SchemeRequest request,
                       platform::Responder respond) {
  serve_in_two_steps(
      std::move(request), std::move(respond),
      [state, origin](const platform::SchemeRequest& req, bool now, const std::atomic<bool>* stop) {
        return cloudasset_step(state, origin, req, now, stop);
      },
      cloudasset_failed);
}

}  // namespace kd::app
