/*
 * Chooses the language of the result page, either from an exact argument or from the text of a
 * request. For a request, the header value is located, split at commas, and each item's tag and
 * weight are read; the best item with a supported language wins. The pieces are views into the
 * request, so it must outlive the call, and only the lower-cased tag is a copy. Input that yields
 * no choice ends in English.
 */
#include "browser_login/language.hpp"

#include <charconv>
#include <string>
#include <system_error>

#include "core/encoding.hpp"
#include "core/text.hpp"

namespace kd::browser_login {

namespace {

constexpr std::string_view kHeaderName = "accept-language";
// Both limits bound the work on text from outside, but differently: a longer value is ignored as a
// whole, while items past the 32nd are just not looked at.
constexpr std::size_t kMaxValueBytes = 256;
constexpr std::size_t kMaxItems = 32;

// The trimmed value of the first "accept-language" line after the request line, if any.
std::optional<std::string_view> header_value(std::string_view request) {
  std::size_t end = request.find("\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  std::size_t pos = end + 2;
  // `pos` equals the size when the text ends in CR LF; substr still accepts that position and
  // gives an empty line.
  while (pos <= request.size()) {
    std::size_t next = request.find("\r\n", pos);
    std::string_view line = request.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    std::size_t colon = line.find(':');
    // The colon must stand at index 15, directly after the name, so a space before it prevents a
    // match. The first match decides, even with an empty value.
    if (colon == kHeaderName.size() && text::equals_ignoring_case(line.substr(0, colon), kHeaderName)) {
      return text::trim(line.substr(colon + 1));
    }
    if (next == std::string_view::npos) break;
    pos = next + 2;
  }
  return std::nullopt;
}

// The weight of "q=<number>"; a number that does not parse counts as -1.
double parse_weight(std::string_view text) {
  // from_chars does not accept a leading plus, so it is removed here: "+0.5" gives 0.5.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text: "0.8x" gives -1, which the caller's range check then
  // drops.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return -1;
  return value;
}

// The hyphen check keeps whole subtags apart: "zh-hant-hk" matches "zh-hant", but "zh-hantx" does
// not.
bool has_prefix_tag(std::string_view tag, std::string_view base) {
  return tag == base || (tag.size() > base.size() && tag.starts_with(base) && tag[base.size()] == '-');
}

// Expects a lower-case tag. The traditional forms are tested before the general zh answer, which
// would otherwise take them too.
std::optional<PageLanguage> language_of_tag(std::string_view tag) {
  if (tag == "en" || tag.starts_with("en-")) return PageLanguage::en;
  if (tag == "zh" || tag.starts_with("zh-")) {
    for (std::string_view traditional : {"zh-tw", "zh-hk", "zh-mo", "zh-hant"}) {
      if (has_prefix_tag(tag, traditional)) return PageLanguage::zh_tw;
    }
    return PageLanguage::zh_cn;
  }
  return std::nullopt;
}

}  // namespace

std::string_view language_tag(PageLanguage language) {
  switch (language) {
    case PageLanguage::zh_cn: return "zh-CN";
    case PageLanguage::zh_tw: return "zh-TW";
    case PageLanguage::en: return "en";
  }
  return "en";
}

// Case counts here, unlike in the header: "zh-tw" gives nothing and so leaves the choice to the
// request.
std::optional<PageLanguage> app_language(std::optional<std::string_view> argument) {
  if (!argument) return std::nullopt;
  if (*argument == "zh-CN") return PageLanguage::zh_cn;
  if (*argument == "zh-TW") return PageLanguage::zh_tw;
  if (*argument == "en") return PageLanguage::en;
  return std::nullopt;
}

// For "fr, zh-HK;q=0.8, en;q=0.9", fr has weight 1 but no page language, zh-HK is chosen at 0.8,
// and en then replaces it at 0.9.
PageLanguage language_from_request(std::string_view request) {
  if (!is_valid_utf8(request)) return PageLanguage::en;
  auto value = header_value(request);
  if (!value || value->size() > kMaxValueBytes) return PageLanguage::en;

  std::optional<PageLanguage> chosen;
  double chosen_weight = 0;
  std::size_t items = 0;
  std::string_view rest = *value;
  while (items < kMaxItems) {
    std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    ++items;

    std::size_t semicolon = item.find(';');
    std::string tag = text::ascii_lower(text::trim(item.substr(0, semicolon)));
    double weight = 1;
    // Skips other parameters until the first "q=": "en;level=1;q=0.4" weighs 0.4. Without one the
    // weight stays 1.
    while (semicolon != std::string_view::npos) {
      item.remove_prefix(semicolon + 1);
      semicolon = item.find(';');
      std::string_view part = text::trim(item.substr(0, semicolon));
      if (part.starts_with("q=")) {
        weight = parse_weight(part.substr(2));
        break;
      }
    }
    // Zero means the browser refuses the language. A parsed "nan" fails both comparisons and is
    // dropped as well.
    if (weight > 0 && weight <= 1) {
      if (auto language = language_of_tag(tag); language && (!chosen || weight > chosen_weight)) {
        chosen = language;
        chosen_weight = weight;
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return chosen.value_or(PageLanguage::en);
}

}  // namespace kd::browser_login
