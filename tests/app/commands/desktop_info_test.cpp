#include <gtest/gtest.h>

#include <fstream>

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
