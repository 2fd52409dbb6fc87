// The updater against an HTTPS feed on 127.0.0.1: checks, downloads with progress, signature and
// package checks, and the install that replaces the program file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "core/files.hpp"
#include "platform/update_signature.hpp"
#include "support/release_server.hpp"
#include "updater/release_updater.hpp"

namespace kd::updater {

using platform::DownloadEvent;
using platform::kNoUpdateKeyText;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Members are built in the order written and destroyed in reverse. The server's handler reads
// routes and mutex through `this`, so the server stands after both and goes before them; program
// stands after folder because its path is made from folder.path().
struct Fixture {
  test::SigningKey key;
  test::TempDir folder;
  std::map<std::string, test::HttpAnswer> routes;
  std::mutex mutex;
  test::TlsServer server{[this](const std::string& path) {
    std::lock_guard lock(mutex);
    auto it = routes.find(path);
    return it == routes.end() ? test::HttpAnswer{404, {}, "missing"} : it->second;
  }};
  fs::path program = folder.path() / "kelpdawn";
  std::string package = test::elf_package(300 * 1024);

  Fixture() {
    // The unnamed stream closes at the end of this statement, so the content is on disk before
    // chmod runs. Mode 0751 is one that plain file creation would not give, so finding it after an
    // install shows that the mode was carried over.
    std::ofstream(program) << "old program";
    ::chmod(program.c_str(), 0751);
  }

  // Sets or replaces the answer for a path. The handler copies its answer out under the same lock,
  // so a test may change routes while the server runs; the next request for the path gets the new
  // answer.
  void route(const std::string& path, test::HttpAnswer answer) {
    std::lock_guard lock(mutex);
    routes[path] = std::move(answer);
  }

  // A feed offering `package` under /pkg with its signature.
  void offer(const std::string& version = "1.2.0", std::string signature = "") {
    // Signs the package as it is now, and the route below takes a copy of it. A test that wants
    // another package must therefore assign `package` before it calls offer(); a later change
    // reaches neither the signature nor the served bytes.
    if (signature.empty()) signature = key.sign(package);
    route("/feed/linux/1.1.2", {200, {"Content-Type: application/json"},
                                R"({"version":")" + version + R"(","notes":"n","pub_date":"2025-01-01T00:00:00Z",)"
                                R"("platforms":{"linux-x86_64":{"url":")" + server.url("/pkg") + R"(","signature":")" +
                                    signature + R"("}}})"});
    route("/pkg", {200, {}, package});
  }

  ReleaseUpdaterOptions options(std::string public_key) {
    ReleaseUpdaterOptions o;
    // With current_version "1.1.2" the placeholders expand to /feed/linux/1.1.2, the path that
    // offer() routes. The version offered is only in the reply, so it doesn't alter this path.
    o.feed = server.url("/feed/{{target}}/{{current_version}}");
    o.public_key = std::move(public_key);
    o.current_version = "1.1.2";
    o.executable = program;
    o.ca_file = server.ca_file();
    o.user_agent = "KelpDawn/1.1.2 (linux)";
    return o;
  }

  int requests_for(const std::string& path) {
    int n = 0;
    for (const auto& p : server.paths()) n += p == path;
    return n;
  }
};

struct Events {
  std::vector<DownloadEvent> list;
  // The callback holds `this`, so an Events object must stay where it was made: a copy's fn would
  // still append to the list of the original.
  std::function<void(const DownloadEvent&)> fn = [this](const DownloadEvent& e) { list.push_back(e); };
  std::uint64_t received() const {
    std::uint64_t n = 0;
    for (const auto& e : list) n += e.chunk_length;
    return n;
  }
};

TEST(ReleaseUpdater, CheckDownloadInstall) {
  Fixture f;
  f.offer();
  ReleaseUpdater updater(f.options(f.key.public_line()));
  auto found = updater.check(5s);
  // The result has two levels: the outer one tells whether the check itself worked, the inner one
  // whether it found an update. Both are tested before the fields are read.
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "1.2.0");
  EXPECT_EQ((*found)->url, f.server.url("/pkg"));

  Events events;
  auto downloaded = updater.download(10s, events.fn);
  ASSERT_TRUE(downloaded) << downloaded.error();
  ASSERT_FALSE(events.list.empty());
  EXPECT_TRUE(events.list.front().started);
  EXPECT_EQ(events.list.front().content_length, f.package.size());
  EXPECT_EQ(events.received(), f.package.size());
  EXPECT_EQ(read(f.program), "old program");  // nothing replaced before install

  auto installed = updater.install();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read(f.program), f.package);
  struct stat st {};
  ASSERT_EQ(::stat(f.program.c_str(), &st), 0);
  // The mask 07777 drops the file type bits of st_mode and keeps the permission bits, which must
  // equal those the fixture gave the old program.
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  // No temporary file is left beside it.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(f.folder.path())) ++entries;
  // The one entry is the program itself; a leftover download or backup would make it two.
  EXPECT_EQ(entries, 1);
  // The package is used once.
  auto again = updater.install();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "No verified update");
}

TEST(ReleaseUpdater, NothingNewer) {
  Fixture f;
  // The feed offers the version already running, so the check succeeds with an empty inner result.
  // The 204 reply further down must give the same outcome without any body.
  f.offer("1.1.2");
  ReleaseUpdater updater(f.options(f.key.public_line()));
  auto found = updater.check(5s);
  ASSERT_TRUE(found) << found.error();
  EXPECT_FALSE(*found);
  f.route("/feed/linux/1.1.2", {204, {}, ""});
  found = updater.check(5s);
  ASSERT_TRUE(found) << found.error();
  EXPECT_FALSE(*found);
  auto downloaded = updater.download(5s, {});
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error(), "No checked update");
}

TEST(ReleaseUpdater, WithoutAKeyNothingIsDownloadedOrInstalled) {
  Fixture f;
  f.offer();
  // An empty key doesn't stop the check, which still reports the update. The download is refused
  // before any request goes out, as the zero count for /pkg shows.
  ReleaseUpdater updater(f.options(""));
  auto found = updater.check(5s);
  ASSERT_TRUE(found && *found);
  auto downloaded = updater.download(5s, {});
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error(), kNoUpdateKeyText);
  EXPECT_EQ(f.requests_for("/pkg"), 0);
  auto installed = updater.install();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "No verified update");
  EXPECT_EQ(read(f.program), "old program");
}

// In each row the feed is good, so check() succeeds and the fault shows only in download(). A
// refused download must leave nothing for install() to use and the old program untouched.
TEST(ReleaseUpdater, RefusedPackagesAreNeverInstalled) {
  struct Row {
    const char* name;
    std::function<void(Fixture&)> setup;
    std::string error_start;
  };
  const std::vector<Row> rows = {
      {"signature of other bytes",
       [](Fixture& f) { f.offer("1.2.0", f.key.sign(test::elf_package(1000))); },
       "The update signature is invalid: the package does not match its signature"},
      {"signed by another key",
       [](Fixture& f) {
         // The signature fits the package bytes, but the updater is still given the public key of
         // f.key, so only the signer is wrong.
         test::SigningKey other;
         f.offer("1.2.0", other.sign(f.package));
       },
       "The update signature is invalid: signed with another key"},
      {"signed, but not a program",
       [](Fixture& f) {
         // Replaced before offer(), so the signature matches these 5000 bytes and the refusal
         // comes from the program check, not from the signature check.
         f.package = std::string(5000, 'x');
         f.offer();
       },
       "The update package is not a Linux x86-64 program"},
      {"package missing",
       [](Fixture& f) {
         f.offer();
         // Must follow offer(), which would otherwise put the good /pkg answer back.
         f.route("/pkg", {404, {}, "no"});
       },
       "The update could not be downloaded: the server answered with status 404"},
      {"redirect to plain http",
       [](Fixture& f) {
         f.offer();
         f.route("/pkg", {302, {"Location: http://127.0.0.1:9/pkg"}, ""});
       },
       "The update could not be downloaded: "},
      {"announced length over the limit",
       [](Fixture& f) {
         f.package = test::elf_package(3 * 1024 * 1024);
         f.offer();
       },
       "The update could not be downloaded: the reply is too large"},
      {"streamed body over the limit",
       [](Fixture& f) {
         f.package = test::elf_package(3 * 1024 * 1024);
         f.offer();
         f.route("/pkg", {200, {}, f.package, true});
       },
       "The update could not be downloaded: the reply is too large"},
  };
  for (const auto& row : rows) {
    Fixture f;
    row.setup(f);
    auto options = f.options(f.key.public_line());
    // 2 MiB lies between the fixture's 300 KiB package and the 3 MiB of the two size rows, so the
    // limit plays no part in the other rows.
    options.max_package_bytes = 2 * 1024 * 1024;
    ReleaseUpdater updater(options);
    auto found = updater.check(5s);
    ASSERT_TRUE(found && *found) << row.name;
    auto downloaded = updater.download(10s, {});
    ASSERT_FALSE(downloaded) << row.name;
    EXPECT_TRUE(downloaded.error().starts_with(row.error_start)) << row.name << ": " << downloaded.error();
    auto installed = updater.install();
    ASSERT_FALSE(installed) << row.name;
    EXPECT_EQ(installed.error(), "No verified update") << row.name;
    EXPECT_EQ(read(f.program), "old program") << row.name;
  }
}

TEST(ReleaseUpdater, RedirectsAreFollowedByHandToHttpsAddressesAtMostFiveTimes) {
  struct Row {
    const char* name;
    int hops;  // redirects before the package
    bool relative;
    std::string error;  // "" when the package arrives
  };
  const std::vector<Row> rows = {
      {"absolute", 2, false, ""},
      {"relative", 5, true, ""},
      {"one too many", 6, true, "The update could not be downloaded: Maximum (5) redirects followed"},
  };
  for (const auto& row : rows) {
    Fixture f;
    f.offer();
    std::string previous = "/pkg";
    // Each turn makes the current address redirect to a new one. With two hops, /pkg answers 302
    // to /hop0 and /hop0 answers 307 to /hop1; `previous` ends as /hop1, where the package is then
    // served.
    for (int i = 0; i < row.hops; ++i) {
      const std::string next = "/hop" + std::to_string(i);
      f.route(previous, {i % 2 == 0 ? 302 : 307, {"Location: " + (row.relative ? next : f.server.url(next))}, ""});
      previous = next;
    }
    f.route(previous, {200, {}, f.package});
    ReleaseUpdater updater(f.options(f.key.public_line()));
    ASSERT_TRUE(updater.check(5s)) << row.name;
    auto downloaded = updater.download(10s, {});
    if (row.error.empty()) {
      ASSERT_TRUE(downloaded) << row.name << ": " << downloaded.error();
      EXPECT_EQ(f.requests_for(previous), 1) << row.name;
      ASSERT_TRUE(updater.install()) << row.name;
      EXPECT_EQ(read(f.program), f.package) << row.name;
    } else {
      ASSERT_FALSE(downloaded) << row.name;
      EXPECT_EQ(downloaded.error(), row.error) << row.name;
      // With six hops the package is at /hop5. Five redirects lead as far as /hop4, and its
      // answer, the sixth redirect, must not be followed.
      EXPECT_EQ(f.requests_for(previous), 0) << row.name;
    }
  }
}

TEST(ReleaseUpdater, ANewCheckForgetsTheDownloadedPackage) {
  Fixture f;
  f.offer();
  ReleaseUpdater updater(f.options(f.key.public_line()));
  ASSERT_TRUE(updater.check(5s));
  ASSERT_TRUE(updater.download(10s, {}));
  // This check finds the same offer again, yet the package verified before it must be dropped:
  // install() needs a download made after the latest check.
  ASSERT_TRUE(updater.check(5s));
  auto installed = updater.install();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "No verified update");
  EXPECT_EQ(read(f.program), "old program");
}

TEST(ReleaseUpdater, FeedFaults) {
  Fixture f;
  f.route("/feed/linux/1.1.2", {500, {}, "oops"});
  ReleaseUpdater updater(f.options(f.key.public_line()));
  auto found = updater.check(5s);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "The update feed could not be read: the server answered with status 500");

  // Blanks aren't valid JSON either, so the error text shows that the size limit acts before the
  // parser sees the reply.
  f.route("/feed/linux/1.1.2", {200, {}, std::string(2 * 1024 * 1024, ' ')});
  found = updater.check(5s);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "The update feed could not be read: the reply is too large");

  f.route("/feed/linux/1.1.2", {200, {}, "not json"});
  found = updater.check(5s);
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().starts_with("Invalid update feed: ")) << found.error();

  // A certificate the client does not trust.
  auto untrusted = f.options(f.key.public_line());
  untrusted.ca_file.reset();
  // Puts a good feed back in place of "not json", so that the certificate is the only thing left
  // to fail.
  f.offer();
  found = ReleaseUpdater(untrusted).check(5s);
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().starts_with("The update feed could not be read: ")) << found.error();

  // A feed that is not https is never asked.
  auto plain = f.options(f.key.public_line());
  plain.feed = "http://127.0.0.1:9/feed";
  found = ReleaseUpdater(plain).check(5s);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "The update feed address is not an https address");
}

TEST(ReleaseUpdater, EnvironmentProxiesAreIgnored) {
  Fixture f;
  f.offer();
  ::setenv("https_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  ReleaseUpdater updater(f.options(f.key.public_line()));
  auto found = updater.check(5s);
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("ALL_PROXY");
  // Asserted only after the variables are unset: a failing ASSERT leaves the test at once and
  // would let the proxy settings leak into later tests of this process.
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(*found);
}

TEST(ReleaseUpdater, ProgramCheck) {
  EXPECT_TRUE(is_linux_x86_64_program(test::elf_package(64)));
  std::string aarch64 = test::elf_package(64);
  // Byte 18 is the low byte of the ELF header's machine field, and 183 stands for AArch64.
  aarch64[18] = static_cast<char>(183);
  EXPECT_FALSE(is_linux_x86_64_program(aarch64));
  std::string elf32 = test::elf_package(64);
  // Byte 4 of an ELF file is its class; 1 means 32-bit.
  elf32[4] = 1;
  EXPECT_FALSE(is_linux_x86_64_program(elf32));
  // A 64-bit ELF header takes 64 bytes, so 63 is one too few.
  EXPECT_FALSE(is_linux_x86_64_program(test::elf_package(64).substr(0, 63)));
  // The blanks bring the text past 64 bytes, so it can't be refused for its length alone.
  EXPECT_FALSE(is_linux_x86_64_program("#!/bin/sh\nrm -rf ~\n" + std::string(64, ' ')));
}

}  // namespace
}  // namespace kd::updater
