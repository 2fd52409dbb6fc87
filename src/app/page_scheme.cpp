/*
 * Answers GET and HEAD requests for pages from the files embedded in the program, calling
 * `respond` once on each path, before the handler returns.
 */
#include <kd_embedded_web.hpp>

#include "app/schemes.hpp"
#include "core/encoding.hpp"

namespace kd::app {

void handle_page(const config::AppConfig& config, const platform::SchemeRequest& request,
                 const platform::Responder& respond) {
  if (request.method != "GET" && request.method != "HEAD") {
    respond(platform::SchemeResponse::text(405, "method not allowed"));
    return;
  }
  auto path = percent_decode(request.path.empty() ? "/" : request.path);
  // A path that fails to decode ends in the same 404 as an unknown one; "/a%20b" is looked up as
  // "/a b".
  const web_embed::File* file = path ? web_embed::find(*path) : nullptr;
  if (file == nullptr) {
    respond(platform::SchemeResponse::text(404, "not found"));
    return;
  }
  platform::SchemeResponse r;
  r.status = 200;
  r.headers.emplace_back("content-type", std::string(file->mime));
  // A prefix test, so a type with parameters, such as "text/html; charset=utf-8", gets the policy
  // too.
  if (file->mime.starts_with("text/html")) {
    r.headers.emplace_back("content-security-policy", config.content_security_policy);
  }
  r.headers.emplace_back("x-content-type-options", "nosniff");
  if (request.method == "GET") r.body.assign(reinterpret_cast<const char*>(file->bytes.data()), file->bytes.size());
  respond(std::move(r));
}

}  // namespace kd::app
