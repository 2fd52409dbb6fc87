// The package export: checks the canvas, the target and every referenced asset, then writes the
// package under a temporary name beside the target and renames it into place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <set>

#include "assets/asset_store.hpp"
#include "core/files.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "package/package.hpp"
#include "package/zip_writer.hpp"
#include "storage/validator.hpp"

namespace kd::package {

namespace {

// The target must end in ".kdawn" (ASCII case ignored); a name whose only dot is its first byte
// has no extension.
bool kdawn_extension(std::string_view path) {
  auto name = files::last_component(path);
  if (!name) return false;
  // The last dot decides: "a.b.KDAWN" yields "KDAWN" and passes, while "a.kdawn.zip" yields "zip"
  // and fails on length.
  std::size_t dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = name->substr(dot + 1);
  if (ext.size() != 5) return false;
  constexpr std::string_view want = "kdawn";
  for (std::size_t i = 0; i < 5; ++i) {
    char c = ext[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

// The folder that holds the target: the path up to its last component ("" for a bare name).
std::optional<fs::path> parent_folder(const std::string& target) {
  // Trailing slashes and "." components are stripped first, because filename() is empty or "." for
  // them: "/a/b.kdawn/." shrinks to "/a/b.kdawn" and gives "/a". The root is its own parent, so
  // the loop has to stop there or it would never end.
  fs::path p(target);
  while (!p.empty() && (p.filename().empty() || p.filename() == ".") && p != p.root_path()) p = p.parent_path();
  if (p.empty() || p == p.root_path()) return std::nullopt;
  return p.parent_path();
}

// Follows symbolic links, so a link to a folder counts as one. The empty path is refused, which
// makes export_project reject a bare file name with no_target_folder.
bool is_folder(const fs::path& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Every string "assetId" of the canvas's items, once each, in byte order.
std::set<std::string> referenced_assets(const json::Value& project) {
  // The set drops duplicates and fixes the order in which export_project writes the entries. A
  // canvas without an "items" array yields an empty set, hence a package with the description
  // alone.
  std::set<std::string> ids;
  auto items = project.find("items");
  if (items == project.end() || !items->is_array()) return ids;
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    auto id = item.find("assetId");
    if (id != item.end() && id->is_string()) ids.insert(id->get<std::string>());
  }
  return ids;
}

// Removes the temporary file unless the package was moved into place.
struct TemporaryFile {
  // Set before the file is created and cleared again if creation fails, so the destructor never
  // unlinks a file that this export did not make.
  fs::path path;
  bool keep = false;
  ~TemporaryFile() {
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

// Streams one asset into its own entry through a fixed buffer, so memory use does not grow with
// the file.
Status copy_asset(ZipWriter& writer, const fs::path& file, std::string_view id) {
  int raw = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return fail(files::describe_errno(errno));
  files::Fd fd(raw);
  auto st = KD_TRY(files::stat_fd(fd.get()));
  // The size comes from the open descriptor, the same file that is read below, and must be known
  // here because start_entry takes the flag before any data is written. A size equal to
  // kZip32Limit already counts as large.
  const bool large = static_cast<std::uint64_t>(st.st_size) >= kZip32Limit;
  KD_TRY(writer.start_entry(kd::text::joined(kAssetPrefix, id), large));
  std::uint8_t piece[kCopyPiece];
  for (;;) {
    ssize_t n = ::read(fd.get(), piece, sizeof piece);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(kd::text::joined(text::export_asset_failed, files::describe_errno(errno)));
    }
    if (n == 0) return ok();
    if (auto r = writer.write(std::span<const std::uint8_t>(piece, static_cast<std::size_t>(n))); !r)
      return fail(kd::text::joined(text::export_asset_failed, r.error()));
  }
}

}  // namespace

std::string description(const json::Value& project) {
  json::Value document = json::Value::object();
  // required_schema takes a whole document, so the canvas is wrapped as the only element of a
  // "projects" array. The version thus follows from what the canvas contains and is not a
  // constant.
  document["projects"] = json::Value::array({project});
  json::Value described = json::Value::object();
  described["format"] = std::string(kFormat);
  described["project"] = project;
  described["version"] = storage::required_schema(document);
  return json::to_pretty(described);
}

// Every check on the canvas, the target and the assets runs before the temporary file is created,
// so a refusal up to that point leaves the disk untouched.
Status export_project(const fs::path& assets_folder, const json::Value& project, const std::string& target) {
  KD_TRY(storage::validate_project(project));
  if (!kdawn_extension(target)) return fail(std::string(text::bad_extension));
  auto parent = parent_folder(target);
  if (!parent) return fail(std::string(text::bad_target));
  if (!is_folder(*parent)) return fail(std::string(text::no_target_folder));

  const std::set<std::string> ids = referenced_assets(project);
  std::uint64_t total = 0;
  for (const auto& id : ids) {
    // Has to come before the path is joined: with fs::path, an absolute right-hand side of "/"
    // replaces the folder on its left.
    if (!storage::safe_asset_id(id)) return fail(std::string(text::bad_asset_path));
    struct stat st {};
    if (::stat((assets_folder / id).c_str(), &st) != 0)
      return fail(kd::text::joined(text::asset_missing_head, id) + std::string(text::asset_missing_tail));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    KD_TRY(assets::ensure_size(size));
    total += size;
  }
  // Only the media sizes are summed, not the description or the ZIP headers. A total of exactly
  // kMaxPackageBytes passes.
  if (total > kMaxPackageBytes) return fail(std::string(text::export_too_large));

  TemporaryFile temporary;
  // The temporary file sits in the target's own folder because rename() cannot move a file across
  // file systems.
  temporary.path = *parent / (".kelpdawn-export-" + new_uuid() + ".tmp");
  auto created = files::create_new(temporary.path, 0666);
  if (!created) {
    temporary.path.clear();  // nothing of ours is there
    return fail(kd::text::joined(text::cannot_create_export, created.error()));
  }
  files::Fd fd = std::move(*created);

  ZipWriter writer(fd.get());
  KD_TRY(writer.start_entry(kDescriptionName, false));
  KD_TRY(writer.write(description(project)));
  for (const auto& id : ids) {
    KD_TRY(copy_asset(writer, assets_folder / id, id));
  }
  // The order matters: finish the archive, flush it to disk, close it, and only then rename, so
  // that the target's name never points at a half-written package.
  KD_TRY(writer.finish());
  KD_TRY(files::sync_fd(fd.get()));
  // release() gives up ownership first, otherwise the Fd destructor would close the same number
  // again. close() is checked because it can report a write error that came late.
  if (::close(fd.release()) != 0) return fail(files::describe_errno(errno));

  // rename() replaces an existing target in one step. If it fails, the old target stays and the
  // destructor of `temporary` removes the new file.
  if (::rename(temporary.path.c_str(), target.c_str()) != 0)
    return fail(kd::text::joined(text::cannot_finish_export, files::describe_errno(errno)));
  temporary.keep = true;
  return ok();
}

}  // namespace kd::package
