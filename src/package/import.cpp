// The package import: every refusal that the archive's directory allows is made before any entry
// data is read; the media are then copied under new asset ids, and a failure removes every file
// this import wrote.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <vector>

#include "assets/asset_store.hpp"
#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "package/package.hpp"
#include "package/zip_reader.hpp"
#include "storage/validator.hpp"

namespace kd::package {

namespace {

bool acceptable_name(std::string_view name) {
  if (name == kDescriptionName) return true;
  if (!name.starts_with(kAssetPrefix)) return false;
  std::string_view id = name.substr(kAssetPrefix.size());
  return storage::safe_asset_id(id) && assets::media_type(id).has_value();
}

// The files this import created; removed again unless the import succeeded.
struct WrittenFiles {
  std::vector<fs::path> paths;
  bool keep = false;
  ~WrittenFiles() {
    if (keep) return;
    for (const auto& path : paths) ::unlink(path.c_str());
  }
};

// The entries of the archive by name, after every check of the central directory.
using EntryIndex = std::map<std::string, std::pair<std::uint64_t, std::uint64_t>, std::less<>>;  // name -> (index, size)

Result<EntryIndex> scan(const ZipReader& reader) {
  EntryIndex entries;
  std::uint64_t total = 0;
  const std::uint64_t count = reader.count();
  for (std::uint64_t i = 0; i < count; ++i) {
    KD_TRY(reader.open_entry(i));
    auto info = KD_TRY(reader.info(i));
    if (!acceptable_name(info.name) || entries.contains(info.name) || info.symbolic_link)
      return fail(std::string(text::unsafe_path));
    if (info.name == kDescriptionName && info.size > kMaxDescriptionBytes)
      return fail(std::string(text::description_too_large));
    if (info.size > kMaxEntryBytes) return fail(std::string(text::entry_too_large));
    total += info.size;  // at most 20,001 entries of at most 8 GiB each: no overflow
    if (total > kMaxPackageBytes) return fail(std::string(text::package_too_large));
    entries.emplace(std::move(info.name), std::make_pair(i, info.size));
  }
  return entries;
}

Result<std::string> read_description(const ZipReader& reader, std::uint64_t index) {
  auto stream = KD_TRY(reader.open_entry(index));
  std::string out;
  std::uint8_t piece[65536];
  // One byte more than allowed tells an over-long description; reading to the end checks the CRC.
  while (out.size() <= kMaxDescriptionBytes) {
    const std::size_t want = std::min<std::size_t>(sizeof piece, kMaxDescriptionBytes + 1 - out.size());
    auto n = KD_TRY(stream.read(std::span<std::uint8_t>(piece, want)));
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(piece), n);
  }
  if (out.size() > kMaxDescriptionBytes) return fail(std::string(text::description_too_large));
  if (!is_valid_utf8(out)) return fail(std::string(text::description_not_utf8));
  return out;
}

bool accepted_version(const json::Value& described) {
  auto format = described.find("format");
  auto version = described.find("version");
  if (format == described.end() || !format->is_string() || version == described.end() ||
      !version->is_number_integer())
    return false;
  // A negative integer is never a valid version.
  if (!version->is_number_unsigned() && version->get<std::int64_t>() < 0) return false;
  const auto v = version->get<std::uint64_t>();
  const auto& tag = format->get_ref<const json::String&>();
  if (tag == kFormat) return v >= 2 && v <= 4;
  if (tag == kLegacyFormat) return v == 1 || v == 2;
  return false;
}

// Copies one asset entry into a new file of `destination`, recorded in `written` once created.
Status copy_asset(const ZipReader& reader, std::uint64_t index, std::uint64_t declared, const fs::path& destination,
                  WrittenFiles& written) {
  auto stream = KD_TRY(reader.open_entry(index));
  KD_TRY(assets::ensure_size(declared));
  // The name is a fresh random UUID; creating it exclusively means the clean-up can only ever
  // remove a file this import made.
  files::Fd fd = KD_TRY(files::create_new(destination, 0666));
  written.paths.push_back(destination);

  std::uint8_t piece[kCopyPiece];
  std::uint64_t copied = 0;
  while (copied <= declared) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof piece, declared + 1 - copied));
    auto n = stream.read(std::span<std::uint8_t>(piece, want));
    if (!n) return fail(kd::text::joined(text::extract_failed, n.error()));
    if (*n == 0) break;
    if (auto w = files::write_all(fd.get(), std::span<const std::uint8_t>(piece, *n)); !w)
      return fail(kd::text::joined(text::extract_failed, w.error()));
    copied += *n;
  }
  if (copied != declared) return fail(std::string(text::size_mismatch));
  KD_TRY(files::sync_fd(fd.get()));
  if (::close(fd.release()) != 0) return fail(files::describe_errno(errno));
  return ok();
}

}  // namespace

Result<json::Value> import_project(const fs::path& assets_folder, const std::string& package_path) {
  // O_NONBLOCK keeps a FIFO from blocking the open; only a regular file is read.
  int raw = ::open(package_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (raw < 0) return fail(kd::text::joined(text::cannot_read_package, files::describe_errno(errno)));
  files::Fd fd(raw);
  auto st = files::stat_fd(fd.get());
  if (!st) return fail(kd::text::joined(text::cannot_read_package, st.error()));
  if (S_ISDIR(st->st_mode)) return fail(kd::text::joined(text::cannot_read_package, files::describe_errno(EISDIR)));
  if (!S_ISREG(st->st_mode)) return fail(kd::text::joined(text::cannot_read_package, "Not a regular file"));

  // The declared entry count is checked before the reader allocates anything for the entries.
  if (auto declared = declared_entry_count(fd.get()); declared && *declared > kMaxEntries)
    return fail(std::string(text::too_many_entries));
  auto reader = ZipReader::open(fd.get());
  if (!reader) return fail(kd::text::joined(text::not_a_package, reader.error()));
  if (reader->count() > kMaxEntries) return fail(std::string(text::too_many_entries));

  auto entries = KD_TRY(scan(*reader));
  auto description_entry = entries.find(kDescriptionName);
  if (description_entry == entries.end()) return fail(std::string(text::no_description));

  auto content = KD_TRY(read_description(*reader, description_entry->second.first));
  auto described = json::parse(content);
  if (!described) return fail(kd::text::joined(text::description_unparsable, described.error()));
  if (!described->is_object() || !accepted_version(*described)) return fail(std::string(text::unsupported_format));
  auto member = described->find("project");
  if (member == described->end()) return fail(std::string(text::no_project));
  json::Value project = std::move(*member);
  described = json::Value();
  KD_TRY(storage::validate_project(project));

  // Every referenced asset must have a media type and an entry.
  std::set<std::string> referenced;
  for (const auto& item : project["items"]) {
    auto id = item.find("assetId");
    if (id != item.end() && id->is_string()) referenced.insert(id->get<std::string>());
  }
  for (const auto& id : referenced) {
    if (!assets::media_type(id) || !entries.contains(kd::text::joined(kAssetPrefix, id)))
      return fail(kd::text::joined(text::missing_asset, id));
  }

  WrittenFiles written;
  std::map<std::string, std::string, std::less<>> renamed;
  for (const auto& id : referenced) {
    const auto& [index, declared] = entries.find(kd::text::joined(kAssetPrefix, id))->second;
    std::string new_id = new_uuid() + "." + std::string(assets::media_type(id)->extension);
    KD_TRY(copy_asset(*reader, index, declared, assets_folder / new_id, written));
    renamed.emplace(id, std::move(new_id));
  }

  project["id"] = new_uuid();
  project["updatedAt"] = clock::now_rfc3339();
  for (auto& item : project["items"]) {
    item["id"] = new_uuid();
    auto id = item.find("assetId");
    if (id != item.end() && id->is_string()) *id = renamed.find(id->get_ref<const json::String&>())->second;
  }
  KD_TRY(storage::validate_project(project));
  written.keep = true;
  return project;
}

}  // namespace kd::package
