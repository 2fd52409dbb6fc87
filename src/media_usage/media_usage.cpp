/*
 * Measures the asset folder and finds, and on request deletes, the files nothing refers to. A scan
 * first fills a map of candidates by the file rules; the Tokenizer then strikes out of that same
 * map each id met in the stored texts and the recovery copies, so what is left is unused. The
 * Tokenizer holds a reference to the map, which has to be complete before the first text is fed. A
 * failure in any step ends the scan with an error, so a partial reading never yields a list of
 * files to delete.
 */
#include "media_usage/media_usage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>

#include "assets/asset_store.hpp"
#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "storage/repository.hpp"
#include "storage/validator.hpp"

namespace kd::media {

namespace {

constexpr std::string_view kRecoveryPrefix = "recovered-original-";
constexpr std::string_view kRecoverySuffix = ".json";
// No asset id is longer; a longer run of token characters can match nothing.
constexpr std::size_t kLongestId = 180;

struct DirCloser {
  void operator()(DIR* dir) const {
    if (dir) ::closedir(dir);
  }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// Bytes of multi-byte UTF-8 characters are 0x80 or above, so they end a run like any other
// separator.
bool token_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// A plain sum would wrap to a small total. The test itself cannot overflow: for b = 1 and a at the
// maximum, a is greater than maximum - 1, and the maximum is returned.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Whole-second age of the later of the file's modification and birth times; none when neither
// can be read, or when the later one lies in the future.
std::optional<std::int64_t> age_seconds(const struct statx& st, std::int64_t now_ms) {
  bool known = false;
  __int128 latest = 0;
  auto consider = [&](const struct statx_timestamp& t) {
    // 128 bits, because a 64-bit count of seconds times 1,000,000,000 may not fit in 64.
    __int128 ns = static_cast<__int128>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    if (!known || ns > latest) latest = ns;
    known = true;
  };
  // The mask tells which times the file system supplied; without a birth time the modification
  // time decides alone.
  if (st.stx_mask & STATX_MTIME) consider(st.stx_mtime);
  if (st.stx_mask & STATX_BTIME) consider(st.stx_btime);
  if (!known) return std::nullopt;
  const __int128 now = static_cast<__int128>(now_ms) * 1'000'000;
  if (latest > now) return std::nullopt;
  // Rounds down: 604,799.9 seconds give 604,799, one short of the minimum age.
  return static_cast<std::int64_t>((now - latest) / 1'000'000'000);
}

// Lists the asset folder: totals and the candidates by the file rules.
Status list_assets(const fs::path& folder, const KeepSet& keep, std::int64_t now_ms, ScanResult& out) {
  Dir dir(::opendir(folder.c_str()));
  if (!dir) return fail("无法读取素材目录：" + files::describe_errno(errno));
  // The descriptor belongs to the stream, and closedir closes it; it must not be closed
  // separately.
  const int fd = ::dirfd(dir.get());
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells the two apart, so
    // it is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return fail("无法读取素材目录：" + files::describe_errno(errno));
      return ok();
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct statx st {};
    // Links are not followed: a symbolic link is seen as itself and dropped by the next test,
    // neither counted nor a candidate.
    if (::statx(fd, entry->d_name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_BTIME, &st) != 0)
      return fail("无法读取素材：" + files::describe_errno(errno));
    if (!S_ISREG(st.stx_mode)) continue;
    // The totals take in each regular file, whatever its name; the tests below decide only who
    // becomes a candidate.
    out.usage.total_files += 1;
    out.usage.total_bytes = saturating_add(out.usage.total_bytes, st.stx_size);
    if (!is_valid_utf8(name) || !storage::safe_asset_id(name) || !assets::media_type(name)) continue;
    if (keep.contains(std::string(name))) continue;
    auto age = age_seconds(st, now_ms);
    // An unknown age, or a time in the future, counts as too young, so the file stays.
    if (!age || *age < kMinUnusedAgeSeconds) continue;
    out.unused.emplace(std::string(name), st.stx_size);
  }
}

// Tokenises the workspace row and every snapshot.
Status read_database(const storage::Repository* repository, Tokenizer& tokens, const ScanResult& result) {
  if (!repository) return ok();
  return repository->for_each_stored_text([&](std::string_view text) {
    if (result.unused.empty()) return;  // still read, no longer tokenised
    tokens.feed(text);
    // Closes the last run of this text. Otherwise an id at its end would join the start of the
    // next text and match nothing.
    tokens.finish();
  });
}

// Tokenises every recovery copy of the data directory.
Status read_recovery_copies(const fs::path& data_dir, Tokenizer& tokens, const ScanResult& result) {
  Dir dir(::opendir(data_dir.c_str()));
  if (!dir) return fail("无法读取数据目录：" + files::describe_errno(errno));
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return fail("无法读取数据目录：" + files::describe_errno(errno));
      return ok();
    }
    // The prefix and suffix are ASCII, so the raw name decides as its lossy text would.
    const std::string_view name = entry->d_name;
    if (!name.starts_with(kRecoveryPrefix) || !name.ends_with(kRecoverySuffix)) continue;
    // Non-blocking, so a FIFO of that name reads as empty instead of waiting for a writer.
    int raw = ::openat(::dirfd(dir.get()), entry->d_name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (raw < 0) return fail("无法读取恢复副本：" + files::describe_errno(errno));
    files::Fd fd(raw);
    char buffer[1 << 16];
    for (;;) {
      ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail("无法读取恢复副本：" + files::describe_errno(errno));
      }
      if (n == 0) break;
      // The copy is read to its end even when no candidate is left, so an unreadable one still
      // fails the scan.
      if (!result.unused.empty()) tokens.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    // Only the end of the copy closes its last run; the edge of a buffer does not, so an id split
    // between two reads is matched whole.
    tokens.finish();
  }
}

json::Writer& write_usage(json::Writer& w, const MediaUsage& usage) {
  return w.begin_object()
      .member("totalBytes", usage.total_bytes)
      .member("totalFiles", usage.total_files)
      .member("unusedBytes", usage.unused_bytes)
      .member("unusedFiles", usage.unused_files)
      .end_object();
}

}  // namespace

// A run that ends inside the piece is matched at once; one that touches the end waits in carried_.
// Fed "a.pn" and then "g,", it carries "a.pn", appends "g" and matches "a.png", as the comma shows
// that the run is over.
void Tokenizer::feed(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    if (!token_byte(static_cast<unsigned char>(text[i]))) {
      // Closes a run carried from the previous piece when this one begins with a separator.
      finish();
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < n && token_byte(static_cast<unsigned char>(text[j]))) ++j;
    const std::string_view run = text.substr(i, j - i);
    if (j == n) {
      // The run may go on in the next piece; keep it (a run too long for any id stays too long).
      carried_.append(run.substr(0, std::min(run.size(), kLongestId + 1)));
      // 181 bytes are enough to show that a run is too long. Cut to 180, it could match a real id
      // by its first bytes alone.
      if (carried_.size() > kLongestId + 1) carried_.resize(kLongestId + 1);
      return;
    }
    if (carried_.empty()) {
      match(run);
    } else {
      carried_.append(run.substr(0, std::min(run.size(), kLongestId + 1)));
      finish();
    }
    i = j;
  }
}

// Needed after the last piece of each text; does nothing when no run is carried.
void Tokenizer::finish() {
  if (!carried_.empty()) match(carried_);
  carried_.clear();
}

void Tokenizer::match(std::string_view token) {
  if (token.size() > kLongestId) return;
  // Erasing shrinks the caller's map through the reference, and a repeated id then finds nothing.
  if (auto it = candidates_.find(token); it != candidates_.end()) candidates_.erase(it);
}

std::string MediaUsage::to_json() const {
  std::string out;
  json::Writer w(out);
  write_usage(w, *this);
  return out;
}

std::string MediaCleanup::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object()
      .member("removedFiles", removed_files)
      .member("removedBytes", removed_bytes)
      .member("failedFiles", failed_files)
      .key("usage");
  write_usage(w, usage).end_object();
  return out;
}

Result<ScanResult> scan(const fs::path& data_dir, const storage::Repository* repository, const KeepSet& keep,
                        std::int64_t now_ms) {
  ScanResult result;
  KD_TRY(list_assets(data_dir / "assets", keep, now_ms, result));
  Tokenizer tokens(result.unused);
  KD_TRY(read_database(repository, tokens, result));
  KD_TRY(read_recovery_copies(data_dir, tokens, result));
  result.usage.unused_files = result.unused.size();
  for (const auto& [id, size] : result.unused) result.usage.unused_bytes = saturating_add(result.usage.unused_bytes, size);
  return result;
}

Result<MediaUsage> media_usage(storage::Repository& repository, const KeepSet& keep) {
  return KD_TRY(scan(repository.root(), &repository, keep, clock::now_ms())).usage;
}

Result<MediaCleanup> remove_unused_media(storage::Repository& repository, const KeepSet& keep) {
  // Both scans use one time, so a file too young for the first cannot come of age before the
  // second and show up as unused without a deletion having been tried.
  const std::int64_t now = clock::now_ms();
  auto first = KD_TRY(scan(repository.root(), &repository, keep, now));
  MediaCleanup cleanup;
  const fs::path folder = repository.root() / "assets";
  for (const auto& [id, size] : first.unused) {
    if (::unlink((folder / id).c_str()) == 0) {
      cleanup.removed_files += 1;
      cleanup.removed_bytes = saturating_add(cleanup.removed_bytes, size);
    } else if (errno != ENOENT) {
      cleanup.failed_files += 1;
    }
  }
  // Gives the totals after the deletions; a file that could not be deleted is normally still among
  // the unused.
  auto second = KD_TRY(scan(repository.root(), &repository, keep, now));
  cleanup.usage = second.usage;
  return cleanup;
}

}  // namespace kd::media
