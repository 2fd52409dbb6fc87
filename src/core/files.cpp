/*
 * Wraps POSIX file calls so that failures come back as error text and open descriptors have an
 * owner that closes them. Reads, writes and syncs retry when a signal interrupts them.
 * atomic_replace builds on these helpers: it writes a temporary file beside the target, syncs it
 * and renames it over the target, so a reader opening the name gets the old content or the new.
 * read_file_no_follow refuses a link as the last path component and stops at a byte limit.
 */
#include "core/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/encoding.hpp"
#include "core/random.hpp"

namespace kd::files {

namespace {

Status errno_failure(int err) { return fail(describe_errno(err)); }

// close() that keeps errno of an earlier failure intact.
void close_quietly(int fd) {
  int saved = errno;
  ::close(fd);
  errno = saved;
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  // Self-assignment would otherwise close the descriptor that is to be kept.
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() { reset(); }

void Fd::reset() {
  if (fd_ >= 0) close_quietly(fd_);
  fd_ = -1;
}

std::string describe_errno(int err) {
  // The description itself, independent of the locale.
  if (const char* text = strerrordesc_np(err)) return text;
  return "Unknown error " + std::to_string(err);
}

Result<Fd> create_new(const fs::path& path, mode_t mode) {
  // O_EXCL makes an existing name, even a symbolic link, a failure. The umask can still narrow
  // mode here.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(describe_errno(errno));
  return Fd(fd);
}

Result<Fd> open_regular_no_follow(const fs::path& path) {
  // O_NONBLOCK keeps a FIFO from blocking the open; it is cleared once the file is known regular.
  int raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (raw < 0) return fail(describe_errno(errno));
  Fd fd(raw);
  // The type is taken from the open descriptor, not the path, so it holds for the very file that
  // will be read.
  auto st = KD_TRY(stat_fd(fd.get()));
  if (S_ISDIR(st.st_mode)) return fail(describe_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("Not a regular file");
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) return fail(describe_errno(errno));
  return fd;
}

Result<struct stat> stat_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(describe_errno(errno));
  return st;
}

Status write_all(int fd, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_failure(errno);
    }
    // Treated as an error because retrying could loop for ever.
    if (n == 0) return errno_failure(EIO);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return ok();
}

Status write_all(int fd, std::string_view bytes) {
  return write_all(fd, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::string> read_all(int fd, std::uint64_t limit, std::string_view too_large_text) {
  std::string out;
  struct stat st {};
  // The size serves only as an early refusal and a reservation; the loop counts again, since a
  // file can grow and a pipe skips this check. Exactly limit bytes are accepted.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<std::uint64_t>(st.st_size) > limit) return fail(std::string(too_large_text));
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(describe_errno(errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::uint64_t>(n) > limit) return fail(std::string(too_large_text));
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

Status sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno_failure(errno);
  }
  return ok();
}

Status sync_dir(const fs::path& dir) {
  int raw = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return errno_failure(errno);
  Fd fd(raw);
  return sync_fd(fd.get());
}

// Staying in the target's folder normally keeps both names on one file system, which rename
// requires. For a.txt the name is .a.txt, a dot, 16 random hex digits and .tmp.
fs::path temp_path_beside(const fs::path& target) {
  Bytes random = random_bytes(8);
  std::string name = ".";
  name += target.filename().string();
  name += '.';
  name += hex_lower(std::span<const std::uint8_t>(random));
  name += ".tmp";
  return target.parent_path() / name;
}

Status atomic_replace(const fs::path& target, std::string_view bytes, AtomicOptions options) {
  const fs::path temp = temp_path_beside(target);
  Fd fd = KD_TRY(create_new(temp, options.mode));

  auto remove_temp = [&] {
    int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
  };

  Status step = ok();
  // The file gets exactly the asked mode, whatever the process umask.
  if (::fchmod(fd.get(), options.mode) != 0) step = errno_failure(errno);
  if (step) step = write_all(fd.get(), bytes);
  // The contents must be synced before the rename, or a crash could leave the target's name on
  // incomplete data.
  if (step) step = sync_fd(fd.get());
  if (step) {
    // Ownership is given up first, so a failing close is not followed by a second one on a number
    // that may be in use again.
    int raw = fd.release();
    if (::close(raw) != 0) step = errno_failure(errno);
  }
  if (step && ::rename(temp.c_str(), target.c_str()) != 0) step = errno_failure(errno);
  if (!step) {
    fd.reset();
    remove_temp();
    return step;
  }
  // The target is already replaced here, even if syncing the folder then fails. That sync is what
  // makes the rename itself last through a crash.
  if (options.sync_folder) {
    fs::path parent = target.parent_path();
    return sync_dir(parent.empty() ? fs::path(".") : parent);
  }
  return ok();
}

Result<std::string> read_file_no_follow(const fs::path& path, std::uint64_t limit, std::string_view too_large_text) {
  auto fd = KD_TRY(open_regular_no_follow(path));
  return read_all(fd.get(), limit, too_large_text);
}

Status create_dirs(const fs::path& dir, mode_t mode) {
  if (dir.empty()) return ok();
  fs::path current;
  for (const auto& part : dir) {
    current /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(current.c_str(), mode) == 0) continue;
    int err = errno;
    // An existing entry is accepted if it is a directory; stat follows links, so a link to one
    // counts.
    if (err != EEXIST) return errno_failure(err);
    struct stat st {};
    if (::stat(current.c_str(), &st) != 0) return errno_failure(errno);
    if (!S_ISDIR(st.st_mode)) return errno_failure(ENOTDIR);
  }
  return ok();
}

std::optional<std::string_view> last_component(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    // Empty parts and single dots are skipped: a/b/./ gives b, while a/.. and an empty path give
    // nothing. The view points into path.
    if (!part.empty() && part != ".") last = part;
    pos = end + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

}  // namespace kd::files
