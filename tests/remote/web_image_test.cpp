// Web image downloads: format recognition (AVIF boxes, decoded headers), names made from the
// address, and the download's texts against a loopback fixture.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imaging/fixtures.hpp"
#include "remote/fixture_server.hpp"
#include "remote/web_image.hpp"

namespace {

using namespace kd::remote;
using fixtures::Answer;
using fixtures::FixtureServer;
using fixtures::LoopbackOnlyPolicy;
using fixtures::TableResolver;
namespace img = kd::imaging::testing;

// Covers the path of a web image from address to named bytes: image_extension recognises the
// format from the data, image_name builds a file name from the address, and download_image joins
// both after the transfer. The first two are tested with tables, the last against a loopback
// server whose handler maps each request path to an Answer. Loopback is normally refused, so the
// downloads run with a policy that admits it. The client options hold bare pointers to policy and
// resolver, which must therefore outlive each download.
const LoopbackOnlyPolicy kLoopback;

// Starts from the real client settings and replaces only the policy, the resolver and the two time
// limits, so headers and redirect handling stay those of production.
ClientOptions test_options(const Resolver* resolver = nullptr) {
  ClientOptions options = client_builder();
  options.policy = &kLoopback;
  // Static because the options keep only its address; a local table would be gone once the
  // function returns. An empty table is enough for fixture URLs, whose host is an IP literal, and
  // makes every name lookup fail.
  static const TableResolver empty(TableResolver::Table{});
  options.resolver = resolver != nullptr ? resolver : &empty;
  options.connect_timeout = std::chrono::milliseconds(2'000);
  options.total_timeout = std::chrono::milliseconds(10'000);
  return options;
}

std::string str(const img::Bytes& b) { return std::string(b.begin(), b.end()); }

// A tiny valid image, used as the payload wherever the picture itself does not matter.
std::string png() { return str(img::png_bytes(img::gradient(3, 2))); }

// An ISO file-type box of `size` bytes (declared `declared`) with the given brands.
std::string ftyp(std::uint32_t declared, const std::string& major, const std::vector<std::string>& compatible,
                 std::size_t pad_to = 0) {
  // Layout: 4-byte length, "ftyp", major brand, 4-byte minor version, then compatible brands of 4
  // bytes each. With three compatible brands that is 16 + 12 = 28 bytes. The declared length is
  // written as given and need not match the real one, which is how the malformed rows are made.
  std::string box;
  // Big-endian, highest byte first; each cast keeps the low 8 bits. 28 becomes 00 00 00 1C.
  box.push_back(static_cast<char>(declared >> 24));
  box.push_back(static_cast<char>(declared >> 16));
  box.push_back(static_cast<char>(declared >> 8));
  box.push_back(static_cast<char>(declared));
  // The explicit length of 4 is needed: built from the bare literal, the string would end at its
  // first zero byte and the brands would shift by four.
  box += "ftyp" + major + std::string("\0\0\0\0", 4);
  for (const auto& b : compatible) box += b;
  // Padding only lengthens. One compatible brand gives 20 bytes, so pad_to 26 adds six zeros; a
  // pad_to below the current size changes nothing.
  if (box.size() < pad_to) box.append(pad_to - box.size(), '\0');
  return box;
}

// ---- image_extension ----

struct ExtensionCase {
  std::string label;
  std::string bytes;
  std::string outcome;  // extension or text
};

class ExtensionTable : public ::testing::TestWithParam<ExtensionCase> {};

TEST_P(ExtensionTable, RecognisesOrRefuses) {
  const auto& c = GetParam();
  auto ext = image_extension(c.bytes);
  // Extension and refusal text share one column, so a single comparison covers both results.
  EXPECT_EQ(ext ? *ext : ext.error(), c.outcome) << c.label;
}

const std::string kUnsupported(image_text::unsupported);
const std::string kDamaged(image_text::damaged);
const std::string kBadSize(image_text::bad_size);

std::vector<ExtensionCase> extension_cases() {
  // Twenty bytes hold the 8-byte signature, the length and type of the first chunk and the width,
  // but not the height. The format is recognised and the header is not readable, so the outcome is
  // damaged and not unsupported.
  std::string truncated_png = png().substr(0, 20);
  // The AVIF rows probe the edges of the box. In "avif after the box" the declared 24 bytes cover
  // two compatible brands, so the appended brand at offset 24 does not count. In "short" the major
  // brand is right, but 16 bytes are declared and only 12 are there. Brands are compared with
  // their case, and a length below 16 or not divisible by 4 is refused even if an avif brand is
  // present.
  return {
      {"png", png(), "png"},
      {"jpeg", str(img::jpeg_bytes(img::gradient(4, 4, true))), "jpg"},
      {"gif", str(img::gif_bytes(img::blocks(2, 2, 1, {{0, 0, 0, 255}, {255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}}))), "gif"},
      {"webp", str(img::webp_lossless(img::gradient(2, 2))), "webp"},
      {"bmp", str(img::bmp_file(1, 1, 24, 0, {}, {0, 0, 255, 0})), "bmp"},
      {"tiff", str(img::tiff_bytes(img::gradient(2, 2))), kUnsupported},
      {"text", "<svg xmlns='http://www.w3.org/2000/svg'/>", kUnsupported},
      {"empty", "", kUnsupported},
      {"ico", std::string("\0\0\1\0\1\0\x10\x10\0\0\1\0\x20\0", 14) + std::string(32, '\0'), kUnsupported},
      {"truncated png", truncated_png, kDamaged},
      {"gif with a 0 x 0 screen", std::string("GIF89a\0\0\0\0\0\0\0;", 14), kBadSize},
      // AVIF: the major brand, or a compatible brand within the box.
      {"avif major", ftyp(16, "avif", {}), "avif"},
      {"avis major", ftyp(16, "avis", {}), "avif"},
      {"avif compatible", ftyp(28, "mif1", {"miaf", "MA1B", "avif"}), "avif"},
      {"avif after the box", ftyp(24, "mif1", {"miaf", "mif1"}) + "avif", kUnsupported},
      {"box not a multiple of 4", ftyp(26, "mif1", {"avif"}, 26), kUnsupported},
      {"box larger than the data", ftyp(32, "avif", {}, 20), kUnsupported},
      {"box below 16", ftyp(12, "avif", {}), kUnsupported},
      {"box of 16 ignores what follows", ftyp(16, "mif1", {"avif"}), kUnsupported},
      {"heic", ftyp(24, "heic", {"mif1", "heic"}), kUnsupported},
      {"avif brand case", ftyp(16, "AVIF", {}), kUnsupported},
      {"short", std::string("\0\0\0\x10" "ftypavif", 12), kUnsupported},
      // A PNG after a file-type box that is not AVIF is still not recognised at offset 0.
      {"png inside a box", ftyp(16, "mif1", {}) + png(), kUnsupported},
  };
}

INSTANTIATE_TEST_SUITE_P(Table, ExtensionTable, ::testing::ValuesIn(extension_cases()));

// ---- image_name ----

struct NameCase {
  const char* address;
  const char* name;
};

class NameTable : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameTable, NameFromTheLastSegment) {
  // The parser percent-encodes the path first, so image_name sees a space as %20 and the bytes E7
  // 8C AB as %E7%8C%AB.
  auto url = kd::url::parse(GetParam().address);
  ASSERT_TRUE(url) << GetParam().address;
  EXPECT_EQ(image_name(*url, "jpg"), GetParam().name) << GetParam().address;
}

const std::string k100(100, 'a');

// The last segment loses everything from its final dot, then characters such as dots, "%" and "!"
// are dropped: "a b.c d.png" is parsed to "a%20b.c%20d.png", cut to "a%20b.c%20d" and reduced to
// "a20bc20d". The query and fragment play no part. If nothing remains, as for "/", "/dir/",
// "/.png" or "/!!!.png", the fixed fallback name is used. Long names are cut before the new
// extension is added.
INSTANTIATE_TEST_SUITE_P(
    Table, NameTable,
    ::testing::Values(
        NameCase{"https://x.test/photos/cat.png", "cat.jpg"},
        NameCase{"https://x.test/photos/cat.png?size=large#top", "cat.jpg"},
        NameCase{"https://x.test/a/b/my-photo_01.final.webp", "my-photo_01final.jpg"},
        NameCase{"https://x.test/photos/cat", "cat.jpg"},
        NameCase{"https://x.test/", "网页图片.jpg"},
        NameCase{"https://x.test", "网页图片.jpg"},
        NameCase{"https://x.test/dir/", "网页图片.jpg"},
        NameCase{"https://x.test/!!!.png", "网页图片.jpg"},
        NameCase{"https://x.test/.png", "网页图片.jpg"},
        NameCase{"https://x.test/caf%C3%A9%20au%20lait.png", "cafC3A920au20lait.jpg"},
        NameCase{"https://x.test/\xE7\x8C\xAB.png", "E78CAB.jpg"},
        NameCase{"https://x.test/a b.c d.png", "a20bc20d.jpg"},
        NameCase{"https://x.test/" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.png",
                 "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.jpg"},
        NameCase{"https://x.test/" "!!!!!" "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
                 "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb.jpg"}));

TEST(ImageName, TheDetectedExtensionDecides) {
  auto url = kd::url::parse("https://x.test/picture.PNG");
  ASSERT_TRUE(url);
  // The suffix in the address is discarded whatever it says; the second argument supplies the new
  // one.
  EXPECT_EQ(image_name(*url, "avif"), "picture.avif");
  EXPECT_EQ(image_name(*url, "gif"), "picture.gif");
}

// ---- Downloads against the fixture ----

TEST(DownloadImage, NamesByTheFinalAddressAndTheDetectedFormat) {
  const std::string jpeg = str(img::jpeg_bytes(img::gradient(4, 4, true)));
  // Three hints disagree on purpose: the first address says gif, the final address and
  // Content-Type say png, and the bytes are JPEG. The name comes from the final address, the
  // extension from the bytes.
  FixtureServer server([&](const std::string& path) {
    if (path == "/start.gif") return Answer::redirect("/images/holiday.png?x=1");
    if (path == "/images/holiday.png?x=1") return Answer::with(200, {"Content-Type: image/png"}, jpeg);
    return Answer::with(404, {}, "");
  });
  auto image = download_image(server.url("/start.gif"), test_options());
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->name, "holiday.jpg");
  EXPECT_EQ(image->extension, "jpg");
  EXPECT_EQ(image->bytes, jpeg);
  // Only the client's own headers go out.
  auto requests = server.requests();
  // One request per hop, so requests[1] is the one sent after the redirect; it must carry the same
  // client headers as a first request.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].find("User-Agent: KelpDawn/0.1"), std::string::npos);
  EXPECT_NE(requests[1].find("Accept: */*"), std::string::npos);
}

TEST(DownloadImage, ContentTypes) {
  const std::string png_bytes = png();
  struct Case {
    std::vector<std::string> headers;
    std::string outcome;
  };
  const std::string kDocument(image_text::document);
  // The body is the same valid PNG each time, so the header alone decides. Only SVG, HTML and
  // XHTML media types are refused, compared without regard to case, outer spaces or parameters.
  // "text/html2" is a different type, and an unreadable header is no reason to refuse.
  const std::vector<Case> cases = {
      {{}, "png"},
      {{"Content-Type: application/octet-stream"}, "png"},
      {{"Content-Type: text/plain"}, "png"},
      {{"Content-Type: image/svg+xml"}, kDocument},
      {{"Content-Type: IMAGE/SVG+XML; charset=utf-8"}, kDocument},
      {{"Content-Type: text/html"}, kDocument},
      {{"Content-Type:  Application/XHTML+XML "}, kDocument},
      {{"Content-Type: text/html2"}, "png"},
      {{"Content-Type: text/h\xC3\xA9ml"}, "png"},
  };
  for (const auto& c : cases) {
    FixtureServer server([&](const std::string&) { return Answer::with(200, c.headers, png_bytes); });
    auto image = download_image(server.url("/a"), test_options());
    EXPECT_EQ(image ? image->extension : image.error(), c.outcome) << (c.headers.empty() ? "none" : c.headers[0]);
  }
}

TEST(DownloadImage, StatusTexts) {
  FixtureServer server([](const std::string& path) {
    if (path == "/missing") return Answer::with(404, {"Content-Type: image/png"}, "x");
    if (path == "/error") return Answer::with(500, {}, "x");
    return Answer::with(302, {}, "x");  // a redirect status without a Location
  });
  // "/stay" shows that a redirect status without a target counts as a final answer and is reported
  // like any other bad status.
  for (auto [path, text] : std::vector<std::pair<std::string, std::string>>{
           {"/missing", "网站未提供图片（HTTP 404）"}, {"/error", "网站未提供图片（HTTP 500）"},
           {"/stay", "网站未提供图片（HTTP 302）"}}) {
    auto image = download_image(server.url(path), test_options());
    ASSERT_FALSE(image) << path;
    EXPECT_EQ(image.error(), text);
  }
}

TEST(DownloadImage, SixtyFourMebibytesAtMost) {
  const std::string head = png();
  FixtureServer server([&](const std::string& path) {
    // The last argument is the number of filler bytes after the head, so head and filler together
    // make exactly the limit; the "/over" answer has one byte more.
    if (path == "/exact") return Answer::with(200, {"Content-Type: image/png"}, head, kMaxWebImageBytes - head.size());
    if (path == "/over") return Answer::with(200, {}, head, kMaxWebImageBytes + 1 - head.size());
    if (path == "/chunked-over") {
      // With the length header replaced, the excess can be noticed only by counting bytes as they
      // arrive.
      Answer a = Answer::with(200, {}, head, kMaxWebImageBytes + 4096);
      a.head = "HTTP/1.1 200 OK\r\nConnection: close";  // no declared length: read until closed
      return a;
    }
    // Declares one byte too many and sends nothing.
    Answer a;
    // Since no body follows, the size text can come only from the declared length; if the body
    // were read first, this would look like a broken transfer.
    a.head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kMaxWebImageBytes + 1) + "\r\nConnection: close";
    a.close_early = true;
    return a;
  });
  // 64 MiB over loopback takes a while on a loaded machine (mostly waiting to be scheduled): the
  // bound on the whole download is not what this test is about, so it only has to outlast the
  // slowest transfer.
  ClientOptions options = test_options();
  options.total_timeout = std::chrono::minutes(2);
  auto exact = download_image(server.url("/exact"), options);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->bytes.size(), kMaxWebImageBytes);
  EXPECT_EQ(exact->extension, "png");

  for (std::string path : {"/over", "/chunked-over", "/declared"}) {
    auto image = download_image(server.url(path), options);
    ASSERT_FALSE(image) << path;
    EXPECT_EQ(image.error(), "网页图片不能超过 64 MB") << path;
  }
}

TEST(DownloadImage, FailureTexts) {
  FixtureServer server([](const std::string& path) {
    // "/r/4" redirects through /r/3, /r/2 and /r/1 to /r/0, which serves the image; hence the name
    // "0.png" below.
    if (path.starts_with("/r/")) {
      int n = std::stoi(path.substr(3));
      return n > 0 ? Answer::redirect("/r/" + std::to_string(n - 1)) : Answer::with(200, {}, png());
    }
    if (path == "/private") return Answer::redirect("http://10.0.0.1/a.png");
    if (path == "/hang") {
      Answer a;
      a.hang = true;
      return a;
    }
    if (path == "/broken") {
      // Ten real bytes with 5000 more announced, then the connection closes: a transfer that
      // breaks off, not a damaged picture.
      Answer a = Answer::with(200, {}, png().substr(0, 10), 5000);
      a.close_early = true;
      return a;
    }
    if (path == "/tiff") return Answer::with(200, {}, str(img::tiff_bytes(img::gradient(2, 2))));
    return Answer::with(404, {}, "");
  });
  // The test policy admits neither address, so this name resolves but leaves nothing to connect
  // to.
  TableResolver resolver(TableResolver::Table{{"private.test", {"10.0.0.1", "127.0.0.2"}}});
  auto options = test_options(&resolver);
  // Successes get the prefix "ok:", so a file name can never pass for an error text.
  auto text_of = [&](const std::string& address, const ClientOptions& o) {
    auto image = download_image(address, o);
    return image ? std::string("ok:") + image->name : image.error();
  };
  EXPECT_EQ(text_of(server.url("/r/4"), options), "ok:0.png");
  // Four redirects are followed and the fifth is refused. A redirect to a forbidden address shares
  // this text, so the user is not told which rule stopped it.
  EXPECT_EQ(text_of(server.url("/r/5"), options), "图片重定向无效或次数过多");
  EXPECT_EQ(text_of(server.url("/private"), options), "图片重定向无效或次数过多");
  EXPECT_EQ(text_of("http://private.test:" + std::to_string(server.port()) + "/", options),
            "无法下载图片，请检查网络或网站访问限制");
  // A name without an allowed address and a name that does not resolve end in the same general
  // text.
  EXPECT_EQ(text_of("http://nowhere.test/", options), "无法下载图片，请检查网络或网站访问限制");
  EXPECT_EQ(text_of(server.url("/broken"), options), "图片下载未完成，请重试");
  EXPECT_EQ(text_of(server.url("/tiff"), options), "下载内容不是支持的图片格式");
  EXPECT_EQ(text_of("http://0x7f000002/a.png", options), "不支持访问本机或局域网地址");
  EXPECT_EQ(text_of("ftp://127.0.0.1/a.png", options), "仅支持不含登录凭据的 HTTP 或 HTTPS 图片地址");
  EXPECT_EQ(text_of("not an address", options), "图片地址无效");
  EXPECT_EQ(text_of("http://x.test/" + std::string(33'000, 'a'), options), "图片地址过长");

  auto short_deadline = options;
  // Far below the 2-second connect limit, so the bound on the whole download is what ends the
  // wait.
  short_deadline.total_timeout = std::chrono::milliseconds(300);
  EXPECT_EQ(text_of(server.url("/hang"), short_deadline), "下载超时，请重试");
}

}  // namespace
