#pragma once
// File helpers. New files are created with O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC; an atomic replace
// writes a temporary file in the same folder, flushes it, renames it over the target and flushes
// the folder. Paths are checked for links by opening with O_NOFOLLOW and fstat on the descriptor.
// Error texts are the operating system's own description of the failure (strerror).
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kd::files {

namespace fs = std::filesystem;

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// strerror text of errno value `err`.
std::string describe_errno(int err);

// Creates a new file for writing; fails when anything (a link included) is already there. The mode
// is reduced by the process umask, as with open(2).
Result<Fd> create_new(const fs::path& path, mode_t mode = 0600);
// Opens an existing regular file for reading without following a final symbolic link;
// refuses anything that is not a regular file (a FIFO does not block the open).
Result<Fd> open_regular_no_follow(const fs::path& path);
// fstat of a descriptor.
Result<struct stat> stat_fd(int fd);

Status write_all(int fd, std::span<const std::uint8_t> bytes);
Status write_all(int fd, std::string_view bytes);
// Reads up to `limit` bytes; more than that is the error "too_large" given by the caller's text.
Result<std::string> read_all(int fd, std::uint64_t limit, std::string_view too_large_text);
Status sync_fd(int fd);
Status sync_dir(const fs::path& dir);

// A unique temporary name beside `target` (".<name>.<random>.tmp").
fs::path temp_path_beside(const fs::path& target);

struct AtomicOptions {
  mode_t mode = 0600;
  bool sync_folder = true;
};
// Writes `bytes` to a temporary file beside `target`, flushes it, renames it over `target` and,
// unless told otherwise, flushes the folder. The file gets exactly options.mode (umask aside).
// The temporary file is removed on failure. A link at `target` is replaced, never followed.
Status atomic_replace(const fs::path& target, std::string_view bytes, AtomicOptions options = {});

// Reads a whole regular file opened without following links, up to `limit` bytes.
Result<std::string> read_file_no_follow(const fs::path& path, std::uint64_t limit,
                                        std::string_view too_large_text = "file too large");

// Creates a folder (and its parents) with the given mode for new folders.
Status create_dirs(const fs::path& dir, mode_t mode = 0700);

// The last component of a "/"-separated path, read as text: empty and "." components are
// skipped; nothing for an empty path, the root alone, "." alone or a path ending in "..".
std::optional<std::string_view> last_component(std::string_view path);

}  // namespace kd::files
