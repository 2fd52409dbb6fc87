/*
 * Lets one process per folder and user act as the running instance, while later starts pass it
 * their working directory and arguments. Whoever gets a file lock in the folder owns the Unix
 * socket beside it; a caller whose acquire yields an empty result can use hand_over to connect,
 * send one length-prefixed message and wait for a one-byte ack. On the receiving side, attach adds
 * the listening socket to the GLib main loop, a thread reads each client, and the decoded message
 * returns to the loop as an idle callback. Both ends check that the peer has the same uid.
 */
#include "platform/gtk/single_instance.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/files.hpp"

namespace kd::platform::gtk {

namespace fs = std::filesystem;

namespace {

// Largest payload a receiver accepts, 1048576 bytes; it bounds the allocation made from a length
// the peer supplies.
constexpr std::size_t kMaxPayload = 1 << 20;
constexpr char kAck = 'k';

// Reads errno, so call it before anything else can overwrite it.
std::string errno_text() { return files::describe_errno(errno); }

// Creates the folder if needed and checks it is a real folder of ours with mode 0700.
Result<files::Fd> open_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text());
  // O_NOFOLLOW refuses a symlink as the last component, and the checks below use this descriptor,
  // so they apply to the very folder that was opened.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(errno_text());
  files::Fd owned(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(errno_text());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return fail("instance folder is not ours");
  if ((st.st_mode & 0777) != 0700 && ::fchmod(fd, 0700) != 0) return fail(errno_text());
  return owned;
}

// The socket address of "socket" inside the folder, through /proc/self/fd when the path is long.
bool socket_address(const fs::path& dir, int dir_fd, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::string path = (dir / "socket").string();
  // The descriptor must stay open while this form of the address is in use. The >= comparison
  // keeps one byte for the terminating NUL, which the memset supplies.
  if (path.size() >= sizeof addr.sun_path) path = "/proc/self/fd/" + std::to_string(dir_fd) + "/socket";
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  return true;
}

// The kernel records these credentials, so the peer can't choose them in its message.
bool peer_is_us(int fd) {
  struct ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

// Loops because send may accept only part of the data. MSG_NOSIGNAL turns a vanished peer into an
// error return instead of a SIGPIPE that would end the process.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// End of stream before size bytes counts as failure, as does an expired receive timeout.
bool read_exact(int fd, char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Limits each single send or recv, not the whole exchange. 2500 ms becomes 2 s and 500000 us; zero
// would mean no limit.
void set_timeouts(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

struct SingleInstance::Impl {
  files::Fd dir_fd;
  files::Fd lock_fd;
  files::Fd listen_fd;
  guint watch = 0;
  // Shared with client threads and queued deliveries, which can outlive release().
  std::shared_ptr<std::function<void(HandOver)>> on_message;
};

SingleInstance::~SingleInstance() { release(); }

// The payload is cwd, then a NUL before each argument, after a 4-byte little-endian length. With
// cwd "/a" and one argument "x" the payload is 4 bytes and the header 04 00 00 00. Strings must
// not contain NUL, since it is the separator.
std::string SingleInstance::encode(const HandOver& message) {
  std::string payload = message.cwd;
  for (const auto& a : message.args) {
    payload.push_back('\0');
    payload += a;
  }
  std::string out(4, '\0');
  auto n = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return out + payload;
}

// Takes the payload without its header. The first part is cwd even if empty, and a trailing NUL
// yields a final empty argument, so empty arguments survive the round trip.
Result<HandOver> SingleInstance::decode(std::string_view payload) {
  HandOver out;
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    auto end = payload.find('\0', start);
    std::string_view part = payload.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (first) {
      out.cwd = std::string(part);
      first = false;
    } else {
      out.args.emplace_back(part);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

Result<SingleInstance::Acquired> SingleInstance::acquire(const fs::path& dir) {
  auto dir_fd = KD_TRY(open_private_dir(dir));
  int lock = ::openat(dir_fd.get(), "lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock < 0) return fail(errno_text());
  files::Fd lock_fd(lock);
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    // Another holder is a normal outcome: the result succeeds but carries no instance.
    if (errno == EWOULDBLOCK) return Acquired{};
    return fail(errno_text());
  }
  // We hold the lock: any socket left there belongs to a process that is gone.
  ::unlinkat(dir_fd.get(), "socket", 0);
  // Non-blocking so that the accept loop in on_readable ends once no client is waiting.
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return fail(errno_text());
  files::Fd listen_fd(s);
  sockaddr_un addr{};
  if (!socket_address(dir, dir_fd.get(), addr)) return fail("instance socket path too long");
  // The umask makes bind create the socket without group or other access. It is process-wide, so
  // it is restored at once.
  mode_t old = ::umask(0077);
  int bound = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (bound != 0 || ::listen(s, 8) != 0) return fail(errno_text());

  std::unique_ptr<SingleInstance> instance(new SingleInstance());
  instance->impl_ = std::make_shared<Impl>();
  instance->impl_->dir_fd = std::move(dir_fd);
  instance->impl_->lock_fd = std::move(lock_fd);
  instance->impl_->listen_fd = std::move(listen_fd);
  return Acquired{std::move(instance)};
}

Status SingleInstance::hand_over(const fs::path& dir, const HandOver& message, int timeout_ms) {
  auto dir_fd = KD_TRY(open_private_dir(dir));
  sockaddr_un addr{};
  if (!socket_address(dir, dir_fd.get(), addr)) return fail("instance socket path too long");
  // The deadline covers connecting only; after that, each send or receive gets its own timeout_ms.
  // At least one attempt is made, even with a timeout of zero.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The running instance may still be starting: retry until it listens.
  for (;;) {
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return fail(errno_text());
    files::Fd fd(s);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      if (!peer_is_us(s)) return fail("the running instance belongs to another user");
      set_timeouts(s, timeout_ms);
      std::string bytes = encode(message);
      if (!write_all(s, bytes.data(), bytes.size())) return fail(errno_text());
      char ack = 0;
      if (!read_exact(s, &ack, 1) || ack != kAck) return fail("the running instance did not answer");
      return ok();
    }
    if (std::chrono::steady_clock::now() >= deadline) return fail("the running instance did not answer");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

namespace {

struct Delivery {
  std::shared_ptr<std::function<void(HandOver)>> on_message;
  HandOver message;
};

// Runs once on the main loop and takes ownership of the Delivery. Exceptions stop here because
// they must not unwind through GLib's C frames.
gboolean deliver(gpointer data) {
  std::unique_ptr<Delivery> d(static_cast<Delivery*>(data));
  try {
    if (d->on_message && *d->on_message) (*d->on_message)(std::move(d->message));
  } catch (...) {
  }
  return G_SOURCE_REMOVE;
}

// Reads one hand-over on its own short-lived thread, so a slow peer never blocks the main loop.
void serve_client(int client, std::shared_ptr<std::function<void(HandOver)>> on_message) {
  std::thread([client, on_message] {
    files::Fd fd(client);
    if (!peer_is_us(client)) return;
    set_timeouts(client, 2000);
    char header[4];
    if (!read_exact(client, header, 4)) return;
    std::uint32_t n = 0;
    // The unsigned char cast prevents sign extension from setting higher bits. Bytes 2C 01 00 00
    // give 0x2C | 0x100 = 300.
    for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(header[i])) << (8 * i);
    if (n > kMaxPayload) return;
    std::string payload(n, '\0');
    if (!read_exact(client, payload.data(), n)) return;
    auto message = SingleInstance::decode(payload);
    if (!message) return;
    // Queued before the ack is sent, so the ack means the message was accepted for delivery, not
    // that the callback has run.
    g_idle_add(deliver, new Delivery{on_message, std::move(*message)});
    write_all(client, &kAck, 1);
  }).detach();
}

gboolean on_readable(gint fd, GIOCondition, gpointer data) {
  auto* impl = static_cast<SingleInstance::Impl*>(data);
  for (;;) {
    // Accepted sockets are left blocking, which the timeouts in serve_client rely on.
    int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) break;
    serve_client(client, impl->on_message);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

// Does nothing without an acquired instance or when already attached; the first callback then
// stays in place.
void SingleInstance::attach(std::function<void(HandOver)> on_message) {
  if (!impl_ || impl_->watch != 0) return;
  impl_->on_message = std::make_shared<std::function<void(HandOver)>>(std::move(on_message));
  impl_->watch = g_unix_fd_add(impl_->listen_fd.get(), G_IO_IN, on_readable, impl_.get());
}

void SingleInstance::release() {
  if (!impl_) return;
  // The watch holds a raw pointer to Impl, so it must go before impl_ is reset.
  if (impl_->watch != 0) g_source_remove(impl_->watch);
  impl_->watch = 0;
  // Unlink while the lock is still held; afterwards a successor may have bound its own socket
  // under this name, and that one would be removed.
  if (impl_->listen_fd.valid()) ::unlinkat(impl_->dir_fd.get(), "socket", 0);
  impl_->listen_fd.reset();
  impl_->lock_fd.reset();
  impl_.reset();
}

}  // namespace kd::platform::gtk
