/*
 * Gives cloud transfers their common ground: error texts, strict parsing of ids and digests, part
 * arithmetic, file access and the judging of server replies. Assets are opened relative to a
 * Folder's descriptor, and AssetReader remembers the size and modification time found then. Its
 * reads compare both before and after, so a file seen to change ends in an error instead of mixed
 * content. Part numbers count from 1 and are checked against part_count before an offset is
 * derived from them. read_reply reduces a reply to a status and a JSON value, the two things
 * http_failure builds its text from.
 */
#include "cloud_media/transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/digest.hpp"
#include "core/encoding.hpp"
#include "core/random.hpp"
#include "core/result.hpp"

namespace kd::cloud_media {

std::string_view cloud_error(CloudError kind) {
  switch (kind) {
    case CloudError::invalid_identifier: return "Invalid cloud identifier";
    case CloudError::invalid_credential: return "Invalid cloud credential";
    case CloudError::unsupported_platform: return "Native cloud credentials are unsupported on this platform";
    case CloudError::credential_store_unavailable: return "System credential store is unavailable";
    case CloudError::invalid_asset: return "Invalid cloud asset";
    case CloudError::beta_limit: return "Cloud asset exceeds the beta limit";
    case CloudError::invalid_upload_part: return "Invalid cloud upload part";
    case CloudError::local_asset_changed: return "Local asset changed during transfer";
    case CloudError::invalid_download: return "Invalid cloud download";
    case CloudError::integrity: return "Cloud asset integrity check failed";
    case CloudError::destination_exists: return "Cloud asset destination already exists";
    case CloudError::file_operation: return "Cloud file operation failed";
  }
  // Reached only for a value that has no case above.
  return "Cloud file operation failed";
}

// The text is cut at the first dot, so a second dot falls into the extension and fails the
// character check: "<id>.tar.gz" is refused, as is "<id>." with its empty extension. Without a dot
// the whole text is the stem.
Result<AssetId> AssetId::parse(std::string_view text) {
  auto dot = text.find('.');
  std::string_view stem = text.substr(0, dot);
  if (!canonical_id(stem)) return fail(CloudError::invalid_asset);
  if (dot != std::string_view::npos) {
    std::string_view ext = text.substr(dot + 1);
    if (ext.empty() || ext.size() > 10) return fail(CloudError::invalid_asset);
    for (char c : ext) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return fail(CloudError::invalid_asset);
    }
  }
  return AssetId(std::string(text));
}

// The view points into text_, so it must not outlive this AssetId.
std::string_view AssetId::dotted_extension() const {
  auto dot = text_.find('.');
  return dot == std::string::npos ? std::string_view() : std::string_view(text_).substr(dot);
}

std::string_view AssetId::extension() const {
  auto e = dotted_extension();
  return e.empty() ? e : e.substr(1);
}

// Testing the remainder avoids the overflow that rounding up by addition could have. 20 MiB gives
// 2 + 1 = 3 parts, 16 MiB gives 2, and 0 gives none.
std::uint64_t part_count(std::uint64_t size) { return size / kPartBytes + (size % kPartBytes != 0 ? 1 : 0); }
// Widened before the arithmetic, so the product is made in 64 bits. Part 3 starts at 2 * 8 MiB =
// 16 MiB; n = 0 would wrap to a huge offset, so callers that read check n first.
std::uint64_t part_offset(std::uint32_t n) { return (static_cast<std::uint64_t>(n) - 1) * kPartBytes; }
// For 20 MiB, part 3 gets min(8, 20 - 16) = 4 MiB, and part 4 gets 0 because its offset of 24 MiB
// is past the end. That test comes first, since size - offset would wrap otherwise.
std::uint64_t part_length(std::uint64_t size, std::uint32_t n) {
  std::uint64_t offset = part_offset(n);
  return offset >= size ? 0 : std::min(kPartBytes, size - offset);
}

Status server_id(std::string_view text) {
  if (!canonical_id(text)) return kd::fail(std::string(code::invalid_identifier));
  return ok();
}

// Upper-case digits are refused, so a digest has just one accepted spelling, the lower-case one
// digest_hex writes.
Result<Digest> parse_digest(std::string_view text) {
  auto bad = [] { return kd::fail(std::string(code::invalid_digest)); };
  if (text.size() != 64) return bad();
  Digest out{};
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = nibble(text[2 * i]);
    int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return bad();
    // "a7" becomes 10 * 16 + 7 = 167.
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

std::string digest_hex(const Digest& digest) { return hex_lower(std::span<const std::uint8_t>(digest)); }

Result<Folder> Folder::open(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return fail(CloudError::file_operation);
  if (!S_ISDIR(st.st_mode)) return fail(CloudError::invalid_asset);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // The entry can be swapped after lstat, so the open itself refuses symlinks and non-directories,
  // and reports them with the same error as the check above.
  if (fd < 0) return fail(errno == ELOOP || errno == ENOTDIR ? CloudError::invalid_asset : CloudError::file_operation);
  Folder folder;
  folder.fd_ = files::Fd(fd);
  folder.path_ = path;
  return folder;
}

Status Folder::sync() const {
  if (::fsync(fd_.get()) != 0) return fail(CloudError::file_operation);
  return ok();
}

// Three outcomes: an error, an empty optional when nothing has that name, or the file type bits. A
// symlink is reported as itself, not as what it points to.
Result<std::optional<mode_t>> entry_kind(const Folder& folder, std::string_view name) {
  struct stat st{};
  // The system call needs a terminated string, which a view does not promise.
  std::string n(name);
  if (::fstatat(folder.fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<mode_t>();
    return fail(CloudError::file_operation);
  }
  return std::optional<mode_t>(st.st_mode & S_IFMT);
}

Result<AssetReader> AssetReader::open(const fs::path& folder, const AssetId& id) {
  auto dir = KD_TRY(Folder::open(folder));
  return open_in(dir, id);
}

Result<AssetReader> AssetReader::open_in(const Folder& folder, const AssetId& id) {
  struct stat st{};
  // Looked at by name first, so that a device or FIFO is normally turned away without being
  // opened.
  if (::fstatat(folder.fd(), id.text().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(CloudError::file_operation);
  if (!S_ISREG(st.st_mode)) return fail(CloudError::invalid_asset);
  int fd = ::openat(folder.fd(), id.text().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(CloudError::file_operation);
  AssetReader reader;
  reader.fd_ = files::Fd(fd);
  // The name may have come to mean another file since fstatat; only the open descriptor tells what
  // will be read. Its size and time become the baseline for unchanged().
  if (::fstat(fd, &st) != 0) return fail(CloudError::file_operation);
  if (!S_ISREG(st.st_mode)) return fail(CloudError::invalid_asset);
  // The sign is tested before the cast, which would turn a negative size into a huge one. An empty
  // file gets the same error as one that is too large.
  if (st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > kMaxAssetBytes) return fail(CloudError::beta_limit);
  reader.size_ = static_cast<std::uint64_t>(st.st_size);
  reader.mtime_sec_ = st.st_mtim.tv_sec;
  reader.mtime_nsec_ = st.st_mtim.tv_nsec;
  return reader;
}

// Asks the descriptor, not the name: renaming the file or putting another in its place does not
// count as a change.
Status AssetReader::unchanged() const {
  struct stat st{};
  if (::fstat(fd_.get(), &st) != 0) return fail(CloudError::file_operation);
  if (static_cast<std::uint64_t>(st.st_size) != size_ || st.st_mtim.tv_sec != mtime_sec_ ||
      st.st_mtim.tv_nsec != mtime_nsec_) {
    return fail(CloudError::local_asset_changed);
  }
  return ok();
}

// The range is not compared with the size here; one reaching past the end runs into a read of 0
// bytes and fails as changed. After a failure `out` may hold part of the data, so use it only on
// success.
Status AssetReader::read_range(std::uint64_t offset, std::uint64_t length, std::string& out) const {
  KD_TRY(unchanged());
  out.resize(length);
  std::uint64_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd_.get(), out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // End of file before the range is full means the file shrank or the range was too long.
    if (n <= 0) return fail(CloudError::local_asset_changed);
    done += static_cast<std::uint64_t>(n);
  }
  return unchanged();
}

namespace {

// Reads [offset, offset + length) of `fd` into `out` piece by piece, each handed to `take` as soon
// as it is in; a short or failed read is "local asset changed".
template <class Take>
Status read_pieces(int fd, std::uint64_t offset, std::uint64_t length, char* out, Take&& take) {
  std::uint64_t done = 0;
  while (done < length) {
    // A length of two and a half pieces makes three calls of `take`, the last with half a piece.
    // The inner loop gathers short reads, so `take` sees no fragments.
    const std::uint64_t want = std::min<std::uint64_t>(kHashPiece, length - done);
    std::uint64_t got = 0;
    while (got < want) {
      const ssize_t n = ::pread(fd, out + done + got, want - got, static_cast<off_t>(offset + done + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(CloudError::local_asset_changed);
      got += static_cast<std::uint64_t>(n);
    }
    take(std::string_view(out + done, want));
    done += want;
  }
  return ok();
}

}  // namespace

Status AssetReader::read_part_hashed(std::uint32_t n, std::string& out, Digest& digest) const {
  if (n == 0 || n > part_count(size_)) return fail(CloudError::invalid_upload_part);
  KD_TRY(unchanged());
  const std::uint64_t length = part_length(size_, n);
  Sha256 hash;
  // The callback below can only return a length, so a read error leaves it through this variable.
  Status read = ok();
  // The part's bytes go straight into `out`, which is not filled with zeros first.
  out.resize_and_overwrite(length, [&](char* bytes, std::size_t) {
    read = read_pieces(fd_.get(), part_offset(n), length, bytes, [&hash](std::string_view piece) { hash.update(piece); });
    // The returned length must cover only bytes that were written; 0 leaves `out` empty after a
    // failed read.
    return read ? length : 0;
  });
  KD_TRY(read);
  // Bytes read during a change must not yield a digest, so `digest` is assigned only after this
  // second check.
  KD_TRY(unchanged());
  digest = hash.finish();
  return ok();
}

Result<Digest> AssetReader::part_digest(std::uint32_t n, std::span<char, kHashPiece> piece) const {
  if (n == 0 || n > part_count(size_)) return fail(CloudError::invalid_upload_part);
  KD_TRY(unchanged());
  const std::uint64_t length = part_length(size_, n);
  const std::uint64_t first = part_offset(n);
  Sha256 hash;
  // Each round overwrites the same buffer, so memory use stays at one piece whatever the part's
  // length. `want` never exceeds a piece, so read_pieces makes a single round and hands over
  // exactly these bytes.
  for (std::uint64_t done = 0; done < length; done += kHashPiece) {
    const std::uint64_t want = std::min<std::uint64_t>(kHashPiece, length - done);
    KD_TRY(read_pieces(fd_.get(), first + done, want, piece.data(), [&hash](std::string_view bytes) { hash.update(bytes); }));
  }
  KD_TRY(unchanged());
  return hash.finish();
}

Status AssetReader::read_part_into(std::uint32_t n, std::string& out) const {
  // Part 0 has to be stopped here, before part_offset wraps.
  if (n == 0 || n > part_count(size_)) return fail(CloudError::invalid_upload_part);
  return read_range(part_offset(n), part_length(size_, n), out);
}

Result<std::string> AssetReader::read_part(std::uint32_t n) const {
  std::string out;
  KD_TRY(read_part_into(n, out));
  return out;
}

Result<JudgedReply> read_reply(const cloud_auth::CloudReply& reply) {
  const bool success = reply.status >= 200 && reply.status <= 299;
  // Redirects are refused whatever their body says.
  if (reply.status >= 300 && reply.status <= 399) return invalid();
  // Judged by the announced length alone, before body_failed is looked at: a failure status is
  // still passed on, with a null value.
  if (reply.announced_length && *reply.announced_length > kReplyLimit) {
    if (success) return invalid();
    return JudgedReply{reply.status, nullptr};
  }
  if (reply.body_failed) return kd::fail(std::string(code::network_unavailable));
  std::optional<json::Value> value;
  // An oversized body leaves `value` empty and so ends like one that is not JSON: invalid for a
  // 2xx, a bare status otherwise. A body that is the JSON text null does count as a value.
  if (!reply.over_limit && reply.body.size() <= kReplyLimit) {
    if (auto parsed = json::parse(reply.body.view())) value = std::move(*parsed);
  }
  if (!value) {
    if (success) return invalid();
    return JudgedReply{reply.status, nullptr};
  }
  return JudgedReply{reply.status, std::move(*value)};
}

namespace {

// The permitted characters exclude ":", which http_failure uses as its separator.
bool valid_code(std::string_view code) {
  if (code.empty() || code.size() > 64) return false;
  for (char c : code) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Canonical lower-case hyphenated UUID text; the nil UUID counts.
bool uuid_text(std::string_view text) {
  if (text == "00000000-0000-0000-0000-000000000000") return true;
  return canonical_id(text);
}

}  // namespace

// A field that is absent, not a string or malformed is left out. Status 404 with only the code
// "not_found" gives "cloud_http_404:not_found:", with only a request id "cloud_http_404::<id>",
// and with neither, as for a null body, "cloud_http_404".
std::string http_failure(long status, const json::Value& body) {
  std::optional<std::string> code_text;
  std::optional<std::string> request_id;
  if (body.is_object()) {
    if (auto c = body.find("code");
        c != body.end() && c->is_string() && valid_code(c->get_ref<const json::String&>())) {
      code_text = c->get<std::string>();
    }
    if (auto r = body.find("requestId");
        r != body.end() && r->is_string() && uuid_text(r->get_ref<const json::String&>())) {
      request_id = r->get<std::string>();
    }
  }
  std::string out = "cloud_http_" + std::to_string(status);
  if (code_text || request_id) out += ":" + code_text.value_or("") + ":" + request_id.value_or("");
  return out;
}

std::optional<std::uint64_t> unsigned_member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  // Unsigned comes first so that values above the signed 64-bit range survive. The signed branch
  // then accepts 5 and refuses -1; a number stored as floating point, such as 5.0, gives nothing.
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer()) {
    auto v = found->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

}  // namespace kd::cloud_media
