/*
 * Supplies status-line phrases from a fixed table and pushes a whole reply through a socket.
 */
#include "core/http_reply.hpp"

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>

namespace kd::http {

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 503: return "Service Unavailable";
    default: return status < 400 ? "OK" : "Error";
  }
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN on a non-blocking socket also ends here, and earlier bytes may already have gone out.
    if (n <= 0) return false;
    // send may take only part: after 600 of 1000 bytes, the next pass offers the remaining 400.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace kd::http
