// The Secret Service store without a reachable service (the real service is exercised by the
// keyring integration test).
#include <gtest/gtest.h>

#include <cstdlib>

#include "cloud_auth/vault.hpp"
#include "support.hpp"

namespace kd::cloud_auth {
namespace {

using namespace testing;

TEST(SystemVault, NoSessionBusMeansUnavailable) {
  TempDir dir;
  // A bus address nobody listens on; nothing may be started in its place.
  const std::string address = "unix:path=" + (dir.path() / "no-bus").string();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  ::unsetenv("DISPLAY");
  SystemVault vault(std::chrono::seconds(5));
  auto ns = account_ns();
  EXPECT_EQ(vault.load(ns, kDeviceId).error(), "cloud_credential_unavailable");
  EXPECT_EQ(vault.save(ns, kDeviceId, *RefreshSecret::make(kCredential)).error(), "cloud_credential_unavailable");
  EXPECT_EQ(vault.clear(ns, kDeviceId).error(), "cloud_credential_unavailable");
}

}  // namespace
}  // namespace kd::cloud_auth
