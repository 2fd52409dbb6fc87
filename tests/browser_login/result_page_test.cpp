// The result page: texts in three languages, markup, stylesheet and its policy hash, response
// heads, the success reply, and golden copies of every page.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "browser_login/result_page.hpp"
#include "core/digest.hpp"
#include "core/encoding.hpp"

namespace kd::browser_login {
namespace {

// Checks the served replies against texts, headers and markup written out here a second time, so a
// wording change has to be made in both places. Raw replies go through parse_response(), between()
// cuts single elements out of the body, and expected_texts() supplies what they should say. The
// loops cross kPages with kLanguages, giving 15 pages. The golden test then compares the same 15
// replies as whole files, which catches differences the single checks do not look at.
struct Response {
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Names are compared with their exact case and the first match wins. The marker for an absent
  // header differs from an empty value, so a failed comparison shows which of the two it was.
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return "<missing>";
  }
};

// Expects a complete reply: a status line, header lines that each contain a colon and a space, and
// a blank line before the body.
Response parse_response(std::string_view text) {
  Response r;
  std::size_t head_end = text.find("\r\n\r\n");
  std::string_view head = text.substr(0, head_end);
  r.body = std::string(text.substr(head_end + 4));
  std::size_t pos = head.find("\r\n");
  r.status_line = std::string(head.substr(0, pos));
  // pos stands on the line break before the next header. For "S\r\nA: 1\r\nB: 2" it is 1, so the
  // first line starts at 3 and ends at 7. The next starts at 9 and finds no further break, so it
  // takes the rest and the loop ends.
  while (pos != std::string_view::npos) {
    std::size_t start = pos + 2;
    pos = head.find("\r\n", start);
    std::string_view line = head.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
    std::size_t colon = line.find(": ");
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
  }
  return r;
}

// Gives the text after the first opening mark up to the next closing one: in "<p>hi</p>" it starts
// at 3, the close is found at 5, and "hi" is returned. Without a closing mark the rest of the text
// comes back.
std::string between(std::string_view text, std::string_view open, std::string_view close) {
  std::size_t a = text.find(open);
  if (a == std::string_view::npos) return "<none>";
  a += open.size();
  return std::string(text.substr(a, text.find(close, a) - a));
}

// Both lists are kept by hand. A new page or language that is not added here is left out of the
// loops and of the golden files.
const Page kPages[] = {Page::check_app, Page::save_failed, Page::link_expired, Page::see_app, Page::bad_request};
const PageLanguage kLanguages[] = {PageLanguage::zh_cn, PageLanguage::zh_tw, PageLanguage::en};

// These names form the golden file names, so changing one means renaming its files.
std::string page_name(Page page) {
  switch (page) {
    case Page::check_app: return "check-app";
    case Page::save_failed: return "save-failed";
    case Page::link_expired: return "link-expired";
    case Page::see_app: return "see-app";
    case Page::bad_request: return "bad-request";
  }
  return "?";
}

struct Texts {
  std::string heading;
  std::string message;  // with the product name "KelpDawn"
};

// Only the check-app page has the "finishing" heading. An expired link and a bad request share one
// message, which is why both fall to the default case.
Texts expected_texts(Page page, PageLanguage language) {
  const bool finishing = page == Page::check_app;
  switch (language) {
    case PageLanguage::zh_cn: {
      std::string heading = finishing ? "正在完成登录" : "登录没有完成";
      switch (page) {
        case Page::check_app: return {heading, "请回到岚苇查看登录结果，这个页面可以关闭。"};
        case Page::save_failed: return {heading, "账号已验证，但这台电脑无法保存登录信息。请回到岚苇查看详情。"};
        case Page::see_app: return {heading, "请回到岚苇查看原因，这个页面可以关闭。"};
        default: return {heading, "这个登录链接无效或已过期，请回到岚苇重新登录。"};
      }
    }
    case PageLanguage::zh_tw: {
      std::string heading = finishing ? "正在完成登入" : "登入沒有完成";
      switch (page) {
        case Page::check_app: return {heading, "請回到岚苇查看登入結果，這個頁面可以關閉。"};
        case Page::save_failed: return {heading, "帳號已驗證，但這台電腦無法儲存登入資訊。請回到岚苇查看詳情。"};
        case Page::see_app: return {heading, "請回到岚苇查看原因，這個頁面可以關閉。"};
        default: return {heading, "這個登入連結無效或已過期，請回到岚苇重新登入。"};
      }
    }
    case PageLanguage::en: {
      std::string heading = finishing ? "Finishing sign-in" : "Sign-in was not completed";
      switch (page) {
        case Page::check_app: return {heading, "Check KelpDawn for the result. You can close this page."};
        case Page::save_failed:
          return {heading,
                  "Your account was verified, but this computer could not save the sign-in. Return to KelpDawn for "
                  "details."};
        case Page::see_app: return {heading, "Return to KelpDawn to see what happened. You can close this page."};
        default: return {heading, "This sign-in link is invalid or has expired. Return to KelpDawn to sign in again."};
      }
    }
  }
  // Reached only for a value outside the enum; the empty texts then fail the comparisons.
  return {};
}

TEST(ResultPage, SuccessReplyIsTheFixed204) {
  // The size guards the headers in the middle, which the two checks below do not compare.
  EXPECT_EQ(kSuccessReply.size(), 134u);
  EXPECT_TRUE(kSuccessReply.starts_with("HTTP/1.1 204 No Content\r\n"));
  EXPECT_TRUE(kSuccessReply.ends_with("Connection: close\r\n\r\n"));
}

TEST(ResultPage, OutcomeToPage) {
  using cloud_auth::ErrorKind;
  // Kind and text are set separately, so the checks can pair a kind with a text that belongs to
  // another one.
  auto failed = [](ErrorKind kind, std::string_view text) {
    return cloud_auth::Kinded<cloud_auth::CloudStatus>(cloud_auth::fail_as(kind, text));
  };
  // A success has no page; the browser gets the fixed 204 reply instead.
  EXPECT_EQ(result_page(cloud_auth::CloudStatus{}), std::nullopt);
  EXPECT_EQ(result_page(failed(ErrorKind::login_expired, "cloud_browser_login_expired")), Page::link_expired);
  EXPECT_EQ(result_page(failed(ErrorKind::credential_save_failed, "cloud_credential_save_failed")), Page::save_failed);
  for (std::string_view other : {"cloud_stale_session", "cloud_invalid_response", "cloud_network_unavailable",
                                 "cloud_storage_failed", "cloud_invalid_identity"}) {
    EXPECT_EQ(result_page(failed(ErrorKind::other, other)), Page::see_app) << other;
  }
  // The page follows the kind alone: the other kinds see the app whatever their text says.
  for (ErrorKind kind : {ErrorKind::other, ErrorKind::network_unavailable, ErrorKind::credential_unavailable}) {
    EXPECT_EQ(result_page(failed(kind, "cloud_browser_login_expired")), Page::see_app);
    EXPECT_EQ(result_page(failed(kind, "cloud_credential_save_failed")), Page::see_app);
  }
}

TEST(ResultPage, EveryKindAndLanguage) {
  for (Page page : kPages) {
    for (PageLanguage language : kLanguages) {
      SCOPED_TRACE(page_name(page) + " " + std::string(language_tag(language)));
      const std::string raw = page_response(page, language, "KelpDawn");
      Response r = parse_response(raw);
      // A sign-in that failed is still a page delivered properly, so only a bad request changes
      // the status.
      EXPECT_EQ(r.status_line, page == Page::bad_request ? "HTTP/1.1 400 Bad Request" : "HTTP/1.1 200 OK");
      std::vector<std::string> names;
      for (const auto& [n, v] : r.headers) names.push_back(n);
      // Comparing the whole list also fixes the order and fails on an additional header.
      EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Cache-Control", "Content-Security-Policy",
                                                 "X-Content-Type-Options", "Referrer-Policy", "Connection",
                                                 "Content-Length"}));
      EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(r.header("Cache-Control"), "no-store");
      EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
      EXPECT_EQ(r.header("Connection"), "close");
      // The length counts bytes, not characters: in UTF-8 each Chinese character of these texts
      // takes three.
      EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));

      // The policy allows exactly the style element's bytes, recomputed from what is served.
      const std::string style = between(r.body, "<style>", "</style>");
      // The browser hashes the text between the style tags and ignores the style if the policy
      // names another hash. Even one changed space in the stylesheet therefore needs a new hash.
      const std::string digest = base64_encode(std::span<const std::uint8_t>(sha256(style)));
      EXPECT_EQ(r.header("Content-Security-Policy"),
                "default-src 'none'; style-src 'sha256-" + digest +
                    "'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
      EXPECT_EQ(style, stylesheet());

      const Texts texts = expected_texts(page, language);
      EXPECT_TRUE(r.body.starts_with("<!doctype html><html lang=\"" + std::string(language_tag(language)) + "\">"));
      EXPECT_EQ(between(r.body, "<title>", "</title>"), texts.heading + " \u00b7 KelpDawn");
      EXPECT_EQ(between(r.body, "<h1 id=\"heading\">", "</h1>"), texts.heading);
      EXPECT_EQ(between(r.body, "<p>", "</p>"), texts.message);
      EXPECT_EQ(between(r.body, "<span>", "</span>"), "KelpDawn");
      // Only the check-app page, shown while the sign-in may still be running, has the waiting
      // mark.
      EXPECT_NE(r.body.find(page == Page::check_app ? "<div class=\"mark waiting\" aria-hidden=\"true\"><svg"
                                                     : "<div class=\"mark\" aria-hidden=\"true\"><svg"),
                std::string::npos);
      EXPECT_EQ(r.body.find("<script"), std::string::npos);
      EXPECT_EQ(r.body.find('\n'), std::string::npos);
      // This also keeps a namespace address out of the inline SVG, which needs none inside HTML.
      EXPECT_EQ(r.body.find("http"), std::string::npos);  // nothing external
    }
  }
}

TEST(ResultPage, ProductNameIsEscapedAndNamedInChinese) {
  // Holds all five characters that get escaped. It does not begin with "KelpDawn", so the Chinese
  // messages must show it too, in escaped form.
  const std::string odd = "A<b>&\"c'";
  const std::string escaped = "A&lt;b&gt;&amp;&quot;c&#39;";
  EXPECT_EQ(escape(odd), escaped);
  // The bytes of Chinese characters have to pass through unchanged.
  EXPECT_EQ(escape("岚苇 plain"), "岚苇 plain");
  for (PageLanguage language : kLanguages) {
    Response r = parse_response(page_response(Page::see_app, language, odd));
    EXPECT_EQ(between(r.body, "<span>", "</span>"), escaped);
    EXPECT_NE(between(r.body, "<title>", "</title>").find(escaped), std::string::npos);
    EXPECT_NE(between(r.body, "<p>", "</p>").find(escaped), std::string::npos);
    EXPECT_EQ(r.body.find(odd), std::string::npos);
  }
  // Chinese messages say "岚苇" for a name that begins with "KelpDawn"; the brand keeps the name.
  Response tw = parse_response(page_response(Page::see_app, PageLanguage::zh_tw, "KelpDawn"));
  EXPECT_EQ(between(tw.body, "<p>", "</p>"), "請回到岚苇查看原因，這個頁面可以關閉。");
  EXPECT_EQ(between(tw.body, "<span>", "</span>"), "KelpDawn");
  // Only the leading "KelpDawn" is replaced; the remaining " <Beta>" is kept and escaped.
  Response beta = parse_response(page_response(Page::see_app, PageLanguage::zh_cn, "KelpDawn <Beta>"));
  EXPECT_EQ(between(beta.body, "<p>", "</p>"), "请回到岚苇 &lt;Beta&gt;查看原因，这个页面可以关闭。");
  // A name that is merely the beginning of "KelpDawn" does not match and is shown as it is.
  Response other = parse_response(page_response(Page::see_app, PageLanguage::zh_cn, "Kelp"));
  EXPECT_EQ(between(other.body, "<p>", "</p>"), "请回到Kelp查看原因，这个页面可以关闭。");
  Response en = parse_response(page_response(Page::see_app, PageLanguage::en, "KelpDawn Beta"));
  EXPECT_EQ(between(en.body, "<p>", "</p>"), "Return to KelpDawn Beta to see what happened. You can close this page.");
}

TEST(ResultPage, LogoIsTheInlineMark) {
  const std::string body = page_html(Page::see_app, PageLanguage::en, "KelpDawn");
  const std::string brand = between(body, "<div class=\"brand\">", "<span>");
  EXPECT_TRUE(brand.starts_with("<svg width=\"42\" height=\"25\" viewBox=\"0 0 134.04 79.52\" aria-hidden=\"true\" "
                                "focusable=\"false\"><path fill=\"currentColor\" d=\""))
      << brand;
  EXPECT_TRUE(brand.ends_with("\"/></svg>")) << brand;
  // The first path found from offset 10 and the last path in the text are the same place only if
  // there is just one.
  EXPECT_EQ(brand.find("<path", 10), brand.rfind("<path"));  // one path
}

// Every page byte for byte as frozen in the golden folder. KD_UPDATE_GOLDEN=1 rewrites the copies.
TEST(ResultPage, GoldenPages) {
  namespace fs = std::filesystem;
  const fs::path folder = KD_BROWSER_GOLDEN_DIR;
  // Only the presence of the variable counts, so KD_UPDATE_GOLDEN=0 rewrites the files as well.
  const bool update = std::getenv("KD_UPDATE_GOLDEN") != nullptr;
  for (Page page : kPages) {
    for (PageLanguage language : kLanguages) {
      // For example "check-app.zh-CN.http"; the file holds the head as well as the body.
      const fs::path file = folder / (page_name(page) + "." + std::string(language_tag(language)) + ".http");
      const std::string actual = page_response(page, language, "KelpDawn");
      if (update) {
        fs::create_directories(folder);
        // Written and read in binary mode, because a text mode that translates line ends would
        // alter the CRLF pairs of the head. An update run compares nothing.
        std::ofstream(file, std::ios::binary) << actual;
        continue;
      }
      std::ifstream in(file, std::ios::binary);
      // A missing copy stops the whole test here, while a differing one is reported and the loop
      // goes on.
      ASSERT_TRUE(in) << "missing " << file;
      std::string golden((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(actual, golden) << file;
    }
  }
}

}  // namespace
}  // namespace kd::browser_login
