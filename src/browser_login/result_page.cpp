/*
 * Turns the outcome of a sign-in into the bytes the browser receives. result_page() maps a failure
 * to a page, and page_response() puts the HTTP head in front of the document that page_html()
 * assembles from constant markup, the texts for the page and language, and the product name. The
 * product name is the one free text in the document, so it passes through escape() before it is
 * inserted. The stylesheet constant is used twice, in the document and in the hash of the security
 * policy, and the two uses must stay byte for byte the same. Nothing here keeps state between
 * calls.
 */
#include "browser_login/result_page.hpp"

#include "core/digest.hpp"
#include "core/encoding.hpp"

namespace kd::browser_login {

namespace {

// Inserted into the style element unescaped, so it must never contain a closing style tag. An edit
// here needs no second change elsewhere, because the policy hash is computed from this same
// constant.
constexpr std::string_view kStylesheet =
    ":root{color-scheme:light;--ink:#203d32;--muted:#52675e;--line:#dce6df;--soft:#eef5f0;--surface:#fff;"
    "--background:#f4f7f5;--warn:#803c20;--warn-soft:#fff4ee;"
    "font-family:-apple-system,BlinkMacSystemFont,\"Segoe UI\",sans-serif;color:var(--ink);"
    "background:var(--background);font-synthesis:none}"
    "*{box-sizing:border-box}"
    "body{margin:0}"
    ".shell{max-width:1024px;margin:0 auto;padding:28px 32px 40px}"
    ".topbar{display:flex;align-items:center;min-height:40px}"
    ".brand{display:flex;align-items:center;gap:11px;font-family:\"Avenir Next\",Aptos,sans-serif;font-size:23px;"
    "font-weight:650;letter-spacing:-0.7px}"
    ".brand svg{display:block;flex-shrink:0;color:#2fac6c}"
    "main{max-width:454px;margin:70px auto 0}"
    ".card{background:var(--surface);border:1px solid var(--line);border-radius:18px;padding:34px 34px 30px;"
    "box-shadow:0 10px 28px rgba(32,61,50,.02);text-align:center}"
    ".mark{display:grid;place-items:center;width:96px;height:96px;margin:8px auto 26px;border-radius:50%;"
    "background:var(--warn-soft);color:var(--warn);box-shadow:0 0 0 10px #f7faf8}"
    ".mark svg{width:54px;height:54px}"
    ".mark.waiting{background:var(--soft);color:var(--muted)}"
    "h1{font-family:\"Avenir Next\",Aptos,-apple-system,BlinkMacSystemFont,\"Segoe UI\",sans-serif;font-size:29px;"
    "font-weight:600;letter-spacing:-0.6px;line-height:1.22;margin:0 0 12px;overflow-wrap:anywhere}"
    "p{font-size:14px;line-height:1.6;color:var(--muted);max-width:340px;margin:0 auto 4px}"
    "@media (max-width:520px){.shell{padding:22px 20px 32px}main{margin-top:46px}"
    ".card{padding:28px 23px 25px}.brand{font-size:21px}h1{font-size:27px}}";

// Our logo: the sun rising over the sea.
constexpr std::string_view kLogo =
    "<svg width=\"42\" height=\"25\" viewBox=\"0 0 134.04 79.52\" aria-hidden=\"true\" focusable=\"false\">"
    "<path fill=\"currentColor\" d=\"M43.02 50a24 24 0 0 1 48 0zM40.40 35.79L27.05 31.48L25.40 35.56L38.01 41.73z"
    "M52.90 23.34L44.24 12.29L40.59 14.75L47.59 26.92zM70.22 20.00L69.22 6.00L64.82 6.00L63.82 20.00z"
    "M86.45 26.92L93.45 14.75L89.80 12.29L81.14 23.34zM96.03 41.73L108.64 35.56L106.99 31.48L93.64 35.79z"
    "M0 60c11.17 0 11.17 6 22.34 6s11.17-6 22.34-6 11.17 6 22.34 6 11.17-6 22.34-6 11.17 6 22.34 6 11.17-6 "
    "22.34-6V79.52H0z\"/></svg>";

// Both icons draw with currentColor, so their colour comes from the .mark rule around them: muted
// on the waiting page, the warning colour on the others.
constexpr std::string_view kWaitingIcon =
    "<svg viewBox=\"0 0 48 48\" fill=\"none\"><path d=\"M15 24h.01M24 24h.01M33 24h.01\" stroke=\"currentColor\" "
    "stroke-width=\"4.5\" stroke-linecap=\"round\"/></svg>";
constexpr std::string_view kWarningIcon =
    "<svg viewBox=\"0 0 48 48\" fill=\"none\"><path d=\"M24 14v13M24 34v.01\" stroke=\"currentColor\" "
    "stroke-width=\"3.5\" stroke-linecap=\"round\"/></svg>";

// A sentence cut in two where the product name goes. The English halves carry their own spaces
// next to the gap, while the Chinese ones have none, so the name is inserted with nothing added
// around it.
struct Message {
  std::string_view before;
  std::string_view after;
};

// Only check_app is still undecided and gets the "finishing" title. Every other page shares the
// "not completed" title, save_failed included, although the account itself was verified by then.
std::string_view heading(Page page, PageLanguage language) {
  const bool finishing = page == Page::check_app;
  switch (language) {
    case PageLanguage::zh_cn: return finishing ? "正在完成登录" : "登录没有完成";
    case PageLanguage::zh_tw: return finishing ? "正在完成登入" : "登入沒有完成";
    case PageLanguage::en: break;
  }
  return finishing ? "Finishing sign-in" : "Sign-in was not completed";
}

// Each inner switch returns for all three languages, so the break after it is reached only by a
// language value outside the enumeration. Such a value, or an unknown page, ends at the empty
// pair, and the paragraph then shows the product name alone.
Message message(Page page, PageLanguage language) {
  switch (page) {
    case Page::check_app:
      switch (language) {
        case PageLanguage::zh_cn: return {"请回到", "查看登录结果，这个页面可以关闭。"};
        case PageLanguage::zh_tw: return {"請回到", "查看登入結果，這個頁面可以關閉。"};
        case PageLanguage::en: return {"Check ", " for the result. You can close this page."};
      }
      break;
    case Page::save_failed:
      switch (language) {
        case PageLanguage::zh_cn: return {"账号已验证，但这台电脑无法保存登录信息。请回到", "查看详情。"};
        case PageLanguage::zh_tw: return {"帳號已驗證，但這台電腦無法儲存登入資訊。請回到", "查看詳情。"};
        case PageLanguage::en:
          return {"Your account was verified, but this computer could not save the sign-in. Return to ",
                  " for details."};
      }
      break;
    case Page::see_app:
      switch (language) {
        case PageLanguage::zh_cn: return {"请回到", "查看原因，这个页面可以关闭。"};
        case PageLanguage::zh_tw: return {"請回到", "查看原因，這個頁面可以關閉。"};
        case PageLanguage::en: return {"Return to ", " to see what happened. You can close this page."};
      }
      break;
    case Page::link_expired:
    // Both pages show the same text; they differ only in the status line that page_response()
    // chooses.
    case Page::bad_request:
      switch (language) {
        case PageLanguage::zh_cn: return {"这个登录链接无效或已过期，请回到", "重新登录。"};
        case PageLanguage::zh_tw: return {"這個登入連結無效或已過期，請回到", "重新登入。"};
        case PageLanguage::en: return {"This sign-in link is invalid or has expired. Return to ", " to sign in again."};
      }
      break;
  }
  return {"", ""};
}

// The product name as the message shows it: in Chinese, a leading "KelpDawn" becomes "岚苇".
std::string message_name(std::string_view product_name, PageLanguage language) {
  constexpr std::string_view kEnglishName = "KelpDawn";
  // Only the first 8 bytes are replaced, so a suffix survives: a name that goes on with " Beta"
  // still ends in " Beta". The match is case-sensitive and needs no word boundary, and a name that
  // has the English one further in stays as it is.
  if (language != PageLanguage::en && product_name.starts_with(kEnglishName)) {
    std::string name = "岚苇";
    name.append(product_name.substr(kEnglishName.size()));
    return escape(name);
  }
  return escape(product_name);
}

}  // namespace

// An empty result means success, the same convention PageThread::finish() uses, so the value can
// be handed over unchanged.
std::optional<Page> result_page(const cloud_auth::Kinded<cloud_auth::CloudStatus>& outcome) {
  if (outcome) return std::nullopt;
  switch (outcome.error().kind) {
    case cloud_auth::ErrorKind::login_expired: return Page::link_expired;
    case cloud_auth::ErrorKind::credential_save_failed: return Page::save_failed;
    case cloud_auth::ErrorKind::other:
    case cloud_auth::ErrorKind::network_unavailable:
    case cloud_auth::ErrorKind::credential_unavailable: break;
  }
  return Page::see_app;
}

// Works in one pass over the input, so the "&" of a reference it has just written is not escaped
// again: "a<b" becomes "a&lt;b". Calling it twice on the same text would give "a&amp;lt;b", which
// the browser shows as "a&lt;b". Bytes of multi-byte UTF-8 characters match none of the cases and
// are copied through.
std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&quot;"); break;
      case '\'': out.append("&#39;"); break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string_view stylesheet() { return kStylesheet; }

// The browser hashes the exact text between the style tags and drops the styles when the digest
// differs from this one. With default-src 'none', scripts, images and fonts are not loaded at all,
// so the logo and icons have to be inline SVG.
std::string content_security_policy() {
  std::string policy = "default-src 'none'; style-src 'sha256-";
  policy.append(base64_encode(std::span<const std::uint8_t>(sha256(kStylesheet))));
  policy.append("'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  return policy;
}

std::string page_html(Page page, PageLanguage language, std::string_view product_name) {
  // Escaped once for the title and the header, which keep the product name as given in every
  // language. Only the sentence in the card uses the translated form from message_name().
  const std::string brand = escape(product_name);
  const std::string_view title = heading(page, language);
  const Message text = message(page, language);
  const bool waiting = page == Page::check_app;

  std::string html;
  html.reserve(kStylesheet.size() + 2048);
  html.append("<!doctype html><html lang=\"").append(language_tag(language)).append("\"><head>");
  html.append("<meta charset=\"utf-8\">");
  html.append("<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">");
  html.append("<meta name=\"color-scheme\" content=\"light\">");
  html.append("<meta name=\"referrer\" content=\"no-referrer\">");
  html.append("<title>").append(title).append(" \u00b7 ").append(brand).append("</title>");
  // No space or line break may be added on either side of the stylesheet, since it would become
  // part of the hashed text.
  html.append("<style>").append(kStylesheet).append("</style></head>");
  html.append("<body><div class=\"shell\"><header class=\"topbar\"><div class=\"brand\">");
  html.append(kLogo).append("<span>").append(brand).append("</span></div></header>");
  html.append("<main><section class=\"card\" aria-labelledby=\"heading\">");
  html.append("<div class=\"").append(waiting ? "mark waiting" : "mark").append("\" aria-hidden=\"true\">");
  html.append(waiting ? kWaitingIcon : kWarningIcon).append("</div>");
  html.append("<h1 id=\"heading\">").append(title).append("</h1>");
  // message_name() returns escaped text, so it must not go through escape() again. For see_app in
  // English and the name "A&B" the paragraph starts "Return to A&amp;B to see what happened."
  html.append("<p>").append(escape(text.before)).append(message_name(product_name, language));
  html.append(escape(text.after)).append("</p>");
  html.append("</section></main></div></body></html>");
  return html;
}

std::string page_response(Page page, PageLanguage language, std::string_view product_name) {
  // Built before the head, because Content-Length needs its final size.
  const std::string html = page_html(page, language, product_name);
  std::string response;
  response.reserve(html.size() + 512);
  response.append(page == Page::bad_request ? "HTTP/1.1 400 Bad Request\r\n" : "HTTP/1.1 200 OK\r\n");
  response.append("Content-Type: text/html; charset=utf-8\r\n");
  response.append("Cache-Control: no-store\r\n");
  response.append("Content-Security-Policy: ").append(content_security_policy()).append("\r\n");
  response.append("X-Content-Type-Options: nosniff\r\n");
  response.append("Referrer-Policy: no-referrer\r\n");
  response.append("Connection: close\r\n");
  // size() counts bytes, as the header requires, not characters: a Chinese character such as those
  // in the headings counts as 3 in UTF-8. The second CR LF is the empty line that ends the head.
  response.append("Content-Length: ").append(std::to_string(html.size())).append("\r\n\r\n");
  response.append(html);
  return response;
}

}  // namespace kd::browser_login
