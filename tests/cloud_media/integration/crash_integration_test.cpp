// A download killed with SIGKILL at each of its exchanges (kdcall as the child, the stand-in holding
// the request it is waiting for): the target is never half there, a rerun succeeds, and the
// leftover temporary files are what a later clean-up removes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/cloud_fixture.hpp"
#include "cloud_media/pending_download.hpp"
#include "cloud_media/transfer.hpp"

#ifndef KD_KDCALL
#error "KD_KDCALL must name the kdcall program"
#endif

extern char** environ;

namespace kd::cloud_media {
namespace {

using namespace kd::testing;

std::string crash_bytes(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i + 4 <= size; i += 4) {
    for (int k = 0; k < 4; ++k) out[i + k] = static_cast<char>((static_cast<std::uint32_t>(i) >> (8 * k)) & 0xff);
  }
  return out;
}

class CloudMediaCrash : public CloudTest {
 protected:
  // kdcall with the seeded session, running one download; its pid.
  pid_t start_download(const json::Value& session, const std::string& local, const std::string& asset_id) {
    const json::Value stored = {{"accountId", session["accountId"]}, {"sessionId", session["sessionId"]},
                                {"expiresAt", session["expiresAt"]}};
    std::vector<std::string> args = {KD_KDCALL,
                                     "--data",
                                     data.path().string(),
                                     "--cloud",
                                     standin().url(),
                                     "--stored-session",
                                     json::to_compact(stored),
                                     "--credential",
                                     session["credential"].get<std::string>(),
                                     "cloud_asset_download",
                                     R"({"expectedGeneration":1,"localAssetId":")" + local + R"(","assetId":")" +
                                         asset_id + R"("})"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, KD_KDCALL, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  static int wait_exit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  }
};

TEST_F(CloudMediaCrash, AKilledDownloadLeavesNoTargetAndARerunSucceeds) {
  auto session = standin().must("POST", "sessions", json::Value{{"email", "crash@b.c"}});
  const std::uint64_t size = 2 * kPartBytes + 4096;
  const std::string asset_id =
      standin().must("POST", "assets", json::Value{{"email", "crash@b.c"}, {"bytes", size}})["assetId"];
  const fs::path folder =
      data.path() / "cloud-v1" / "production" / session["accountId"].get<std::string>() / "assets";
  const std::string local = new_uuid() + ".mp4";

  // Round 0 holds the descriptor request; rounds 1 to 3 hold the range request of that part.
  for (int round = 0; round <= 3; ++round) {
    standin().must("DELETE", "faults");
    json::Value hold = {{"hold", true}, {"persistent", true}};
    if (round == 0) {
      hold["path"] = "/assets/" + asset_id;
    } else {
      hold["path"] = "/assets/" + asset_id + "/download";
      hold["skip"] = round - 1;
    }
    fault(hold);
    pid_t pid = start_download(session, local, asset_id);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_held()) << round;
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = wait_exit(pid);
    EXPECT_TRUE(WIFSIGNALED(status)) << round;
    standin().must("DELETE", "faults");
    release_all();
    EXPECT_FALSE(fs::exists(folder / local)) << round;
    std::error_code ec;
    std::size_t temps = 0;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      auto name = e.path().filename().string();
      EXPECT_TRUE(name.starts_with(".download-") && name.ends_with(".part")) << name;
      ++temps;
    }
    // Each download that starts removes what the killed ones before it left: only the last
    // round's temporary file is there.
    EXPECT_EQ(temps, round == 0 ? 0u : 1u) << round;
  }

  pid_t pid = start_download(session, local, asset_id);
  ASSERT_GT(pid, 0);
  int status = wait_exit(pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_text(folder / local), crash_bytes(size));

  // The download that finished took the last leftover with it; the asset stays.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{local});
}

}  // namespace
}  // namespace kd::cloud_media
