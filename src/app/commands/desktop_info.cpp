#include "app/commands/desktop_info.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

#include "core/encoding.hpp"
#include "core/text.hpp"

namespace kd::app {

std::string release_channel(std::string_view identifier) {
  return identifier.ends_with(".test") ? "test" : "stable";
}

namespace {

std::optional<std::string> read_utf8(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  if (!kd::is_valid_utf8(text)) return std::nullopt;
  return text;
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
