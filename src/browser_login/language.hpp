#pragma once
// The language of the sign-in result page: fixed by the interface when it starts the sign-in, or
// chosen per callback request from the browser's "accept-language" header.
#include <optional>
#include <string_view>

namespace kd::browser_login {

enum class PageLanguage { zh_cn, zh_tw, en };

// "zh-CN", "zh-TW" or "en", as written into the page's lang attribute.
std::string_view language_tag(PageLanguage language);

// The interface's optional "language" argument: exactly "zh-CN", "zh-TW" or "en" fixes that
// language; anything else (and no argument) means automatic, shown as nothing.
std::optional<PageLanguage> app_language(std::optional<std::string_view> argument);

// The language of one received request (request line, header lines, CR LF separated) from its
// "accept-language" header: the counting item of greatest weight (0 < q <= 1, equal weights keep
// the first) among the first 32; "zh-TW" for zh-tw, zh-hk, zh-mo, zh-hant and their subtags,
// "zh-CN" for every other zh tag, "en" for en tags. English when there is no usable header.
PageLanguage language_from_request(std::string_view request);

}  // namespace kd::browser_login
