/*
 * Copies stored assets out to user files, singly or in bulk, and reads one whole into memory. Both
 * exports open their source through open_asset, which checks the id before it touches the disk.
 * export_asset fills a temporary file and renames it over the target, replacing a file already
 * there. export_originals instead creates numbered names exclusively, overwrites nothing, and
 * records a failure in that entry's result while the rest continue. Its file names join a cleaned
 * title to the extension of the asset id.
 */
#include "assets/media_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <unordered_map>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "storage/validator.hpp"

namespace kd::assets {

namespace {

constexpr std::string_view kFallbackStem = "KelpDawn";

// ---- Titles to file names ----

// Decodes one UTF-8 sequence at `i` (the input comes from JSON, so it is valid; a stray byte is
// taken as one code point of its own value).
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The leading bits give the length: 0xE4 starts a three-byte sequence. One that would run past
  // the end is cut to a single byte, which keeps s[i + k] in bounds.
  int length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + length > s.size()) length = 1;
  char32_t cp = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
  // Each continuation byte adds six bits: E4 B8 AD goes from 0x4 through 0x138 to 0x4E2D.
  for (int k = 1; k < length; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += length;
  return cp;
}

// Refuses control characters, including 0x7F to 0x9F, path separators and the punctuation that
// Windows file names do not allow.
bool forbidden(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*': return true;
    default: return false;
  }
}

bool only_space(std::string_view s) { return text::trim_unicode_space(s).empty(); }

std::string candidate(const std::string& stem, const std::string& extension, int number) {
  std::string name = stem;
  // Number 1 is the plain name, so the sequence runs "cat.png", "cat (2).png", "cat (3).png".
  if (number > 1) name += " (" + std::to_string(number) + ")";
  if (!extension.empty()) name += "." + extension;
  return name;
}

// ---- Files ----

// Opens an asset for reading (following links). An asset that cannot be opened because it is not
// there, or is not a regular file, is `missing`; any other failure is the system's description.
struct OpenedAsset {
  files::Fd fd;
  // Taken from the open descriptor, so later comparisons of identity and mode concern the very
  // file being copied.
  struct stat st {};
};
enum class OpenFailure { invalid, missing, other };
struct AssetOpenError {
  OpenFailure kind;
  // Filled only for `other`; for the remaining kinds the callers supply their own wording.
  std::string text;
};

std::expected<OpenedAsset, AssetOpenError> open_asset(const fs::path& assets_folder, std::string_view id) {
  if (!storage::safe_asset_id(id)) return std::unexpected(AssetOpenError{OpenFailure::invalid, ""});
  const fs::path path = assets_folder / std::string(id);
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (raw < 0) {
    // Saved because the stat below may overwrite errno.
    const int error = errno;
    struct stat st {};
    // A regular file that exists but cannot be opened, for example for lack of permission, is
    // reported with the system's reason; anything else counts as missing.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      return std::unexpected(AssetOpenError{OpenFailure::other, files::describe_errno(error)});
    return std::unexpected(AssetOpenError{OpenFailure::missing, ""});
  }
  OpenedAsset opened{files::Fd(raw), {}};
  if (::fstat(opened.fd.get(), &opened.st) != 0 || !S_ISREG(opened.st.st_mode))
    return std::unexpected(AssetOpenError{OpenFailure::missing, ""});
  // Non-blocking mode was needed only so that opening a FIFO would not wait. It is cleared again
  // for the copy.
  int flags = ::fcntl(opened.fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(opened.fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return opened;
}

// Copies `from` to `to` through one 8 KiB buffer, then flushes `to`.
Status copy_chunks(int from, int to) {
  // Reading and writing go on from the descriptors' current offsets, which lets copy_whole hand
  // over a copy already under way.
  std::array<char, 8192> buffer;
  for (;;) {
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(files::describe_errno(errno));
    }
    if (n == 0) break;
    KD_TRY(files::write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(n))));
  }
  return files::sync_fd(to);
}

// Copies in the kernel where it can, by chunks otherwise, then flushes `to`.
Status copy_whole(int from, int to) {
  for (;;) {
    // With null offsets the kernel advances both descriptors itself, so the loop only repeats, up
    // to 1 GiB per call, until 0 marks the end of the source.
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1u << 30, 0);
    if (n > 0) continue;
    if (n == 0) return files::sync_fd(to);
    if (errno == EINTR) continue;
    // These errors mean that the kernel cannot copy between this pair of files, not that the copy
    // itself is impossible.
    if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) return copy_chunks(from, to);
    return fail(files::describe_errno(errno));
  }
}

// Whether `inner` is `outer` or lies below it (both canonical).
bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  // Comparing whole components keeps "/a/bc" out of "/a/b", which a plain string prefix would let
  // in. Equal paths count as within because `outer` runs out first.
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

std::string SavedOriginal::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object().member("name", name);
  if (saved) w.member("saved", *saved);
  if (error) w.member("error", *error);
  w.end_object();
  return out;
}

std::string saved_originals_to_json(const std::vector<SavedOriginal>& results) {
  std::string out = "[";
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (i) out += ",";
    out += results[i].to_json();
  }
  return out + "]";
}

// Cleans first, then cuts at the last dot: "a/b.final.png" becomes "a_b.final.png" and then
// "a_b.final".
std::string export_stem(std::string_view title) {
  std::string replaced;
  replaced.reserve(title.size());
  for (std::size_t i = 0; i < title.size();) {
    const std::size_t start = i;
    // The call advances i, so start to i spans the whole character and multi-byte text is copied
    // intact.
    const char32_t c = next_code_point(title, i);
    if (forbidden(c))
      replaced += '_';
    else
      replaced.append(title.substr(start, i - start));
  }
  std::string_view text = kd::text::trim_unicode_space(replaced);
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty()) return std::string(kFallbackStem);
  const std::size_t dot = text.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? text : text.substr(0, dot);
  // Removing dots can expose spaces that the earlier trim did not reach: ". .png" becomes " .png",
  // whose stem is a lone space.
  if (stem.empty() || only_space(stem)) return std::string(kFallbackStem);
  return std::string(stem);
}

std::string export_extension(std::string_view id) {
  const std::size_t dot = id.rfind('.');
  // Without a dot the extension is empty, and candidate then adds no trailing dot.
  if (dot == std::string_view::npos) return {};
  return text::ascii_lower(id.substr(dot + 1));
}

Status export_asset(const fs::path& assets_folder, std::string_view id, const fs::path& target) {
  auto source = open_asset(assets_folder, id);
  if (!source) {
    switch (source.error().kind) {
      case OpenFailure::invalid: return fail(std::string(kInvalidAssetText));
      case OpenFailure::missing: return fail(std::string(kMissingMediaText));
      case OpenFailure::other: return fail(source.error().text);
    }
  }
  const fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..") return fail(std::string(kInvalidTargetText));
  // Never into the asset folder itself: a rename there could replace another medium.
  std::error_code folder_error, absolute_error, parent_error;
  // Links are resolved on both sides, so a target reached through a link is compared by its real
  // location. The target itself need not exist yet, hence the weak form for its parent.
  const fs::path folder = fs::canonical(assets_folder, folder_error);
  const fs::path parent = fs::weakly_canonical(fs::absolute(target, absolute_error).parent_path(), parent_error);
  if (!folder_error && !absolute_error && !parent_error && within(parent, folder))
    return fail(std::string(kInvalidTargetText));
  // Equal device and inode numbers mean that the target is the source under another name, such as
  // a hard link.
  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0 && existing.st_dev == source->st.st_dev &&
      existing.st_ino == source->st.st_ino)
    return fail(std::string(kInvalidTargetText));

  // Placed beside the target so that the rename stays on one file system.
  const fs::path temp = files::temp_path_beside(target);
  // Private to the owner while it is being filled; the source's permission bits are applied once
  // the copy is complete and before the rename makes it visible.
  files::Fd out = KD_TRY(files::create_new(temp, 0600));
  Status written = copy_whole(source->fd.get(), out.get());
  if (written && ::fchmod(out.get(), source->st.st_mode & 07777) != 0) written = fail(files::describe_errno(errno));
  out.reset();
  if (written && ::rename(temp.c_str(), target.c_str()) != 0) written = fail(files::describe_errno(errno));
  // Each step above runs only while `written` is still good, so the first error is the one
  // returned, and this single cleanup serves them all.
  if (!written) ::unlink(temp.c_str());
  return written;
}

std::vector<SavedOriginal> export_originals(const fs::path& assets_folder,
                                            const std::vector<std::pair<std::string, std::string>>& entries,
                                            const fs::path& folder) {
  // Every path through the loop appends exactly one result, so results match the entries in number
  // and order.
  std::vector<SavedOriginal> results;
  results.reserve(entries.size());
  // Within one call, the next number worth trying for each file name: names already taken (by
  // earlier entries or by files found there) are not tried again.
  std::unordered_map<std::string, int> next_number;
  for (const auto& [id, title] : entries) {
    SavedOriginal result{title, std::nullopt, std::nullopt};
    auto source = open_asset(assets_folder, id);
    if (!source) {
      switch (source.error().kind) {
        case OpenFailure::invalid: result.error = "invalid"; break;
        case OpenFailure::missing: result.error = "missing"; break;
        case OpenFailure::other: result.error = source.error().text; break;
      }
      results.push_back(std::move(result));
      continue;
    }
    const std::string extension = export_extension(id);
    const std::string stem = export_stem(title);
    // The stem has had its control characters replaced, so the zero byte separates the parts
    // unambiguously: "a" with "bc" differs from "ab" with "c".
    const std::string key = stem + '\0' + extension;
    // A reference into the map, so increments last across entries: after "cat.png" is created, the
    // next "cat" with a png extension starts at 2.
    int& number = next_number.try_emplace(key, 1).first->second;
    std::optional<files::Fd> out;
    std::string saved;
    for (; number <= kLastExportNumber; ++number) {
      saved = candidate(stem, extension, number);
      // Create-new: a file that appeared meanwhile is never overwritten; the next number is used.
      int raw = ::open((folder / saved).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (raw >= 0) {
        out.emplace(raw);
        // The break skips the loop's own increment, so the used number is stepped past here.
        ++number;
        break;
      }
      // Only a taken name justifies trying another number; any other error ends the search for
      // this entry.
      if (errno != EEXIST) {
        result.error = files::describe_errno(errno);
        break;
      }
    }
    if (!out) {
      // With no error recorded, the loop ended by running out of numbers.
      if (!result.error) result.error = "no free name";
      results.push_back(std::move(result));
      continue;
    }
    // The file is written directly under its final name, so a failed copy has to be closed and
    // removed.
    if (auto copied = copy_chunks(source->fd.get(), out->get()); !copied) {
      out->reset();
      ::unlink((folder / saved).c_str());
      result.error = copied.error();
    } else {
      result.saved = saved;
    }
    results.push_back(std::move(result));
  }
  return results;
}

Result<std::string> read_asset_bytes(const fs::path& assets_folder, std::string_view id) {
  if (!storage::safe_asset_id(id)) return fail(std::string(kInvalidAssetText));
  const fs::path path = assets_folder / std::string(id);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(files::describe_errno(errno));
  // Refuses an oversized file before opening it. The same limit goes to read_all, since the file
  // may grow after this check.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxReadBytes) return fail(std::string(kTooLargeToCopyText));
  // Non-blocking, so a FIFO under that name reads as empty instead of waiting for a writer.
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (raw < 0) return fail(files::describe_errno(errno));
  files::Fd fd(raw);
  return files::read_all(fd.get(), kMaxReadBytes, kTooLargeToCopyText);
}

}  // namespace kd::assets
