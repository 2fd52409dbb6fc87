#pragma once
// Helpers of the package tests: temporary folders, files, an archive builder that can write any
// header field (for hostile packages made at test time) and the Python inspector.
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/temp_files.hpp"

namespace kd::test {

namespace fs = std::filesystem;

using kd::test_support::TempDir;

using kd::test_support::read_file;
using kd::test_support::write_file;

// `text` parsed; a test failure and null when it is not JSON.
inline json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << v.error();
  return v ? *v : json::Value();
}

// A sparse file of `size` bytes (nothing is written).
inline void sparse_file(const fs::path& path, std::uint64_t size) {
  write_file(path, "");
  ::truncate(path.c_str(), static_cast<off_t>(size));
}

// The names in a folder.
inline std::set<std::string> listing(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// ---- Archive builder ----

struct RawEntry {
  std::string name;
  std::string content;  // uncompressed; compressed by the builder for method 8
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint16_t made_by = (3u << 8) | 10u;
  std::uint32_t external = 0100644u << 16;
  std::optional<std::uint64_t> declared_size;  // ZIP64 extra fields when at or above 0xFFFFFFFF
  std::optional<std::uint32_t> crc;
};

struct RawArchive {
  std::vector<RawEntry> entries;
  // Adds ZIP64 end records declaring this many entries (the classic record says 0xFFFF).
  std::optional<std::uint64_t> forged_count;
  std::string comment;
};

inline std::string deflate_raw(std::string_view in) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string build_zip(const RawArchive& archive) {
  auto u16 = [](std::string& s, std::uint64_t v) { s.push_back(char(v & 0xFF)); s.push_back(char((v >> 8) & 0xFF)); };
  auto u32 = [&](std::string& s, std::uint64_t v) { u16(s, v & 0xFFFF); u16(s, (v >> 16) & 0xFFFF); };
  auto u64 = [&](std::string& s, std::uint64_t v) { u32(s, v & 0xFFFFFFFF); u32(s, v >> 32); };
  std::string out, central;
  for (const auto& e : archive.entries) {
    const std::string data = e.method == 8 ? deflate_raw(e.content) : e.content;
    const std::uint32_t crc = e.crc.value_or(
        static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(e.content.data()), e.content.size())));
    const std::uint64_t size = e.declared_size.value_or(e.content.size());
    const bool large = size >= 0xFFFFFFFFu;
    std::string extra;
    if (large) {
      u16(extra, 1);
      u16(extra, 16);
      u64(extra, size);
      u64(extra, data.size());
    }
    const std::uint64_t offset = out.size();
    u32(out, 0x04034b50);
    u16(out, large ? 45 : 10);
    u16(out, e.flags);
    u16(out, e.method);
    u16(out, 0);
    u16(out, 0x21);
    u32(out, crc);
    u32(out, large ? 0xFFFFFFFFu : data.size());
    u32(out, large ? 0xFFFFFFFFu : size);
    u16(out, e.name.size());
    u16(out, extra.size());
    out += e.name;
    out += extra;
    out += data;

    u32(central, 0x02014b50);
    u16(central, e.made_by);
    u16(central, large ? 45 : 10);
    u16(central, e.flags);
    u16(central, e.method);
    u16(central, 0);
    u16(central, 0x21);
    u32(central, crc);
    u32(central, large ? 0xFFFFFFFFu : data.size());
    u32(central, large ? 0xFFFFFFFFu : size);
    u16(central, e.name.size());
    u16(central, extra.size());
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u32(central, e.external);
    u32(central, offset);
    central += e.name;
    central += extra;
  }
  const std::uint64_t cd_offset = out.size();
  out += central;
  std::uint64_t count = archive.entries.size();
  if (archive.forged_count) {
    const std::uint64_t end64 = out.size();
    count = *archive.forged_count;
    u32(out, 0x06064b50);
    u64(out, 44);
    u16(out, (3u << 8) | 45u);
    u16(out, 45);
    u32(out, 0);
    u32(out, 0);
    u64(out, count);
    u64(out, count);
    u64(out, central.size());
    u64(out, cd_offset);
    u32(out, 0x07064b50);
    u32(out, 0);
    u64(out, end64);
    u32(out, 1);
  }
  u32(out, 0x06054b50);
  u16(out, 0);
  u16(out, 0);
  u16(out, count >= 0xFFFF ? 0xFFFF : count);
  u16(out, count >= 0xFFFF ? 0xFFFF : count);
  u32(out, central.size());
  u32(out, cd_offset);
  u16(out, archive.comment.size());
  out += archive.comment;
  return out;
}

// ---- The independent reader ----

struct Inspection {
  int status = -1;
  std::string output;  // stdout: {"names": [...], "description": "..."}; or the failure reason
};

// Runs the Python inspector on a package (stderr is folded into the output on failure).
inline Inspection inspect(const fs::path& package) {
  std::string command = std::string("python3 '") + KD_PACKAGE_INSPECTOR + "' '" + package.string() + "' 2>&1";
  Inspection result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace kd::test
