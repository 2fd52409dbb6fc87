/*
 * Exercises the rule that one process per folder is the primary and later ones pass it their
 * working directory and arguments. The first acquire on a folder yields a primary, which must be
 * attached to the main loop before it can receive anything; a second acquire succeeds but has no
 * primary, and hand_over then carries the message. Releasing the primary frees the folder for the
 * next acquire.
 */
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <thread>

#include "platform/gtk/single_instance.hpp"
#include "support/temp_files.hpp"

namespace kd::platform::gtk {
namespace {

using kd::test_support::TempDir;

TEST(SingleInstance, MessageFramingRoundTrips) {
  // The empty last argument has to come back too, so decoding may not drop a trailing blank.
  HandOver m{"/home/u", {"/usr/bin/kelpdawn", "--background", "kelpdawn://open?canvas=a", ""}};
  std::string bytes = SingleInstance::encode(m);
  // The encoded form starts with four bytes that decode does not expect, so they are cut off
  // first.
  auto back = SingleInstance::decode(std::string_view(bytes).substr(4));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->cwd, m.cwd);
  EXPECT_EQ(back->args, m.args);
}

TEST(SingleInstance, SecondAcquireSeesTheFirstAndHandsOver) {
  TempDir dir;
  auto folder = dir.path() / "instance";
  auto first = SingleInstance::acquire(folder);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->primary);
  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The folder did not exist before, so acquire created it, open to its owner alone. The mask
  // removes the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto second = SingleInstance::acquire(folder);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->primary);

  std::optional<HandOver> received;
  first->primary->attach([&](HandOver m) { received = std::move(m); });
  // Sent from another thread because this one has to keep turning the main loop for the message to
  // arrive; calling it here would hold up the loop it depends on.
  auto sent = std::async(std::launch::async, [&] {
    return SingleInstance::hand_over(folder, {"/tmp", {"prog", "--background"}}, 5000);
  });
  // The iteration does not block, so the deadline is checked on every pass even if no event ever
  // comes.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!received && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
  ASSERT_TRUE(sent.get());
  ASSERT_TRUE(received);
  EXPECT_EQ(received->cwd, "/tmp");
  EXPECT_EQ(received->args, (std::vector<std::string>{"prog", "--background"}));

  // Once released, the next process becomes the primary.
  first->primary->release();
  // The first primary object still exists at this point, so release alone must give up the folder,
  // without waiting for destruction.
  auto third = SingleInstance::acquire(folder);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->primary);
}

TEST(SingleInstance, HandOverWithoutARunningInstanceFailsInTime) {
  TempDir dir;
  auto start = std::chrono::steady_clock::now();
  // Nothing has acquired this folder, so there is no one to answer. The generous bound of three
  // seconds only shows that the call gives up instead of hanging.
  auto r = SingleInstance::hand_over(dir.path() / "instance", {"/", {"prog"}}, 300);
  EXPECT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// The link leads to a real directory, so acquire is refused because of the link itself and not
// because its target is missing.
TEST(SingleInstance, RefusesAFolderThatIsALink) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "real");
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "instance");
  EXPECT_FALSE(SingleInstance::acquire(dir.path() / "instance"));
}

}  // namespace
}  // namespace kd::platform::gtk
