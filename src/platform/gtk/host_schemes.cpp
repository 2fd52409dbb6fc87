// The GTK host: every registered URL scheme as a WebKit URI scheme handler.
#include "platform/gtk/host_parts.hpp"

#include <gio/gunixinputstream.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/tasks.hpp"

namespace kd::platform::gtk {

namespace {

void collect_header(const char* name, const char* value, gpointer data) {
  static_cast<Headers*>(data)->emplace_back(lower(name), value);
}

void finish_request(WebKitURISchemeRequest* request, SchemeResponse& r) {
  GInputStream* stream = nullptr;
  gint64 length = 0;
  if (r.file) {
    GFile* file = g_file_new_for_path(r.file->path.c_str());
    GError* error = nullptr;
    GFileInputStream* in = g_file_read(file, nullptr, &error);
    g_object_unref(file);
    if (in == nullptr) {
      GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, error ? error->message : "read failed");
      if (error) g_error_free(error);
      webkit_uri_scheme_request_finish_error(request, e);
      g_error_free(e);
      return;
    }
    stream = G_INPUT_STREAM(in);
    length = static_cast<gint64>(r.file->length);
  } else if (r.stream) {
    // A streamed body: a writer on the blocking pool feeds one end of a socket pair piece by piece,
    // the web view reads the other. A socket, not a pipe, so a reader that went away gives the
    // writer an error instead of SIGPIPE.
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "stream failed");
      webkit_uri_scheme_request_finish_error(request, e);
      g_error_free(e);
      return;
    }
    stream = g_unix_input_stream_new(ends[0], TRUE);
    length = -1;
    for (const auto& [name, value] : r.headers) {
      if (g_ascii_strcasecmp(name.c_str(), "content-length") == 0) length = g_ascii_strtoll(value.c_str(), nullptr, 10);
    }
    auto out = std::make_shared<files::Fd>(ends[1]);
    tasks::blocking_pool().post([produce = std::move(r.stream), out]() {
      for (;;) {
        auto piece = produce();
        if (!piece || piece->empty()) return;
        std::string_view left = *piece;
        while (!left.empty()) {
          ssize_t n = ::send(out->get(), left.data(), left.size(), MSG_NOSIGNAL);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return;
          left.remove_prefix(static_cast<std::size_t>(n));
        }
      }
    });
  } else {
    GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
    stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    length = static_cast<gint64>(r.body.size());
  }
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) {
    if (g_ascii_strcasecmp(name.c_str(), "content-type") == 0) {
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
    }
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

constexpr gsize kMaxRequestBody = 512ull * 1024 * 1024;

}  // namespace

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* entry = static_cast<SchemeEntry*>(data);
  SchemeRequest req;
  try {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    req.method = method ? method : "GET";
    req.uri = webkit_uri_scheme_request_get_uri(request);
    split_uri(req.uri, req.path, req.query);
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
      soup_message_headers_foreach(h, collect_header, &req.headers);
    }
    if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
      std::string bytes;
      char buf[65536];
      for (;;) {
        gssize n = g_input_stream_read(body, buf, sizeof buf, nullptr, nullptr);
        if (n <= 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
        if (bytes.size() > kMaxRequestBody) break;
      }
      g_object_unref(body);
      if (bytes.size() > kMaxRequestBody) {
        SchemeResponse r = SchemeResponse::text(413, "payload too large");
        finish_request(request, r);
        return;
      }
      req.body = std::move(bytes);
    }
    if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
      if (WindowRec* rec = entry->impl->find_view(view)) req.window = rec->label;
    }
  } catch (...) {
    SchemeResponse r = SchemeResponse::text(500, "request failed");
    finish_request(request, r);
    return;
  }
  auto* ref = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  auto answered = std::make_shared<std::atomic<bool>>(false);
  Responder respond = [ref, answered](SchemeResponse r) {
    if (answered->exchange(true)) return;
    post([ref, r = std::move(r)]() mutable {
      finish_request(ref, r);
      g_object_unref(ref);
    });
  };
  try {
    entry->handler(std::move(req), respond);
  } catch (...) {
    respond(SchemeResponse::text(500, "request failed"));
  }
}

}  // namespace kd::platform::gtk
