// The GTK host: every registered URL scheme as a WebKit URI scheme handler.
#include "platform/gtk/host_parts.hpp"

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/tasks.hpp"

namespace kd::platform::gtk {

namespace {

void collect_header(const char* name, const char* value, gpointer data) {
  static_cast<Headers*>(data)->emplace_back(lower(name), value);
}

void finish_request(WebKitURISchemeRequest* request, SchemeResponse& r) {
  GInputStream* stream = nullptr;
  gint64 length = 0;
  if (r.file && r.file->descriptor) {
    // Read from the descriptor the handler checked, through a duplicate the stream owns.
    int copy = ::fcntl(r.file->descriptor->get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0 || ::lseek(copy, static_cast<off_t>(r.file->offset), SEEK_SET) < 0) {
      if (copy >= 0) ::close(copy);
      GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "read failed");
      webkit_uri_scheme_request_finish_error(request, e);
      g_error_free(e);
      return;
    }
    stream = g_unix_input_stream_new(copy, TRUE);
    length = static_cast<gint64>(r.file->length);
  } else if (r.file) {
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
    // The bytes keep the body's own storage: a reply of some megabytes is not copied again on
    // the main thread.
    length = static_cast<gint64>(r.body.size());
    auto* body = new std::string(std::move(r.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer owned) { delete static_cast<std::string*>(owned); }, body);
    stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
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

constexpr gsize kReadPiece = 256 * 1024;

void finish_with(WebKitURISchemeRequest* request, SchemeResponse r) { finish_request(request, r); }

SchemeResponse too_large(const SchemeEntry& entry) {
  return entry.too_large ? entry.too_large() : SchemeResponse::text(413, "payload too large");
}

// Whether the web view still waits for a request. WebKit holds a reference to every request it
// waits for and drops it when it gives the load up (the page went away, a fetch was aborted); the
// handler's reference is a toggle reference, whose notification says when it is the last one left.
struct Watch {
  std::shared_ptr<std::atomic<bool>> abandoned = std::make_shared<std::atomic<bool>>(false);
};

void on_toggle(gpointer data, GObject*, gboolean last) {
  if (last) static_cast<Watch*>(data)->abandoned->store(true);
}

// Hands a request whose body (if any) is complete to the scheme's handler; its answer may come
// from any thread and is finished on the main loop.
void dispatch(SchemeEntry* entry, WebKitURISchemeRequest* request, SchemeRequest req) {
  auto* watch = new Watch;
  g_object_add_toggle_ref(G_OBJECT(request), on_toggle, watch);
  req.abandoned = watch->abandoned;
  auto* ref = request;
  auto answered = std::make_shared<std::atomic<bool>>(false);
  Responder respond = [ref, watch, answered](SchemeResponse r) {
    if (answered->exchange(true)) return;
    post([ref, watch, r = std::move(r)]() mutable {
      finish_request(ref, r);
      // The toggle notification runs on this thread too, so the watch is no longer looked at.
      g_object_remove_toggle_ref(G_OBJECT(ref), on_toggle, watch);
      delete watch;
    });
  };
  try {
    entry->handler(std::move(req), respond);
  } catch (...) {
    respond(SchemeResponse::text(500, "request failed"));
  }
}

// A request body being read: GIO reads the pieces off the main thread (the body stream is not
// pollable, so each asynchronous read runs on GIO's worker threads) and calls back on the main
// loop, which only appends them.
struct BodyRead {
  SchemeEntry* entry;
  WebKitURISchemeRequest* request;  // a reference held until the read ends
  GInputStream* stream;             // a reference held until the read ends
  SchemeRequest req;
  RequestBody bytes;
  ~BodyRead() {
    g_object_unref(stream);
    g_object_unref(request);
  }
};

void read_next_piece(BodyRead* read);

void on_piece(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<BodyRead> read(static_cast<BodyRead*>(data));
  GError* error = nullptr;
  GBytes* piece = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
  if (piece == nullptr) {
    if (error != nullptr) g_error_free(error);
    return finish_with(read->request, SchemeResponse::text(400, "request body unreadable"));
  }
  gsize size = 0;
  const auto* bytes = static_cast<const char*>(g_bytes_get_data(piece, &size));
  if (size == 0) {
    g_bytes_unref(piece);
    read->req.body = read->bytes.take();
    return dispatch(read->entry, read->request, std::move(read->req));
  }
  const bool kept = read->bytes.append(std::string_view(bytes, size));
  g_bytes_unref(piece);
  if (!kept) return finish_with(read->request, too_large(*read->entry));
  read_next_piece(read.release());
}

void read_next_piece(BodyRead* read) {
  g_input_stream_read_bytes_async(read->stream, kReadPiece, G_PRIORITY_DEFAULT, nullptr, on_piece, read);
}

// The body length the request declares, when it declares one.
std::optional<std::uint64_t> declared_length(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (name != "content-length") continue;
    std::uint64_t n = 0;
    if (value.empty() || value.size() > 19) return std::nullopt;
    for (char c : value) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
  }
  return std::nullopt;
}

}  // namespace

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* entry = static_cast<SchemeEntry*>(data);
  SchemeRequest req;
  GInputStream* body = nullptr;
  std::size_t limit = kMaxRequestBody;
  try {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    req.method = method ? method : "GET";
    req.uri = webkit_uri_scheme_request_get_uri(request);
    split_uri(req.uri, req.path, req.query);
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
      soup_message_headers_foreach(h, collect_header, &req.headers);
    }
    if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
      if (WindowRec* rec = entry->impl->find_view(view)) req.window = rec->label;
    }
    if (entry->body_limit) limit = std::min(limit, entry->body_limit(req.path));
    body = webkit_uri_scheme_request_get_http_body(request);
  } catch (...) {
    if (body != nullptr) g_object_unref(body);
    return finish_with(request, SchemeResponse::text(500, "request failed"));
  }
  if (body == nullptr) return dispatch(entry, request, std::move(req));
  const auto declared = declared_length(req.headers);
  if (declared && *declared > limit) {
    g_object_unref(body);
    return finish_with(request, too_large(*entry));
  }
  auto* read = new BodyRead{entry, WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), body, std::move(req),
                            RequestBody(declared, limit)};
  read_next_piece(read);
}

}  // namespace kd::platform::gtk
