#pragma once
// The pieces of an HTTP/1.1 reply that the loopback servers write themselves: the reason phrase
// of a status line and a socket write that sends everything.
#include <string_view>

namespace kd::http {

// The reason phrase for `status` ("Partial Content" for 206); "OK" for another status below 400,
// "Error" for another from 400 on.
const char* reason_phrase(int status);

// Writes all of `data` to the connected socket `fd` (without SIGPIPE, again after EINTR); false
// when the connection fails first.
bool send_all(int fd, std::string_view data);

}  // namespace kd::http
