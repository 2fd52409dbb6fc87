/*
 * Builds a ZIP archive of stored entries, gathering small pieces in a 1 MiB buffer that goes out
 * with pwrite. start_entry queues a local header with a zero CRC, write queues the data while
 * keeping a running CRC and size, and end_entry goes back to fill these in, in the buffer or in
 * the file. finish then lists the collected entries as the central directory and adds the end
 * records. Between successful calls offset_ equals flushed_ plus the buffer's size, which is how
 * an archive position becomes a buffer position.
 */
#include "package/zip_writer.hpp"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>

#include "core/files.hpp"

namespace kd::package {

namespace {

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kEnd64Signature = 0x06064b50;
constexpr std::uint32_t kLocator64Signature = 0x07064b50;

constexpr std::uint16_t kMadeBy = (3u << 8) | 10u;  // Unix, 1.0
constexpr std::uint16_t kNeeded = 10;               // 1.0
constexpr std::uint16_t kNeededZip64 = 45;          // 4.5
constexpr std::uint16_t kMadeByZip64End = (3u << 8) | 45u;
constexpr std::uint16_t kDosTime = 0x0000;
// Packed as year since 1980 from bit 9, month from bit 5 and day below: (0 << 9) | (1 << 5) | 1 =
// 0x21.
constexpr std::uint16_t kDosDate = 0x0021;  // 1980-01-01
// With Unix as the host in the made-by field, the upper 16 bits hold the file mode: 0100644 is
// 0x81A4, so the field is 0x81A40000.
constexpr std::uint32_t kExternalAttributes = 0100644u << 16;
constexpr std::uint16_t kZip64ExtraId = 0x0001;

constexpr std::size_t kBufferSize = 1 << 20;
// Fixed part before the name: the signature, five 16-bit fields, three 32-bit fields and two
// 16-bit lengths, 4 + 10 + 12 + 4 = 30. end_entry finds the extra field with it, so it must match
// what start_entry writes.
constexpr std::size_t kLocalHeaderSize = 30;

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void set32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void set64(std::uint8_t* at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t clamp32(std::uint64_t v) { return v >= kZip32Limit ? 0xFFFF'FFFFu : static_cast<std::uint32_t>(v); }

Status pwrite_all(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t at) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(files::describe_errno(errno));
    }
    // A zero-byte result would otherwise repeat the loop without progress, so it is reported as an
    // I/O error.
    if (n == 0) return fail(files::describe_errno(EIO));
    data += n;
    size -= static_cast<std::size_t>(n);
    at += static_cast<std::uint64_t>(n);
  }
  return ok();
}

}  // namespace

ZipWriter::ZipWriter(int fd) : fd_(fd) { buffer_.reserve(kBufferSize); }

Status ZipWriter::put(std::span<const std::uint8_t> bytes) {
  if (buffer_.size() + bytes.size() > kBufferSize) {
    KD_TRY(flush());
  }
  // The buffer is empty here: anything in it plus this much would have passed the limit above and
  // been flushed. So the bytes can go straight to the file at flushed_ without overtaking earlier
  // ones.
  if (bytes.size() >= kBufferSize) {
    KD_TRY(pwrite_all(fd_, bytes.data(), bytes.size(), flushed_));
    flushed_ += bytes.size();
  } else {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  }
  offset_ += bytes.size();
  return ok();
}

Status ZipWriter::flush() {
  if (buffer_.empty()) return ok();
  KD_TRY(pwrite_all(fd_, buffer_.data(), buffer_.size(), flushed_));
  flushed_ += buffer_.size();
  buffer_.clear();
  return ok();
}

Status ZipWriter::start_entry(std::string_view name, bool large) {
  if (finished_) return fail("ZIP archive already finished");
  if (name.empty() || name.size() > 0xFFFF) return fail("ZIP entry name has an invalid length");
  for (char c : name) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E) return fail("ZIP entry name is not printable ASCII");
  }
  if (entries_.size() >= 0xFFFF'FFFFu) return fail("too many ZIP entries");
  // Comes after the checks, so a refused name leaves the current entry open and writable.
  KD_TRY(end_entry());

  Entry entry;
  entry.name = std::string(name);
  entry.header_offset = offset_;
  entry.large = large;

  std::vector<std::uint8_t> header;
  header.reserve(kLocalHeaderSize + name.size() + 20);
  put32(header, kLocalSignature);
  put16(header, large ? kNeededZip64 : kNeeded);
  put16(header, 0);  // general-purpose flags
  put16(header, 0);  // stored
  put16(header, kDosTime);
  put16(header, kDosDate);
  put32(header, 0);  // CRC-32, written when the entry ends
  put32(header, large ? 0xFFFF'FFFFu : 0);
  put32(header, large ? 0xFFFF'FFFFu : 0);
  put16(header, static_cast<std::uint16_t>(name.size()));
  put16(header, large ? 20 : 0);
  header.insert(header.end(), name.begin(), name.end());
  if (large) {
    put16(header, kZip64ExtraId);
    put16(header, 16);
    put64(header, 0);  // uncompressed size, written when the entry ends
    put64(header, 0);  // compressed size
  }
  KD_TRY(put(header));
  entries_.push_back(std::move(entry));
  open_entry_ = true;
  return ok();
}

Status ZipWriter::write(std::span<const std::uint8_t> bytes) {
  if (!open_entry_) return fail("no ZIP entry started");
  Entry& entry = entries_.back();
  // Checked before put, so a refused write changes nothing. A total of 0xFFFFFFFF is refused as
  // well, since that value marks ZIP64 sizes; this also keeps the 32-bit casts in end_entry and
  // finish exact.
  if (!entry.large && entry.size + bytes.size() >= kZip32Limit)
    return fail("ZIP entry of 4 GiB or more started without ZIP64 sizes");
  KD_TRY(put(bytes));
  entry.crc = static_cast<std::uint32_t>(::crc32_z(entry.crc, bytes.data(), bytes.size()));
  entry.size += bytes.size();
  return ok();
}

Status ZipWriter::write(std::string_view bytes) {
  return write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Status ZipWriter::end_entry() {
  if (!open_entry_) return ok();
  open_entry_ = false;
  const Entry& entry = entries_.back();
  // CRC-32 at offset 14 and the two sizes at 18 and 22; a large entry keeps 0xFFFFFFFF there and
  // has its sizes in the extra field after the name.
  std::uint8_t fields[12];
  set32(fields, entry.crc);
  set32(fields + 4, entry.large ? 0xFFFF'FFFFu : static_cast<std::uint32_t>(entry.size));
  set32(fields + 8, entry.large ? 0xFFFF'FFFFu : static_cast<std::uint32_t>(entry.size));
  std::uint8_t sizes64[16];
  set64(sizes64, entry.size);
  set64(sizes64 + 8, entry.size);
  // The 4 skips the extra field's id and length: for a header at 1000 with a 5-byte name, 1000 +
  // 30 + 5 + 4 = 1039.
  const std::uint64_t extra_at = entry.header_offset + kLocalHeaderSize + entry.name.size() + 4;

  // put never splits a header, which is at most 30 + 65,535 + 20 bytes and so below the buffer
  // size. It is therefore wholly in the buffer or wholly in the file, and one comparison decides.
  if (entry.header_offset >= flushed_) {
    // The header is still in the buffer.
    std::uint8_t* base = buffer_.data() + (entry.header_offset - flushed_);
    std::copy(fields, fields + 12, base + 14);
    if (entry.large) std::copy(sizes64, sizes64 + 16, buffer_.data() + (extra_at - flushed_));
    return ok();
  }
  KD_TRY(flush());
  KD_TRY(pwrite_all(fd_, fields, sizeof fields, entry.header_offset + 14));
  if (entry.large) return pwrite_all(fd_, sizes64, sizeof sizes64, extra_at);
  return ok();
}

Status ZipWriter::finish() {
  if (finished_) return fail("ZIP archive already finished");
  KD_TRY(end_entry());
  // Set before the directory is written, so a failure from here on cannot be followed by another
  // try that would append a second directory.
  finished_ = true;

  const std::uint64_t directory_offset = offset_;
  std::vector<std::uint8_t> record;
  for (const Entry& entry : entries_) {
    const bool far = entry.header_offset >= kZip32Limit;
    // Holds just the values whose 32-bit fields are set to 0xFFFFFFFF, in the order the format
    // fixes: sizes, then offset. That gives 16 bytes for a large entry, 8 for a far one and 24 for
    // both; the length field adds 4 for id and length.
    std::vector<std::uint8_t> extra;
    if (entry.large) {
      put64(extra, entry.size);
      put64(extra, entry.size);
    }
    if (far) put64(extra, entry.header_offset);
    record.clear();
    put32(record, kCentralSignature);
    put16(record, kMadeBy);
    put16(record, entry.large ? kNeededZip64 : kNeeded);
    put16(record, 0);  // flags
    put16(record, 0);  // stored
    put16(record, kDosTime);
    put16(record, kDosDate);
    put32(record, entry.crc);
    put32(record, entry.large ? 0xFFFF'FFFFu : static_cast<std::uint32_t>(entry.size));
    put32(record, entry.large ? 0xFFFF'FFFFu : static_cast<std::uint32_t>(entry.size));
    put16(record, static_cast<std::uint16_t>(entry.name.size()));
    put16(record, static_cast<std::uint16_t>(extra.empty() ? 0 : extra.size() + 4));
    put16(record, 0);  // comment length
    put16(record, 0);  // disk number
    put16(record, 0);  // internal attributes
    put32(record, kExternalAttributes);
    put32(record, far ? 0xFFFF'FFFFu : static_cast<std::uint32_t>(entry.header_offset));
    record.insert(record.end(), entry.name.begin(), entry.name.end());
    if (!extra.empty()) {
      put16(record, kZip64ExtraId);
      put16(record, static_cast<std::uint16_t>(extra.size()));
      record.insert(record.end(), extra.begin(), extra.end());
    }
    KD_TRY(put(record));
  }
  const std::uint64_t directory_size = offset_ - directory_offset;
  const std::uint64_t count = entries_.size();

  std::vector<std::uint8_t> end;
  // 0xFFFF and 0xFFFFFFFF are markers in the end record, so a value equal to its limit already
  // needs the ZIP64 records: 65,534 entries do without them, 65,535 do not.
  if (count >= 0xFFFF || directory_size >= kZip32Limit || directory_offset >= kZip32Limit) {
    const std::uint64_t end64_offset = offset_;
    put32(end, kEnd64Signature);
    // 2 + 2 + 4 + 4 + 4 * 8 = 44; the signature and this length field are not counted.
    put64(end, 44);  // size of the rest of this record
    put16(end, kMadeByZip64End);
    put16(end, kNeededZip64);
    put32(end, 0);  // this disk
    put32(end, 0);  // disk with the central directory
    put64(end, count);
    put64(end, count);
    put64(end, directory_size);
    put64(end, directory_offset);
    put32(end, kLocator64Signature);
    put32(end, 0);  // disk with the ZIP64 end record
    put64(end, end64_offset);
    put32(end, 1);  // total disks
  }
  put32(end, kEndSignature);
  put16(end, 0);  // this disk
  put16(end, 0);  // disk with the central directory
  const auto count16 = static_cast<std::uint16_t>(count >= 0xFFFF ? 0xFFFF : count);
  put16(end, count16);
  put16(end, count16);
  put32(end, clamp32(directory_size));
  put32(end, clamp32(directory_offset));
  put16(end, 0);  // comment length
  KD_TRY(put(end));
  // The tail is still buffered and no destructor writes it, so without this the archive would lose
  // its end records.
  return flush();
}

}  // namespace kd::package
