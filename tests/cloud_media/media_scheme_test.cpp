// The "cloudasset" request function against a signed-in runtime whose account workspace is active.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "cloud_auth/support.hpp"
#include "cloud_media/media_scheme.hpp"
#include "cloud_media/transfer.hpp"
#include "core/digest.hpp"

namespace kd::cloud_media {
namespace {

namespace fs = std::filesystem;
using namespace cloud_auth::testing;

// Calls the request function directly and checks status, headers and body of its replies. The
// fixture switches a signed-in runtime to the cloud workspace, and file, url and get then create
// an asset, build its address from the current generation and send the request. The generation in
// the address has to match the runtime's, so a test that changes the session must update its own
// copy before new addresses work. Replies carry their content either in body or in a stream that
// is pulled piece by piece.
constexpr std::string_view kUuid = "6f1c2a44-3b5e-4d2a-9c8f-0e1d2c3b4a59";
// The first entry has a second role: it is the allowed origin named in a reply to a request
// without an Origin header.
const std::vector<std::string> kOrigins = {"kdapp://localhost", "http://kdapp.localhost", "https://kdapp.localhost"};

// The i / 7 term keeps the pattern from repeating every 256 bytes; it repeats after 1792. A part
// of 8388608 bytes is 256 more than a multiple of that, so data read one part too far differs from
// what is expected. For example, byte 7 is 917 + 1 = 918, which masks to 150.
std::string patterned_body(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return out;
}

// Sets the workspace mode and generation straight on the locked state, without going through a
// real switch. The tests do the same to imitate session changes.
class CloudMediaScheme : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime = signed_in_runtime(data.path(), vault);
    auto held = runtime->lock();
    ASSERT_TRUE(held);
    (*held)->mode = cloud_auth::WorkspaceMode::cloud;
    // Raises the runtime's generation and keeps the new value, so addresses built by url are
    // current when a test begins.
    generation = ++(*held)->generation;
    assets = account_ns().directory(data.path()) / "assets";
    fs::create_directories(assets);
  }

  // With sparse set, the file is extended by truncate and reads as zeros without its bytes being
  // written, which keeps the files of 64 and 100 MiB cheap. Otherwise it holds the pattern, for
  // tests that compare content.
  fs::path file(const std::string& name, std::uint64_t size, bool sparse = false) {
    if (sparse) {
      std::ofstream(assets / name).close();
      EXPECT_EQ(::truncate((assets / name).c_str(), static_cast<off_t>(size)), 0);
    } else {
      write_file(assets / name, patterned_body(size));
    }
    return assets / name;
  }

  MediaReply get(const std::string& path, MediaHeaders headers = {}, std::string method = "GET",
                 std::optional<std::string> uri = std::nullopt) {
    // The full address follows from the path unless a test passes its own, as the bare "?" case
    // does to make the two differ.
    MediaRequest r{method, uri.value_or("cloudasset://localhost" + path), path, std::move(headers)};
    return respond(runtime, kOrigins, r);
  }

  // The slash between generation and name is percent-encoded: generation 5 gives "/5%2F" followed
  // by the name.
  std::string url(const std::string& name, std::optional<std::uint64_t> gen = std::nullopt) {
    return "/" + std::to_string(gen.value_or(generation)) + "%2F" + name;
  }

  // The body of a reply, a streamed one drained; nothing when the stream ended early.
  static std::optional<std::string> body(MediaReply& r) {
    if (!r.stream) return r.body;
    std::string out;
    // An empty piece marks the proper end of the stream, while no piece at all means it broke off.
    // Mixing up the two would make a cut-off body look complete.
    while (auto piece = r.stream()) {
      if (piece->empty()) return out;
      out += *piece;
    }
    return std::nullopt;
  }

  // Declared before the runtime, as are the folder and the vault, so that they are destroyed after
  // it.
  FixedClock clock;
  TempDir data;
  std::shared_ptr<cloud_auth::MemoryVault> vault = std::make_shared<cloud_auth::MemoryVault>();
  std::shared_ptr<cloud_auth::CloudRuntime> runtime;
  // A copy, not a view: a test that raises the runtime's generation has to raise this one as well.
  std::uint64_t generation = 0;
  fs::path assets;
};

TEST_F(CloudMediaScheme, StatusTable) {
  const std::string mp4 = std::string(kUuid) + ".mp4";
  file(mp4, 20 * 1024 * 1024);
  file(std::string(kUuid) + ".heic", 10);
  file(std::string(kUuid) + ".bin", 10);
  struct Case {
    std::string name;
    std::string path;
    MediaHeaders headers;
    std::string method = "GET";
    int status;
    std::optional<std::string> uri = std::nullopt;
  };
  // The 20 MiB file and the ones ending in .heic and .bin exist, so their 415 is about the type;
  // the .png doesn't, hence 404. The overflow row uses 2 to the power of 64, one more than 64 bits
  // can hold. Two Origin headers are refused even though both name an allowed origin, and two
  // Range headers even though they agree.
  const std::vector<Case> cases = {
      {"stale generation", url(mp4, generation - 1), {}, "GET", 403},
      {"leading zero", "/0" + std::to_string(generation) + "%2F" + mp4, {}, "GET", 400},
      {"sign", "/+" + std::to_string(generation) + "%2F" + mp4, {}, "GET", 400},
      {"overflow", "/18446744073709551616%2F" + mp4, {}, "GET", 400},
      {"literal slash", "/" + std::to_string(generation) + "/" + mp4, {}, "GET", 200},
      {"extra slash", url(mp4) + "%2Fx", {}, "GET", 400},
      {"no slash", "/" + std::to_string(generation), {}, "GET", 400},
      {"bad escape", url(mp4) + "%G1", {}, "GET", 400},
      {"not utf-8", url(mp4) + "%FF", {}, "GET", 400},
      {"upper-case extension", url(std::string(kUuid) + ".PNG"), {}, "GET", 400},
      {"heic", url(std::string(kUuid) + ".heic"), {}, "GET", 415},
      {"no media type", url(std::string(kUuid) + ".bin"), {}, "GET", 415},
      {"missing", url(std::string(kUuid) + ".png"), {}, "GET", 404},
      {"bare query", url(mp4), {}, "GET", 400, "cloudasset://localhost" + url(mp4) + "?"},
      {"post", url(mp4), {}, "POST", 405},
      {"foreign origin", url(mp4), {{"origin", "https://evil.example"}}, "GET", 403},
      {"two origins", url(mp4), {{"origin", "kdapp://localhost"}, {"origin", "kdapp://localhost"}}, "GET", 403},
      {"whole file of 20 MiB", url(mp4), {}, "GET", 200},
      {"two ranges", url(mp4), {{"range", "bytes=0-1,3-4"}}, "GET", 416},
      {"space", url(mp4), {{"range", "bytes= 0-1"}}, "GET", 416},
      {"items", url(mp4), {{"range", "items=0-1"}}, "GET", 416},
      {"two range headers", url(mp4), {{"range", "bytes=0-1"}, {"range", "bytes=0-1"}}, "GET", 416},
      {"non-ascii range", url(mp4), {{"range", "bytes=0-1\x80"}}, "GET", 416},
  };
  for (const auto& c : cases) {
    auto r = get(c.path, c.headers, c.method, c.uri);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.header("Cache-Control"), "no-store") << c.name;
    // The name picks out the two origin rows, as the stale generation is a 403 too. A refused
    // origin must not be told that it may read the reply.
    if (c.status == 403 && c.name.find("origin") != std::string::npos) {
      EXPECT_FALSE(r.header("Access-Control-Allow-Origin")) << c.name;
    }
    // Refusals have neither a body nor a stream, and say so with a length of 0.
    if (c.status >= 400) {
      EXPECT_EQ(r.header("Content-Length"), "0") << c.name;
      EXPECT_TRUE(r.body.empty() && !r.stream) << c.name;
    }
  }
}

TEST_F(CloudMediaScheme, HeadersOfARangeAndOfRefusals) {
  const std::string mp4 = std::string(kUuid) + ".mp4";
  file(mp4, 20 * 1024 * 1024);
  // An open-ended range is cut to one part: of 20971520 bytes the reply carries 0 to 8388607, and
  // the client has to ask again for the rest.
  auto r = get(url(mp4), {{"range", "bytes=0-"}, {"origin", "https://kdapp.localhost"}});
  ASSERT_EQ(r.status, 206);
  const MediaHeaders expected = {{"Cache-Control", "no-store"},
                                 {"X-Content-Type-Options", "nosniff"},
                                 {"Accept-Ranges", "bytes"},
                                 {"Vary", "Origin"},
                                 {"Content-Length", "8388608"},
                                 {"Access-Control-Allow-Origin", "https://kdapp.localhost"},
                                 {"Access-Control-Expose-Headers", "Content-Length, Content-Range, Accept-Ranges"},
                                 {"Content-Type", "video/mp4"},
                                 {"Content-Range", "bytes 0-8388607/20971520"}};
  EXPECT_EQ(r.headers, expected);
  EXPECT_EQ(r.body, patterned_body(20 * 1024 * 1024).substr(0, 8388608));

  auto post = get(url(mp4), {}, "POST");
  EXPECT_EQ(post.header("Allow"), "GET, HEAD");
  EXPECT_EQ(post.header("Access-Control-Allow-Origin"), "kdapp://localhost");

  // Bypasses get, which would pass the fixture's runtime. Without a runtime the reply has a single
  // header.
  auto none = respond(nullptr, kOrigins, MediaRequest{"GET", "cloudasset://localhost" + url(mp4), url(mp4), {}});
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.headers, (MediaHeaders{{"Cache-Control", "no-store"}}));
}

TEST_F(CloudMediaScheme, RangeStrings) {
  const std::string wav = std::string(kUuid) + ".wav";
  const std::string bytes = patterned_body(50);
  write_file(assets / wav, bytes);
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  };
  // The file has 50 bytes. A suffix of 100 is cut to the whole file but stays a 206, and 48-1000
  // ends at byte 49. Leading zeros are accepted here, unlike in the generation of an address. A
  // start past the end, an empty suffix, a reversed range or a missing dash gives 416 with the
  // size, so that the client can correct itself.
  const std::vector<Case> cases = {
      {"bytes=-100", 206, "bytes 0-49/50", bytes},
      {"bytes=100-", 416, "bytes */50", ""},
      {"bytes=0-0", 206, "bytes 0-0/50", bytes.substr(0, 1)},
      {"bytes=48-1000", 206, "bytes 48-49/50", bytes.substr(48)},
      {"bytes=007-009", 206, "bytes 7-9/50", bytes.substr(7, 3)},
      {"bytes=-0", 416, "bytes */50", ""},
      {"bytes=5-3", 416, "bytes */50", ""},
      {"bytes=-", 416, "bytes */50", ""},
      {"bytes=3", 416, "bytes */50", ""},
  };
  for (const auto& c : cases) {
    auto r = get(url(wav), {{"range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.header("Content-Range"), c.content_range) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size())) << c.range;
  }
}

TEST_F(CloudMediaScheme, WholeFilesUpTo64MiBStreamOnePartAtATime) {
  const std::string limit = std::string(kUuid) + ".mov";
  const std::string above = "0a9b8c7d-6e5f-4a3b-8c1d-2e3f4a5b6c7d.mov";
  const std::string huge = "1a9b8c7d-6e5f-4a3b-8c1d-2e3f4a5b6c7d.mov";
  // Exactly at the limit; the next file is one byte above it, so the pair pins down the boundary.
  file(limit, kMaxWholeReply, true);
  file(above, kMaxWholeReply + 1, true);
  file(huge, 100 * 1024 * 1024, true);

  auto whole = get(url(limit));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("Content-Length"), std::to_string(kMaxWholeReply));
  EXPECT_FALSE(whole.header("Content-Range"));
  ASSERT_TRUE(whole.stream);
  std::uint64_t total = 0;
  std::size_t largest = 0;
  // The loop also ends when the stream breaks off, so it is the total below that proves the file
  // came through in full.
  while (auto piece = whole.stream()) {
    if (piece->empty()) break;
    total += piece->size();
    largest = std::max(largest, piece->size());
  }
  EXPECT_EQ(total, kMaxWholeReply);
  EXPECT_LE(largest, kPartBytes);

  // Without a Range header, a file above the limit isn't cut short but refused, with its size in
  // Content-Range so that the client can switch to ranges.
  auto refused = get(url(above));
  EXPECT_EQ(refused.status, 416);
  EXPECT_EQ(refused.header("Content-Range"), "bytes */" + std::to_string(kMaxWholeReply + 1));

  // HEAD sends no content, so the limit doesn't apply and the full 104857600 bytes are reported.
  auto head = get(url(huge), {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "104857600");
  EXPECT_TRUE(head.body.empty());
  EXPECT_FALSE(head.stream);
}

TEST_F(CloudMediaScheme, AnySessionChangeClosesTheMedia) {
  const std::string png = std::string(kUuid) + ".png";
  file(png, 3 * 1024 * 1024);
  // Shows that the address works, so the refusals that follow come from the changes made in
  // between.
  ASSERT_EQ(get(url(png)).status, 200);

  // A switch between the head and the body of a whole-file reply ends the body early.
  auto streaming = get(url(png));
  ASSERT_TRUE(streaming.stream);
  {
    // The lock is released at the end of the block, before the stream is read on.
    auto held = runtime->lock();
    ++(*held)->generation;
  }
  EXPECT_FALSE(body(streaming));
  EXPECT_EQ(get(url(png)).status, 403);
  // Catches up with the runtime. The same file is served again under the new address, so only the
  // old address had become invalid.
  generation += 1;
  EXPECT_EQ(get(url(png)).status, 200);

  // The local workspace active: every URL is refused.
  {
    auto held = runtime->lock();
    (*held)->mode = cloud_auth::WorkspaceMode::local;
  }
  EXPECT_EQ(get(url(png)).status, 403);
  {
    auto held = runtime->lock();
    (*held)->mode = cloud_auth::WorkspaceMode::cloud;
  }
  // An expired session.
  clock.set(kNow + 7200);
  EXPECT_EQ(get(url(png)).status, 403);
  // Back to a valid time, so that the 404s below aren't hidden by the refusal of an expired
  // session.
  clock.set(kNow);
  // A file deleted between two range requests.
  EXPECT_EQ(get(url(png), {{"range", "bytes=0-9"}}).status, 206);
  fs::remove(assets / png);
  EXPECT_EQ(get(url(png), {{"range", "bytes=10-19"}}).status, 404);
  // A link in the asset folder is never followed.
  file("target.png", 10);
  // The link takes the name just freed and points to a real file in the same folder, so the 404
  // comes from it being a link and not from a missing target.
  fs::create_symlink(assets / "target.png", assets / png);
  EXPECT_EQ(get(url(png)).status, 404);
}

}  // namespace
}  // namespace kd::cloud_media
