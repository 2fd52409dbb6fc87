#pragma once
// Small facts the desktop commands report, as pure functions.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kd::app {

// "test" for an identifier ending in ".test", otherwise "stable".
std::string release_channel(std::string_view identifier);

// The installer's language beside the executable: "kelpdawn-language.txt", and only when that
// cannot be read as UTF-8 text (missing, no regular file, unreadable, not UTF-8),
// "orvel-language.txt"; the trimmed content of the file read when it is "zh-TW", "zh-CN" or "en",
// otherwise nothing. A file read is final, also one longer than 1 MiB, which is read no further
// and gives nothing. Never fails and never waits on what it finds.
std::optional<std::string> install_language(const std::filesystem::path& folder);

// The first of the system's language tags that is 1 to 35 ASCII letters, digits, "-" or "_".
std::optional<std::string> pick_system_language(const std::vector<std::string>& tags);

}  // namespace kd::app
