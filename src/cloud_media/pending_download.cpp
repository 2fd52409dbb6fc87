/*
 * Takes a download whose size and parts are known beforehand from a locked temporary file to its
 * final name. begin creates the file; parts then arrive whole through append_part, or in pieces
 * through receive and a closing append_received. Both ways end in take_part, which alone advances
 * next_ and written_. A refusal there or in finish sets failed_, after which every further part
 * and finish is refused. Destroying an unfinished download removes its temporary name, and the
 * lock on the open file lets sweep tell running downloads from leftovers.
 */
#include "cloud_media/pending_download.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/digest.hpp"
#include "core/random.hpp"
#include "core/result.hpp"

namespace kd::cloud_media {

// Part numbers start at 1, hence i + 1. A size of 20 MiB needs parts of 8, 8 and 4 MiB; 16 MiB
// needs two full parts and no empty third.
Status check_manifest(std::uint64_t size, const std::vector<VerifiedPart>& parts) {
  if (size == 0 || size > kMaxAssetBytes) return fail(CloudError::beta_limit);
  if (parts.size() != part_count(size)) return fail(CloudError::invalid_download);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].bytes != part_length(size, static_cast<std::uint32_t>(i + 1))) return fail(CloudError::invalid_download);
  }
  return ok();
}

std::string random_name_chars(std::size_t length) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  // Dropped bytes can leave a round short, so drawing repeats: with one of six bytes at 250, five
  // characters come from the first round and the sixth from the next.
  while (out.size() < length) {
    for (auto b : random_bytes(length)) {
      // 62 * 4 = 248: bytes above are dropped so every character is equally likely.
      if (b < 248 && out.size() < length) out.push_back(kAlphabet[b % 62]);
    }
  }
  return out;
}

namespace {

// The exact length, 10 + 6 + 5 = 21 characters, is part of the test; the six in the middle may be
// anything.
bool temporary_name(std::string_view name) {
  return name.starts_with(PendingPartDownload::kPrefix) && name.ends_with(PendingPartDownload::kSuffix) &&
         name.size() == PendingPartDownload::kPrefix.size() + 6 + PendingPartDownload::kSuffix.size();
}

// Removes the temporary files in the folder that no running download holds: a download keeps an
// exclusive lock on its file for as long as it runs, and the lock goes with the process that held
// it, so a file whose lock can be taken was left by a download that was killed.
std::size_t sweep(int dir) {
  // closedir also closes the descriptor given to fdopendir, so the listing gets a duplicate and
  // the caller's `dir` stays open.
  int fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return 0;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return 0;
  }
  // The duplicate shares its position with the folder's descriptor, which an earlier listing left
  // at the end.
  ::rewinddir(listing);
  std::size_t removed = 0;
  while (dirent* entry = ::readdir(listing)) {
    if (!temporary_name(entry->d_name)) continue;
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; fstat can reject it
    // only once it is open.
    int opened = ::openat(dir, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (opened < 0) continue;
    files::Fd file(opened);
    struct stat st{};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // flock locks belong to the open file, not the process, so a download running in this same
    // process is respected too.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (::unlinkat(dir, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(listing);
  return removed;
}

}  // namespace

Result<PendingPartDownload> PendingPartDownload::begin(const Folder& folder, const AssetId& name, std::uint64_t size,
                                                       std::vector<VerifiedPart> parts) {
  KD_TRY(check_manifest(size, parts));
  // Any entry counts, even a dangling symlink. This is only the early answer: the linkat in finish
  // decides again.
  if (KD_TRY(entry_kind(folder, name.text()))) return fail(CloudError::destination_exists);
  PendingPartDownload d;
  int dir = ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0);
  if (dir < 0) return fail(CloudError::file_operation);
  d.dir_ = files::Fd(dir);
  d.folder_ = folder.path();
  // Leftovers of downloads that were killed go before this one adds its own file.
  sweep(dir);
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string temp = std::string(kPrefix) + random_name_chars(6) + std::string(kSuffix);
    int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      d.file_ = files::Fd(fd);
      // Set only once the file exists, so a later failure in begin makes the destructor unlink
      // this download's own file and no other.
      d.temp_name_ = std::move(temp);
      break;
    }
    // Only a name clash is worth another random name; after 16 clashes file_ is still invalid and
    // the check below refuses.
    if (errno != EEXIST) return fail(CloudError::file_operation);
  }
  if (!d.file_.valid()) return fail(CloudError::file_operation);
  // Held until the file is closed: the mark of a running download (see sweep).
  if (::flock(d.file_.get(), LOCK_EX | LOCK_NB) != 0) return fail(CloudError::file_operation);
  d.target_ = name.text();
  d.size_ = size;
  d.parts_ = std::move(parts);
  return d;
}

PendingPartDownload::PendingPartDownload(PendingPartDownload&& other) noexcept
    : dir_(std::move(other.dir_)),
      folder_(std::move(other.folder_)),
      file_(std::move(other.file_)),
      temp_name_(std::move(other.temp_name_)),
      target_(std::move(other.target_)),
      size_(other.size_),
      parts_(std::move(other.parts_)),
      next_(other.next_),
      written_(other.written_),
      failed_(other.failed_),
      done_(other.done_),
      receiving_(std::move(other.receiving_)),
      received_(other.received_),
      received_written_(other.received_written_) {
  // The temporary file now belongs to the new object; without these two lines the source's
  // destructor would unlink it.
  other.temp_name_.clear();
  other.done_ = true;
}

PendingPartDownload::~PendingPartDownload() { discard(); }

// Used after success as well: once the target is linked, only the extra name goes and the data
// stays. done_ turns a second call into a no-op.
void PendingPartDownload::discard() {
  file_.reset();
  if (!done_ && !temp_name_.empty() && dir_.valid()) ::unlinkat(dir_.get(), temp_name_.c_str(), 0);
  done_ = true;
}

// next_ counts accepted parts, so with next_ at 2 only n = 3 passes. The digest is compared before
// write is called, and the counters move only after write succeeded.
template <class Matches, class Write>
Status PendingPartDownload::take_part(std::uint32_t n, std::uint64_t length, Matches&& matches, Write&& write) {
  auto refuse = [this](CloudError kind) {
    failed_ = true;
    return fail(kind);
  };
  if (failed_ || done_ || n == 0 || n != next_ + 1 || next_ >= parts_.size()) return refuse(CloudError::invalid_download);
  const VerifiedPart& part = parts_[next_];
  if (length != part.bytes) return refuse(CloudError::invalid_download);
  if (!matches(part.sha256)) return refuse(CloudError::integrity);
  if (length == 0 || length > kPartBytes || written_ + length > size_) return refuse(CloudError::invalid_download);
  if (!write()) return refuse(CloudError::file_operation);
  written_ += length;
  ++next_;
  return ok();
}

Status PendingPartDownload::append_part(std::uint32_t n, std::string_view bytes) {
  return take_part(
      n, bytes.size(), [&](const Digest& digest) { return sha256(bytes) == digest; },
      [&] { return files::write_all(file_.get(), bytes); });
}

void PendingPartDownload::receive(std::string_view piece) {
  receiving_.update(piece);
  // A piece that would pass the part's end is not written, nor is anything after it, but it is
  // still counted and hashed, so append_received refuses the part for its length.
  const bool fits = !failed_ && !done_ && next_ < parts_.size() && received_ + piece.size() <= parts_[next_].bytes;
  received_ += piece.size();
  if (received_written_) received_written_ = fits && files::write_all(file_.get(), piece);
}

Status PendingPartDownload::append_received(std::uint32_t n) {
  const std::uint64_t length = received_;
  // The state is reset before judging, whatever the verdict. With no piece received the length is
  // 0, which no manifest part has, so the part is refused.
  const Digest digest = receiving_.finish();  // and ready for the next part
  const bool written = received_written_;
  received_ = 0;
  received_written_ = true;
  return take_part(
      n, length, [&](const Digest& expected) { return digest == expected; }, [&] { return written; });
}

Result<fs::path> PendingPartDownload::finish() {
  auto refuse = [this](CloudError kind) {
    failed_ = true;
    discard();
    return fail(kind);
  };
  if (failed_ || done_ || next_ != parts_.size() || written_ != size_) return refuse(CloudError::invalid_download);
  // The data must be on disk before the target name can show it.
  if (::fsync(file_.get()) != 0) return refuse(CloudError::file_operation);
  // linkat fails on an existing name where a rename would replace it, which covers a target
  // created since begin.
  if (::linkat(dir_.get(), temp_name_.c_str(), dir_.get(), target_.c_str(), 0) != 0) {
    return refuse(errno == EEXIST ? CloudError::destination_exists : CloudError::file_operation);
  }
  // The target holds the data from here on; the temporary name goes whatever happens next.
  if (::fsync(dir_.get()) != 0) {
    // The target stays linked on this path although the caller gets an error.
    discard();
    return fail(CloudError::file_operation);
  }
  discard();
  return folder_ / target_;
}

// A folder that cannot be opened, or is a symlink, counts as 0 removed rather than as an error.
std::size_t remove_abandoned_downloads(const fs::path& folder) {
  auto dir = Folder::open(folder);
  if (!dir) return 0;
  return sweep(dir->fd());
}

}  // namespace kd::cloud_media
