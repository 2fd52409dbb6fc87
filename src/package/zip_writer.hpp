#pragma once
// A small stored-only ZIP writer for canvas packages. Every entry gets the same fixed header
// fields: method 0 (stored), DOS time 0 and date 0x0021 (1980-01-01 00:00:00), version made by
// Unix / 1.0, version needed 1.0, general-purpose flags 0, external attributes regular file 0644,
// no extra field, no comment. CRC-32 and sizes are written into the local header once the entry
// is complete (the file must allow positioned writes), so no data descriptor is used.
//
// ZIP64: an entry started as large (it will hold 0xFFFFFFFF bytes or more) carries its sizes in a
// ZIP64 extra field and "version needed" 4.5; an entry whose local header starts at or beyond
// 0xFFFFFFFF carries its offset in a ZIP64 extra field of its central record; the ZIP64 end
// records are added when the central directory needs them.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kd::package {

// Sizes at or beyond this need ZIP64 fields.
inline constexpr std::uint64_t kZip32Limit = 0xFFFF'FFFFu;

class ZipWriter {
 public:
  // Writes into `fd` (not owned) from offset 0 on.
  explicit ZipWriter(int fd);
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Ends the current entry, if any, and starts `name` (1 to 65,535 bytes of ASCII).
  Status start_entry(std::string_view name, bool large);
  // Appends bytes to the current entry.
  Status write(std::span<const std::uint8_t> bytes);
  Status write(std::string_view bytes);
  // Ends the current entry and writes the central directory and the end records.
  Status finish();

  // Bytes written so far (the archive's length after finish()).
  std::uint64_t offset() const { return offset_; }

 private:
  struct Entry {
    std::string name;
    std::uint64_t header_offset = 0;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    bool large = false;
  };

  Status end_entry();
  Status put(std::span<const std::uint8_t> bytes);
  Status flush();

  int fd_;
  std::uint64_t offset_ = 0;        // logical end of the archive
  std::uint64_t flushed_ = 0;       // bytes already handed to the file
  std::vector<std::uint8_t> buffer_;
  std::vector<Entry> entries_;
  bool open_entry_ = false;
  bool finished_ = false;
};

}  // namespace kd::package
