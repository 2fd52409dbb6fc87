/*
 * Checks how the application state is assembled when its parts open or fail. Openers built around
 * a recorder either return an identity-only pointer or a chosen error, and the recorder notes what
 * was called. The steps run in the order repository, asset scope, cloud, and a failure in the
 * first two fails all the checked fields with one text. A cloud failure is milder: a fallback
 * runtime is opened for the scope field alone.
 */
#include <gtest/gtest.h>

#include "app/state/app_state.hpp"

namespace kd::app {
namespace {

using Runtime = std::shared_ptr<cloud_auth::CloudRuntime>;

// Stand-ins: pointers that only carry identity (the types stay incomplete here), owned by an int
// so a test can see when the last reference went away.
int tokens[3];
// The default argument is evaluated at each call, so every token gets its own owner and expires
// independently of the others.
template <class T>
std::shared_ptr<T> token(int i, std::shared_ptr<int> owner = std::make_shared<int>(0)) {
  // The aliasing constructor shares the owner's count but yields the address of a slot in tokens.
  // Releasing the last copy deletes the int, so T is never destroyed or dereferenced and may stay
  // incomplete.
  return std::shared_ptr<T>(owner, reinterpret_cast<T*>(&tokens[i]));
}

// The openers write here through a reference, so a recorder must outlive the openers made from it.
struct Recorder {
  int repository_opens = 0;
  std::weak_ptr<storage::Repository> repository;
  std::vector<std::filesystem::path> scoped;
  int cloud_opens = 0;
  int fallback_opens = 0;
};

// Each error argument, when set, makes its own step fail; an empty one lets it succeed. Successful
// steps hand out slot 0 for the repository, 1 for the cloud and 2 for the fallback, which lets a
// test tell the runtimes apart.
AppStateOpeners openers(Recorder& rec, std::optional<std::string> repo_error, std::optional<std::string> scope_error,
                        std::optional<std::string> cloud_error, std::optional<std::string> fallback_error) {
  AppStateOpeners o;
  o.open_repository = [&rec, repo_error](const std::filesystem::path&) -> Result<std::shared_ptr<storage::Repository>> {
    ++rec.repository_opens;
    if (repo_error) return fail(*repo_error);
    auto r = token<storage::Repository>(0);
    // A weak reference, so that recording the repository does not keep it open.
    rec.repository = r;
    return r;
  };
  o.add_asset_scope = [&rec, scope_error](const std::filesystem::path& p) -> Status {
    // Recorded before the error check, so a refused path is listed too.
    rec.scoped.push_back(p);
    if (scope_error) return fail(*scope_error);
    return ok();
  };
  o.open_cloud = [&rec, cloud_error](const std::filesystem::path&) -> Result<Runtime> {
    ++rec.cloud_opens;
    if (cloud_error) return fail(*cloud_error);
    return token<cloud_auth::CloudRuntime>(1);
  };
  o.open_fallback = [&rec, fallback_error](const std::filesystem::path&) -> Result<Runtime> {
    ++rec.fallback_opens;
    if (fallback_error) return fail(*fallback_error);
    return token<cloud_auth::CloudRuntime>(2);
  };
  return o;
}

// Reads the result while holding its lock. An empty string stands for an opened repository, so the
// errors used in these tests need a non-empty text.
std::string repo_error(const AppState& s) {
  auto guard = s.repository->lock();
  return (*guard)->has_value() ? "" : (*guard)->error();
}

// Each result is asserted to have failed before its error is read. An ASSERT here leaves this
// helper, not the calling test.
void expect_all_failed(const AppState& s, const std::string& text) {
  EXPECT_EQ(repo_error(s), text);
  ASSERT_FALSE(s.assets_dir);
  EXPECT_EQ(s.assets_dir.error(), text);
  ASSERT_FALSE(s.cloud);
  EXPECT_EQ(s.cloud.error(), text);
  ASSERT_FALSE(s.scope_runtime);
  EXPECT_EQ(s.scope_runtime.error(), text);
}

const std::filesystem::path kDir = "/data/com.orvel.reference";

TEST(BuildAppState, EverythingOpens) {
  Recorder rec;
  AppState s = build_app_state(kDir, openers(rec, {}, {}, {}, {}));
  EXPECT_EQ(repo_error(s), "");
  EXPECT_EQ(s.assets_dir.value(), kDir / "assets");
  EXPECT_EQ(rec.scoped, std::vector<std::filesystem::path>{kDir / "assets"});
  ASSERT_TRUE(s.cloud);
  ASSERT_TRUE(s.scope_runtime);
  // On success both fields share one runtime, which is why no fallback is opened.
  EXPECT_EQ(s.cloud->get(), s.scope_runtime->get());
  EXPECT_EQ(rec.fallback_opens, 0);
}

TEST(BuildAppState, NoDataDirectoryFailsEveryFieldAndOpensNothing) {
  Recorder rec;
  AppState s = build_app_state(fail("no home"), openers(rec, {}, {}, {}, {}));
  expect_all_failed(s, "no home");
  EXPECT_EQ(rec.repository_opens + rec.cloud_opens + rec.fallback_opens, 0);
}

TEST(BuildAppState, RepositoryFailureFailsEveryFieldAndSkipsTheCloud) {
  Recorder rec;
  AppState s = build_app_state(kDir, openers(rec, "数据库损坏", {}, {}, {}));
  expect_all_failed(s, "数据库损坏");
  EXPECT_EQ(rec.cloud_opens, 0);
}

TEST(BuildAppState, ScopeFailureClosesTheRepositoryWithThePrefix) {
  Recorder rec;
  AppState s = build_app_state(kDir, openers(rec, {}, "denied", {}, {}));
  expect_all_failed(s, "无法启用本地素材读取：denied");
  // The repository had already been opened when the scope step failed. An expired reference proves
  // that the state did not keep a copy of it.
  EXPECT_TRUE(rec.repository.expired());
  EXPECT_EQ(rec.cloud_opens, 0);
}

TEST(BuildAppState, CloudFailureUsesTheFallbackForLeases) {
  Recorder rec;
  AppState s = build_app_state(kDir, openers(rec, {}, {}, "cloud_state_failed", {}));
  ASSERT_FALSE(s.cloud);
  EXPECT_EQ(s.cloud.error(), "cloud_state_failed");
  ASSERT_TRUE(s.scope_runtime);
  // Slot 2 identifies the fallback runtime. The addresses are compared as void pointers because
  // the two types differ.
  EXPECT_EQ(static_cast<void*>(s.scope_runtime->get()), static_cast<void*>(&tokens[2]));
  EXPECT_TRUE(s.assets_dir);
}

// The two errors stay apart: the cloud field keeps the first text, the scope field the second, and
// the repository remains usable.
TEST(BuildAppState, FallbackFailureKeepsItsText) {
  Recorder rec;
  AppState s = build_app_state(kDir, openers(rec, {}, {}, "bad device", "cloud_network_unavailable"));
  EXPECT_EQ(s.cloud.error(), "bad device");
  EXPECT_EQ(s.scope_runtime.error(), "cloud_network_unavailable");
  EXPECT_EQ(repo_error(s), "");
}

// Calling an empty std::function throws, so the builder has to turn each absent opener into an
// ordinary error.
TEST(BuildAppState, MissingOpenersFailTheirStepsWithoutCrashing) {
  AppState s = build_app_state(kDir, AppStateOpeners{});
  EXPECT_FALSE(repo_error(s).empty());
  EXPECT_FALSE(s.cloud);
  EXPECT_FALSE(s.scope_runtime);
  EXPECT_TRUE(s.clipboard.get() == nullptr);
}

}  // namespace
}  // namespace kd::app
