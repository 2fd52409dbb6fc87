// Reduced copies of pictures through the "asset" and "cloudasset" schemes as the web view asks
// for them: made on the media queue, so saves, loads and plain media never wait behind them; work
// whose requester has gone is dropped; account pictures are read from their file, never whole into
// memory; hostile pictures are refused.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <vector>

#include <zlib.h>

#include "app/harness.hpp"
#include "app/schemes/schemes.hpp"
#include "core/json.hpp"
#include "core/tasks.hpp"
#include "imaging/fixtures.hpp"
#include "imaging/imaging.hpp"
#include "imaging/rendition.hpp"

namespace kd::app {
namespace {

namespace fs = std::filesystem;
using imaging::testing::Bytes;
using json::Value;

const std::string kOrigin = "kdapp://localhost";

std::string encoded(const fs::path& p) {
  std::string out;
  for (unsigned char c : p.string()) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

void write_bytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// Answers kept as they come, from any thread.
struct Answers {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<platform::SchemeResponse> got;
  platform::Responder responder() {
    return [this](platform::SchemeResponse r) {
      std::lock_guard lock(mutex);
      got.push_back(std::move(r));
      changed.notify_all();
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return got.size();
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return got.size() >= n; });
  }
};

// Holds every worker of the media queue until released (and releases them at the latest when
// the test ends). The latches are shared with the held jobs: a worker woken by the release may
// still be inside the latch when the test goes on, so they outlive this object.
class MediaQueueHeld {
 public:
  MediaQueueHeld()
      : started_(std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(tasks::media_queue().thread_count()))) {
    for (std::size_t i = 0; i < tasks::media_queue().thread_count(); ++i) {
      tasks::media_queue().post({[started = started_, gate = gate_] {
                                   started->count_down();
                                   gate->wait();
                                 },
                                 {}, nullptr});
    }
    started_->wait();
  }
  ~MediaQueueHeld() { release(); }
  void release() {
    if (!released_.exchange(true)) gate_->count_down();
  }

 private:
  std::shared_ptr<std::latch> started_;
  std::shared_ptr<std::latch> gate_ = std::make_shared<std::latch>(1);
  std::atomic<bool> released_{false};
};

class PictureCopies : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h.setup_local_library(dir.path()));
    assets = *h.state->assets_dir;
    write_bytes(assets / "big.png", imaging::testing::png_bytes(imaging::testing::gradient(600, 400, true)));
    imaging::clear_rendition_cache();
  }

  platform::SchemeRequest asset(const std::string& name, const std::string& query) {
    platform::SchemeRequest r;
    r.method = "GET";
    r.path = "/" + encoded(assets / name);
    r.query = query;
    r.uri = "asset://localhost" + r.path + (query.empty() ? "" : "?" + query);
    return r;
  }

  test::TempDir dir;
  test::Harness h;
  fs::path assets;
};

TEST_F(PictureCopies, SavesLoadsAndPlainMediaNeverWaitBehindCopiesBeingMade) {
  auto scope = h.services->asset_scope_handle();
  const std::uint64_t made_before = imaging::renditions_made();
  Answers copies;
  {
    MediaQueueHeld held;
    // More requests for copies than the blocking pool has threads to start with.
    for (int i = 0; i < 64; ++i) handle_asset(scope, kOrigin, asset("big.png", "rendition=64"), copies.responder());
    // While every one of them waits, a save, a load and the file itself are answered.
    Value doc{{"schemaVersion", 2u}, {"activeProjectId", "p1"},
              {"projects", Value::array({Value{{"id", "p1"},
                                               {"name", "Board"},
                                               {"createdAt", "2026-01-01T00:00:00.000Z"},
                                               {"updatedAt", "2026-01-01T00:00:00.000Z"},
                                               {"viewport", Value{{"x", 0}, {"y", 0}, {"zoom", 1}}},
                                               {"items", Value::array()}}})}};
    EXPECT_EQ(test::text(h.call("save_workspace", Value{{"workspace", doc}})), "null");
    EXPECT_FALSE(h.call("load_workspace", test::obj("{}")).is_error());
    Answers plain;
    handle_asset(scope, kOrigin, asset("big.png", ""), plain.responder());
    ASSERT_TRUE(plain.wait_for(1));
    EXPECT_EQ(plain.got[0].status, 200);
    EXPECT_EQ(copies.count(), 0u);
  }
  ASSERT_TRUE(copies.wait_for(64));
  for (const auto& r : copies.got) {
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(platform::header_value(r.headers, "content-type"), "image/png");
  }
  // One copy made; the other requests took it.
  EXPECT_EQ(imaging::renditions_made(), made_before + 1);
  imaging::MemorySource png(copies.got[0].body);
  auto size = imaging::read_header(imaging::Format::png, png);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (imaging::Size{64, 43}));
}

TEST_F(PictureCopies, ACopyWhoseRequesterHasGoneIsNotMade) {
  auto scope = h.services->asset_scope_handle();
  const std::uint64_t made_before = imaging::renditions_made();
  Answers answers;
  {
    MediaQueueHeld held;
    auto gone = asset("big.png", "rendition=64");
    gone.abandoned = std::make_shared<std::atomic<bool>>(false);
    auto flag = gone.abandoned;
    handle_asset(scope, kOrigin, std::move(gone), answers.responder());
    // On the queue once the blocking pool has read the picture's header.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (tasks::media_queue().waiting() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(tasks::media_queue().waiting(), 1u);
    EXPECT_EQ(answers.count(), 0u);
    *flag = true;
  }
  ASSERT_TRUE(answers.wait_for(1));
  EXPECT_EQ(answers.got[0].status, 503);
  EXPECT_EQ(imaging::renditions_made(), made_before);
}

TEST_F(PictureCopies, HostilePicturesAreRefusedAndTheFileItselfIsStillServed) {
  write_bytes(assets / "wide.png",
              imaging::testing::png_from_chunks({{"IHDR", imaging::testing::png_ihdr(268'435'456u, 1)},
                                                 {"IDAT", imaging::testing::png_idat({0})},
                                                 {"IEND", {}}}));
  write_bytes(assets / "huge.png",
              imaging::testing::png_from_chunks({{"IHDR", imaging::testing::png_ihdr(100'000, 100'000, 1, 0)},
                                                 {"IDAT", imaging::testing::png_idat({0})},
                                                 {"IEND", {}}}));
  auto scope = h.services->asset_scope_handle();
  for (const char* name : {"wide.png", "huge.png"}) {
    SCOPED_TRACE(name);
    auto refused = asset_response(*scope, kOrigin, asset(name, "rendition=256x256"));
    EXPECT_EQ(refused.status, 413);
    auto file = asset_response(*scope, kOrigin, asset(name, ""));
    EXPECT_EQ(file.status, 200);
  }
}

// What the web view would decode itself, were it served as it is: an animated PNG declaring
// 2,147,483,647 frames (one present) comes as a still PNG of its pixels; a JPEG of 501 scans is
// refused as a picture that cannot be read. The files themselves are still served.
TEST_F(PictureCopies, PicturesTheWebViewMustNotDecodeComeStillOrNotAtAll) {
  Bytes actl, fctl;
  imaging::testing::put_be32(actl, 0x7fffffffu);
  imaging::testing::put_be32(actl, 0);
  for (std::uint32_t v : {0u, 64u, 64u, 0u, 0u}) imaging::testing::put_be32(fctl, v);
  fctl.insert(fctl.end(), {0, 1, 0, 10, 0, 0});
  Bytes rows;
  for (int y = 0; y < 64; ++y) {
    rows.push_back(0);
    for (int x = 0; x < 64; ++x) rows.insert(rows.end(), {200, 100, 50, 255});
  }
  const Bytes animation = imaging::testing::png_from_chunks({{"IHDR", imaging::testing::png_ihdr(64, 64)},
                                                             {"acTL", actl},
                                                             {"fcTL", fctl},
                                                             {"IDAT", imaging::testing::png_idat(rows)},
                                                             {"IEND", {}}});
  write_bytes(assets / "frames.png", animation);
  write_bytes(assets / "scans.jpg", imaging::testing::jpeg_grey_scans(64, 64, 500));
  auto scope = h.services->asset_scope_handle();

  auto still = asset_response(*scope, kOrigin, asset("frames.png", "rendition=256"));
  ASSERT_EQ(still.status, 200) << still.body;
  EXPECT_EQ(platform::header_value(still.headers, "content-type"), "image/png");
  imaging::MemorySource copy(still.body);
  EXPECT_EQ(imaging::png_animation(copy), imaging::PngAnimation::none);
  auto pixels = imaging::decode(imaging::Format::png, copy, {});
  ASSERT_TRUE(pixels) << pixels.error().text;
  EXPECT_EQ(pixels->width, 64u);
  EXPECT_EQ(imaging::testing::pixel(*pixels, 10, 10), (imaging::testing::Rgba{200, 100, 50, 255}));

  auto refused = asset_response(*scope, kOrigin, asset("scans.jpg", "rendition=256"));
  EXPECT_EQ(refused.status, 415);
  EXPECT_EQ(refused.body, "JPEG decoding failed: more than 500 scans");

  for (const char* name : {"frames.png", "scans.jpg"}) EXPECT_EQ(asset_response(*scope, kOrigin, asset(name, "")).status, 200);
}

// A picture whose copy cannot fit in memory is refused when its request is planned: its answer
// never waits for the media queue, however busy that is.
TEST_F(PictureCopies, APictureThatCannotFitIsRefusedWithoutWaitingForTheQueue) {
  write_bytes(assets / "wide.png",
              imaging::testing::png_from_chunks({{"IHDR", imaging::testing::png_ihdr(268'435'456u, 1)},
                                                 {"IDAT", imaging::testing::png_idat({0})},
                                                 {"IEND", {}}}));
  auto scope = h.services->asset_scope_handle();
  Answers answers;
  MediaQueueHeld held;
  handle_asset(scope, kOrigin, asset("wide.png", "rendition=256"), answers.responder());
  ASSERT_TRUE(answers.wait_for(1));
  EXPECT_EQ(answers.got[0].status, 413);
  EXPECT_EQ(tasks::media_queue().waiting(), 0u);
}

// Account media in the account workspace of generation 7.
class AccountPictureCopies : public PictureCopies {
 protected:
  void SetUp() override {
    PictureCopies::SetUp();
    ASSERT_TRUE(h.enter_account_workspace(7));
    auto lease = (*h.state->scope_runtime)->scope(7);
    ASSERT_TRUE(lease);
    account_assets = lease->directory / "assets";
    fs::create_directories(account_assets);
  }

  platform::SchemeResponse get(const std::string& name, const std::string& query) {
    platform::SchemeRequest r;
    r.method = "GET";
    r.path = "/7%2F" + name;
    r.query = query;
    r.uri = "cloudasset://localhost" + r.path + (query.empty() ? "" : "?" + query);
    Answers answers;
    handle_cloudasset(h.state.get(), kOrigin, std::move(r), answers.responder());
    EXPECT_TRUE(answers.wait_for(1));
    return std::move(answers.got.at(0));
  }

  fs::path account_assets;
};

constexpr const char* kId = "6f1c2a44-3b5e-4d2a-9c8f-0e1d2c3b4a59";

TEST_F(AccountPictureCopies, AVideoAskedForACopyIsServedAsItIsNeverReadWhole) {
  const std::string name = std::string(kId) + ".mp4";
  {
    std::ofstream out(account_assets / name, std::ios::binary);
    out << std::string(3 << 20, 'v');
  }
  auto r = get(name, "rendition=256");
  EXPECT_EQ(r.status, 200);
  // The whole file streams out one part at a time; nothing of it was gathered first.
  EXPECT_TRUE(r.stream);
  EXPECT_EQ(r.body, "");
}

// A picture's kind is what its bytes hold, whatever its name says (media are imported by name):
// a PNG named .jpg is reduced as a PNG; bytes no decoder knows are served as they are.
TEST_F(AccountPictureCopies, ACopyIsMadeOfWhatTheBytesHold) {
  const std::string png_as_jpg = std::string(kId) + ".jpg";
  write_bytes(account_assets / png_as_jpg, imaging::testing::png_bytes(imaging::testing::gradient(600, 400, true)));
  auto reduced = get(png_as_jpg, "rendition=64");
  ASSERT_EQ(reduced.status, 200);
  EXPECT_EQ(platform::header_value(reduced.headers, "Content-Type"), "image/png");
  imaging::MemorySource png(reduced.body);
  auto size = imaging::read_header(imaging::Format::png, png);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (imaging::Size{64, 43}));

  const std::string text_as_png = std::string(kId).substr(0, 35) + "1.png";
  {
    std::ofstream out(account_assets / text_as_png, std::ios::binary);
    out << std::string(1 << 20, 't');
  }
  auto as_is = get(text_as_png, "rendition=64");
  EXPECT_EQ(as_is.status, 200);
  EXPECT_TRUE(as_is.stream);
}

TEST_F(AccountPictureCopies, APictureIsReducedFromItsFileWhateverItsSize) {
  // A 600 × 400 PNG made 65 MiB by an ancillary chunk: more than a reply without a range may
  // carry, so only a copy read from the file itself can be made.
  const Bytes picture = imaging::testing::png_bytes(imaging::testing::gradient(600, 400, true));
  const std::size_t after_header = 8 + 25;
  const std::uint32_t filler = 65u << 20;
  const std::string name = std::string(kId) + ".png";
  {
    std::ofstream out(account_assets / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(picture.data()), after_header);
    const std::string type = "zzZz";
    const std::string zeros(1 << 20, '\0');
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
    const unsigned char length[4] = {static_cast<unsigned char>(filler >> 24), static_cast<unsigned char>(filler >> 16),
                                     static_cast<unsigned char>(filler >> 8), static_cast<unsigned char>(filler)};
    out.write(reinterpret_cast<const char*>(length), 4);
    out << type;
    for (std::uint32_t done = 0; done < filler; done += static_cast<std::uint32_t>(zeros.size())) {
      out << zeros;
      crc = crc32(crc, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size()));
    }
    const unsigned char sum[4] = {static_cast<unsigned char>(crc >> 24), static_cast<unsigned char>(crc >> 16),
                                  static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)};
    out.write(reinterpret_cast<const char*>(sum), 4);
    out.write(reinterpret_cast<const char*>(picture.data() + after_header),
              static_cast<std::streamsize>(picture.size() - after_header));
  }
  ASSERT_GT(fs::file_size(account_assets / name), 65u << 20);
  auto r = get(name, "rendition=64");
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(r.stream);
  EXPECT_EQ(platform::header_value(r.headers, "Content-Type"), "image/png");
  imaging::MemorySource png(r.body);
  auto size = imaging::read_header(imaging::Format::png, png);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (imaging::Size{64, 43}));

  // A hostile picture is refused; nothing outside the account workspace is served.
  write_bytes(account_assets / (std::string(kId).substr(0, 35) + "0.png"),
              imaging::testing::png_from_chunks({{"IHDR", imaging::testing::png_ihdr(268'435'456u, 1)},
                                                 {"IDAT", imaging::testing::png_idat({0})},
                                                 {"IEND", {}}}));
  EXPECT_EQ(get(std::string(kId).substr(0, 35) + "0.png", "rendition=256x256").status, 413);
  ASSERT_TRUE(h.enter_account_workspace(8));
  EXPECT_EQ(get(name, "rendition=64").status, 403);
}

// Every file under `root` with its size and modification time.
std::map<std::string, std::string> files_under(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const auto stamp = entry.last_write_time().time_since_epoch().count();
    out[entry.path().string()] = std::to_string(entry.file_size()) + "@" + std::to_string(stamp);
  }
  return out;
}

// A board shown again in the same run: its pictures come from the copies already made, kept in
// memory; nothing is written to the data folder (which the account's media usage would count).
TEST_F(AccountPictureCopies, APictureShownAgainComesFromItsCopyInMemoryAndNothingIsWritten) {
  const std::string name = std::string(kId) + ".png";
  write_bytes(account_assets / name, imaging::testing::png_bytes(imaging::testing::gradient(600, 400, true)));
  auto scope = h.services->asset_scope_handle();
  const auto local = [&](const std::string& query) {
    Answers answers;
    handle_asset(scope, kOrigin, asset("big.png", query), answers.responder());
    EXPECT_TRUE(answers.wait_for(1));
    return std::move(answers.got.at(0));
  };
  const auto account = [&](const std::string& query) { return get(name, query); };
  const std::vector<std::pair<const char*, std::function<platform::SchemeResponse(const std::string&)>>> schemes = {
      {"asset", local}, {"cloudasset", account}};
  const auto before = files_under(dir.path());
  for (const auto& [scheme, fetch] : schemes) {
    SCOPED_TRACE(scheme);
    const std::uint64_t made_before = imaging::renditions_made();
    auto first = fetch("rendition=128x64");
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(imaging::renditions_made(), made_before + 1);
    for (int again = 0; again < 3; ++again) {
      auto shown = fetch("rendition=128x64");
      ASSERT_EQ(shown.status, 200);
      EXPECT_EQ(shown.body, first.body);
    }
    EXPECT_EQ(imaging::renditions_made(), made_before + 1);
  }
  EXPECT_EQ(files_under(dir.path()), before);
}

}  // namespace
}  // namespace kd::app
