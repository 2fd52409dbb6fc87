#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

// A picture reduced to fit the side the query "rendition=<side>" names, as a PNG; nothing when the
// file is to be served as it is (no such query, not a picture, or a picture that already fits).
// `headers` are the reply's other headers. The file's extension says it is a picture; its bytes say
// which kind: a medium is imported by its name, whatever it holds (a PNG saved as .jpg), and the
// web view too reads a picture by its bytes. Bytes of no kind read here are served as they are,
// for the web view to show or refuse.
std::optional<platform::SchemeResponse> rendition_reply(const platform::SchemeRequest& request,
                                                        const std::string& extension, const imaging::Source& source,
                                                        const std::string& identity, platform::Headers headers) {
  if (request.method != "GET") return std::nullopt;
  auto side = imaging::rendition_side(request.query);
  if (!side || !imaging::format_for_extension(extension)) return std::nullopt;
  auto format = imaging::recognize(source);
  if (!format) return std::nullopt;
  auto made = imaging::rendition(identity, *format, source, *side);
  platform::SchemeResponse r;
  r.headers = std::move(headers);
  if (!made) {
    r.status = 415;
    r.headers.emplace_back("content-type", "text/plain;charset=utf-8");
    r.body = made.error().text;
    return r;
  }
  if (!made->png) return std::nullopt;
  r.status = 200;
  r.headers.emplace_back("content-type", "image/png");
  r.headers.emplace_back("content-length", std::to_string(made->png->size()));
  r.body.assign(made->png->begin(), made->png->end());
  return r;
}

std::string extension_of(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  return ext.empty() ? ext : ext.substr(1);
}

}  // namespace

platform::SchemeResponse asset_response(const platform::AssetScope& scope, const std::string& origin,
                                        const platform::SchemeRequest& request) {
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

  if (!request.query.empty()) {
    auto source = imaging::FileSource::open(fd->get());
    if (!source) return status_only(500, origin, source.error());
    const std::string identity = "asset|" + resolved->string() + "|" + std::to_string(size) + "|" +
                                 std::to_string(fst->st_mtim.tv_sec) + "." + std::to_string(fst->st_mtim.tv_nsec);
    if (auto reply = rendition_reply(request, extension_of(*resolved), *source, identity,
                                     {{"access-control-allow-origin", origin}}))
      return std::move(*reply);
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

void handle_asset(std::shared_ptr<platform::AssetScope> scope, const std::string& origin,
                  platform::SchemeRequest request, platform::Responder respond) {
  auto shared = std::make_shared<platform::Responder>(std::move(respond));
  auto req = std::make_shared<platform::SchemeRequest>(std::move(request));
  tasks::blocking_pool().post([scope = std::move(scope), origin, req, shared] {
    platform::SchemeResponse r;
    try {
      r = asset_response(*scope, origin, *req);
    } catch (...) {
      r = status_only(500, origin, tasks::describe_current_exception());
    }
    (*shared)(std::move(r));
  });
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
  std::shared_ptr<cloud_auth::CloudRuntime> runtime;
  if (state != nullptr && state->cloud) runtime = *state->cloud;
  cloud_media::MediaRequest req{request.method, request.uri, request.path, request.headers};
  // A rendition is asked for with the one query the scheme accepts; the file itself is checked
  // and read as a whole-file GET without it.
  const bool rendition = request.method == "GET" && imaging::rendition_side(request.query).has_value();
  if (rendition) {
    req.uri = req.uri.substr(0, req.uri.find('?'));
    std::erase_if(req.headers, [](const auto& h) { return text::ascii_lower(h.first) == "range"; });
  }
  auto reply = cloud_media::respond(runtime, cloudasset_origins(origin), req);
  platform::SchemeResponse r;
  r.status = reply.status;
  r.headers = std::move(reply.headers);
  r.body = std::move(reply.body);
  r.stream = std::move(reply.stream);
  if (!rendition || r.status != 200 || !r.stream) return r;

  std::string bytes;
  for (;;) {
    auto piece = r.stream();
    if (!piece) return platform::SchemeResponse::text(403, "");
    if (piece->empty()) break;
    bytes += *piece;
  }
  r.stream = nullptr;
  platform::Headers others;
  for (const auto& h : r.headers) {
    const std::string name = text::ascii_lower(h.first);
    if (name != "content-type" && name != "content-length") others.push_back(h);
  }
  // The reply came, so the path decodes to "/<generation>/<asset id>".
  const std::string path = percent_decode(request.path).value_or("");
  const std::string extension = extension_of(std::filesystem::path(path));
  imaging::MemorySource source(bytes);
  const std::string identity = "cloudasset|" + request.path + "|" + std::to_string(bytes.size());
  if (auto made = rendition_reply(request, extension, source, identity, std::move(others))) return std::move(*made);
  r.body = std::move(bytes);
  return r;
}

void handle_cloudasset(const AppState* state, const std::string& origin, platform::SchemeRequest request,
                       platform::Responder respond) {
  auto shared = std::make_shared<platform::Responder>(std::move(respond));
  auto req = std::make_shared<platform::SchemeRequest>(std::move(request));
  tasks::blocking_pool().post([state, origin, req, shared] {
    platform::SchemeResponse r;
    try {
      r = cloudasset_response(state, origin, *req);
    } catch (...) {
      r = platform::SchemeResponse();
      r.status = 403;
      r.headers = {{"Cache-Control", "no-store"}, {"Content-Length", "0"}};
    }
    (*shared)(std::move(r));
  });
}

}  // namespace kd::app
