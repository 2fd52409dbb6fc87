#include "app/commands/desktop_info.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace kd::app {

std::string release_channel(std::string_view identifier) {
  return identifier.ends_with(".test") ? "test" : "stable";
}

namespace {

// More than any language file holds; a larger one counts as unreadable (it is read on the main
// thread).
constexpr std::uint64_t kMaxLanguageFileBytes = 64 * 1024;

// The file's text, when it is a regular file (a link to one included) that reads whole as UTF-8;
// nothing for anything else (missing, a folder, a pipe, unreadable, too long, not UTF-8).
std::optional<std::string> read_utf8(const std::filesystem::path& path) {
  // O_NONBLOCK: a pipe cannot hold up the open; it is refused as no regular file.
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (raw < 0) return std::nullopt;
  files::Fd fd(raw);
  auto st = files::stat_fd(fd.get());
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  auto text = files::read_all(fd.get(), kMaxLanguageFileBytes, "too long");
  if (!text || !kd::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::optional<std::string> install_language(const std::filesystem::path& folder) {
  auto text = read_utf8(folder / "kelpdawn-language.txt");
  if (!text) text = read_utf8(folder / "orvel-language.txt");
  if (!text) return std::nullopt;
  std::string_view value = kd::text::trim_unicode_space(*text);
  if (value == "zh-TW" || value == "zh-CN" || value == "en") return std::string(value);
  return std::nullopt;
}

std::optional<std::string> pick_system_language(const std::vector<std::string>& tags) {
  for (const auto& tag : tags) {
    if (tag.empty() || tag.size() > 35) continue;
    bool ok = std::all_of(tag.begin(), tag.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    });
    if (ok) return tag;
  }
  return std::nullopt;
}

}  // namespace kd::app
