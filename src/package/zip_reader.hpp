#pragma once
// Reading canvas packages with libzip, opened without its consistency check (duplicate names are
// ours to refuse, with our own text) and with names taken as raw bytes. Before libzip sees the
// file, the entry counts declared by the end-of-central-directory records in the file's tail are
// read directly, so a small hostile file cannot make the reader allocate for millions of entries.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/result.hpp"

struct zip;
struct zip_file;

namespace kd::package {

// The largest entry count declared by any end-of-central-directory record that a reader could
// take (the ZIP64 record's counts when a ZIP64 locator precedes it), or nothing when the tail of
// the file holds no such record. Read errors count as "nothing": opening the archive reports them.
std::optional<std::uint64_t> declared_entry_count(int fd);

// One entry as the central directory declares it.
struct EntryInfo {
  std::string name;          // raw bytes
  std::uint64_t size = 0;    // declared uncompressed size
  bool symbolic_link = false;
};

// An entry opened for reading.
class EntryStream {
 public:
  EntryStream(EntryStream&& other) noexcept : file_(std::exchange(other.file_, nullptr)) {}
  EntryStream& operator=(EntryStream&&) = delete;
  ~EntryStream();
  // Up to out.size() bytes; 0 at the end. At the end the CRC-32 and the size are checked, and a
  // mismatch is an error. Errors are the reader's texts.
  Result<std::size_t> read(std::span<std::uint8_t> out);

 private:
  friend class ZipReader;
  explicit EntryStream(zip_file* file) : file_(file) {}
  zip_file* file_;
};

class ZipReader {
 public:
  // Opens the archive on a copy of `fd` (the caller keeps its own). The error is the reader's text.
  static Result<ZipReader> open(int fd);
  ZipReader(ZipReader&& other) noexcept : archive_(std::exchange(other.archive_, nullptr)) {}
  ZipReader& operator=(ZipReader&&) = delete;
  ~ZipReader();

  std::uint64_t count() const;
  // Name, declared size and link flag of entry `index`.
  Result<EntryInfo> info(std::uint64_t index) const;
  // Opens an entry for reading: fails for an encrypted entry, a compression method other than
  // stored or Deflate, or a damaged local header. No entry data is read.
  Result<EntryStream> open_entry(std::uint64_t index) const;

 private:
  explicit ZipReader(zip* archive) : archive_(archive) {}
  zip* archive_;
};

}  // namespace kd::package
