#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "app/commands/desktop_info.hpp"
#include "app/harness.hpp"

namespace kd::app {
namespace {

void write(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

TEST(InstallLanguage, FirstReadableFileDecides) {
  struct Case {
    std::optional<std::string> first;
    std::optional<std::string> second;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"zh-TW\n", std::nullopt, "zh-TW"},
      {"  en \r\n", "zh-CN", "en"},
      {"\xE3\x80\x80zh-CN\xC2\xA0", std::nullopt, "zh-CN"},  // Unicode spaces trimmed
      {"ZH-TW", "en", std::nullopt},                          // read but invalid: final
      {"en-US", "en", std::nullopt},
      {std::nullopt, "en", "en"},
      {"\xFF\xFE", "zh-CN", "zh-CN"},  // not UTF-8: the second file is read
      {std::nullopt, std::nullopt, std::nullopt},
      {"", "en", std::nullopt},
  };
  for (const auto& tc : cases) {
    test::TempDir dir;
    if (tc.first) write(dir.path() / "kelpdawn-language.txt", *tc.first);
    if (tc.second) write(dir.path() / "orvel-language.txt", *tc.second);
    EXPECT_EQ(install_language(dir.path()), tc.expected) << tc.first.value_or("<none>");
  }
}

// A language file that cannot be read as a file (a folder, a pipe nobody writes to, a link to
// nothing) counts as missing: the older name is read instead, and nothing fails or waits.
TEST(InstallLanguage, EntriesThatAreNoReadableFileAreSkipped) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
  };
  const std::vector<Case> cases = {
      {"folder", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }},
      {"pipe", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"dangling link", [](const std::filesystem::path& p) { std::filesystem::create_symlink("missing.txt", p); }},
  };
  for (const auto& tc : cases) {
    test::TempDir dir;
    tc.make(dir.path() / "kelpdawn-language.txt");
    EXPECT_EQ(install_language(dir.path()), std::nullopt) << tc.name;
    write(dir.path() / "orvel-language.txt", "zh-TW");
    EXPECT_EQ(install_language(dir.path()), "zh-TW") << tc.name;
    std::filesystem::remove(dir.path() / "orvel-language.txt");
    tc.make(dir.path() / "orvel-language.txt");
    EXPECT_EQ(install_language(dir.path()), std::nullopt) << tc.name;
  }
  // A link to a language file is read.
  test::TempDir dir;
  write(dir.path() / "chosen.txt", "en\n");
  std::filesystem::create_symlink("chosen.txt", dir.path() / "kelpdawn-language.txt");
  EXPECT_EQ(install_language(dir.path()), "en");

  // Through the command: a folder beside the executable gives the older file's language.
  test::TempDir beside;
  std::filesystem::create_directory(beside.path() / "kelpdawn-language.txt");
  write(beside.path() / "orvel-language.txt", "en");
  test::Harness h;
  h.system.executable = beside.path() / "kelpdawn";
  auto reply = h.call("get_install_language", test::obj("{}"));
  EXPECT_FALSE(reply.is_error()) << reply.data;
  EXPECT_EQ(reply.data, "\"en\"");
}

// A language file that was read decides, whatever its length up to 1 MiB; a longer one is read no
// further and decides too: no language, the older name not looked at.
TEST(InstallLanguage, ALongFileIsReadAndALongerOneDecidesNothing) {
  constexpr std::size_t kBound = 1024 * 1024;
  struct Case {
    std::string name;
    std::string first;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"100 KiB of white space after the value", "en" + std::string(100 * 1024, '\n'), "en"},
      {"exactly the bound", std::string(kBound - 5, ' ') + "zh-TW", "zh-TW"},
      {"one byte past the bound", std::string(kBound - 4, ' ') + "zh-TW", std::nullopt},
      {"far past the bound", "en" + std::string(3 * kBound, ' '), std::nullopt},
      {"long and not the value", std::string(200 * 1024, 'x'), std::nullopt},
  };
  for (const auto& tc : cases) {
    test::TempDir dir;
    write(dir.path() / "kelpdawn-language.txt", tc.first);
    write(dir.path() / "orvel-language.txt", "zh-CN");
    EXPECT_EQ(install_language(dir.path()), tc.expected) << tc.name;
  }
}

TEST(InstallLanguage, CommandReadsBesideTheExecutable) {
  test::TempDir dir;
  write(dir.path() / "kelpdawn-language.txt", "zh-CN");
  test::Harness h;
  h.system.executable = dir.path() / "kelpdawn";
  EXPECT_EQ(h.call("get_install_language", test::obj("{}")).data, "\"zh-CN\"");
  h.system.executable.reset();
  EXPECT_EQ(h.call("get_install_language", test::obj("{}")).data, "null");
}

TEST(ReleaseChannel, Suffix) {
  EXPECT_EQ(release_channel("com.orvel.reference"), "stable");
  EXPECT_EQ(release_channel("com.orvel.reference.test"), "test");
  EXPECT_EQ(release_channel("com.orvel.test.reference"), "stable");
}

}  // namespace
}  // namespace kd::app
