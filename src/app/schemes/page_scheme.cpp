/*
 * Answers page requests on the calling thread by turning the path into a file through a lookup,
 * which by default reads the files embedded in the program.
 */
#include <kd_embedded_web.hpp>

#include "app/schemes/schemes.hpp"
#include "core/encoding.hpp"

namespace kd::app {

void handle_page_from(const config::AppConfig& config, const PageLookup& lookup, const platform::SchemeRequest& request,
                      const platform::Responder& respond) {
  if (request.method != "GET" && request.method != "HEAD") {
    respond(platform::SchemeResponse::text(405, "method not allowed"));
    return;
  }
  auto path = percent_decode(request.path.empty() ? "/" : request.path);
  std::optional<PageFile> file;
  // A path that fails to decode leaves `file` empty and gets the same 404 as an unknown one. The
  // lookup sees decoded text: "/a%20b.js" is sought as "/a b.js".
  if (path) file = lookup(*path == "/" ? "/index.html" : *path);
  if (!file) {
    respond(platform::SchemeResponse::text(404, "not found"));
    return;
  }
  platform::SchemeResponse r;
  r.status = 200;
  r.headers.emplace_back("content-type", file->mime);
  // A prefix test, so "text/html; charset=utf-8" gets the policy too.
  if (file->mime.starts_with("text/html")) {
    r.headers.emplace_back("content-security-policy", config.content_security_policy);
  }
  r.headers.emplace_back("x-content-type-options", "nosniff");
  // Copies the bytes, so the reply does not depend on the lookup's storage; HEAD keeps the same
  // headers with an empty body.
  if (request.method == "GET") r.body.assign(file->bytes);
  respond(std::move(r));
}

void handle_page(const config::AppConfig& config, const platform::SchemeRequest& request,
                 const platform::Responder& respond) {
  // Built on the first call and shared by later ones; it captures nothing from a request.
  static const PageLookup embedded = [](std::string_view path) -> std::optional<PageFile> {
    const web_embed::File* f = web_embed::find(path);
    if (f == nullptr) return std::nullopt;
    return PageFile{std::string(f->mime),
                    std::string_view(reinterpret_cast<const char*>(f->bytes.data()), f->bytes.size())};
  };
  handle_page_from(config, embedded, request, respond);
}

}  // namespace kd::app
