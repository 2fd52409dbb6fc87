/*
 * Fetches a web page and returns it as UTF-8 text together with its original bytes and declared
 * charset. download_page checks the response head for error statuses and non-HTML types, then
 * fills a WebPage from the body and the final address. The header helpers accept untidy
 * Content-Type values and yield an empty or absent result instead of an error. fetch_update_page
 * runs the same download and reduces the result to a small JSON reply naming the platform.
 */
#include "remote/web_page.hpp"

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "remote/web_address.hpp"

#ifndef KD_RELEASE_PAGE_URL
// Used only when the build does not define the address itself.
#define KD_RELEASE_PAGE_URL "https://kelpdawn.app/"
#endif

namespace kd::remote {

namespace {

// Strips every repeat of `c` at both ends, not just one matching pair.
std::string_view trim_char(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

bool charset_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '_';
}

// A missing or unprintable header becomes an empty string, which download_page then refuses as
// neither HTML type.
std::string content_type_of(const ResponseHead& head) {
  const std::string* value = head.find("content-type");
  if (value == nullptr || !text::visible_ascii_or_tab(*value)) return {};
  return *value;
}

}  // namespace

std::string header_media_type(std::string_view content_type) {
  if (!text::visible_ascii_or_tab(content_type)) return {};
  // Without a ";" find gives npos and substr takes the whole value. "Text/HTML; charset=UTF-8"
  // gives "text/html".
  return text::ascii_lower(text::trim(content_type.substr(0, content_type.find(';'))));
}

std::optional<std::string> header_charset(std::string_view content_type) {
  if (!text::visible_ascii_or_tab(content_type)) return std::nullopt;
  auto semicolon = content_type.find(';');
  if (semicolon == std::string_view::npos) return std::nullopt;
  std::string_view rest = content_type.substr(semicolon + 1);
  // Parameters are tried in turn, and a malformed charset does not end the search: "text/html;
  // charset=; charset=GBK" gives "gbk". Splitting at ";" comes before quotes are removed, so
  // quotes do not protect a semicolon.
  while (true) {
    auto end = rest.find(';');
    std::string_view part = rest.substr(0, end);
    auto eq = part.find('=');
    if (eq != std::string_view::npos && text::ascii_lower(text::trim(part.substr(0, eq))) == "charset") {
      std::string_view value = trim_char(trim_char(text::trim(part.substr(eq + 1)), '"'), '\'');
      // At most 40 characters from a narrow set; a space left inside the quotes makes the value
      // malformed.
      bool ok = !value.empty() && value.size() <= 40;
      for (char c : value) ok = ok && charset_char(c);
      if (ok) return text::ascii_lower(value);
    }
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end + 1);
  }
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    unsigned char b = at(i);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    int need = 0;
    // `lo` and `hi` bound only the first continuation byte. They shut out overlong forms (E0, F0),
    // surrogates (ED) and values above U+10FFFF (F4); later bytes may be anything from 80 to BF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b == 0xE0) { need = 2; lo = 0xA0; }
    else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) need = 2;
    else if (b == 0xED) { need = 2; hi = 0x9F; }
    else if (b == 0xF0) { need = 3; lo = 0x90; }
    else if (b >= 0xF1 && b <= 0xF3) need = 3;
    else if (b == 0xF4) { need = 3; hi = 0x8F; }
    // A stray continuation byte, or a lead that no valid sequence has (C0, C1, F5 to FF), is
    // replaced on its own.
    if (need == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool complete = true;
    for (int k = 0; k < need; ++k, ++j) {
      unsigned char min = k == 0 ? lo : 0x80, max = k == 0 ? hi : 0xBF;
      if (j >= n || at(j) < min || at(j) > max) {
        complete = false;
        break;
      }
    }
    if (complete) out.append(bytes.substr(i, j - i));
    else out += kReplacement;
    // `j` stands at the byte that broke the sequence, so that byte is read again as a possible
    // start: E2 82 41 gives one U+FFFD and then "A". As `j` is at least i + 1, the loop always
    // advances.
    i = j;
  }
  return out;
}

std::string WebPage::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object().member("html", html).member("url", url);
  if (raw_base64) w.member("rawBase64", *raw_base64);
  if (charset) w.member("charset", *charset);
  w.end_object();
  return out;
}

ClientOptions page_client_options() {
  ClientOptions options = client_builder();
  options.total_timeout = kPageTimeout;
  return options;
}

// `options.policy` must be set, as it is dereferenced here. The client is built first, so its
// failure is reported even when the address is also bad.
Result<WebPage> download_page(std::string_view text, const ClientOptions& options) {
  auto client = GuardedClient::build(options);
  if (!client) return fail(client.error().text);
  auto address = KD_TRY(parse_url(text, *options.policy));

  Request request;
  request.headers = {"Accept: text/html,application/xhtml+xml"};
  request.body_limit = kMaxPageBytes;
  request.check_head = [](const ResponseHead& head) -> std::optional<std::string> {
    // Only 400 to 599 count as errors here; any other status goes on to the type check.
    if (head.status >= 400 && head.status <= 599) {
      return std::string("HTTP status ") + (head.status < 500 ? "client" : "server") + " error (" +
             status_line(head.status) + ") for url (" + head.url.href() + ")";
    }
    std::string type = header_media_type(content_type_of(head));
    if (type != "text/html" && type != "application/xhtml+xml") return std::string(kUnsupportedPageType);
    return std::nullopt;
  };
  auto response = client->get(address, request);
  if (!response) return fail(std::move(response.error().text));

  WebPage page;
  page.html = utf8_lossy(response->body);
  page.url = response->head.url.href();
  // The conversion above loses text in other encodings, so the untouched bytes go along with the
  // charset for a reader to decode again. The charset comes from the header alone; the HTML is not
  // searched for one.
  page.raw_base64 = base64_encode(std::string_view(response->body));
  page.charset = header_charset(content_type_of(response->head));
  return page;
}

std::string_view release_page_url() { return KD_RELEASE_PAGE_URL; }

// Built from the page's fields rather than WebPage::to_json, so the raw bytes and charset are left
// out of the reply.
Result<std::string> fetch_update_page(const ClientOptions& options, std::string_view address) {
  auto page = KD_TRY(download_page(address, options));
  std::string out;
  json::Writer(out)
      .begin_object()
      .member("html", page.html)
      .member("platform", kReleasePlatform)
      .member("url", page.url)
      .end_object();
  return out;
}

}  // namespace kd::remote
