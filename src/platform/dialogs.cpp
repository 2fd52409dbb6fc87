/*
 * Chooses the folder a file dialog starts in and checks the extensions a filter may use. Both are
 * pure string rules that never touch the disk, so a folder is passed over only when its path is
 * empty.
 */
#include "platform/dialogs.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace kd::platform {

namespace {

bool is_picture_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string extension(name.substr(dot + 1));
  // tolower is undefined for a negative value, which a UTF-8 byte in a plain char can be, hence
  // the cast.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::array<std::string_view, 7> kPictures = {"png", "jpg", "jpeg", "gif", "webp", "avif", "bmp"};
  return std::find(kPictures.begin(), kPictures.end(), extension) != kPictures.end();
}

}  // namespace

std::string start_folder(std::string_view file_name, bool choosing_folder, const UserFolders& folders) {
  const std::string& preferred = choosing_folder || is_picture_name(file_name) ? folders.pictures : folders.documents;
  if (!preferred.empty()) return preferred;
  if (!folders.documents.empty()) return folders.documents;
  return folders.home;
}

bool valid_filter_extension(std::string_view extension) {
  if (extension == "*") return true;
  if (extension.empty() || extension.size() > 32 || extension.front() == '.' || extension.back() == '.') return false;
  char previous = '\0';
  for (char c : extension) {
    const auto u = static_cast<unsigned char>(c);
    const bool plain = u < 0x80 && (std::isalnum(u) || c == '-' || c == '_' || c == '+');
    // With the end checks above, this leaves only single inner dots: "tar.gz" passes, "tar..gz"
    // fails at its second dot.
    if (!plain && !(c == '.' && previous != '.')) return false;
    previous = c;
  }
  return true;
}

}  // namespace kd::platform
