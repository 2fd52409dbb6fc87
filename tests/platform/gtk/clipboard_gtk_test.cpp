// The GTK clipboard under a real display (run under Xvfb): text with its HTML flavour, files and
// an image written and read back in one process, from a worker thread while the main thread runs
// the GLib main loop, as the clipboard commands use it; and the paste decision on top of it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "clipboard/clipboard.hpp"
#include "imaging/fixtures.hpp"
#include "imaging/imaging.hpp"
#include "platform/gtk/gtk_page_clipboard.hpp"
#include "platform/gtk/gtk_pasteboard.hpp"
#include "support/temp_files.hpp"

namespace {

namespace fs = std::filesystem;
namespace cb = kd::clipboard;
using kd::json::Value;
using kd::platform::PasteboardWrite;

using kd::test_support::TempDir;

// Builds an equal value on each call, so comparing pasted items with items() checks their content.
Value items() {
  Value item = {{"id", "t1"}, {"type", "text"}, {"title", ""}, {"createdAt", ""}, {"x", 0},
                {"y", 0},     {"width", 10},    {"height", 10}, {"content", "hello"}};
  return Value::array({item});
}

// Runs as a GLib source callback. Returning G_SOURCE_REMOVE makes it fire once.
gboolean quit_loop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

// Each test gets its own pasteboard object, but the system clipboard behind it is shared and keeps
// its contents between tests. A test must therefore put there what it wants to read, either
// through `board` or, as a foreign owner, through offer_raw.
class GtkClipboardTest : public ::testing::Test {
 protected:
  // gtk_init_check reports a missing display instead of ending the process, so SetUp can fail each
  // test with a clear message.
  static void SetUpTestSuite() { display_ready = gtk_init_check(nullptr, nullptr); }

  void SetUp() override {
    ASSERT_TRUE(display_ready) << "no display: run under xvfb-run";
    board = std::make_unique<kd::platform::gtk::GtkPasteboard>(std::chrono::seconds(20));
  }

  // Runs `body` on a worker thread while this (the main) thread runs the main loop.
  void on_worker(const std::function<void()>& body) {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::thread worker([&] {
      // A failed ASSERT inside `body` returns from `body` alone. The quit below is still posted,
      // and the test goes on after on_worker.
      body();
      // The quit is posted as an idle source so that the loop itself runs it. A direct
      // g_main_loop_quit from a body that ends before g_main_loop_run has begun would be lost,
      // because starting the loop marks it as running again.
      g_idle_add(quit_loop, loop);
    });
    const guint watchdog = g_timeout_add_seconds(60, quit_loop, loop);
    g_main_loop_run(loop);
    worker.join();
    // The timeout holds a pointer to the loop, so it has to go before the loop is released;
    // otherwise it could fire in a later test.
    g_source_remove(watchdog);
    g_main_loop_unref(loop);
  }

  // What the clipboard delivers for `target`, asked on the main thread.
  static std::optional<std::string> contents(const char* target) {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // This call runs a nested main loop until the owner answers, so it needs no on_worker around
    // it.
    GtkSelectionData* data = gtk_clipboard_wait_for_contents(clipboard, gdk_atom_intern(target, FALSE));
    if (data == nullptr) return std::nullopt;
    std::optional<std::string> out;
    // A negative length means that the target was not delivered. Length 0 is a valid empty answer,
    // so it gives an empty string and not nullopt.
    if (gtk_selection_data_get_length(data) >= 0) {
      out = std::string(reinterpret_cast<const char*>(gtk_selection_data_get_data(data)),
                        static_cast<std::size_t>(gtk_selection_data_get_length(data)));
    }
    gtk_selection_data_free(data);
    return out;
  }

  // Offers `targets` with fixed contents, as another owner of the clipboard would.
  static void offer_raw(std::vector<std::pair<std::string, std::string>> entries) {
    // GTK asks for the data when somebody reads the clipboard, long after this function has
    // returned. The entries therefore live on the heap until `clear` runs, when another owner
    // takes over or the clipboard is emptied.
    auto* owned = new std::vector<std::pair<std::string, std::string>>(std::move(entries));
    std::vector<GtkTargetEntry> targets;
    // The last field, i, comes back as `info` in `get`, where it picks the entry whose contents
    // are sent.
    for (guint i = 0; i < owned->size(); ++i) targets.push_back({const_cast<gchar*>((*owned)[i].first.c_str()), 0, i});
    auto get = [](GtkClipboard*, GtkSelectionData* data, guint info, gpointer user) {
      const auto& e = (*static_cast<std::vector<std::pair<std::string, std::string>>*>(user))[info];
      // Format 8 sends the contents as plain bytes, with no byte swapping, under the same type
      // that was asked for.
      gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                             reinterpret_cast<const guchar*>(e.second.data()), static_cast<gint>(e.second.size()));
    };
    auto clear = [](GtkClipboard*, gpointer user) {
      delete static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
    };
    ASSERT_TRUE(gtk_clipboard_set_with_data(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), targets.data(),
                                            static_cast<guint>(targets.size()), get, clear, owned));
  }

  static bool display_ready;
  std::unique_ptr<kd::platform::gtk::GtkPasteboard> board;
};

bool GtkClipboardTest::display_ready = false;

TEST_F(GtkClipboardTest, TextWithHtmlRoundTrip) {
  const std::string html = std::string(cb::kHtmlPrefix) + "<b>Grüße</b> 你好" + std::string(cb::kHtmlSuffix);
  on_worker([&] {
    auto written = board->write_text("Grüße 你好", html);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, PasteboardWrite::written);
    auto text = board->read_text();
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text->plain, "Grüße 你好");
    EXPECT_EQ(text->html, html);
  });
  // Asks GTK directly, past the pasteboard, to see what another program would receive for each
  // target.
  EXPECT_EQ(contents("text/html"), html);
  EXPECT_EQ(contents("UTF8_STRING"), "Grüße 你好");

  // The copy and the paste decision over the real clipboard.
  cb::ClipboardMemory memory;
  on_worker([&] {
    std::vector<std::uint8_t> no_png;
    // The copy puts plain text and HTML on the clipboard and remembers the items beside them.
    // Reading the selection must give back the items, not the text.
    ASSERT_TRUE(memory.write(*board, "text", items(), "plain", "<i>x</i>", no_png, {}));
    ASSERT_FALSE(memory.empty());
    auto selection = memory.read_selection(*board);
    // The outer result tells whether the clipboard could be read, the optional inside it whether
    // there is anything to paste, and the variant in that what kind of thing it is.
    ASSERT_TRUE(selection) << selection.error();
    ASSERT_TRUE(*selection);
    EXPECT_EQ(std::get<cb::RememberedItems>(**selection).items, items());
  });
  // Another owner with plain text only: nothing to paste.
  offer_raw({{"UTF8_STRING", "plain"}});
  on_worker([&] {
    auto selection = memory.read_selection(*board);
    ASSERT_TRUE(selection) << selection.error();
    EXPECT_FALSE(*selection);
  });
}

TEST_F(GtkClipboardTest, FilesRoundTrip) {
  TempDir dir;
  // The space and the Chinese letters need percent escapes in a URI, so the round trip also checks
  // escaping and unescaping.
  const fs::path a = dir.path() / "a b.png", b = dir.path() / "声音.mp3";
  std::ofstream(a) << "png";
  std::ofstream(b) << "mp3";
  const std::vector<std::string> paths = {a.string(), b.string()};
  on_worker([&] {
    auto written = board->write_files(paths);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, PasteboardWrite::written);
    auto files = board->read_files();
    ASSERT_TRUE(files) << files.error();
    EXPECT_EQ(*files, paths);
  });
  gchar* uri_a = g_filename_to_uri(a.c_str(), nullptr, nullptr);
  gchar* uri_b = g_filename_to_uri(b.c_str(), nullptr, nullptr);
  // The two formats differ in their line ends: the URI list closes each line with CRLF, while the
  // GNOME list starts with the verb, separates with LF and has no newline at the end.
  EXPECT_EQ(contents("text/uri-list"), std::string(uri_a) + "\r\n" + uri_b + "\r\n");
  EXPECT_EQ(contents("x-special/gnome-copied-files"), std::string("copy\n") + uri_a + "\n" + uri_b);

  // A files copy is remembered and pasted as its items.
  const Value media = Value::array({Value{{"id", "m"},      {"type", "image"}, {"title", ""}, {"createdAt", ""},
                                          {"x", 0},         {"y", 0},          {"width", 1}, {"height", 1},
                                          {"assetId", "a"}}});
  cb::ClipboardMemory memory;
  on_worker([&] {
    std::vector<std::uint8_t> no_png;
    ASSERT_TRUE(memory.write(*board, "files", media, "", "", no_png, {a, b}));
    ASSERT_FALSE(memory.empty());
    auto selection = memory.read_selection(*board);
    ASSERT_TRUE(selection) << selection.error();
    ASSERT_TRUE(*selection);
    EXPECT_EQ(std::get<cb::RememberedItems>(**selection).items, media);
  });

  // Lists of other owners: the GNOME list alone (a cut), and a URI list with a comment and an
  // address of another scheme.
  offer_raw({{"x-special/gnome-copied-files", std::string("cut\n") + uri_b + "\n"}});
  on_worker([&] {
    auto files = board->read_files();
    ASSERT_TRUE(files) << files.error();
    EXPECT_EQ(*files, std::vector<std::string>{b.string()});
    // The memory still holds the copy of both files, but the clipboard now names one file from
    // another owner, so the answer must be ClipboardFiles and not the remembered items.
    auto selection = memory.read_selection(*board);
    ASSERT_TRUE(selection && *selection);
    EXPECT_EQ(std::get<cb::ClipboardFiles>(**selection).paths, std::vector<std::string>{b.string()});
  });
  // The comment and the https address are passed over without an error, which leaves the one local
  // file.
  offer_raw({{"text/uri-list", std::string("# comment\r\nhttps://example.com/x.png\r\n") + uri_a + "\r\n"}});
  on_worker([&] {
    auto files = board->read_files();
    ASSERT_TRUE(files) << files.error();
    EXPECT_EQ(*files, std::vector<std::string>{a.string()});
  });
  // A path offered as plain text is no file list: the answer is an empty list, not an error.
  offer_raw({{"UTF8_STRING", a.string()}});
  on_worker([&] {
    auto files = board->read_files();
    ASSERT_TRUE(files) << files.error();
    EXPECT_TRUE(files->empty());
  });
  g_free(uri_a);
  g_free(uri_b);
}

TEST_F(GtkClipboardTest, ImageRoundTrip) {
  kd::imaging::Image image{7, 5, {}};
  // Even pixels are translucent, with alpha from 128 to 162, and odd ones opaque. The bytes must
  // return exactly, which premultiplied storage would not manage: for i = 4, red 28 at alpha 132
  // is stored as 14 and comes back as 27.
  for (std::uint32_t i = 0; i < 7 * 5; ++i) {
    image.rgba.push_back(static_cast<std::uint8_t>(i * 7));
    image.rgba.push_back(static_cast<std::uint8_t>(255 - i));
    image.rgba.push_back(static_cast<std::uint8_t>(i * 3));
    image.rgba.push_back(static_cast<std::uint8_t>(i % 2 ? 255 : 128 + i));
  }
  on_worker([&] {
    auto written = board->write_image(image.width, image.height, image.rgba);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, PasteboardWrite::written);
    auto png = board->read_image();
    ASSERT_TRUE(png) << png.error();
    ASSERT_TRUE(*png);
    // The picture is compared as decoded pixels, because an encoder is free to compress the same
    // pixels into different bytes.
    kd::imaging::MemorySource source(**png);
    auto decoded = kd::imaging::decode(kd::imaging::Format::png, source, {});
    ASSERT_TRUE(decoded) << decoded.error().text;
    EXPECT_EQ(decoded->width, 7u);
    EXPECT_EQ(decoded->height, 5u);
    EXPECT_EQ(decoded->rgba, image.rgba);
  });

  cb::ClipboardMemory memory;
  on_worker([&] {
    ASSERT_TRUE(memory.write_original(*board, items(), image));
    ASSERT_FALSE(memory.empty());
    auto selection = memory.read_selection(*board);
    ASSERT_TRUE(selection) << selection.error();
    ASSERT_TRUE(*selection);
    EXPECT_EQ(std::get<cb::RememberedItems>(**selection).items, items());
    // Other pixels: the remembered image no longer matches.
    kd::imaging::Image other = image;
    // Flipping the lowest bit of one byte among 140 must be enough to make the remembered items
    // stale.
    other.rgba[0] ^= 1;
    ASSERT_EQ(*board->write_image(other.width, other.height, other.rgba), PasteboardWrite::written);
    auto after = memory.read_selection(*board);
    ASSERT_TRUE(after) << after.error();
    EXPECT_FALSE(*after);
  });
  // Nothing that makes an image.
  on_worker([&] { EXPECT_EQ(*board->write_image(0, 3, {}), PasteboardWrite::unconvertible); });
}

// Another program's picture, offered in any one type the program's decoders read: the picture is
// read in the first of those types that is offered (PNG first, then JPEG, GIF, WebP, BMP, TIFF) and
// the pages' clipboard hands it over as pixels. Without a picture type there is no image; a
// picture that is offered but cannot be read is an error, never "no image".
TEST_F(GtkClipboardTest, PictureOfferedInAnyTypeTheProgramReads) {
  namespace fx = kd::imaging::testing;
  const kd::imaging::Image image = fx::gradient(6, 4, /*opaque=*/true);
  const auto text = [](const fx::Bytes& b) { return std::string(b.begin(), b.end()); };
  // All the pictures are 6 by 4 pixels. The GIF has 3 by 2 blocks of 2 pixels each. A BMP row
  // takes 6 * 3 = 18 bytes, padded to a multiple of four, so the 4 rows need 4 * 20 bytes.
  const std::string png = text(fx::png_bytes(image)), jpeg = text(fx::jpeg_bytes(image)),
                    gif = text(fx::gif_bytes(fx::blocks(3, 2, 2, {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255},
                                                                   {9, 9, 9, 255}, {90, 90, 90, 255}, {200, 200, 200, 255}}))),
                    webp = text(fx::webp_lossless(image)), tiff = text(fx::tiff_bytes(image)),
                    bmp = text(fx::bmp_file(6, 4, 24, 0, {}, fx::Bytes(4 * 20, 0x40)));
  kd::platform::gtk::GtkPageClipboard page(*board);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> offered;
    std::optional<std::string> read;  // the bytes read; nothing: no picture
  };
  // In both cases that mix picture types the preferred one is offered after the other, so taking
  // the first type offered would fail.
  const std::vector<Case> cases = {
      {"PNG", {{"image/png", png}}, png},
      {"JPEG alone", {{"image/jpeg", jpeg}}, jpeg},
      {"GIF alone", {{"image/gif", gif}}, gif},
      {"WebP alone", {{"image/webp", webp}}, webp},
      {"BMP alone", {{"image/bmp", bmp}}, bmp},
      {"BMP by another name", {{"image/x-MS-bmp", bmp}}, bmp},
      {"TIFF alone", {{"image/tiff", tiff}}, tiff},
      {"JPEG before BMP", {{"image/bmp", bmp}, {"image/jpeg", jpeg}, {"UTF8_STRING", "a caption"}}, jpeg},
      {"PNG before JPEG", {{"image/jpeg", jpeg}, {"image/png", png}}, png},
      {"no picture type", {{"image/svg+xml", "<svg/>"}, {"UTF8_STRING", "a caption"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taking the clipboard again makes GTK call `clear` for the previous case, which frees its
    // entries.
    offer_raw(c.offered);
    on_worker([&] {
      auto read = board->read_image();
      ASSERT_TRUE(read) << read.error();
      ASSERT_EQ(read->has_value(), c.read.has_value());
      if (c.read) {
        EXPECT_TRUE(**read == *c.read) << "the bytes of another type were read";
      }
      // The second read goes through the page's clipboard, which has to decode the bytes that the
      // first read returned raw.
      auto pixels = page.read_image();
      ASSERT_TRUE(pixels) << pixels.error();
      ASSERT_EQ(pixels->has_value(), c.read.has_value());
      if (!c.read) return;
      EXPECT_EQ((*pixels)->width, 6u);
      EXPECT_EQ((*pixels)->height, 4u);
      EXPECT_EQ((*pixels)->rgba.size(), 6u * 4 * 4);
      // Pixels are compared just for the lossless pictures made from `image`. JPEG changes colours
      // slightly, and the GIF and the BMP were made from other pixels.
      if (c.read == png || c.read == webp || c.read == tiff) {
        // Comparing inside EXPECT_TRUE keeps raw bytes out of the failure message.
        EXPECT_TRUE((*pixels)->rgba == std::string(image.rgba.begin(), image.rgba.end()));
      }
    });
  }
  // Offered, but not a picture that can be read: an error for the page to show.
  for (const auto& [type, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"image/jpeg", "not a picture"}, {"image/jpeg", ""}, {"image/png", jpeg.substr(0, 40)}}) {
    // The inputs are bytes that are no picture, no bytes at all, and the first 40 bytes of a JPEG
    // under the PNG type. The caption offered beside them must not turn the error into "no image".
    SCOPED_TRACE(type + " of " + std::to_string(bytes.size()) + " bytes");
    offer_raw({{type, bytes}, {"UTF8_STRING", "a caption"}});
    on_worker([&] {
      auto pixels = page.read_image();
      ASSERT_FALSE(pixels);
      EXPECT_TRUE(pixels.error().starts_with("The clipboard image could not be read")) << pixels.error();
    });
  }
}

TEST_F(GtkClipboardTest, CallsOnTheMainThreadRunTheLoopThemselves) {
  // No main loop is running here, so each call has to turn the loop itself until the clipboard
  // answers. Waiting without doing so would hang, since this process is also the owner that must
  // answer.
  auto written = board->write_text("on main", "<p>on main</p>");
  ASSERT_TRUE(written) << written.error();
  auto text = board->read_text();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->plain, "on main");
  EXPECT_EQ(text->html, "<p>on main</p>");
  // An emptied clipboard is a successful read of nothing: text and picture come back as empty
  // optionals and files as an empty list, none of them as an error.
  ASSERT_TRUE(board->clear());
  auto empty = board->read_text();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_FALSE(empty->plain);
  EXPECT_FALSE(empty->html);
  auto no_files = board->read_files();
  ASSERT_TRUE(no_files) << no_files.error();
  EXPECT_TRUE(no_files->empty());
  auto no_png = board->read_image();
  ASSERT_TRUE(no_png) << no_png.error();
  EXPECT_FALSE(*no_png);
}

}  // namespace
