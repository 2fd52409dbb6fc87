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

// More than any language file holds: the bound that keeps what is read on the main thread small.
constexpr std::uint64_t kMaxLanguageFileBytes = 1024 * 1024;
constexpr std::string_view kTooLong = "too long";

// What reading a language file gave: its text; a failed read (the next name is tried); or a file
// that was read but is longer than the bound (it decides: no language).
struct LanguageFile {
  enum class Kind { text, unreadable, too_long } kind = Kind::unreadable;
  std::string text;
};

// The file's text, when it is a regular file (a link to one included) that reads whole as UTF-8;
// unreadable for anything else (missing, a folder, a pipe, a failed read, not UTF-8); too long past
// the bound, however it would read on.
LanguageFile read_language_file(const std::filesystem::path& path) {
  using Kind = LanguageFile::Kind;
  // O_NONBLOCK: a pipe cannot hold up the open; it is refused as no regular file.
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (raw < 0) return {};
  files::Fd fd(raw);
  auto st = files::stat_fd(fd.get());
  if (!st || !S_ISREG(st->st_mode)) return {};
  auto text = files::read_all(fd.get(), kMaxLanguageFileBytes, kTooLong);
  if (!text) return {text.error() == kTooLong ? Kind::too_long : Kind::unreadable, {}};
  if (!kd::is_valid_utf8(*text)) return {};
  return {Kind::text, std::move(*text)};
}

}  // namespace

std::optional<std::string> install_language(const std::filesystem::path& folder) {
  using Kind = LanguageFile::Kind;
  LanguageFile file = read_language_file(folder / "kelpdawn-language.txt");
  if (file.kind == Kind::unreadable) file = read_language_file(folder / "orvel-language.txt");
  if (file.kind != Kind::text) return std::nullopt;
  std::string_view value = kd::text::trim_unicode_space(file.text);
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
