// The eight EXIF orientations, read from each container that carries them and applied to the
// decoded pixels. The stored image is
//     A B C
//     D E F
// and each orientation's upright picture is written out by hand (rows separated by "/").
#include <gtest/gtest.h>

#include <map>

#include "imaging/fixtures.hpp"
#include "imaging/imaging.hpp"

namespace kd::imaging {
namespace {

using namespace testing;

// Any two of these colours are at least 255 apart in summed channel difference, which lets
// nearest() tell them apart after lossy compression.
const std::map<char, Rgba> kColours = {
    {'A', {255, 0, 0, 255}},   {'B', {0, 255, 0, 255}},   {'C', {0, 0, 255, 255}},
    {'D', {255, 255, 0, 255}}, {'E', {0, 255, 255, 255}}, {'F', {255, 0, 255, 255}},
};

struct Expected {
  std::uint16_t orientation;
  std::string upright;
};

// Orientations 1 to 4 keep three columns and two rows; 5 to 8 exchange them. For 6, a quarter turn
// clockwise, the stored left column A, D becomes the top row, read as DA.
const std::vector<Expected> kUpright = {
    {1, "ABC/DEF"}, {2, "CBA/FED"}, {3, "FED/CBA"},    {4, "DEF/ABC"},
    {5, "AD/BE/CF"}, {6, "DA/EB/FC"}, {7, "FC/EB/DA"}, {8, "CF/BE/AD"},
};

Image stored(std::uint32_t cell) {
  std::vector<Rgba> colours;
  for (char c : std::string("ABCDEF")) colours.push_back(kColours.at(c));
  return blocks(3, 2, cell, colours);
}

// Picks the smallest sum of red, green and blue differences, ignoring alpha, and gives '?' from 60
// upwards. (250, 10, 5) is 20 away from A and reads as A, while mid grey is over 380 away from
// every colour.
char nearest(Rgba p) {
  char best = '?';
  int best_distance = 1 << 30;
  for (const auto& [name, c] : kColours) {
    int d = std::abs(p.r - c.r) + std::abs(p.g - c.g) + std::abs(p.b - c.b);
    if (d < best_distance) {
      best_distance = d;
      best = name;
    }
  }
  return best_distance < 60 ? best : '?';
}

// The picture as letters, sampling the centre of each cell.
std::string letters(const Image& image, std::uint32_t cell) {
  std::string out;
  for (std::uint32_t y = 0; y < image.height / cell; ++y) {
    if (y) out += '/';
    // The centre lies farthest from the cell edges, where JPEG compression mixes neighbouring
    // colours. A cell of 16 is sampled at offset 8, a cell of 1 at offset 0.
    for (std::uint32_t x = 0; x < image.width / cell; ++x) out += nearest(pixel(image, x * cell + cell / 2, y * cell + cell / 2));
  }
  return out;
}

std::string decoded_letters(Format format, const Bytes& bytes, std::uint32_t cell, bool apply = true) {
  MemorySource source(bytes);
  auto image = decode(format, source, {}, apply);
  // The error becomes part of the compared string, so a failed decode shows its reason in the test
  // output.
  if (!image) return "error: " + image.error().text;
  return letters(*image, cell);
}

TEST(Orientation, Jpeg) {
  // Cells of 16 cover whole 8 × 8 blocks even where colour is stored at half resolution, so each
  // cell keeps a flat colour.
  const std::uint32_t cell = 16;
  for (const auto& e : kUpright)
    for (bool big_endian : {false, true})
      EXPECT_EQ(decoded_letters(Format::jpeg, jpeg_bytes(stored(cell), exif_block(e.orientation, big_endian)), cell),
                e.upright)
          << "orientation " << e.orientation << (big_endian ? " MM" : " II");
}

TEST(Orientation, Png) {
  for (const auto& e : kUpright)
    for (bool identifier : {false, true})
      EXPECT_EQ(decoded_letters(Format::png, png_with_exif(stored(1), exif_block(e.orientation), identifier), 1), e.upright)
          << "orientation " << e.orientation;
}

TEST(Orientation, Webp) {
  for (const auto& e : kUpright)
    EXPECT_EQ(decoded_letters(Format::webp, webp_with_exif(stored(1), exif_block(e.orientation, true)), 1), e.upright)
        << "orientation " << e.orientation;
}

TEST(Orientation, Tiff) {
  for (const auto& e : kUpright)
    EXPECT_EQ(decoded_letters(Format::tiff, tiff_bytes(stored(1), e.orientation), 1), e.upright)
        << "orientation " << e.orientation;
}

// With `apply` false the pixels stay in stored order, yet the orientation can still be read
// separately.
TEST(Orientation, NotAppliedWhenAskedNotTo) {
  EXPECT_EQ(decoded_letters(Format::png, png_with_exif(stored(1), exif_block(6)), 1, false), "ABC/DEF");
  Bytes bytes = png_with_exif(stored(1), exif_block(6));
  MemorySource s(bytes);
  EXPECT_EQ(read_orientation(Format::png, s), Orientation::rotate_90);
}

TEST(Orientation, AbsentOrUnreadableMeansNone) {
  Image image = stored(1);
  auto orientation_of = [](Format format, const Bytes& bytes) {
    MemorySource source(bytes);
    return read_orientation(format, source);
  };
  EXPECT_EQ(orientation_of(Format::png, png_bytes(image)), std::nullopt);
  EXPECT_EQ(orientation_of(Format::jpeg, jpeg_bytes(stored(8))), std::nullopt);
  EXPECT_EQ(orientation_of(Format::webp, webp_lossless(image)), std::nullopt);
  EXPECT_EQ(orientation_of(Format::tiff, tiff_bytes(image)), std::nullopt);
  EXPECT_EQ(orientation_of(Format::gif, gif_bytes(image)), std::nullopt);
  // Out of range values.
  EXPECT_EQ(orientation_of(Format::png, png_with_exif(image, exif_block(0))), std::nullopt);
  EXPECT_EQ(orientation_of(Format::png, png_with_exif(image, exif_block(9))), std::nullopt);
  // A block cut inside IFD0, a block with a wrong magic number, an empty block.
  Bytes cut = exif_block(6);
  // The 8-byte header, the 2-byte count and one 12-byte entry need 22 bytes, so 20 end inside the
  // first entry.
  cut.resize(20);
  EXPECT_EQ(orientation_of(Format::png, png_with_exif(image, cut)), std::nullopt);
  Bytes wrong = exif_block(6);
  // Bytes 2 and 3 hold the number 42; with 43 here the pair is wrong in either byte order.
  wrong[2] = 43;
  EXPECT_EQ(orientation_of(Format::png, png_with_exif(image, wrong)), std::nullopt);
  EXPECT_EQ(orientation_of(Format::png, png_with_exif(image, {})), std::nullopt);
  // An IFD offset pointing past the block.
  Bytes far = exif_block(6);
  // Bytes 4 to 7 hold the offset of the first directory. 0xF0 puts it at 240 or beyond in either
  // byte order.
  far[4] = 0xF0;
  EXPECT_EQ(orientation_from_tiff_block(far), std::nullopt);
  EXPECT_EQ(orientation_from_tiff_block(exif_block(3)), Orientation::rotate_180);
}

TEST(Orientation, JpegSkipsOtherApp1Segments) {
  // An XMP APP1 segment before the EXIF one.
  Bytes jpeg = jpeg_bytes(stored(8), exif_block(8));
  std::string xmp = "http://ns.adobe.com/xap/1.0/";
  // Appended separately, because a zero inside the literal would end the string there.
  xmp.push_back('\0');
  xmp += "<x:xmpmeta/>";
  // The length is big-endian and counts its own two bytes but not the marker: 41 bytes of content
  // give 43, stored as 00 2B.
  Bytes segment = {0xFF, 0xE1, static_cast<std::uint8_t>((xmp.size() + 2) >> 8),
                   static_cast<std::uint8_t>(xmp.size() + 2)};
  segment.insert(segment.end(), xmp.begin(), xmp.end());
  // Offset 2 is just behind the start marker, so this segment comes before the EXIF one.
  jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());
  MemorySource source(jpeg);
  EXPECT_EQ(read_orientation(Format::jpeg, source), Orientation::rotate_270);
  EXPECT_EQ(decoded_letters(Format::jpeg, jpeg, 8), "CF/BE/AD");
}

TEST(Orientation, ApplyKeepsSizeSwapForQuarterTurns) {
  Image image = gradient(5, 3);
  for (const auto& e : kUpright) {
    // The cast relies on the enumerators having the EXIF numbers 1 to 8 as their values.
    Image turned = apply_orientation(image, static_cast<Orientation>(e.orientation));
    const bool swap = e.orientation >= 5;
    EXPECT_EQ(turned.width, swap ? 3u : 5u);
    EXPECT_EQ(turned.height, swap ? 5u : 3u);
    EXPECT_EQ(turned.rgba.size(), image.rgba.size());
  }
}

}  // namespace
}  // namespace kd::imaging
