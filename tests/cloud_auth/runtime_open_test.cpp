// Opening the account session: the session folder, "device.json", "session.json" and the stored
// credential, and the fallback runtime.
#include <gtest/gtest.h>

#include "cloud_auth/runtime.hpp"
#include "support.hpp"

namespace kd::cloud_auth {
namespace {

using namespace testing;

// Without a vault the runtime gets an empty one, in which a stored session finds no credential and
// is dropped. Tests that expect a signed-in runtime have to pass their own.
Result<std::shared_ptr<CloudRuntime>> open(const fs::path& data, std::shared_ptr<Vault> vault = nullptr) {
  if (!vault) vault = std::make_shared<MemoryVault>();
  return CloudRuntime::open_with(data, vault, test_http());
}

// JSON allows white space after the value, so the padding changes the size of a file and not its
// meaning. A `size` below the text's length would cut the text off.
std::string padded_to(std::string text, std::size_t size) {
  text.resize(size, ' ');
  return text;
}

TEST(RuntimeOpen, FreshDirectoryCreatesPrivateFoldersAndDeviceFile) {
  TempDir dir;
  FixedClock clock;
  auto runtime = open(dir.path());
  ASSERT_TRUE(runtime) << runtime.error();
  const fs::path folder = session_folder(dir.path());
  // Both folder levels and the file are open to their owner only.
  EXPECT_EQ(mode_of(dir.path() / "cloud-v1"), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "device.json"), 0600u);
  // A missing session file is the normal signed-out state, so opening does not create one.
  EXPECT_FALSE(fs::exists(folder / "session.json"));
  // The file is a bare JSON string: the id in quotes, with no newline after it.
  EXPECT_EQ(read_file(folder / "device.json"), "\"" + (*runtime)->device_id() + "\"");
  EXPECT_TRUE(canonical_id((*runtime)->device_id()));
  EXPECT_EQ((*runtime)->base(), fs::canonical(dir.path()));
  EXPECT_EQ((*runtime)->session_path(), fs::canonical(dir.path()) / "cloud-v1" / "production" / "session.json");

  auto status = (*runtime)->current_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, CloudStatus{});

  // The second open has to read the id back from the file; a newly generated one would differ.
  auto again = open(dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->device_id(), (*runtime)->device_id());
}

// Two kinds of failure are told apart. A file that is too large or is not a single JSON string
// gives `cloud_storage_failed`; a proper string that is not a canonical id gives
// `cloud_invalid_identity`. The limit is inclusive: 16384 bytes open, 16385 do not.
TEST(RuntimeOpen, DeviceFileVariants) {
  const std::string id(kDeviceId);
  const std::string quoted = "\"" + id + "\"";
  struct Case {
    std::string name;
    std::string contents;
    std::string expected;  // the device id, or the error text
  } cases[] = {
      {"plain", quoted, id},
      {"white space around", "\n  " + quoted + "\t\n", id},
      {"exactly 16384 bytes", padded_to(quoted, 16384), id},
      {"16385 bytes", padded_to(quoted, 16385), "cloud_storage_failed"},
      {"upper case", "\"12345678-9ABC-4DEF-8123-456789ABCDEF\"", "cloud_invalid_identity"},
      {"nil uuid", "\"00000000-0000-0000-0000-000000000000\"", "cloud_invalid_identity"},
      {"not a uuid", "\"device\"", "cloud_invalid_identity"},
      {"number", "42", "cloud_storage_failed"},
      {"object", "{\"id\":" + quoted + "}", "cloud_storage_failed"},
      {"trailing data", quoted + " x", "cloud_storage_failed"},
      {"empty", "", "cloud_storage_failed"},
      {"not utf-8", "\"\xff\"", "cloud_storage_failed"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::create_directories(session_folder(dir.path()));
    write_file(session_folder(dir.path()) / "device.json", c.contents);
    auto runtime = open(dir.path());
    // An id and an error text are never equal, so comparing either outcome with `expected` also
    // catches a case that opens when it should fail, or the reverse.
    if (runtime) {
      EXPECT_EQ((*runtime)->device_id(), c.expected) << c.name;
    } else {
      EXPECT_EQ(runtime.error(), c.expected) << c.name;
    }
    // A damaged file is never repaired behind the user's back.
    EXPECT_EQ(read_file(session_folder(dir.path()) / "device.json"), c.contents) << c.name;
  }
}

// Where a case uses a link, the link sits at a different level of the path each time, so checking
// only the last component would not be enough.
TEST(RuntimeOpen, LinksAndWrongKindsAreRefused) {
  struct Case {
    std::string name;
    void (*arrange)(const fs::path& data, const fs::path& outside);
  } cases[] = {
      {"cloud-v1 is a link",
       [](const fs::path& data, const fs::path& outside) {
         // The target already has the inner folder, so following the link would find a usable
         // layout. Only the link itself can be the reason for the refusal.
         fs::create_directories(outside / "production");
         fs::create_directory_symlink(outside, data / "cloud-v1");
       }},
      {"production is a link",
       [](const fs::path& data, const fs::path& outside) {
         // Here the outer folder is real and only the inner one is a link.
         fs::create_directories(data / "cloud-v1");
         fs::create_directory_symlink(outside, data / "cloud-v1" / "production");
       }},
      {"device.json is a link",
       [](const fs::path& data, const fs::path& outside) {
         fs::create_directories(session_folder(data));
         // The target is a valid device file, which would open if it were in place itself.
         write_file(outside / "device.json", "\"" + std::string(kDeviceId) + "\"");
         fs::create_symlink(outside / "device.json", session_folder(data) / "device.json");
       }},
      {"device.json is a dangling link",
       [](const fs::path& data, const fs::path& outside) {
         fs::create_directories(session_folder(data));
         // A check that follows links would report this file as missing, and creating it would
         // then write outside the data folder.
         fs::create_symlink(outside / "missing.json", session_folder(data) / "device.json");
       }},
      {"device.json is a folder",
       [](const fs::path& data, const fs::path&) { fs::create_directories(session_folder(data) / "device.json"); }},
      {"session.json is a link",
       [](const fs::path& data, const fs::path& outside) {
         seed(data);
         // "null" is a valid signed-out session, so the contents are no reason to fail.
         write_file(outside / "session.json", "null");
         fs::create_symlink(outside / "session.json", session_folder(data) / "session.json");
       }},
      {"session.json is a folder",
       [](const fs::path& data, const fs::path&) {
         seed(data);
         fs::create_directory(session_folder(data) / "session.json");
       }},
      {"cloud-v1 is a file", [](const fs::path& data, const fs::path&) { write_file(data / "cloud-v1", "x"); }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    TempDir outside;
    c.arrange(dir.path(), outside.path());
    auto runtime = open(dir.path());
    ASSERT_FALSE(runtime) << c.name;
    EXPECT_EQ(runtime.error(), "cloud_storage_failed") << c.name;
  }
}

TEST(RuntimeOpen, DataDirectoryMustBeARealDirectory) {
  TempDir dir;
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "linked");
  write_file(dir.path() / "file", "x");
  // "linked" points to a real, usable folder and is still refused. "missing" shows that the data
  // folder itself is not created, unlike the folders below it.
  for (const fs::path& data : {dir.path() / "linked", dir.path() / "missing", dir.path() / "file"}) {
    auto runtime = open(data);
    ASSERT_FALSE(runtime) << data;
    EXPECT_EQ(runtime.error(), "cloud_storage_failed") << data;
  }
}

// Wrong size, syntax, keys or value types give `cloud_storage_failed`. Ids that are well-formed
// JSON but not canonical, or that belong to another device, give `cloud_invalid_identity`. The
// largest expiry is that of a signed 64-bit number, so 9223372036854775808, which is 2 to the
// power of 63, is one too many.
TEST(RuntimeOpen, SessionFileVariants) {
  FixedClock clock;
  const std::string valid = session_json(kNow + 3600);
  const std::string account(kAccount), session(kSessionId), device(kDeviceId);
  // The members are joined by hand so that a case can reorder, repeat or leave out keys, which a
  // JSON writer might not allow.
  auto object = [&](std::string_view members) { return "{" + std::string(members) + "}"; };
  const std::string a = R"("accountId":")" + account + "\"";
  const std::string s = R"("sessionId":")" + session + "\"";
  const std::string d = R"("deviceId":")" + device + "\"";
  const std::string e = R"("expiresAt":1900003600)";
  struct Case {
    std::string name;
    std::string contents;
    std::string expected;  // "signed in", "signed out" or the error text
  } cases[] = {
      {"null", "null", "signed out"},
      {"null with white space", " \n null \n", "signed out"},
      {"valid", valid, "signed in"},
      {"keys in another order", object(e + "," + d + "," + s + "," + a), "signed in"},
      {"exactly 16384 bytes", padded_to(valid, 16384), "signed in"},
      {"16385 bytes", padded_to(valid, 16385), "cloud_storage_failed"},
      {"extra key", object(a + "," + s + "," + d + "," + e + R"(,"extra":1)"), "cloud_storage_failed"},
      {"duplicate key", object(a + "," + s + "," + d + "," + e + "," + a), "cloud_storage_failed"},
      {"missing key", object(a + "," + s + "," + d), "cloud_storage_failed"},
      {"expiry as text", object(a + "," + s + "," + d + R"(,"expiresAt":"1900003600")"), "cloud_storage_failed"},
      {"expiry as float", object(a + "," + s + "," + d + R"(,"expiresAt":1900003600.0)"), "cloud_storage_failed"},
      {"expiry beyond 64 bits",
       object(a + "," + s + "," + d + R"(,"expiresAt":9223372036854775808)"), "cloud_storage_failed"},
      {"id as number", object(R"("accountId":7,)" + s + "," + d + "," + e), "cloud_storage_failed"},
      {"trailing data", valid + " x", "cloud_storage_failed"},
      {"array", "[" + valid + "]", "cloud_storage_failed"},
      {"empty", "", "cloud_storage_failed"},
      {"another device", session_json(kNow + 3600, kAccount, "87654321-9abc-4def-8123-456789abcdef"),
       "cloud_invalid_identity"},
      {"bad account id", session_json(kNow + 3600, "account_1"), "cloud_invalid_identity"},
      {"upper-case session id",
       object(a + R"(,"sessionId":"4E7D3B2A-1C0F-4E9D-8B7A-6C5D4E3F2A1B",)" + d + "," + e), "cloud_invalid_identity"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    seed(dir.path(), c.contents.empty() ? std::string_view("") : std::string_view(c.contents));
    // An absent file would mean signed out, so the empty case needs the file to exist with no
    // bytes in it.
    if (c.contents.empty()) write_file(session_folder(dir.path()) / "session.json", "");
    auto vault = std::make_shared<MemoryVault>();
    // With the credential in place, the outcome depends on the session file alone.
    vault->put_raw(account_ns(), kDeviceId, kCredential);
    auto runtime = open(dir.path(), vault);
    if (!runtime) {
      EXPECT_EQ(runtime.error(), c.expected) << c.name;
      continue;
    }
    auto status = (*runtime)->current_status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->account_id ? "signed in" : "signed out", c.expected) << c.name;
    // Restoring a session raises the generation to 1; without one it stays at 0.
    EXPECT_EQ(status->generation, status->account_id ? 1u : 0u) << c.name;
    EXPECT_EQ(status->mode, WorkspaceMode::local) << c.name;
  }
}

// None of these cases makes opening fail: a session that cannot be used leaves a signed-out
// runtime. The boundary is strict, so an expiry of `kNow` is over and `kNow + 1` is still valid.
TEST(RuntimeOpen, StoredSessionIsKeptOnlyWithAnUnexpiredSessionAndItsCredential) {
  FixedClock clock;
  struct Case {
    std::string name;
    std::int64_t expires_at;
    void (*arrange_vault)(MemoryVault& vault);
    bool signed_in;
    // True when the store could not give a readable answer. A credential that is simply not there
    // leaves it false, as does an expired session.
    bool unreadable;
  } cases[] = {
      {"valid with credential", kNow + 1,
       [](MemoryVault& v) { v.put_raw(account_ns(), kDeviceId, kCredential); }, true, false},
      {"expires now", kNow, [](MemoryVault& v) { v.put_raw(account_ns(), kDeviceId, kCredential); }, false, false},
      {"expired", kNow - 10, [](MemoryVault& v) { v.put_raw(account_ns(), kDeviceId, kCredential); }, false, false},
      {"no credential stored", kNow + 3600, [](MemoryVault&) {}, false, false},
      {"credential of another device", kNow + 3600,
       [](MemoryVault& v) { v.put_raw(account_ns(), "87654321-9abc-4def-8123-456789abcdef", kCredential); }, false,
       false},
      {"store unavailable", kNow + 3600,
       [](MemoryVault& v) {
         // The credential is really there, so what this case reports is the failed read and not an
         // absent item.
         v.put_raw(account_ns(), kDeviceId, kCredential);
         v.set_unavailable(true);
       },
       false, true},
      {"stored value unreadable", kNow + 3600,
       [](MemoryVault& v) { v.put_raw(account_ns(), kDeviceId, "has a space"); }, false, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Kept so that the file can be compared byte for byte after opening.
    const std::string stored = session_json(c.expires_at);
    seed(dir.path(), stored);
    auto vault = std::make_shared<MemoryVault>();
    c.arrange_vault(*vault);
    auto runtime = open(dir.path(), vault);
    ASSERT_TRUE(runtime) << c.name << ": " << runtime.error();
    auto status = (*runtime)->current_status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->account_id.has_value(), c.signed_in) << c.name;
    EXPECT_EQ(status->generation, c.signed_in ? 1u : 0u) << c.name;
    EXPECT_EQ(status->sign_in_unreadable, c.unreadable) << c.name;
    EXPECT_EQ(status->mode, WorkspaceMode::local) << c.name;
    EXPECT_FALSE(status->signed_out_reason) << c.name;
    // A dropped session is only forgotten in memory.
    EXPECT_EQ(read_file(session_folder(dir.path()) / "session.json"), stored) << c.name;
  }
}

TEST(RuntimeOpen, InvalidBaseAddressMeansNoNetwork) {
  TempDir dir;
  HttpConfig http;
  // The folder and the vault are usable, so the unsupported scheme alone makes opening fail,
  // before any request is sent.
  http.base_url = "ftp://cloud.example";
  auto runtime = CloudRuntime::open_with(dir.path(), std::make_shared<MemoryVault>(), http);
  ASSERT_FALSE(runtime);
  EXPECT_EQ(runtime.error(), "cloud_network_unavailable");
}

// Each fallback makes up its own device id and keeps it in memory only, so two of them on the same
// folder differ, where two normal opens would share the id in the file.
TEST(FallbackRuntime, IsLocalSignedOutWithAFreshUnstoredDeviceId) {
  TempDir dir;
  auto first = CloudRuntime::fallback(dir.path(), std::make_shared<MemoryVault>());
  auto second = CloudRuntime::fallback(dir.path(), std::make_shared<MemoryVault>());
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(canonical_id((*first)->device_id()));
  EXPECT_NE((*first)->device_id(), (*second)->device_id());
  // The ids already differ in their first group, so the start of the id is not a fixed prefix with
  // only the tail varying.
  EXPECT_NE((*first)->device_id().substr(0, 8), (*second)->device_id().substr(0, 8));
  // The path is only a name: the folder is still empty afterwards.
  EXPECT_EQ((*first)->session_path(), dir.path() / "cloud-disabled");
  EXPECT_EQ((*first)->base(), dir.path());
  EXPECT_FALSE((*first)->client().config().user_agent);
  EXPECT_EQ((*first)->client().config().total_timeout, std::chrono::seconds(30));
  EXPECT_TRUE(fs::is_empty(dir.path()));  // nothing is written

  auto status = (*first)->published_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, CloudStatus{});
  // The fallback is at generation 0 in local mode, so a scope without a generation is granted and
  // local work can go on.
  EXPECT_TRUE((*first)->scope(std::nullopt));
}

TEST(RuntimeOpen, CloudClientCarriesTheFixedSettings) {
  TempDir dir;
  auto runtime = open(dir.path());
  ASSERT_TRUE(runtime);
  // The settings are read back from the client itself, so no request is needed to check them.
  const HttpConfig& config = (*runtime)->client().config();
  EXPECT_EQ(config.user_agent, std::optional<std::string>("KelpDawn/CloudBeta (linux)"));
  EXPECT_EQ(config.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(config.total_timeout, std::chrono::seconds(60));
  EXPECT_EQ(config.base_url, "http://127.0.0.1:9");
}

}  // namespace
}  // namespace kd::cloud_auth
