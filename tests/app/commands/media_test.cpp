// The media commands through the real command table, frame and setup hook.
#include <gtest/gtest.h>

#include "app/harness.hpp"
#include "imaging/imaging.hpp"
#include "support/media_files.hpp"

namespace {

using kd::json::Value;
using kd::test::obj;
using namespace kd::media_test;

using kd::test::text;

// Sends the media commands for import, export, reading, usage and cleanup through a test harness
// and checks replies, asset records and the files on disk. The fixture opens a local library on a
// temporary directory; `raw` sends a body with headers, while the other commands take JSON
// arguments through `h.call`. `assets` lists the stored files, which is how the tests show that a
// refused call left nothing behind. An import must come before any step that uses an asset,
// because its reply carries the id that the later commands expect.
std::string png_of(std::uint32_t w, std::uint32_t h) {
  // Four bytes per pixel. Widening w first makes the product a size_t, so it cannot wrap at 32
  // bits; 6 by 4 pixels give 96 bytes.
  std::vector<std::uint8_t> pixels(std::size_t{w} * h * 4, 0x40);
  auto png = kd::imaging::encode_png(w, h, pixels);
  return std::string(png->begin(), png->end());
}

class MediaCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto set = h.setup_local_library(dir.path());
    ASSERT_TRUE(set) << set.error();
  }

  // The body goes into raw_body and args stays unset; ImportBytesFromAJsonArray covers the other
  // way to send bytes.
  kd::app::Reply raw(const std::string& name, std::string body,
                     std::vector<std::pair<std::string, std::string>> headers) {
    kd::app::Call c;
    c.name = name;
    c.raw_body = std::move(body);
    c.headers = std::move(headers);
    c.window = "main";
    return h.call(std::move(c));
  }

  std::vector<std::string> assets() { return names_in(dir.path() / "assets"); }

  // Declared before the harness, so that the harness is destroyed first and the directory after
  // it.
  TempDir dir;
  kd::test::Harness h;
};

TEST_F(MediaCommands, ImportBytesWithItsName) {
  // The header is percent-encoded UTF-8 and decodes to photos/图.png; the record keeps only the
  // part after the slash.
  auto reply = raw("import_bytes", png_of(6, 4), {{"x-name", "photos%2F%E5%9B%BE.png"}});
  ASSERT_FALSE(reply.is_error()) << reply.data;
  Value record = *kd::json::parse(reply.data);
  EXPECT_EQ(record["name"], "图.png");
  EXPECT_EQ(record["mime"], "image/png");
  EXPECT_EQ(record["width"], 6);
  EXPECT_EQ(record["height"], 4);
  // The id is also the file's name in the assets folder, so one listing proves both that the file
  // exists and that nothing else was written.
  EXPECT_EQ(assets(), std::vector<std::string>{record["id"].get<std::string>()});
}

TEST_F(MediaCommands, ImportBytesRefusals) {
  struct Row {
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string reply;
  };
  // A name with raw non-ASCII bytes counts as absent, whereas a broken percent escape has an error
  // of its own. 134,217,729 is 128 MiB plus one byte, the first size refused. Generations -1 and 1
  // both differ from the current 0.
  const std::vector<Row> rows = {
      {"x", {}, "err:Missing x-name"},
      {"x", {{"x-name", "caf\xc3\xa9.png"}}, "err:Missing x-name"},
      {"x", {{"x-name", "%zz.png"}}, "err:Invalid encoded header"},
      {"x", {{"x-name", "notes.txt"}}, "err:不支持的素材格式：notes.txt"},
      {"", {{"x-name", "a.png"}}, "err:无法导入空文件"},
      {std::string(134'217'729, '\0'), {{"x-name", "big.png"}}, "err:Binary payload too large"},
      {"x", {{"x-name", "a.png"}, {"x-kelpdawn-generation", "-1"}}, "err:cloud_stale_session"},
      {"x", {{"x-name", "a.png"}, {"x-kelpdawn-generation", "1"}}, "err:cloud_stale_session"},
  };
  for (const auto& row : rows) EXPECT_EQ(text(raw("import_bytes", row.body, row.headers)), row.reply);
  // Not one of the refused rows left a file.
  EXPECT_TRUE(assets().empty());
  // The generation may carry a plus sign and leading zeros.
  EXPECT_FALSE(raw("import_bytes", png_of(1, 1), {{"x-name", "a.png"}, {"x-kelpdawn-generation", "+00"}}).is_error());
}

// The name's extension gives the type; bytes that are no picture of it are stored all the same.
TEST_F(MediaCommands, ImportBytesKeepsWhatTheBytesAre) {
  auto reply = raw("import_bytes", "just some text", {{"x-name", "notes.png"}});
  ASSERT_FALSE(reply.is_error()) << reply.data;
  Value record = *kd::json::parse(reply.data);
  EXPECT_EQ(record["mime"], "image/png");
  // "just some text" has 14 characters; the record gives the size of the bytes as sent.
  EXPECT_EQ(record["size"], 14);
  // Bytes that cannot be read as a picture give a record without the width key, not one with a
  // zero.
  EXPECT_FALSE(record.contains("width"));
  reply = raw("import_bytes", png_of(3, 2), {{"x-name", "saved.jpg"}});
  ASSERT_FALSE(reply.is_error()) << reply.data;
  // PNG bytes under a .jpg name: the type follows the name even when the bytes are a valid picture
  // of another kind.
  EXPECT_EQ((*kd::json::parse(reply.data))["mime"], "image/jpeg");
  EXPECT_EQ(assets().size(), 2u);
}

TEST_F(MediaCommands, ImportBytesFromAJsonArray) {
  kd::app::Call c;
  c.name = "import_bytes";
  // Each number of the array is one byte of the file, hence the size of 8 below. They are not a
  // whole picture, so no width is recorded.
  c.args = obj("[137,80,78,71,13,10,26,10]");
  c.headers = {{"x-name", "tiny.png"}};
  auto reply = h.call(std::move(c));
  ASSERT_FALSE(reply.is_error()) << reply.data;
  Value record = *kd::json::parse(reply.data);
  EXPECT_EQ(record["size"], 8);
  EXPECT_FALSE(record.contains("width"));
}

TEST_F(MediaCommands, ImportRgbaHeaders) {
  // 3 by 2 pixels of 4 bytes, 24 bytes in all; the rows below are judged against this length.
  const std::string pixels(3 * 2 * 4, '\x20');
  struct Row {
    std::string width, height, reply_start;
  };
  // A plus sign and leading zeros are accepted, white space, a minus sign and an exponent are not.
  // 4294967296 is 2^32, one past the 32-bit range, so it fails as a number. 4 by 2 parses but
  // would need 32 bytes where 24 are sent, so it gets the size message, as does a width of 0.
  const std::vector<Row> rows = {
      {"+3", "2", "{\"id\""},
      {"003", "02", "{\"id\""},
      {" 3", "2", "err:剪贴板图片数据无效"},
      {"-1", "2", "err:剪贴板图片数据无效"},
      {"1e3", "2", "err:剪贴板图片数据无效"},
      {"4294967296", "2", "err:剪贴板图片数据无效"},
      {"", "2", "err:剪贴板图片数据无效"},
      {"+", "2", "err:剪贴板图片数据无效"},
      {"3", "2 ", "err:剪贴板图片数据无效"},
      {"4", "2", "err:剪贴板图片尺寸无效或超过 3200 万像素，请改用文件导入"},
      {"0", "2", "err:剪贴板图片尺寸无效或超过 3200 万像素，请改用文件导入"},
  };
  for (const auto& row : rows) {
    auto reply = text(raw("import_rgba", pixels, {{"x-width", row.width}, {"x-height", row.height}}));
    EXPECT_TRUE(reply.starts_with(row.reply_start)) << row.width << "x" << row.height << ": " << reply;
  }
  EXPECT_EQ(text(raw("import_rgba", pixels, {{"x-height", "2"}})), "err:Missing x-width");
  EXPECT_EQ(text(raw("import_rgba", pixels, {{"x-width", "3"}})), "err:Missing x-height");
  // One byte fewer, 23 where 24 are needed: the length has to match exactly.
  EXPECT_EQ(text(raw("import_rgba", pixels.substr(1), {{"x-width", "3"}, {"x-height", "2"}})),
            "err:剪贴板图片尺寸无效或超过 3200 万像素，请改用文件导入");
  // The two files are those of the "+3" and "003" rows; the refused calls stored nothing.
  EXPECT_EQ(assets().size(), 2u);
  auto reply = raw("import_rgba", pixels, {{"x-width", "3"}, {"x-height", "2"}});
  Value record = *kd::json::parse(reply.data);
  // No name header is sent with pixels, so the command makes up a name with this prefix.
  EXPECT_TRUE(record["name"].get<std::string>().starts_with("粘贴图片-"));
  EXPECT_EQ(record["width"], 3);
  EXPECT_EQ(record["height"], 2);
}

TEST_F(MediaCommands, ImportFilesAndGeneration) {
  write_file(dir / "a.png", png_of(2, 2));
  Value args{{"paths", Value::array({(dir / "a.png").string()})}};
  auto reply = h.call("import_files", args);
  ASSERT_FALSE(reply.is_error()) << reply.data;
  EXPECT_EQ((*kd::json::parse(reply.data)).size(), 1u);
  // The same arguments with a generation other than the current 0; the count at the end is still
  // 1, so the file was not imported again.
  args["expectedGeneration"] = 5u;
  EXPECT_EQ(text(h.call("import_files", args)), "err:cloud_stale_session");
  EXPECT_EQ(text(h.call("import_files", obj("{}"))),
            "err:invalid args `paths` for command `import_files`: command import_files missing required key paths");
  EXPECT_EQ(assets().size(), 1u);
}

TEST_F(MediaCommands, ExportOriginalsTwiceUnderOneTitle) {
  auto imported = *kd::json::parse(raw("import_bytes", png_of(2, 2), {{"x-name", "p.png"}}).data);
  const std::string id = imported["id"];
  fs::create_directory(dir / "out");
  // Each entry is a pair of asset id and title; the same pair twice makes the two exports collide
  // on one file name.
  Value args{{"entries", Value::array({Value::array({id, "Photo"}), Value::array({id, "Photo"})})},
             {"folder", (dir / "out").string()}};
  // The extension comes from the asset, and the second file gets a number instead of overwriting
  // the first.
  EXPECT_EQ(text(h.call("export_originals", args)),
            R"([{"name":"Photo","saved":"Photo.png"},{"name":"Photo","saved":"Photo (2).png"}])");
  // The numbered name is listed first because a space sorts before a dot.
  EXPECT_EQ(names_in(dir / "out"), (std::vector<std::string>{"Photo (2).png", "Photo.png"}));
}

TEST_F(MediaCommands, ExportOriginalsArguments) {
  fs::create_directory(dir / "out");
  const std::string folder = (dir / "out").string();
  auto call = [&](Value entries, std::string target) {
    return text(h.call("export_originals", Value{{"entries", std::move(entries)}, {"folder", std::move(target)}}));
  };
  EXPECT_EQ(call(Value::array(), folder), "err:Invalid selection");
  Value many = Value::array();
  // 10,001 entries are one more than the command takes; the erase below brings the list to the
  // accepted 10,000.
  for (int i = 0; i < 10'001; ++i) many.push_back(Value::array({"gone.png", "t"}));
  EXPECT_EQ(call(many, folder), "err:Invalid selection");
  many.erase(many.size() - 1);
  auto processed = *kd::json::parse(call(many, folder));
  EXPECT_EQ(processed.size(), 10'000u);
  // Entries whose asset does not exist are reported one by one, the last included, and do not fail
  // the whole call.
  EXPECT_EQ(processed[9'999]["error"], "missing");
  write_file(dir / "file", "x");
  // A plain file as the target gets the same answer as a path that does not exist.
  EXPECT_EQ(call(Value::array({Value::array({"a.png", "t"})}), (dir / "file").string()), "err:Folder not found");
  EXPECT_EQ(call(Value::array({Value::array({"a.png", "t"})}), (dir / "nowhere").string()), "err:Folder not found");
  EXPECT_EQ(call("x", folder),
            "err:invalid args `entries` for command `export_originals`: invalid type: string \"x\", expected a sequence");
  EXPECT_EQ(call(Value::array({Value::array({"a.png"})}), folder),
            "err:invalid args `entries` for command `export_originals`: invalid length 1, expected a tuple of size 2");
  EXPECT_EQ(call(Value::array({Value::array({"a.png", 3})}), folder),
            "err:invalid args `entries` for command `export_originals`: invalid type: number 3, expected a string");
}

TEST_F(MediaCommands, ExportAssetAndReadBytes) {
  const std::string png = png_of(3, 3);
  const std::string id = (*kd::json::parse(raw("import_bytes", png, {{"x-name", "p.png"}}).data))["id"];
  auto bytes = h.call("read_asset_bytes", Value{{"id", id}});
  // The asset comes back as raw bytes and not as JSON text, so the data can be compared with the
  // PNG directly.
  EXPECT_EQ(bytes.kind, kd::app::Reply::Kind::bytes);
  EXPECT_EQ(bytes.data, png);
  EXPECT_EQ(text(h.call("read_asset_bytes", obj("{}"))),
            "err:invalid args `id` for command `read_asset_bytes`: command read_asset_bytes missing required key id");
  // An id that would lead out of the assets folder is refused as an id, before the question
  // whether such a file exists.
  EXPECT_EQ(text(h.call("read_asset_bytes", Value{{"id", "../x"}})), "err:Invalid asset");
  EXPECT_EQ(text(h.call("export_asset", Value{{"id", id}, {"path", (dir / "copy.png").string()}})), "null");
  EXPECT_EQ(read_file(dir / "copy.png"), png);
  // Exporting into the assets folder itself is refused, though the source asset is valid.
  EXPECT_EQ(text(h.call("export_asset", Value{{"id", id}, {"path", (dir / "assets" / "x.png").string()}})),
            "err:Invalid export target");
  EXPECT_EQ(text(h.call("export_asset", Value{{"id", "gone.png"}, {"path", (dir / "c.png").string()}})),
            "err:Media file is missing");
}

TEST_F(MediaCommands, UsageAndCleanup) {
  EXPECT_EQ(text(h.call("media_usage", obj("{\"keep\":[]}"))),
            R"({"totalBytes":0,"totalFiles":0,"unusedBytes":0,"unusedFiles":0})");
  raw("import_bytes", "12345", {{"x-name", "a.mp3"}});
  // A null generation is taken like an absent one. The file imported just above counts in the
  // totals but not as unused, although keep is empty.
  EXPECT_EQ(text(h.call("media_usage", obj("{\"keep\":[],\"expectedGeneration\":null}"))),
            R"({"totalBytes":5,"totalFiles":1,"unusedBytes":0,"unusedFiles":0})");
  // Repeated and unknown ids in keep are accepted. The reply carries the usage after the cleanup,
  // here unchanged.
  EXPECT_EQ(text(h.call("remove_unused_media", obj("{\"keep\":[\"x\",\"x\"]}"))),
            R"({"removedFiles":0,"removedBytes":0,"failedFiles":0,)"
            R"("usage":{"totalBytes":5,"totalFiles":1,"unusedBytes":0,"unusedFiles":0}})");
  EXPECT_EQ(text(h.call("media_usage", obj("{}"))),
            "err:invalid args `keep` for command `media_usage`: command media_usage missing required key keep");
  EXPECT_EQ(text(h.call("media_usage", obj("{\"keep\":[],\"expectedGeneration\":4}"))), "err:cloud_stale_session");
}

TEST_F(MediaCommands, UsageRefusedInTheAccountWorkspace) {
  // Imported before the switch, so that there is a local file which the refused cleanup could have
  // removed; the last line finds it still there.
  raw("import_bytes", "12345", {{"x-name", "a.mp3"}});
  ASSERT_TRUE(h.enter_account_workspace(2));
  EXPECT_EQ(text(h.call("media_usage", obj("{\"keep\":[],\"expectedGeneration\":2}"))),
            "err:cloud_local_backup_unavailable");
  EXPECT_EQ(text(h.call("remove_unused_media", obj("{\"keep\":[],\"expectedGeneration\":2}"))),
            "err:cloud_local_backup_unavailable");
  EXPECT_EQ(assets().size(), 1u);
}

}  // namespace
