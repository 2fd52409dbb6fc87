// Imports of files by path and of pasted pixels.
//
// A file import opens every source once, before anything is written, and checks that descriptor
// (a regular file, not empty, at most 8 GiB; the type is its name's extension's, its bytes are not
// looked into); it then copies from the same descriptor into a target it creates new, so what was
// checked is what gets copied. The copy takes none of the
// source's permission bits: a read-only source gives an ordinary asset file its owner can write.
// The call is all or nothing: when one file fails, every target it created is removed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "assets/media_import.hpp"
#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/random.hpp"
#include "imaging/imaging.hpp"

namespace kd::assets {

namespace {

struct Source {
  std::string name;       // display name
  std::string extension;  // stored extension
  files::Fd fd;
};

// Copies the rest of `from` into `to` in the kernel where it can, by reads and writes otherwise.
Status copy_descriptor(int from, int to) {
  bool kernel = true;
  for (;;) {
    if (kernel) {
      ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1u << 30, 0);
      if (n > 0) continue;
      if (n == 0) return ok();
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) {
        kernel = false;
        continue;
      }
      return fail(files::describe_errno(errno));
    }
    char buffer[1 << 16];
    ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(files::describe_errno(errno));
    }
    if (n == 0) return ok();
    KD_TRY(files::write_all(to, std::string_view(buffer, static_cast<std::size_t>(n))));
  }
}

// Checks one path and opens its file; the descriptor is what will be copied.
Result<Source> open_source(const std::string& path) {
  std::string name = KD_TRY(clean_name(path));
  auto type = media_type(name);
  if (!type) return fail(unsupported_format(name));
  // Follows links (a link imports its target under the link's name). O_NONBLOCK keeps a FIFO
  // from blocking the open; it is refused below as not a regular file.
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (raw < 0) return fail("无法读取 " + name + "：" + files::describe_errno(errno));
  files::Fd fd(raw);
  auto st = files::stat_fd(fd.get());
  if (!st) return fail("无法读取 " + name + "：" + st.error());
  if (!S_ISREG(st->st_mode)) return fail("请选择文件：" + name);
  KD_TRY(ensure_size(static_cast<std::uint64_t>(st->st_size)));
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return Source{std::move(name), std::string(type->extension), std::move(fd)};
}

// A copy written but not yet flushed.
struct Copy {
  std::string id;
  fs::path target;
  files::Fd fd;
};

// Copies one validated source to a new asset. `created` receives the target as soon as it exists.
Result<Copy> copy_in(const fs::path& folder, Source& source, std::vector<fs::path>& created) {
  std::string id = new_uuid() + "." + source.extension;
  fs::path target = folder / id;
  // Permission bits 0666 before the process's file-creation mask, never the source's.
  auto made = files::create_new(target, 0666);
  if (!made) return fail("无法复制素材 " + source.name + "：" + made.error());
  created.push_back(target);
  files::Fd out = std::move(*made);
  if (auto copied = copy_descriptor(source.fd.get(), out.get()); !copied)
    return fail("无法复制素材 " + source.name + "：" + copied.error());
  source.fd.reset();
  // Start writing the copy out now; the flush below then mostly waits for work already done.
  ::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  return Copy{std::move(id), std::move(target), std::move(out)};
}

Status flush(Copy& copy) {
  if (auto synced = files::sync_fd(copy.fd.get()); !synced) return fail("无法写入素材：" + synced.error());
  if (::close(copy.fd.release()) != 0 && errno != EINTR) return fail("无法写入素材：" + files::describe_errno(errno));
  return ok();
}

}  // namespace

Result<std::vector<ImportedAsset>> AssetLibrary::import_files(const std::vector<std::string>& paths) const {
  if (paths.empty() || paths.size() > kMaxImportFiles) return fail(std::string(kImportCountText));
  std::vector<Source> sources;
  sources.reserve(paths.size());
  for (const auto& path : paths) sources.push_back(KD_TRY(open_source(path)));
  // Every file is copied, then every copy flushed, then described: flushing after all the
  // copies lets the system write them out together instead of one by one. Each source
  // descriptor is closed once copied, so no more descriptors are open than during validation.
  std::vector<fs::path> created;
  auto undo = [&created](std::string message) {
    for (const auto& path : created) ::unlink(path.c_str());
    return fail(std::move(message));
  };
  std::vector<Copy> copies;
  copies.reserve(sources.size());
  for (auto& source : sources) copies.push_back(KD_TRY_ELSE(copy_in(folder_, source, created), undo));
  for (auto& copy : copies) KD_TRY_ELSE(flush(copy), undo);
  std::vector<ImportedAsset> records;
  records.reserve(copies.size());
  for (std::size_t i = 0; i < copies.size(); ++i) {
    records.push_back(KD_TRY_ELSE(describe(std::move(copies[i].id), sources[i].name, copies[i].target), undo));
  }
  return records;
}

std::string pasted_image_name(std::int64_t unix_ms) {
  std::time_t seconds = static_cast<std::time_t>(unix_ms >= 0 ? unix_ms / 1000 : (unix_ms - 999) / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  return "粘贴图片-" + std::string(stamp) + ".png";
}

Result<ImportedAsset> import_rgba(const AssetLibrary& library, std::uint32_t width, std::uint32_t height,
                                  std::string_view pixels) {
  const std::uint64_t count = std::uint64_t{width} * height;
  if (width == 0 || height == 0 || count > kMaxPastedPixels || pixels.size() != count * 4)
    return fail(std::string(kPastedSizeText));
  auto png = imaging::encode_png(
      width, height, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(pixels.data()), pixels.size()));
  if (!png) return fail("图片编码失败：" + png.error());
  return library.import_bytes(pasted_image_name(clock::now_ms()),
                              std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
}

}  // namespace kd::assets
