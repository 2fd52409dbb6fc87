#include <gtest/gtest.h>

#include <string_view>

#include "kd_embedded_web.hpp"

namespace {

std::string_view text(const kd::web_embed::File& f) {
  return {reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size()};
}

TEST(EmbeddedWeb, IndexIsServedForRootAndByName) {
  const auto* index = kd::web_embed::find("/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->mime, "text/html; charset=utf-8");
  EXPECT_NE(text(*index).find("<div id=\"root\">"), std::string_view::npos);
  EXPECT_EQ(kd::web_embed::find("/"), index);
}

TEST(EmbeddedWeb, EveryScriptTheIndexNamesIsEmbedded) {
  const auto* index = kd::web_embed::find("/index.html");
  ASSERT_NE(index, nullptr);
  std::string_view html = text(*index);
  size_t pos = html.find("src=\"/assets/");
  ASSERT_NE(pos, std::string_view::npos);
  pos += 5;
  std::string_view path = html.substr(pos, html.find('"', pos) - pos);
  const auto* script = kd::web_embed::find(path);
  ASSERT_NE(script, nullptr) << path;
  EXPECT_EQ(script->mime, "text/javascript; charset=utf-8");
  EXPECT_GT(script->bytes.size(), 1000u);
}

TEST(EmbeddedWeb, UnknownPathsAndNeighboursAreNotFound) {
  EXPECT_EQ(kd::web_embed::find("/missing.js"), nullptr);
  EXPECT_EQ(kd::web_embed::find("/index.htm"), nullptr);
  EXPECT_EQ(kd::web_embed::find("index.html"), nullptr);
  auto files = kd::web_embed::all();
  for (size_t i = 1; i < files.size(); ++i) EXPECT_LT(files[i - 1].path, files[i].path);
}

}  // namespace
