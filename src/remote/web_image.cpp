/*
 * Fetches an image and settles its format from the bytes received rather than from the server's
 * label. download_image builds the client, parses the address under the policy from the same
 * options, and gives the request a check that judges status, declared length and media type from
 * the response head. The body is then measured and passed to image_extension, and a name is made
 * only once that succeeds. Client failures become fixed texts, apart from a refusal, whose own
 * text is passed on.
 */
#include "remote/web_image.hpp"

#include <span>

#include "imaging/imaging.hpp"
#include "remote/web_address.hpp"
#include "remote/web_page.hpp"

namespace kd::remote {

namespace {

// Reads a big-endian number; the caller must ensure at + 4 <= b.size(). The unsigned char step
// keeps a byte such as 0x80 from being sign-extended over the higher bits.
std::uint32_t be32(std::string_view b, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(b[at])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(b[at + 2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(b[at + 3])};
}

bool avif_brand(std::string_view brand) { return brand == "avif" || brand == "avis"; }

// An ISO file-type box at the start whose major or compatible brands name AVIF.
bool is_avif(std::string_view bytes) {
  if (bytes.size() < 16 || bytes.substr(4, 4) != "ftyp") return false;
  std::uint32_t box = be32(bytes, 0);
  // The box must end within the bytes at hand, which keeps the brand loop in range. Sizes 0 and 1,
  // which have special meanings in ISO files, fall under 16 and are turned down.
  if (box % 4 != 0 || box < 16 || box > bytes.size()) return false;
  if (avif_brand(bytes.substr(8, 4))) return true;
  if (box >= 20) {
    // Bytes 12 to 15 are the minor version, not a brand, so they are skipped: a 24-byte box has
    // compatible brands at 16 and 20.
    for (std::size_t at = 16; at + 4 <= box; at += 4) {
      if (avif_brand(bytes.substr(at, 4))) return true;
    }
  }
  return false;
}

std::string fail_text(std::string_view text) { return std::string(text); }

}  // namespace

Result<std::string> image_extension(std::string_view bytes) {
  // AVIF is settled by its box alone; the header read and zero-size check below apply to the other
  // formats.
  if (is_avif(bytes)) return std::string("avif");
  imaging::MemorySource source(bytes);
  auto format = imaging::recognize(source);
  std::string extension;
  if (format) {
    switch (*format) {
      case imaging::Format::png: extension = "png"; break;
      case imaging::Format::jpeg: extension = "jpg"; break;
      case imaging::Format::gif: extension = "gif"; break;
      case imaging::Format::webp: extension = "webp"; break;
      case imaging::Format::bmp: extension = "bmp"; break;
      case imaging::Format::tiff: break;
    }
  }
  // Empty for unrecognised bytes and also for TIFF, which is recognised but not accepted. Past
  // this line `format` holds a value, so it can be dereferenced.
  if (extension.empty()) return fail(fail_text(image_text::unsupported));
  imaging::Limits limits;
  limits.max_alloc = kImageAllocLimit;
  auto size = imaging::read_header(*format, source, limits);
  if (!size) return fail(fail_text(image_text::damaged));
  if (size->width == 0 || size->height == 0) return fail(fail_text(image_text::bad_size));
  return extension;
}

// Characters outside the allowed set are dropped, not replaced, and percent escapes are not
// decoded: "my%20cat.v2.png" with extension "jpg" gives "my20catv2.jpg". A segment such as ".png"
// leaves no stem and takes the fallback name.
std::string image_name(const url::Url& address, std::string_view extension) {
  std::string_view segment;
  if (!address.opaque_path && !address.path.empty()) segment = address.path.back();
  auto dot = segment.rfind('.');
  if (dot != std::string_view::npos) segment = segment.substr(0, dot);
  std::string stem;
  for (char c : segment) {
    if (stem.size() == 80) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      stem.push_back(c);
    }
  }
  if (stem.empty()) stem = image_text::fallback_name;
  return stem + "." + std::string(extension);
}

Result<DownloadedImage> download_image(std::string_view text, const ClientOptions& options) {
  auto client = GuardedClient::build(options);
  if (!client) return fail(fail_text(image_text::client_failed));
  auto address = KD_TRY(parse_url(text, *options.policy));

  Request request;
  // One byte over the maximum, so that a body cut at the limit can still be told from one of
  // exactly 64 MiB.
  request.body_limit = kMaxWebImageBytes + 1;
  request.check_head = [](const ResponseHead& head) -> std::optional<std::string> {
    if (head.status < 200 || head.status > 299) {
      return std::string(image_text::no_image_status) + std::to_string(head.status) + "）";
    }
    if (auto declared = head.content_length(); declared && *declared > kMaxWebImageBytes) {
      return fail_text(image_text::too_large);
    }
    // A missing or unusual type passes, since the bytes decide later; only types that surely mean
    // a document are refused here.
    const std::string* content_type = head.find("content-type");
    std::string type = content_type ? header_media_type(*content_type) : std::string();
    if (type == "text/html" || type == "application/xhtml+xml" || type == "image/svg+xml") {
      return fail_text(image_text::document);
    }
    return std::nullopt;
  };
  auto response = client->get(address, request);
  if (!response) {
    const FetchError& e = response.error();
    switch (e.kind) {
      case FetchError::Kind::refused: return fail(e.text);
      case FetchError::Kind::build: return fail(fail_text(image_text::client_failed));
      case FetchError::Kind::timeout: return fail(fail_text(image_text::timed_out));
      case FetchError::Kind::redirect_refused:
      case FetchError::Kind::too_many_redirects: return fail(fail_text(image_text::bad_redirect));
      case FetchError::Kind::body: return fail(fail_text(image_text::incomplete));
      case FetchError::Kind::no_public_address:
      case FetchError::Kind::send: return fail(fail_text(image_text::unreachable));
    }
    return fail(fail_text(image_text::unreachable));
  }
  // Catches bodies whose length was not declared in the head.
  if (response->body.size() > kMaxWebImageBytes) return fail(fail_text(image_text::too_large));
  auto extension = KD_TRY(image_extension(response->body));
  DownloadedImage image;
  // The name must be made before `extension` is moved from on the next line.
  image.name = image_name(response->head.url, extension);
  image.extension = std::move(extension);
  image.bytes = std::move(response->body);
  return image;
}

}  // namespace kd::remote
