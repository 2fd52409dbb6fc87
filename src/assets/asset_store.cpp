/*
 * Turns imported bytes into a stored asset and describes stored files. The media type comes from
 * the extension of the display name, looked up in a fixed table, and the same entry supplies the
 * extension of the new id. An import passes its size and name checks before touching the disk,
 * then writes, flushes, renames and flushes the folder, and only then reads the stored file back
 * through describe. A failure after the temporary file exists unlinks what was written.
 */
#include "assets/asset_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "assets/image_header.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/random.hpp"
#include "core/text.hpp"

namespace kd::assets {

namespace {

struct TableEntry {
  std::string_view extension;
  MediaType type;
};

// Keys are lower case because media_type lowers the extension before comparing. Aliases collapse
// to one stored extension: "jpeg" is stored as "jpg" and "oga" as "ogg", while "m4v" keeps its own
// and shares only the MIME type of "mp4".
constexpr std::array<TableEntry, 20> kMediaTypes = {{
    {"png", {"png", "image/png"}},
    {"jpg", {"jpg", "image/jpeg"}},
    {"jpeg", {"jpg", "image/jpeg"}},
    {"gif", {"gif", "image/gif"}},
    {"webp", {"webp", "image/webp"}},
    {"avif", {"avif", "image/avif"}},
    {"bmp", {"bmp", "image/bmp"}},
    {"mp4", {"mp4", "video/mp4"}},
    {"m4v", {"m4v", "video/mp4"}},
    {"mov", {"mov", "video/quicktime"}},
    {"webm", {"webm", "video/webm"}},
    {"ogv", {"ogv", "video/ogg"}},
    {"mp3", {"mp3", "audio/mpeg"}},
    {"wav", {"wav", "audio/wav"}},
    {"m4a", {"m4a", "audio/mp4"}},
    {"aac", {"aac", "audio/aac"}},
    {"ogg", {"ogg", "audio/ogg"}},
    {"oga", {"ogg", "audio/ogg"}},
    {"opus", {"opus", "audio/ogg"}},
    {"flac", {"flac", "audio/flac"}},
}};

// The text after the last "." of a component; none when there is no dot, or when the only dot
// is the first byte.
std::optional<std::string_view> extension_of(std::string_view component) {
  // "a.tar.gz" gives "gz"; "name." gives an empty extension, which matches no table entry.
  std::size_t dot = component.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return component.substr(dot + 1);
}

// Width and height from the stored file's header, chosen by the stored file's extension.
std::optional<ImageSize> header_size(const fs::path& file) {
  // extension() includes the dot, which substr(1) drops. The empty case is split off because
  // substr(1) on an empty view throws.
  auto format = header_format_for_extension(file.extension().native().empty()
                                                ? std::string_view()
                                                : std::string_view(file.extension().native()).substr(1));
  if (!format) return std::nullopt;
  // Non-blocking open so a FIFO in the folder cannot stall the task; only regular files are read.
  int raw = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (raw < 0) return std::nullopt;
  files::Fd fd(raw);
  auto st = files::stat_fd(fd.get());
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  return read_image_size(fd.get(), *format);
}

void remove_quietly(const fs::path& path) { ::unlink(path.c_str()); }

}  // namespace

std::string ImportedAsset::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object().member("id", id).member("name", name).member("mime", mime).member("size", size);
  if (width && height) {
    w.member("width", static_cast<std::uint64_t>(*width)).member("height", static_cast<std::uint64_t>(*height));
  }
  w.end_object();
  return out;
}

std::optional<MediaType> media_type(std::string_view path) {
  auto component = files::last_component(path);
  if (!component) return std::nullopt;
  auto extension = extension_of(*component);
  if (!extension || !is_valid_utf8(*extension)) return std::nullopt;
  const std::string key = text::ascii_lower(*extension);
  for (const auto& entry : kMediaTypes) {
    if (entry.extension == key) return entry.type;
  }
  return std::nullopt;
}

std::string unsupported_format(std::string_view name) { return "不支持的素材格式：" + std::string(name); }

Result<std::string> clean_name(std::string_view path) {
  auto component = files::last_component(path);
  if (!component || !is_valid_utf8(*component)) return fail("文件名称无效");
  // The limit counts bytes: 334 three-byte characters make 1,002 bytes and are refused.
  if (component->size() > 1'000) return fail("文件名称太长");
  return std::string(*component);
}

Status ensure_size(std::uint64_t bytes) {
  if (bytes == 0) return fail("无法导入空文件");
  if (bytes > kMaxAssetSize) return fail("单个素材不能超过 8 GB");
  return ok();
}

// The type is settled from the name before the file is touched, while the header reader follows
// the file's own extension. An unreadable header only leaves the dimensions unset; a failed stat
// is an error.
Result<ImportedAsset> describe(std::string id, std::string name, const fs::path& file) {
  auto type = media_type(name);
  if (!type) return fail(unsupported_format(name));
  ImportedAsset asset;
  if (type->mime.starts_with("image/")) {
    if (auto size = header_size(file)) {
      asset.width = size->width;
      asset.height = size->height;
    }
  }
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return fail("无法读取素材：" + files::describe_errno(errno));
  asset.id = std::move(id);
  asset.name = std::move(name);
  asset.mime = std::string(type->mime);
  asset.size = static_cast<std::uint64_t>(st.st_size);
  return asset;
}

Result<ImportedAsset> AssetLibrary::import_bytes(std::string_view name, std::string_view bytes) const {
  if (bytes.size() > kMaxByteImport) return fail("粘贴素材超过 128 MB，请改用导入文件");
  KD_TRY(ensure_size(bytes.size()));
  auto display = KD_TRY(clean_name(name));
  auto type = media_type(display);
  if (!type) return fail(unsupported_format(display));

  // The id takes the table's extension, so "Photo.JPEG" becomes a UUID followed by ".jpg".
  std::string id = new_uuid() + "." + std::string(type->extension);
  const fs::path final_path = folder_ / id;
  // Staying in the same folder keeps the rename on one file system, where it takes effect in a
  // single step.
  const fs::path temp_path = folder_ / (new_uuid() + ".pending");

  // A fresh file only: an existing entry (a link included) under the temporary name is refused.
  auto created = files::create_new(temp_path, 0666);
  if (!created) return fail("无法创建素材：" + created.error());
  files::Fd fd = std::move(*created);
  Status written = files::write_all(fd.get(), bytes);
  // The contents are flushed before the rename; otherwise a crash could leave the final name on
  // incomplete data.
  if (written) written = files::sync_fd(fd.get());
  if (!written) {
    fd.reset();
    remove_quietly(temp_path);
    return fail("无法保存素材：" + written.error());
  }
  fd.reset();
  if (::rename(temp_path.c_str(), final_path.c_str()) != 0) {
    // The error text is taken first because unlink may overwrite errno.
    std::string error = files::describe_errno(errno);
    remove_quietly(temp_path);
    return fail("无法完成素材保存：" + error);
  }
  // The rename is durable only once the folder is flushed.
  if (auto r = files::sync_dir(folder_); !r) {
    remove_quietly(final_path);
    return fail("无法完成素材保存：" + r.error());
  }
  // The id and name are moved away here; final_path holds its own copy of the id, so the cleanup
  // below still works.
  auto described = describe(std::move(id), std::move(display), final_path);
  // No asset id is handed out for a file the caller is told failed.
  if (!described) remove_quietly(final_path);
  return described;
}

}  // namespace kd::assets
