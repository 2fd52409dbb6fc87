// The transfer commands through kdcall with a stored session of the stand-in: copying a local canvas
// into the account, and account media through kdcall_scheme after a workspace switch.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/cloud_fixture.hpp"
#include "support/kdcall_runner.hpp"
#include "cloud_media/transfer.hpp"
#include "core/digest.hpp"

#ifndef KD_KDCALL
#error "KD_KDCALL must name the kdcall program"
#endif

namespace kd::cloud_media {
namespace {

using namespace kd::testing;
using test_support::write_file;

using test_support::shell_quoted;

class CloudMediaCommands : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    session = standin().must("POST", "sessions", json::Value{{"email", "cmd@b.c"}});
    account = session["accountId"].get<std::string>();
    // Local source media go here. The account's folder is left for the commands to create, except
    // in the scheme test, which fills it by hand.
    fs::create_directories(data.path() / "assets");
  }

  // One kdcall run with the stored session (generation 1); a parsed line per call.
  std::vector<json::Value> run(const std::vector<std::pair<std::string, std::string>>& calls) {
    // The credential is kept out of this JSON and passed as its own argument, matching the split
    // between session file and vault.
    const json::Value stored = {{"accountId", session["accountId"]}, {"sessionId", session["sessionId"]},
                                {"expiresAt", session["expiresAt"]}};
    std::string command = shell_quoted(KD_KDCALL) + " --data " + shell_quoted(data.path().string()) + " --cloud " +
                          shell_quoted(standin().url()) + " --stored-session " + shell_quoted(json::to_compact(stored)) +
                          " --credential " + shell_quoted(session["credential"].get<std::string>());
    // Each call adds two arguments, its name and its JSON. Quoting keeps the shell from touching
    // the braces and quotes inside, and the number of calls tells the reader how many replies to
    // expect.
    for (const auto& [name, args] : calls) command += " " + shell_quoted(name) + " " + shell_quoted(args);
    return test_support::kdcall_replies(command, calls.size());
  }

  // Tests read and write files here directly, so the path must match the one the commands use.
  fs::path account_assets() const { return data.path() / "cloud-v1" / "production" / account / "assets"; }

  // Makes one item per entry and keeps duplicates: canvas({a, b, a}) gives items i1, i2 and i3,
  // with i1 and i3 naming the same asset. Every item has type "image", even for an mp4. Starting
  // from an explicit array makes canvas({}) hold an empty list and not null.
  static std::string canvas(const std::vector<std::string>& media) {
    json::Value items = json::Value::array();
    int n = 0;
    for (const auto& m : media) {
      items.push_back({{"id", "i" + std::to_string(++n)}, {"type", "image"}, {"title", ""}, {"createdAt", "c"},
                       {"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}, {"assetId", m}});
    }
    json::Value project = {{"id", "local-1"},
                           {"name", "Board"},
                           {"createdAt", "2026-01-02T03:04:05.006Z"},
                           {"updatedAt", "2026-01-02T03:04:05.006Z"},
                           {"viewport", {{"x", 0}, {"y", 0}, {"zoom", 1}}},
                           {"items", items}};
    return json::to_compact(project);
  }

  // A canvas with one pen stroke: its workspace needs schema version 4.
  static std::string pen_canvas() {
    json::Value project = json::parse(canvas({})).value();
    project["items"].push_back({{"id", "pen"}, {"type", "shape"}, {"shape", "path"}, {"title", ""}, {"createdAt", "c"},
                                {"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}, {"points", {0.0, 0.0, 1.0, 1.0}}});
    return json::to_compact(project);
  }

  // The project is spliced in as raw JSON, so copy_args(p, 2) gives
  // {"expectedGeneration":2,"project":p}. The destination is not escaped, so it must hold no
  // quotes or backslashes; without one the key is left out altogether.
  static std::string copy_args(const std::string& project, std::uint64_t generation = 1,
                               std::optional<std::string> destination = std::nullopt) {
    std::string out = R"({"expectedGeneration":)" + std::to_string(generation) + R"(,"project":)" + project;
    if (destination) out += R"(,"destinationId":")" + *destination + "\"";
    return out + "}";
  }

  json::Value session;
  std::string account;
};

TEST_F(CloudMediaCommands, CopyingALocalCanvasCopiesEachMediumOnceAndSwitches) {
  const std::string shared = new_uuid() + ".png";
  const std::string other = new_uuid() + ".mp4";
  // Three bytes more than kPartBytes, so a copy that stopped at that size would fail the
  // comparison below.
  write_file(data.path() / "assets" / shared, std::string(kPartBytes + 3, 'p'));
  write_file(data.path() / "assets" / other, "video");
  // The first copy moves the session from generation 1 to 2. The second call still says 1 and is
  // stale; the third says 2, but is refused because copying has to start from the local workspace.
  auto lines = run({
      {"cloud_copy_local_project", copy_args(canvas({shared, other, shared}))},
      {"cloud_asset_info", R"({"expectedGeneration":1,"assetId":")" + other + R"(","source":"cloud"})"},
      {"cloud_copy_local_project", copy_args(canvas({}), 2)},
  });
  const auto& reply = lines[0]["ok"];
  ASSERT_TRUE(reply.is_object()) << lines[0];
  EXPECT_EQ(reply["accountId"], account);
  EXPECT_EQ(reply["generation"], 2);
  const std::string id = reply["project"]["id"];
  EXPECT_TRUE(canonical_id(id));
  // The copy gets its own creation time, so the fixed one from canvas() must not survive.
  EXPECT_NE(reply["project"]["createdAt"], "2026-01-02T03:04:05.006Z");
  EXPECT_EQ(reply["project"]["items"].size(), 3u);
  EXPECT_EQ(reply["loadResult"]["workspace"]["activeProjectId"], id);
  EXPECT_EQ(reply["loadResult"]["workspace"]["projects"].size(), 1u);
  EXPECT_EQ(reply["loadResult"]["recovered"], false);
  EXPECT_TRUE(reply["loadResult"]["assetsDir"].get<std::string>().ends_with(account + "/assets"));
  EXPECT_EQ(read_text(account_assets() / shared), std::string(kPartBytes + 3, 'p'));
  EXPECT_EQ(read_text(account_assets() / other), "video");
  // Three items name two files, so exactly two entries must exist; a leftover partial file would
  // also show up here.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(account_assets())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names.size(), 2u);
  // The old generation is stale afterwards; the account workspace is active now.
  EXPECT_EQ(lines[1], json::Value({{"err", "cloud_stale_session"}}));
  EXPECT_EQ(lines[2], json::Value({{"err", "cloud_local_workspace_required"}}));
}

// Each call expects generation 1. Had an earlier failure switched workspaces, the later calls
// would report cloud_stale_session and not their own errors.
TEST_F(CloudMediaCommands, CopyFailuresLeaveTheLocalWorkspaceActive) {
  const std::string present = new_uuid() + ".png";
  const std::string missing = new_uuid() + ".png";
  write_file(data.path() / "assets" / present, "png");
  auto lines = run({
      {"cloud_copy_local_project", copy_args(canvas({present, missing}))},
      {"cloud_copy_local_project", copy_args(canvas({"not-a-transfer-id.png"}))},
      {"cloud_copy_local_project", copy_args(canvas({present}), 1, "6F1C2A44-3B5E-4D2A-9C8F-0E1D2C3B4A59")},
      {"cloud_copy_local_project", copy_args(canvas({}), 1, "not-a-uuid")},
      {"cloud_copy_local_project", copy_args(canvas({}), 1, "{6f1c2a44-3b5e-4d2a-9c8f-0e1d2c3b4a59}")},
  });
  EXPECT_EQ(lines[0], json::Value({{"err", "Cloud file operation failed"}}));
  EXPECT_EQ(lines[1], json::Value({{"err", "Invalid cloud asset"}}));
  // Upper case passes the UUID check and fails the outbox's identifier rule, after the media.
  EXPECT_EQ(lines[2], json::Value({{"err", "Invalid native outbox identifier"}}));
  // Media already copied stay in the account folder when the command fails at a later step.
  EXPECT_EQ(read_text(account_assets() / present), "png");
  EXPECT_EQ(lines[3], json::Value({{"err", "cloud_invalid_project"}}));
  // Still generation 1 and local: a braced form is a UUID too, and the outbox refuses it.
  EXPECT_EQ(lines[4], json::Value({{"err", "Invalid native outbox identifier"}}));
}

// The copy's load result is the workspace as stored, whose schema version is what the content needs.
TEST_F(CloudMediaCommands, APenStrokeCopiedIntoAnAccountWithoutAWorkspaceIsStoredWithVersion4) {
  auto lines = run({
      {"cloud_copy_local_project", copy_args(pen_canvas())},
      {"load_workspace", R"({"expectedGeneration":2})"},
  });
  const auto& reply = lines[0]["ok"];
  ASSERT_TRUE(reply.is_object()) << lines[0];
  EXPECT_EQ(reply["loadResult"]["workspace"]["schemaVersion"], 4);
  // The second call reads the workspace back at the new generation, so a reply built from anything
  // but the stored content would differ.
  EXPECT_EQ(reply["loadResult"]["workspace"], lines[1]["ok"]["workspace"]) << lines[1];
}

// The generation goes up with each switch: the first copy makes it 2, selecting local makes it 3,
// and the second copy makes it 4. The return to local is needed because a copy is refused while
// the account workspace is active.
TEST_F(CloudMediaCommands, APenStrokeCopiedIntoAVersion3WorkspaceRaisesIt) {
  auto lines = run({
      {"cloud_copy_local_project", copy_args(canvas({}))},
      {"cloud_workspace_select", R"({"expectedGeneration":2,"mode":"local"})"},
      {"cloud_copy_local_project", copy_args(pen_canvas(), 3)},
      {"load_workspace", R"({"expectedGeneration":4})"},
  });
  // An empty canvas needs only version 3, which gives the second copy something to raise.
  EXPECT_EQ(lines[0]["ok"]["loadResult"]["workspace"]["schemaVersion"], 3) << lines[0];
  const auto& reply = lines[2]["ok"];
  ASSERT_TRUE(reply.is_object()) << lines[2];
  EXPECT_EQ(reply["loadResult"]["workspace"]["schemaVersion"], 4);
  EXPECT_EQ(reply["loadResult"]["workspace"]["projects"].size(), 2u);
  EXPECT_EQ(reply["loadResult"]["workspace"], lines[3]["ok"]["workspace"]) << lines[3];
}

TEST_F(CloudMediaCommands, AccountMediaThroughTheSchemeAfterASwitch) {
  const std::string mp4 = new_uuid() + ".mp4";
  fs::create_directories(account_assets());
  std::string bytes(20 * 1024 * 1024, '\0');
  // The low byte of i * 7 runs through all 256 values before repeating, so data shifted by a few
  // bytes changes the digest.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  write_file(account_assets() / mp4, bytes);
  // The path is the generation, an encoded slash and the file name. Headers are raw JSON, either
  // an object or a list of pairs; only the list can carry the same header twice.
  auto scheme = [&](const std::string& path, const std::string& headers, const std::string& method = "GET") {
    return R"({"method":")" + method + R"(","url":"cloudasset://localhost/)" + path + R"(","headers":)" + headers + "}";
  };
  auto lines = run({
      {"kdcall_scheme", scheme("1%2F" + mp4, "{}")},
      {"cloud_workspace_select", R"({"expectedGeneration":1,"mode":"cloud"})"},
      {"kdcall_scheme", scheme("2%2F" + mp4, R"({"range":"bytes=0-"})")},
      {"kdcall_scheme", scheme("02%2F" + mp4, R"({"range":"bytes=0-"})")},
      {"kdcall_scheme", scheme("2%2F" + mp4, "{}")},
      {"kdcall_scheme", scheme("2%2F" + mp4, R"({"range":"bytes=-100"})", "HEAD")},
      {"kdcall_scheme", scheme("2%2F" + mp4, R"([["range","bytes=0-1"],["range","bytes=0-1"]])")},
  });
  // Sent before the switch, while the local workspace was active, so account media are refused
  // even though the generation was current.
  EXPECT_EQ(lines[0]["ok"]["status"], 403);
  EXPECT_EQ(lines[1]["ok"]["generation"], 2) << lines[1];
  const auto& ranged = lines[2]["ok"];
  EXPECT_EQ(ranged["status"], 206);
  // An open-ended range is cut to 8 MiB: 8 * 1024 * 1024 = 8388608 bytes, so the last offset is
  // 8388607 out of a total of 20971520.
  EXPECT_EQ(ranged["length"], 8388608);
  EXPECT_EQ(ranged["sha256"], sha256_hex(std::string_view(bytes).substr(0, 8388608)));
  EXPECT_NE(std::find(ranged["headers"].begin(), ranged["headers"].end(),
                      json::Value::array({"Content-Range", "bytes 0-8388607/20971520"})),
            ranged["headers"].end());
  // "02" has the right value, but a leading zero makes the request malformed.
  EXPECT_EQ(lines[3]["ok"]["status"], 400);
  // Without a range the whole 20 MiB comes back; the 8 MiB limit does not apply.
  EXPECT_EQ(lines[4]["ok"]["status"], 200);
  EXPECT_EQ(lines[4]["ok"]["length"], bytes.size());
  EXPECT_EQ(lines[4]["ok"]["sha256"], sha256_hex(bytes));
  // HEAD gets the status of the ranged request but no body, hence length 0.
  EXPECT_EQ(lines[5]["ok"]["status"], 206);
  EXPECT_EQ(lines[5]["ok"]["length"], 0);
  // Two range headers are refused, even though they are identical and the range itself lies within
  // the file.
  EXPECT_EQ(lines[6]["ok"]["status"], 416);
}

}  // namespace
}  // namespace kd::cloud_media
