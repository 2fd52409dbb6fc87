// The page language: the interface's argument, or the browser's accept-language header.
#include <gtest/gtest.h>

#include <string>

#include "browser_login/language.hpp"

namespace kd::browser_login {
namespace {

std::string request_with(std::string_view header_lines) {
  return "GET /callback/x?code=y HTTP/1.1\r\nHost: 127.0.0.1:1\r\n" + std::string(header_lines) + "\r\n";
}

std::string accept(std::string_view value) { return request_with("Accept-Language: " + std::string(value) + "\r\n"); }

TEST(PageLanguage, ArgumentFixesTheLanguageOnlyWhenExact) {
  EXPECT_EQ(app_language("zh-CN"), PageLanguage::zh_cn);
  EXPECT_EQ(app_language("zh-TW"), PageLanguage::zh_tw);
  EXPECT_EQ(app_language("en"), PageLanguage::en);
  for (std::string_view automatic : {"zh-tw", "zh-cn", "EN", "fr", "", "zh-Hant", " en"}) {
    EXPECT_EQ(app_language(automatic), std::nullopt) << automatic;
  }
  EXPECT_EQ(app_language(std::nullopt), std::nullopt);
  EXPECT_EQ(language_tag(PageLanguage::zh_cn), "zh-CN");
  EXPECT_EQ(language_tag(PageLanguage::zh_tw), "zh-TW");
  EXPECT_EQ(language_tag(PageLanguage::en), "en");
}

TEST(PageLanguage, AcceptLanguageTable) {
  struct Case {
    std::string value;
    PageLanguage expected;
  };
  // 33 items: the 33rd (the only Chinese one) is not looked at.
  std::string thirty_two_french;
  for (int i = 0; i < 32; ++i) thirty_two_french += "fr,";
  // 256 bytes exactly, ending in a Traditional Chinese tag; 257 bytes is no header at all.
  std::string padded_256 = std::string(256 - 6, ' ') + ",zh-TW";
  padded_256 = "de" + padded_256.substr(2);
  std::string padded_257 = "de" + std::string(257 - 6 - 2, ' ') + ",zh-TW";
  ASSERT_EQ(padded_256.size(), 256u);
  ASSERT_EQ(padded_257.size(), 257u);

  const Case cases[] = {
      {"fr-FR, zh-HK;q=0.8, en;q=0.9", PageLanguage::en},
      {"zh-Hant-TW", PageLanguage::zh_tw},
      {"zh-SG", PageLanguage::zh_cn},
      {"zh", PageLanguage::zh_cn},
      {"en;q=0", PageLanguage::en},
      {"de", PageLanguage::en},
      {"zh;q=0.5, zh-TW;q=0.5", PageLanguage::zh_cn},
      {"zh-TW;q=0.5, zh;q=0.5", PageLanguage::zh_tw},
      {"zh-mo", PageLanguage::zh_tw},
      {"zh-HK", PageLanguage::zh_tw},
      {"zh-hant", PageLanguage::zh_tw},
      {"zh-hantx", PageLanguage::zh_cn},
      {"zh-tw-x", PageLanguage::zh_tw},
      {"zh-Hans-CN", PageLanguage::zh_cn},
      {"ZH-TW", PageLanguage::zh_tw},
      {"en-GB, zh-TW;q=1", PageLanguage::en},
      {"en;q=0.3, zh-CN;q=0.4", PageLanguage::zh_cn},
      {"zh-TW;q=1.5, zh-CN;q=0.1", PageLanguage::zh_cn},  // a weight above 1 does not count
      {"zh-TW;q=abc, en;q=0.1", PageLanguage::en},        // an unreadable weight does not count
      {"zh-TW;foo=1;q=0.9, zh-CN;q=0.8", PageLanguage::zh_tw},
      {"zh-TW ; q=0.9 , zh-CN ; q=0.95", PageLanguage::zh_cn},
      {"zht, enx, *", PageLanguage::en},
      {"", PageLanguage::en},
      {thirty_two_french + "zh-TW", PageLanguage::en},
      {std::string(thirty_two_french).erase(0, 3) + "zh-TW", PageLanguage::zh_tw},  // 32 items
      {padded_256, PageLanguage::zh_tw},
      {padded_257, PageLanguage::en},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(language_from_request(accept(c.value)), c.expected) << "accept-language: " << c.value;
  }
}

TEST(PageLanguage, OnlyTheFirstAcceptLanguageHeaderLineCounts) {
  EXPECT_EQ(language_from_request(request_with("ACCEPT-LANGUAGE:zh-TW\r\naccept-language: zh-CN\r\n")),
            PageLanguage::zh_tw);
  // A name with a space before the colon is another header.
  EXPECT_EQ(language_from_request(request_with("Accept-Language : zh-TW\r\n")), PageLanguage::en);
  // The request line is never a header, even when it looks like one.
  EXPECT_EQ(language_from_request("accept-language: zh-TW\r\n\r\n"), PageLanguage::en);
  // No header, and text that is not UTF-8.
  EXPECT_EQ(language_from_request(request_with("")), PageLanguage::en);
  EXPECT_EQ(language_from_request(request_with("X: \xff\r\nAccept-Language: zh-TW\r\n")), PageLanguage::en);
}

}  // namespace
}  // namespace kd::browser_login
