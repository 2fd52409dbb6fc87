/*
 * Reads a ZIP archive from an open descriptor in two separate steps. declared_entry_count parses
 * the end records by hand, using positioned reads and a buffer of bounded size, so a caller can
 * refuse a huge count before libzip builds its table of entries. ZipReader::open then hands a
 * duplicate of the descriptor to libzip, and the reader owns the resulting archive. Entries are
 * addressed by index below count(); info() describes one, and open_entry() returns an EntryStream
 * that closes its libzip file when destroyed. libzip's failures come back as its own error text.
 */
#include "package/zip_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/files.hpp"

namespace kd::package {

namespace {

// Sizes of the fixed parts of the ZIP records. The end record may be followed by a comment of up
// to 0xFFFF bytes, which is why it has to be searched for.
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kLocatorSize = 20;
constexpr std::size_t kEnd64RecordSize = 56;
// The tail a reader searches for the end record: the longest comment, the record and a locator.
constexpr std::size_t kTailSize = 0xFFFF + kEndRecordSize + kLocatorSize;

// Reads a little-endian number from the highest byte down: 34 12 gives 0x12, then 0x1234. At most
// 8 bytes fit the result.
std::uint64_t le(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Fills the whole buffer or returns false; reaching the end of the file early counts as failure.
// pread leaves the file offset alone, which the descriptor shares with the duplicate made in
// ZipReader::open.
bool pread_exact(int fd, std::uint8_t* out, std::size_t size, std::uint64_t at) {
  while (size > 0) {
    ssize_t n = ::pread(fd, out, size, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
    at += static_cast<std::uint64_t>(n);
  }
  return true;
}

// The text belongs to the error object, so it is copied into a string before zip_error_fini
// releases it.
std::string code_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

std::string archive_text(zip_t* archive) { return zip_error_strerror(zip_get_error(archive)); }

}  // namespace

// Returns the largest entry count that any end record in the tail declares, or nothing when none
// is found or the file cannot be read. import_project treats nothing as "go on" and leaves the
// refusal to ZipReader::open.
std::optional<std::uint64_t> declared_entry_count(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kEndRecordSize)) return std::nullopt;
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kTailSize));
  const std::uint64_t tail_offset = file_size - tail_size;
  std::vector<std::uint8_t> tail(tail_size);
  if (!pread_exact(fd, tail.data(), tail.size(), tail_offset)) return std::nullopt;

  static constexpr std::uint8_t kEnd[4] = {'P', 'K', 5, 6};
  static constexpr std::uint8_t kLocator[4] = {'P', 'K', 6, 7};
  static constexpr std::uint8_t kEnd64[4] = {'P', 'K', 6, 6};
  std::optional<std::uint64_t> largest;
  // The signature can also occur inside a comment or other data, so every position with room for a
  // full record is tried instead of trusting the first match.
  for (std::size_t p = 0; p + kEndRecordSize <= tail.size(); ++p) {
    if (std::memcmp(tail.data() + p, kEnd, 4) != 0) continue;
    // Offsets 8 and 10 hold the entry counts for this disk and for the whole archive; the larger
    // one is taken in case they disagree.
    std::uint64_t count = std::max(le(tail.data() + p + 8, 2), le(tail.data() + p + 10, 2));
    // The locator, if present, ends right where the end record starts. The test on p keeps the
    // look back inside the buffer.
    if (p >= kLocatorSize && std::memcmp(tail.data() + p - kLocatorSize, kLocator, 4) == 0) {
      // A reader takes the counts of the ZIP64 end record the locator points at.
      const std::uint64_t end64_offset = le(tail.data() + p - kLocatorSize + 8, 8);
      std::uint8_t end64[kEnd64RecordSize];
      // The first comparison guards the subtraction, which would wrap around for an offset past
      // the end of the file.
      if (end64_offset > file_size || file_size - end64_offset < kEnd64RecordSize ||
          !pread_exact(fd, end64, sizeof end64, end64_offset) || std::memcmp(end64, kEnd64, 4) != 0)
        continue;
      count = std::max(le(end64 + 24, 8), le(end64 + 32, 8));
    }
    largest = std::max(largest.value_or(0), count);
  }
  return largest;
}

EntryStream::~EntryStream() {
  // A null handle means there is nothing to close.
  if (file_ != nullptr) zip_fclose(file_);
}

// May return fewer bytes than asked; 0 marks the end of the entry, so callers loop until they see
// it.
Result<std::size_t> EntryStream::read(std::span<std::uint8_t> out) {
  zip_int64_t n = zip_fread(file_, out.data(), out.size());
  if (n < 0) return fail(zip_file_strerror(file_));
  return static_cast<std::size_t>(n);
}

Result<ZipReader> ZipReader::open(int fd) {
  // The stream needs a descriptor of its own: closing it later must not close the caller's. fdopen
  // takes over the copy only on success, hence the explicit close on failure.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(files::describe_errno(errno));
  FILE* stream = ::fdopen(copy, "rb");
  if (stream == nullptr) {
    // Saved first, since close() may overwrite errno.
    int err = errno;
    ::close(copy);
    return fail(files::describe_errno(err));
  }
  zip_error_t error;
  zip_error_init(&error);
  // Covers the file from offset 0 to its end (-1). On success the source owns the stream; on
  // failure it is still ours to close.
  zip_source_t* source = zip_source_filep_create(stream, 0, -1, &error);
  if (source == nullptr) {
    std::fclose(stream);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(std::move(text));
  }
  // No ZIP_CHECKCONS: a repeated name is refused by the caller with its own text.
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    zip_source_free(source);  // also closes the stream
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(std::move(text));
  }
  zip_error_fini(&error);
  return ZipReader(archive);
}

ZipReader::~ZipReader() {
  // Closes the archive without writing anything back.
  if (archive_ != nullptr) zip_discard(archive_);
}

std::uint64_t ZipReader::count() const {
  zip_int64_t n = zip_get_num_entries(archive_, 0);
  // A negative answer becomes 0; cast directly, -1 would turn into an enormous count.
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

Result<EntryInfo> ZipReader::info(std::uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  // ZIP_FL_ENC_RAW returns the name's bytes as stored, without converting their character set.
  if (zip_stat_index(archive_, index, ZIP_FL_ENC_RAW, &st) != 0) return fail(archive_text(archive_));
  // libzip marks which fields it could fill in. An entry without a name or a size is reported as
  // inconsistent, since the import's checks rely on both.
  if ((st.valid & ZIP_STAT_NAME) == 0 || st.name == nullptr || (st.valid & ZIP_STAT_SIZE) == 0)
    return fail(code_text(ZIP_ER_INCONS));
  EntryInfo entry;
  entry.name = st.name;
  entry.size = st.size;
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive_, index, 0, &system, &attributes) != 0)
    return fail(archive_text(archive_));
  // The Unix mode is known only for a Unix host and non-zero attributes; an MS-DOS entry is a
  // folder or a regular file, never a link.
  if (attributes != 0 && system == ZIP_OPSYS_UNIX) {
    // The Unix mode sits in the upper 16 bits, and its top four bits give the file type:
    // 0xA1FF0000 gives 0xA1FF, masked to 0xA000, a link; 0x81A4 masks to 0x8000, a regular file.
    const std::uint32_t mode = attributes >> 16;
    entry.symbolic_link = (mode & 0xF000u) == 0xA000u;
  }
  return entry;
}

// Also serves as a check: scan() opens each entry and drops the stream at once, to refuse those
// that cannot be read.
Result<EntryStream> ZipReader::open_entry(std::uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_, index, ZIP_FL_ENC_RAW, &st) != 0) return fail(archive_text(archive_));
  // Stored and Deflate only, whatever else the library was built with.
  if ((st.valid & ZIP_STAT_COMP_METHOD) != 0 && st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)
    return fail(code_text(ZIP_ER_COMPNOTSUPP));
  // No password is set on the archive, so an encrypted entry fails here.
  zip_file_t* file = zip_fopen_index(archive_, index, 0);
  if (file == nullptr) return fail(archive_text(archive_));
  return EntryStream(file);
}

}  // namespace kd::package
