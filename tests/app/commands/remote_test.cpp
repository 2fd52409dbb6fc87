// The web commands through the real command table and asset frame. Refused addresses are answered
// without any connection; downloads reach a loopback fixture only through the test policy.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/commands/remote.hpp"
#include "app/harness.hpp"
#include "imaging/imaging.hpp"
#include "remote/fixture_server.hpp"

namespace {

using kd::json::Value;
using kd::remote::fixtures::Answer;
using kd::remote::fixtures::FixtureServer;
using kd::remote::fixtures::LoopbackOnlyPolicy;
using kd::remote::fixtures::TableResolver;
namespace fs = std::filesystem;

using kd::test::text;

// Encodes a 3 by 2 image from 3 * 2 * 4 = 24 bytes, four per pixel, all set to 200. The import
// test expects the same width and height in its record, so change them together.
std::string small_png() {
  std::vector<std::uint8_t> rgba(3 * 2 * 4, 200);
  auto png = kd::imaging::encode_png(3, 2, rgba);
  return std::string(png->begin(), png->end());
}

// GoogleTest builds a new fixture for each test, so every test starts with its own library folder
// and harness state.
class RemoteCommands : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running against a library that was not set up.
  void SetUp() override {
    auto set = h.setup_local_library(dir.path());
    ASSERT_TRUE(set) << set.error();
  }

  // The options keep raw pointers to this fixture's policy and resolver, so they must not be used
  // after the fixture is gone.
  kd::remote::ClientOptions fixture_options() {
    kd::remote::ClientOptions options = kd::remote::client_builder();
    options.policy = &policy;
    options.resolver = &resolver;
    return options;
  }

  kd::app::Context context() { return kd::app::Context{h.state.get(), h.services.get()}; }

  // Builds the call by hand for the `_with` functions, which take client options directly instead
  // of going through the command table as `h.call` does.
  kd::app::Call call(const std::string& name, Value args) {
    kd::app::Call c;
    c.name = name;
    c.args = std::move(args);
    c.window = "main";
    return c;
  }

  // Members are destroyed in reverse order, so the directory, declared first, outlives the harness
  // that works inside it.
  kd::test::TempDir dir;
  kd::test::Harness h;
  LoopbackOnlyPolicy policy;
  TableResolver resolver{TableResolver::Table{}};
};

TEST_F(RemoteCommands, RefusedAddressesAnswerWithoutTheNetwork) {
  for (const char* address : {"http://127.1/", "http://0x7f000001/", "http://[::ffff:10.0.0.1]/", "http://LOCALHOST./",
                              "http://a.localhost/"}) {
    EXPECT_EQ(text(h.call("fetch_web_page", Value{{"url", address}})), "err:不支持访问本机或局域网地址") << address;
    EXPECT_EQ(text(h.call("import_remote_image", Value{{"url", address}})), "err:不支持访问本机或局域网地址") << address;
  }
  // The host is not local here, so the user and password in the address are what cause the
  // refusal, and it has its own message.
  EXPECT_EQ(text(h.call("fetch_web_page", Value{{"url", "https://u:p@example.com/"}})),
            "err:仅支持不含登录凭据的 HTTP 或 HTTPS 图片地址");
  EXPECT_EQ(text(h.call("import_remote_image", Value{{"url", "https://u:p@example.com/"}, {"expectedGeneration", 0u}})),
            "err:仅支持不含登录凭据的 HTTP 或 HTTPS 图片地址");
  EXPECT_EQ(text(h.call("fetch_web_page", Value{{"url", "nonsense"}})), "err:图片地址无效");
}

TEST_F(RemoteCommands, ArgumentsUseTheShellTexts) {
  EXPECT_EQ(text(h.call("fetch_web_page", Value::object())),
            "err:invalid args `url` for command `fetch_web_page`: command fetch_web_page missing required key url");
  // The address would be refused too, so getting the argument error shows that arguments are
  // decoded before the address is checked.
  auto bad_generation = text(h.call("import_remote_image", Value{{"url", "http://127.1/"}, {"expectedGeneration", "x"}}));
  EXPECT_TRUE(bad_generation.starts_with("err:invalid args `expectedGeneration` for command `import_remote_image`"))
      << bad_generation;
  // The interface adds a generation to fetch_web_page too; it is ignored.
  EXPECT_EQ(text(h.call("fetch_web_page", Value{{"url", "http://127.1/"}, {"expectedGeneration", 3u}})),
            "err:不支持访问本机或局域网地址");
  auto names = kd::app::build_command_table().names();
  for (const char* name : {"fetch_web_page", "fetch_update_page", "import_remote_image"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
}

TEST_F(RemoteCommands, FetchesAPage) {
  FixtureServer server([](const std::string&) { return Answer::html("<b>hi</b>", "text/html; charset=UTF-8"); });
  auto reply = kd::app::fetch_web_page_with(call("fetch_web_page", Value{{"url", server.url("/p")}}), fixture_options());
  // The whole reply is compared as text, so key order matters. The charset comes back in lower
  // case, and the base64 decodes to the same `<b>hi</b>` bytes.
  EXPECT_EQ(text(reply), "{\"html\":\"<b>hi</b>\",\"url\":\"" + server.url("/p") +
                             "\",\"rawBase64\":\"PGI+aGk8L2I+\",\"charset\":\"utf-8\"}");
}

TEST_F(RemoteCommands, ImportsAWebImageIntoTheAssetFolder) {
  const std::string png = small_png();
  FixtureServer server([&](const std::string& path) {
    // Only the first path redirects; any other path gets the image, labelled as JPEG although its
    // bytes are PNG.
    if (path == "/go") return Answer::redirect("/pics/Holiday%20Trip.jpeg?v=2");
    return Answer::with(200, {"Content-Type: image/jpeg"}, png);
  });
  auto reply = kd::app::import_remote_image_with(context(), call("import_remote_image", Value{{"url", server.url("/go")}}),
                                                 fixture_options());
  ASSERT_FALSE(reply.is_error()) << reply.data;
  auto record = *kd::json::parse(reply.data);
  const std::string id = record["id"].get<std::string>();
  EXPECT_TRUE(id.ends_with(".png")) << id;
  // The name comes from the redirect target: `Holiday%20Trip.jpeg?v=2` loses its query and its
  // percent sign, is not decoded to a space, and takes the extension of the real format.
  EXPECT_EQ(reply.data, "{\"id\":\"" + id + "\",\"name\":\"Holiday20Trip.png\",\"mime\":\"image/png\",\"size\":" +
                            std::to_string(png.size()) + ",\"width\":3,\"height\":2}");
  // Binary mode keeps the bytes untranslated, so this proves the file was stored exactly as
  // served.
  std::ifstream stored(dir.path() / "assets" / id, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stored), {}), png);
}

TEST_F(RemoteCommands, AStaleGenerationFailsOnlyAfterTheDownload) {
  FixtureServer server([&](const std::string&) { return Answer::with(200, {}, small_png()); });
  auto reply = kd::app::import_remote_image_with(
      context(), call("import_remote_image", Value{{"url", server.url("/a.png")}, {"expectedGeneration", 7u}}),
      fixture_options());
  EXPECT_EQ(text(reply), "err:cloud_stale_session");
  // One connection proves the download took place before the generation was rejected, and the
  // empty folder below proves that nothing was kept.
  EXPECT_EQ(server.connections(), 1);
  EXPECT_TRUE(fs::is_empty(dir.path() / "assets"));
}

TEST_F(RemoteCommands, DownloadFailuresComeBeforeTheLease) {
  FixtureServer server([&](const std::string&) { return Answer::with(404, {}, ""); });
  // The generation is the same stale 7 as in the previous test, so seeing the HTTP error instead
  // of the stale session error fixes the order of the two checks.
  auto reply = kd::app::import_remote_image_with(
      context(), call("import_remote_image", Value{{"url", server.url("/a.png")}, {"expectedGeneration", 7u}}),
      fixture_options());
  EXPECT_EQ(text(reply), "err:网站未提供图片（HTTP 404）");
}

}  // namespace
