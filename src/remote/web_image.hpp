#pragma once
// Downloading an image from the web: the guarded client, at most 64 MiB, the format recognised
// from the bytes (AVIF by its file-type box; PNG, JPEG, GIF, WebP and BMP by the image decoder's
// recognition and a readable header), and a display name made from the address.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/url.hpp"
#include "remote/guarded_client.hpp"

namespace kd::remote {

namespace image_text {
inline constexpr std::string_view client_failed = "无法初始化图片下载";
inline constexpr std::string_view timed_out = "下载超时，请重试";
inline constexpr std::string_view bad_redirect = "图片重定向无效或次数过多";
inline constexpr std::string_view unreachable = "无法下载图片，请检查网络或网站访问限制";
// Followed by the status number and "）".
inline constexpr std::string_view no_image_status = "网站未提供图片（HTTP ";
inline constexpr std::string_view too_large = "网页图片不能超过 64 MB";
inline constexpr std::string_view document = "此地址未返回支持的图片；可改为拖入网页链接";
inline constexpr std::string_view incomplete = "图片下载未完成，请重试";
inline constexpr std::string_view unsupported = "下载内容不是支持的图片格式";
inline constexpr std::string_view damaged = "下载的图片已损坏或格式无效";
inline constexpr std::string_view bad_size = "图片尺寸无效";
inline constexpr std::string_view fallback_name = "网页图片";
}  // namespace image_text

// Largest web image: 64 MiB.
inline constexpr std::uint64_t kMaxWebImageBytes = 67'108'864;
// Header reads of a downloaded image may allocate at most 512 MiB.
inline constexpr std::uint64_t kImageAllocLimit = 536'870'912;

struct DownloadedImage {
  std::string bytes;
  std::string name;       // image_name of the final address
  std::string extension;  // "avif", "png", "jpg", "gif", "webp" or "bmp"
};

// The extension of the image in `bytes`, or one of the texts above.
Result<std::string> image_extension(std::string_view bytes);
// The last path segment as written in the address, without its last "." part, reduced to at most
// 80 ASCII letters, digits, "_" and "-" ("网页图片" when nothing is left), "." and the extension.
std::string image_name(const url::Url& address, std::string_view extension);

// Downloads the image at `text`; every failure is one of the texts above or an address text.
Result<DownloadedImage> download_image(std::string_view text, const ClientOptions& options = client_builder());

}  // namespace kd::remote
