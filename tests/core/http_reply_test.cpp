/*
 * Checks the reason phrases for HTTP status codes and the function that sends a whole reply over a
 * socket. The socket tests use a local socket pair, once with a reading peer and once with a
 * closed one.
 */
#include "core/http_reply.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace kd::http {
namespace {

TEST(HttpReply, ReasonPhrases) {
  struct Case {
    int status;
    std::string reason;
  };
  // The last two rows are codes without a phrase of their own: 302 and 399 give "OK", 500 and 504
  // give "Error".
  const Case cases[] = {
      {200, "OK"},        {204, "No Content"},   {206, "Partial Content"},
      {400, "Bad Request"}, {403, "Forbidden"},  {404, "Not Found"},
      {405, "Method Not Allowed"}, {411, "Length Required"}, {413, "Payload Too Large"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {503, "Service Unavailable"},
      {302, "OK"},        {399, "OK"},           {500, "Error"},
      {504, "Error"},
  };
  for (const auto& c : cases) EXPECT_EQ(reason_phrase(c.status), c.reason) << c.status;
}

TEST(HttpReply, SendAllWritesPastTheSocketBuffer) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const std::string data(4 * 1024 * 1024, 'x');  // several times a socket buffer: partial sends
  std::string received;
  // A second thread has to drain the other end, or the sender would block once the buffer is full.
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; (n = ::read(fds[1], buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<std::size_t>(n));
  });
  // EXPECT and not ASSERT: returning here would destroy a joinable thread, which ends the program.
  EXPECT_TRUE(send_all(fds[0], data));
  ::close(fds[0]);
  // Closing the sending end first lets read() return 0 and the loop finish. After the join,
  // received can be read without a race.
  reader.join();
  ::close(fds[1]);
  EXPECT_EQ(received.size(), data.size());
  EXPECT_EQ(received, data);
}

TEST(HttpReply, SendAllToAClosedPeerFailsWithoutSigpipe) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::close(fds[1]);
  // Without MSG_NOSIGNAL the write would end the test program with SIGPIPE.
  EXPECT_FALSE(send_all(fds[0], "HTTP/1.1 200 OK\r\n\r\n"));
  EXPECT_TRUE(send_all(fds[0], ""));  // nothing to send is not a failure
  ::close(fds[0]);
}

}  // namespace
}  // namespace kd::http
