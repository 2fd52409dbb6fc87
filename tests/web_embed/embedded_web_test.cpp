/*
 * Checks the web files compiled into the program, looked up by path with find() or walked with
 * all(). The tests start from what the pages themselves refer to, a script in the index and fonts
 * in the stylesheets, and require each such path to resolve to an entry with the right type.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "kd_embedded_web.hpp"

namespace {

// A view of the file's own bytes, not a copy.
std::string_view text(const kd::web_embed::File& f) {
  return {reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size()};
}

TEST(EmbeddedWeb, IndexIsServedForRootAndByName) {
  const auto* index = kd::web_embed::find("/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->mime, "text/html; charset=utf-8");
  EXPECT_NE(text(*index).find("<div id=\"root\">"), std::string_view::npos);
  // Compares pointers: both paths must lead to the same entry, not to equal copies.
  EXPECT_EQ(kd::web_embed::find("/"), index);
}

TEST(EmbeddedWeb, EveryScriptTheIndexNamesIsEmbedded) {
  const auto* index = kd::web_embed::find("/index.html");
  ASSERT_NE(index, nullptr);
  std::string_view html = text(*index);
  size_t pos = html.find("src=\"/assets/");
  ASSERT_NE(pos, std::string_view::npos);
  // Skips the five characters of src=" so that the path begins at its slash, as find() needs.
  pos += 5;
  std::string_view path = html.substr(pos, html.find('"', pos) - pos);
  const auto* script = kd::web_embed::find(path);
  ASSERT_NE(script, nullptr) << path;
  EXPECT_EQ(script->mime, "text/javascript; charset=utf-8");
  EXPECT_GT(script->bytes.size(), 1000u);
}

// Every font face a stylesheet names is embedded as woff2 (no other font format is carried), and
// the fonts' licences are served with them.
TEST(EmbeddedWeb, FontsTheStylesheetsNameAreEmbeddedWithTheirLicences) {
  std::size_t faces = 0;
  for (const auto& file : kd::web_embed::all()) {
    EXPECT_FALSE(file.path.ends_with(".woff") || file.path.ends_with(".ttf") || file.path.ends_with(".otf"))
        << file.path;
    if (!file.path.ends_with(".css")) continue;
    std::string_view css = text(file);
    for (std::size_t pos = css.find("url("); pos != std::string_view::npos; pos = css.find("url(", pos + 4)) {
      // Takes the address with or without quotes: url("/a.woff2") and url(/a.woff2) both give
      // /a.woff2.
      std::size_t start = pos + 4;
      if (css[start] == '"' || css[start] == '\'') ++start;
      std::string_view path = css.substr(start, css.find_first_of("\"')", start) - start);
      if (!path.ends_with(".woff2")) continue;
      ++faces;
      const auto* font = kd::web_embed::find(path);
      ASSERT_NE(font, nullptr) << path;
      EXPECT_EQ(font->mime, "font/woff2");
    }
  }
  // Without this bound the loop would also pass if no stylesheet named a font.
  EXPECT_GT(faces, 100u) << "Roboto, Montserrat and the Chinese fonts in their subsets";
  for (const char* licence : {"/licenses/roboto-OFL.txt", "/licenses/montserrat-OFL.txt",
                              "/licenses/noto-sans-sc-OFL.txt", "/licenses/noto-sans-tc-OFL.txt"}) {
    const auto* file = kd::web_embed::find(licence);
    ASSERT_NE(file, nullptr) << licence;
    EXPECT_EQ(file->mime, "text/plain; charset=utf-8");
    EXPECT_NE(text(*file).find("SIL Open Font License"), std::string_view::npos) << licence;
  }
}

TEST(EmbeddedWeb, UnknownPathsAndNeighboursAreNotFound) {
  EXPECT_EQ(kd::web_embed::find("/missing.js"), nullptr);
  EXPECT_EQ(kd::web_embed::find("/index.htm"), nullptr);
  EXPECT_EQ(kd::web_embed::find("index.html"), nullptr);
  auto files = kd::web_embed::all();
  // Strictly ascending paths also rule out duplicates.
  for (size_t i = 1; i < files.size(); ++i) EXPECT_LT(files[i - 1].path, files[i].path);
}

}  // namespace
