// The product mark written as an icon theme for the tray: every size as a PNG of that size in the
// folders a theme lookup searches, replaced whole when written again; names that are no plain
// file name and folders that cannot be made are refused.
#include <cairo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/gtk/app_icon.hpp"
#include "support/temp_files.hpp"

namespace kd::platform::gtk {
namespace {

namespace fs = std::filesystem;

fs::path icon_file(const fs::path& folder, int size, const std::string& name) {
  const std::string dimension = std::to_string(size) + "x" + std::to_string(size);
  return folder / "hicolor" / dimension / "apps" / (name + ".png");
}

// The ARGB pixel at (x, y) of a PNG file, or 0 when the file is no PNG of that size.
std::uint32_t pixel(const fs::path& file, int size, int x, int y) {
  cairo_surface_t* image = cairo_image_surface_create_from_png(file.c_str());
  std::uint32_t out = 0;
  if (cairo_surface_status(image) == CAIRO_STATUS_SUCCESS && cairo_image_surface_get_width(image) == size &&
      cairo_image_surface_get_height(image) == size) {
    const unsigned char* row = cairo_image_surface_get_data(image) + y * cairo_image_surface_get_stride(image);
    out = reinterpret_cast<const std::uint32_t*>(row)[x];
  }
  cairo_surface_destroy(image);
  return out;
}

TEST(AppIconTheme, EverySizeIsAPngOfTheMarkInTheThemesFolders) {
  kd::test_support::TempDir temp("kd-icon-theme");
  const fs::path folder = temp.path() / "icons";
  ASSERT_TRUE(write_icon_theme(folder, "com.example.mark"));
  for (int size : kIconThemeSizes) {
    const fs::path file = icon_file(folder, size, "com.example.mark");
    ASSERT_TRUE(fs::is_regular_file(file)) << file;
    // The corner is clear (a rounded square); near it, inside, the mark's opaque green.
    EXPECT_EQ(pixel(file, size, 0, 0) >> 24, 0u) << file;
    const std::uint32_t green = pixel(file, size, size / 5, size / 5);
    EXPECT_EQ(green >> 24, 0xffu) << file;
    EXPECT_NEAR(static_cast<int>((green >> 8) & 0xff), 0xac, 12) << file;
    EXPECT_GT(((green >> 8) & 0xff), ((green >> 16) & 0xff) + 60) << file << " is not green";
  }
  struct stat folder_mode {};
  ASSERT_EQ(::stat(icon_file(folder, 48, "com.example.mark").parent_path().c_str(), &folder_mode), 0);
  EXPECT_EQ(folder_mode.st_mode & 0777, 0700u);
}

TEST(AppIconTheme, WritingAgainReplacesADamagedFile) {
  kd::test_support::TempDir temp("kd-icon-theme");
  const fs::path folder = temp.path() / "icons";
  ASSERT_TRUE(write_icon_theme(folder, "mark"));
  const fs::path file = icon_file(folder, 32, "mark");
  std::ofstream(file, std::ios::trunc) << "not a picture";
  ASSERT_EQ(pixel(file, 32, 16, 16), 0u);
  ASSERT_TRUE(write_icon_theme(folder, "mark"));
  EXPECT_EQ(pixel(file, 32, 16, 16) >> 24, 0xffu);
}

TEST(AppIconTheme, RefusesNamesThatAreNoPlainFileNameAndFoldersThatCannotBeMade) {
  kd::test_support::TempDir temp("kd-icon-theme");
  for (const std::string& name :
       std::vector<std::string>{"", ".mark", "a/b", "../mark", "mark name", std::string(201, 'm')}) {
    const fs::path folder = temp.path() / "refused";
    EXPECT_FALSE(write_icon_theme(folder, name)) << '"' << name << '"';
    EXPECT_FALSE(fs::exists(folder)) << '"' << name << '"';
  }
  // A file where the theme's folder would be.
  std::ofstream(temp.path() / "taken") << "x";
  EXPECT_FALSE(write_icon_theme(temp.path() / "taken", "mark"));
}

}  // namespace
}  // namespace kd::platform::gtk
