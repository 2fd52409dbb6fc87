#pragma once
// Fetching a public web page on the user's behalf (a link preview), and the maker's release page
// that the interface reads when the update feed cannot be reached.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "remote/guarded_client.hpp"

namespace kd::remote {

inline constexpr std::string_view kUnsupportedPageType = "Unsupported page content type";
// Page bodies are cut, without an error, after 2 MiB.
inline constexpr std::size_t kMaxPageBytes = 2'097'152;
// The whole exchange of a page fetch, redirects and body included.
inline constexpr std::chrono::milliseconds kPageTimeout{15'000};
// The platform the update-page reply names.
inline constexpr std::string_view kReleasePlatform = "linux-x86_64";

struct WebPage {
  std::string html;  // the body as UTF-8, invalid sequences replaced by U+FFFD
  std::string url;   // the final address after redirects
  std::optional<std::string> raw_base64;
  std::optional<std::string> charset;

  // {"html","url","rawBase64","charset"}, absent keys left out.
  std::string to_json() const;
};

// The media type of a Content-Type value: cut at the first ";", trimmed, ASCII lower case. A value
// with anything but tab and visible ASCII counts as empty.
std::string header_media_type(std::string_view content_type);
// The first well-formed charset parameter of a Content-Type value, lower case, or nothing.
std::optional<std::string> header_charset(std::string_view content_type);
// UTF-8 with every maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The client settings of a page fetch: those of client_builder() with a 15 s whole exchange.
ClientOptions page_client_options();

// Fetches the page at `text` with the given client settings. The error is one text: an address
// text, "Unsupported page content type", or the client's description of the failure.
Result<WebPage> download_page(std::string_view text, const ClientOptions& options = page_client_options());

// The maker's release page, an https address fixed at build time.
std::string_view release_page_url();
// {"html","platform","url"} of the page at `address` (the release page by default).
Result<std::string> fetch_update_page(const ClientOptions& options = page_client_options(),
                                      std::string_view address = release_page_url());

}  // namespace kd::remote
