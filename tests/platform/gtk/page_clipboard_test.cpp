// The pages' clipboard image over the in-memory clipboard: the picture another program offers, in
// any type the program's decoders read, reaches the page as pixels; a picture that cannot be
// decoded is an error for the page to show, and no picture is no image.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "imaging/fixtures.hpp"
#include "platform/fake/fake_pasteboard.hpp"
#include "platform/gtk/gtk_page_clipboard.hpp"

namespace kd::platform::gtk {
namespace {

namespace fx = imaging::testing;

// Copies by range, so zero bytes inside a picture are kept; building the string from a plain
// pointer would stop at the first one.
std::string text(const fx::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(PageClipboardImage, PicturesOfEveryTypeTheProgramReads) {
  // The two pictures differ in both width and height, so the size that comes back tells which of
  // them was decoded.
  const imaging::Image image = fx::gradient(5, 3, /*opaque=*/true);
  const imaging::Image other = fx::gradient(2, 7, /*opaque=*/true);
  fake::FakePasteboard board;
  GtkPageClipboard page(board);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> offered;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;  // of the pixels handed over
  };
  // Choice goes by type and not by the order of the offer: the JPEG is listed ahead of the PNG,
  // yet the 2 by 7 picture is expected. The rotated case turns 5 by 3 into 3 by 5, so the size is
  // taken after the EXIF turn.
  const std::vector<Case> cases = {
      {"JPEG alone", {{"image/jpeg", text(fx::jpeg_bytes(image))}}, std::pair{5u, 3u}},
      {"JPEG by another name", {{"image/jpg", text(fx::jpeg_bytes(image))}}, std::pair{5u, 3u}},
      {"WebP alone", {{"image/webp", text(fx::webp_lossy(image))}}, std::pair{5u, 3u}},
      {"TIFF alone", {{"image/tiff", text(fx::tiff_bytes(image))}}, std::pair{5u, 3u}},
      {"PNG first", {{"image/jpeg", text(fx::jpeg_bytes(image))}, {"image/png", text(fx::png_bytes(other))}}, std::pair{2u, 7u}},
      {"GIF before TIFF", {{"image/tiff", text(fx::tiff_bytes(image))}, {"image/gif", text(fx::gif_bytes(fx::blocks(1, 1, 4, {{1, 2, 3, 255}})))}},
       std::pair{4u, 4u}},
      {"an EXIF rotation is applied", {{"image/jpeg", text(fx::jpeg_bytes(image, fx::exif_block(6)))}}, std::pair{3u, 5u}},
      {"no picture type", {{"image/svg+xml", "<svg/>"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One board serves all the cases, so each offer has to replace the one before; otherwise the
    // last case would still find a picture.
    board.set_foreign_pictures(c.offered);
    auto read = page.read_image();
    // The result has two layers: the outer one holds a value or an error, the inner one is empty
    // when there is no picture. Both must be checked before the pixels are touched.
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->has_value(), c.size.has_value());
    if (!c.size) continue;
    EXPECT_EQ(std::pair((*read)->width, (*read)->height), *c.size);
    // Four bytes per pixel with no row padding, so 5 by 3 gives 60. The first factor is widened to
    // size_t so that the product is not formed in 32 bits.
    EXPECT_EQ((*read)->rgba.size(), std::size_t{c.size->first} * c.size->second * 4);
  }
  // Text alone is a success without an image, not an error.
  board.set_foreign_text("only text");
  auto none = page.read_image();
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
}

TEST(PageClipboardImage, AnOfferedPictureThatCannotBeReadIsAnError) {
  fake::FakePasteboard board;
  GtkPageClipboard page(board);
  const std::string jpeg = text(fx::jpeg_bytes(fx::gradient(5, 3, true)));
  // An offered type with empty data counts as a broken picture, not as a missing one. The bitmap
  // case claims 40,000 by 40,000 pixels, which at four bytes each would need 6.4 billion bytes.
  for (const auto& [type, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"image/jpeg", "not a picture"}, {"image/jpeg", ""}, {"image/jpeg", jpeg.substr(0, jpeg.size() / 2)},
           {"image/bmp", text(fx::bmp_file(40'000, 40'000, 32, 0, {}, {}))}}) {
    SCOPED_TRACE(type + ", " + std::to_string(bytes.size()) + " bytes");
    board.set_foreign_pictures({{type, bytes}});
    auto read = page.read_image();
    // The streamed text is evaluated only when the assertion fails, that is when read holds a
    // value, so dereferencing it there is valid.
    ASSERT_FALSE(read) << "read as " << (*read ? std::to_string((*read)->width) : "no image");
    EXPECT_TRUE(read.error().starts_with("The clipboard image ")) << read.error();
  }
  // A failure to reach the clipboard comes through word for word, without the prefix that decoding
  // errors carry.
  board.set_faults({.unreachable = "Clipboard is unavailable: no display"});
  EXPECT_EQ(page.read_image().error(), "Clipboard is unavailable: no display");
}

}  // namespace
}  // namespace kd::platform::gtk
