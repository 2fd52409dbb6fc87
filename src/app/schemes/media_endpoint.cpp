#include "app/schemes/media_endpoint.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/http_reply.hpp"
#include "core/random.hpp"

namespace kd::app {

namespace {

constexpr std::size_t kMaxHeader = 16 * 1024;
// Requests served at once, each on its own thread; the ones beyond wait their turn, at most
// kMaxWaiting of them (a board may hold more clips than can be served at once, and a paused one
// keeps its connection until the peer reads again or the send time-out ends it).
constexpr int kMaxConnections = 32;
constexpr std::size_t kMaxWaiting = 256;
// A request head must arrive in full this soon after the connection is accepted.
constexpr auto kHeadDeadline = std::chrono::seconds(3);
// Connections whose head is still arriving, at most.
constexpr std::size_t kMaxPending = 128;
constexpr auto kHandlerTimeout = std::chrono::seconds(120);
// Requests that wait for a long answer without a serving slot, at most.
constexpr std::size_t kMaxParked = 256;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

struct MediaEndpoint::Impl {
  files::Fd listen_fd;
  // Wakes the accepting thread, which otherwise sleeps until a connection or a request head comes:
  // a request parked (its connection to watch) and the end of the endpoint.
  files::Fd wake_fd;
  std::uint16_t port = 0;
  std::string token;
  std::map<std::string, platform::SchemeHandler> handlers;
  MediaEndpoint::Predicate waits_long;
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  // What a complete request head asks for: a handler's request, or an answer given right away.
  struct Checked {
    bool head_only = false;
    std::optional<platform::SchemeResponse> answer;
    platform::SchemeRequest request;
    const platform::SchemeHandler* handler = nullptr;
  };
  // A connection whose request head is still arriving.
  struct Pending {
    files::Fd fd;
    std::string head;
    std::chrono::steady_clock::time_point deadline;
  };

  // A checked request waiting for one of the serving threads, or an answer waiting to be written.
  struct Waiting {
    files::Fd fd;
    Checked checked;
    std::optional<platform::SchemeResponse> ready;
  };
  // A request waiting for a long answer: its connection, watched until the answer comes.
  struct Parked {
    files::Fd fd;
    bool head_only = false;
    std::shared_ptr<std::atomic<bool>> abandoned = std::make_shared<std::atomic<bool>>(false);
    bool done = false;  // answered, or its peer left
  };
  std::mutex slots_mutex;
  int serving = 0;              // threads serving requests, at most kMaxConnections
  std::deque<Waiting> waiting;  // oldest first, at most kMaxWaiting (answers besides)
  std::vector<std::shared_ptr<Parked>> parked;

  void accept_loop(const std::shared_ptr<Impl>& self);
  void wake() const;
  Checked check(std::string head) const;
  void dispatch(const std::shared_ptr<Impl>& self, files::Fd fd, std::string head);
  // Hands a request to a serving thread, or has it wait its turn (false: the waiting room is full).
  bool enqueue(const std::shared_ptr<Impl>& self, Waiting entry, bool always);
  void park(const std::shared_ptr<Impl>& self, files::Fd fd, Checked checked);
  void answer(const std::shared_ptr<Impl>& self, const std::shared_ptr<Parked>& entry, platform::SchemeResponse r);
  // Marks the requests whose peers hung up abandoned (the poll results of `watched`).
  void drop_gone(const std::vector<std::shared_ptr<Parked>>& watched, const pollfd* results);
  // Serves the request, then the waiting ones in turn, until none waits.
  void work(files::Fd fd, Checked checked, std::optional<platform::SchemeResponse> ready);
  std::optional<Waiting> next_waiting();
  void serve(int fd, Checked checked);
  void reply(int fd, bool head, const platform::SchemeResponse& r);
};

void MediaEndpoint::Impl::reply(int fd, bool head, const platform::SchemeResponse& r) {
  std::uint64_t length = r.file ? r.file->length : r.body.size();
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + http::reason_phrase(r.status) + "\r\n";
  bool has_length = false;
  bool has_cache_control = false;
  for (const auto& [name, value] : r.headers) {
    const std::string lowered = lower(name);
    if (lowered == "content-length") has_length = true;
    if (lowered == "cache-control") has_cache_control = true;
    out += name + ": " + value + "\r\n";
  }
  // A streamed body announces its length itself.
  if (!has_length) out += "content-length: " + std::to_string(length) + "\r\n";
  if (!has_cache_control) out += "cache-control: no-store\r\n";
  out += "connection: close\r\n\r\n";
  if (!http::send_all(fd, out) || head) return;
  if (r.stream) {
    // One piece at a time; a piece that cannot be made ends the body early (the connection closes
    // short of the announced length, which the client sees as a failed transfer).
    for (;;) {
      auto piece = r.stream();
      if (!piece || piece->empty() || !http::send_all(fd, *piece)) return;
    }
  }
  if (!r.file) {
    http::send_all(fd, r.body);
    return;
  }
  std::optional<files::Fd> opened;
  int in = r.file->descriptor ? r.file->descriptor->get() : -1;
  if (in < 0) {
    auto reopened = files::open_regular_no_follow(r.file->path);
    if (!reopened) return;
    opened = std::move(*reopened);
    in = opened->get();
  }
  off_t offset = static_cast<off_t>(r.file->offset);
  std::uint64_t left = r.file->length;
  while (left > 0) {
    ssize_t n = ::sendfile(fd, in, &offset, std::min<std::uint64_t>(left, 1 << 20));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    left -= static_cast<std::uint64_t>(n);
  }
}

MediaEndpoint::Impl::Checked MediaEndpoint::Impl::check(std::string head) const {
  Checked c;
  head.resize(head.find("\r\n\r\n"));
  auto line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  platform::SchemeRequest& req = c.request;
  auto sp1 = request_line.find(' ');
  auto sp2 = request_line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) {
    c.answer = platform::SchemeResponse::text(400, "bad request");
    return c;
  }
  req.method = request_line.substr(0, sp1);
  std::string target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      req.headers.emplace_back(lower(line.substr(0, colon)), value);
    }
    pos = end + 2;
  }
  c.head_only = req.method == "HEAD";
  // Only requests addressed to this endpoint itself (no other host name can reach it through DNS).
  auto host = platform::header_value(req.headers, "host");
  if (!host || *host != "127.0.0.1:" + std::to_string(port)) {
    c.answer = platform::SchemeResponse::text(403, "forbidden");
    return c;
  }
  // /<token>/<scheme>/<rest>
  auto query = target.find('?');
  std::string path = target.substr(0, query);
  if (!path.starts_with('/')) {
    c.answer = platform::SchemeResponse::text(404, "not found");
    return c;
  }
  auto t_end = path.find('/', 1);
  auto s_end = t_end == std::string::npos ? std::string::npos : path.find('/', t_end + 1);
  if (s_end == std::string::npos || !equal_constant_time(path.substr(1, t_end - 1), token)) {
    c.answer = platform::SchemeResponse::text(404, "not found");
    return c;
  }
  auto handler = handlers.find(path.substr(t_end + 1, s_end - t_end - 1));
  if (handler == handlers.end()) {
    c.answer = platform::SchemeResponse::text(404, "not found");
    return c;
  }
  // Account media answer every method themselves (405 with "Allow"); the others take GET and HEAD.
  if (handler->first != "cloudasset" && req.method != "GET" && !c.head_only) {
    c.answer = platform::SchemeResponse::text(405, "method not allowed");
    return c;
  }
  c.handler = &handler->second;
  req.path = path.substr(s_end);
  req.uri = target;
  req.query = query == std::string::npos ? "" : target.substr(query + 1);
  return c;
}

void MediaEndpoint::Impl::serve(int fd, Checked checked) {
  const bool head_only = checked.head_only;
  auto promise = std::make_shared<std::promise<platform::SchemeResponse>>();
  auto future = promise->get_future();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  try {
    (*checked.handler)(std::move(checked.request), [promise, answered](platform::SchemeResponse r) {
      if (!answered->exchange(true)) promise->set_value(std::move(r));
    });
  } catch (...) {
    return reply(fd, head_only, platform::SchemeResponse::text(500, "request failed"));
  }
  if (future.wait_for(kHandlerTimeout) != std::future_status::ready) return;
  reply(fd, head_only, future.get());
}

void MediaEndpoint::Impl::dispatch(const std::shared_ptr<Impl>& self, files::Fd fd, std::string head) {
  Checked checked = check(std::move(head));
  if (checked.answer) {
    // A refusal is a few hundred bytes: the socket buffer takes it without waiting for the peer.
    reply(fd.get(), checked.head_only, *checked.answer);
    return;
  }
  if (waits_long && waits_long(checked.request)) return park(self, std::move(fd), std::move(checked));
  // Only requests that named the right host, token and scheme count against the cap.
  enqueue(self, Waiting{std::move(fd), std::move(checked), std::nullopt}, false);
}

bool MediaEndpoint::Impl::enqueue(const std::shared_ptr<Impl>& self, Waiting entry, bool always) {
  {
    std::lock_guard lock(slots_mutex);
    if (serving >= kMaxConnections) {
      if (!always && waiting.size() >= kMaxWaiting) {
        auto busy = platform::SchemeResponse::text(503, "busy");
        busy.headers.emplace_back("Retry-After", "1");
        reply(entry.fd.get(), entry.checked.head_only, busy);
        return false;
      }
      waiting.push_back(std::move(entry));
      return true;
    }
    ++serving;
  }
  try {
    std::thread([self, entry = std::move(entry)]() mutable {
      self->work(std::move(entry.fd), std::move(entry.checked), std::move(entry.ready));
    }).detach();
  } catch (...) {
    // No thread: the request is dropped, its place freed.
    std::lock_guard lock(slots_mutex);
    --serving;
  }
  return true;
}

void MediaEndpoint::Impl::park(const std::shared_ptr<Impl>& self, files::Fd fd, Checked checked) {
  auto entry = std::make_shared<Parked>();
  entry->head_only = checked.head_only;
  {
    std::lock_guard lock(slots_mutex);
    if (parked.size() >= kMaxParked) {
      auto busy = platform::SchemeResponse::text(503, "busy");
      busy.headers.emplace_back("Retry-After", "1");
      reply(fd.get(), checked.head_only, busy);
      return;
    }
    entry->fd = std::move(fd);
    parked.push_back(entry);
  }
  // Its connection is watched from the accepting thread's next poll on.
  wake();
  checked.request.abandoned = entry->abandoned;
  std::weak_ptr<Impl> endpoint = self;
  try {
    (*checked.handler)(std::move(checked.request), [endpoint, entry](platform::SchemeResponse r) {
      if (auto alive = endpoint.lock()) alive->answer(alive, entry, std::move(r));
    });
  } catch (...) {
    answer(self, entry, platform::SchemeResponse::text(500, "request failed"));
  }
}

void MediaEndpoint::Impl::answer(const std::shared_ptr<Impl>& self, const std::shared_ptr<Parked>& entry,
                                 platform::SchemeResponse r) {
  Waiting ready;
  {
    std::lock_guard lock(slots_mutex);
    if (entry->done) return;
    entry->done = true;
    ready.fd = std::move(entry->fd);
    std::erase(parked, entry);
  }
  ready.checked.head_only = entry->head_only;
  ready.ready = std::move(r);
  enqueue(self, std::move(ready), true);
}

void MediaEndpoint::Impl::drop_gone(const std::vector<std::shared_ptr<Parked>>& watched, const pollfd* results) {
  std::lock_guard lock(slots_mutex);
  for (std::size_t i = 0; i < watched.size(); ++i) {
    const auto& entry = watched[i];
    if (entry->done || (results[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
    entry->done = true;
    entry->abandoned->store(true);
    entry->fd.reset();
    std::erase(parked, entry);
  }
}

std::optional<MediaEndpoint::Impl::Waiting> MediaEndpoint::Impl::next_waiting() {
  std::lock_guard lock(slots_mutex);
  while (!waiting.empty()) {
    Waiting next = std::move(waiting.front());
    waiting.pop_front();
    // A peer that hung up while it waited (a media element that moved on) is not served.
    pollfd p{next.fd.get(), POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) continue;
    return next;
  }
  --serving;
  return std::nullopt;
}

void MediaEndpoint::Impl::work(files::Fd fd, Checked checked, std::optional<platform::SchemeResponse> ready) {
  for (;;) {
    try {
      int client = fd.get();
      int flags = ::fcntl(client, F_GETFL);
      if (flags >= 0) ::fcntl(client, F_SETFL, flags & ~O_NONBLOCK);
      timeval tv{10, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      if (ready) {
        reply(client, checked.head_only, *ready);
      } else {
        serve(client, std::move(checked));
      }
    } catch (...) {
    }
    fd.reset();
    ready.reset();
    auto next = next_waiting();
    if (!next) return;
    fd = std::move(next->fd);
    checked = std::move(next->checked);
    ready = std::move(next->ready);
  }
}

void MediaEndpoint::Impl::wake() const {
  const std::uint64_t one = 1;
  // A full counter still wakes the reader; nothing else can fail here.
  [[maybe_unused]] ssize_t written = ::write(wake_fd.get(), &one, sizeof one);
}

// One thread accepts connections and reads every request head side by side, each within a
// deadline from its accept; a slow or silent peer holds neither a thread nor a place under the cap.
// With no head arriving it sleeps until a connection comes or it is woken.
void MediaEndpoint::Impl::accept_loop(const std::shared_ptr<Impl>& self) {
  std::vector<Pending> pending;
  std::vector<pollfd> polled;
  std::vector<std::shared_ptr<Parked>> watched;
  char buf[4096];
  // The listening socket, the wake-up, the heads arriving, then the parked connections.
  constexpr std::size_t kFirstHead = 2;
  while (!stopping) {
    polled.clear();
    polled.push_back({listen_fd.get(), POLLIN, 0});
    polled.push_back({wake_fd.get(), POLLIN, 0});
    auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::milliseconds> wait;
    for (const auto& p : pending) {
      polled.push_back({p.fd.get(), POLLIN, 0});
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(p.deadline - now) + std::chrono::milliseconds(1);
      wait = std::max(std::chrono::milliseconds(0), wait ? std::min(*wait, left) : left);
    }
    // The connections of requests waiting for a long answer, watched for their peer hanging up.
    {
      std::lock_guard lock(slots_mutex);
      watched = parked;
      for (const auto& entry : watched) polled.push_back({entry->fd.get(), POLLRDHUP, 0});
    }
    // Woken for connections, heads and parked requests; the bound keeps the housekeeping of requests
    // waiting for a serving place going should a wake-up be missed.
    constexpr std::chrono::milliseconds kLongestSleep{200};
    int ready = ::poll(polled.data(), polled.size(), static_cast<int>(std::min(wait.value_or(kLongestSleep), kLongestSleep).count()));
    if (ready < 0 && errno != EINTR) continue;
    if (ready > 0 && (polled[1].revents & POLLIN)) {
      std::uint64_t count = 0;
      [[maybe_unused]] ssize_t drained = ::read(wake_fd.get(), &count, sizeof count);
    }
    if (ready > 0 && !watched.empty()) drop_gone(watched, polled.data() + kFirstHead + pending.size());
    watched.clear();
    now = std::chrono::steady_clock::now();
    // Heads that arrived, in full or in part; then the ones past their deadline.
    std::vector<Pending> still;
    still.reserve(pending.size());
    for (std::size_t i = 0; i < pending.size(); ++i) {
      Pending& p = pending[i];
      if (ready > 0 && polled[i + kFirstHead].revents != 0) {
        ssize_t n = ::recv(p.fd.get(), buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          // nothing yet
        } else if (n <= 0) {
          continue;
        } else {
          p.head.append(buf, static_cast<std::size_t>(n));
          if (p.head.find("\r\n\r\n") != std::string::npos) {
            dispatch(self, std::move(p.fd), std::move(p.head));
            continue;
          }
          if (p.head.size() > kMaxHeader) continue;
        }
      }
      if (now >= p.deadline) continue;
      still.push_back(std::move(p));
    }
    pending = std::move(still);
    if (ready > 0 && (polled[0].revents & POLLIN)) {
      for (;;) {
        int client = ::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) break;
        // Full: the oldest waiting head goes first (a real request sends its head at once).
        if (pending.size() >= kMaxPending) pending.erase(pending.begin());
        pending.push_back(Pending{files::Fd(client), std::string(), now + kHeadDeadline});
      }
    }
  }
}

Result<std::unique_ptr<MediaEndpoint>> MediaEndpoint::start(std::map<std::string, platform::SchemeHandler> handlers,
                                                            Predicate waits_long) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return fail(files::describe_errno(errno));
  files::Fd fd(s);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 64) != 0) {
    return fail(files::describe_errno(errno));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(files::describe_errno(errno));

  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail(files::describe_errno(errno));

  std::unique_ptr<MediaEndpoint> endpoint(new MediaEndpoint());
  auto impl = std::make_shared<Impl>();
  impl->listen_fd = std::move(fd);
  impl->wake_fd = files::Fd(wake);
  impl->port = ntohs(addr.sin_port);
  impl->token = hex_lower(random_bytes(32));
  impl->handlers = std::move(handlers);
  impl->waits_long = std::move(waits_long);
  impl->acceptor = std::thread([raw = impl.get(), keep = std::weak_ptr<Impl>(impl)] {
    auto self = keep.lock();
    if (!self) return;
    try {
      raw->accept_loop(self);
    } catch (...) {
    }
  });
  endpoint->impl_ = std::move(impl);
  return endpoint;
}

MediaEndpoint::~MediaEndpoint() {
  if (!impl_) return;
  impl_->stopping = true;
  impl_->wake();
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
}

std::uint16_t MediaEndpoint::port() const { return impl_->port; }
std::string MediaEndpoint::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
std::string MediaEndpoint::base_url() const { return origin() + "/" + impl_->token + "/"; }

std::string policy_with_media_origin(const std::string& policy, const std::string& origin) {
  const std::string directive = "media-src ";
  auto pos = policy.find(directive);
  if (pos == std::string::npos) return policy + "; media-src " + origin;
  auto end = policy.find(';', pos);
  if (end == std::string::npos) end = policy.size();
  std::string out = policy;
  out.insert(end, " " + origin);
  return out;
}

}  // namespace kd::app
