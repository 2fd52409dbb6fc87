// Uploads and downloads against the stand-in cloud service (a child process), over HTTP and HTTPS:
// reserve, manifest, parts and complete; a download into another data folder; resumed uploads;
// faults of the descriptor and of range replies; a sign-out while a reply is held.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <future>
#include <string>
#include <vector>

#include "support/cloud_fixture.hpp"
#include "cloud_auth/gateway.hpp"
#include "cloud_auth/session_check.hpp"
#include "cloud_media/transfers.hpp"
#include "core/digest.hpp"

namespace kd::cloud_media {
namespace {

using namespace kd::testing;
using cloud_auth::api_request;
using test_support::write_file;

constexpr std::uint64_t kMiB = 1024 * 1024;

// A linear congruential generator that wraps at 32 bits, so the same size and seed give the same
// bytes on each run. The bytes of part 1 differ from those of part 2, so parts stored in the wrong
// order would show up in a comparison.
std::string patterned(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::uint32_t x = seed;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23 of the state, because the low bits of such a generator repeat after very
    // few steps.
    c = static_cast<char>(x >> 16);
  }
  return out;
}

// The bytes the stand-in seeds for an asset of `size`: the offset as little-endian 32 bits every 4.
std::string seeded_bytes(std::size_t size) {
  std::string out(size, '\0');
  // Offset 8388608 is 0x00800000, so part 2 starts with the bytes 00 00 80 00, and a range written
  // at the wrong place is noticed. When the size is no multiple of 4, the last one to three bytes
  // stay zero.
  for (std::size_t i = 0; i + 4 <= size; i += 4) {
    for (int k = 0; k < 4; ++k) out[i + k] = static_cast<char>((static_cast<std::uint32_t>(i) >> (8 * k)) & 0xff);
  }
  return out;
}

// Sorted because directory order is unspecified. A folder that can't be opened gives an empty list
// instead of an exception, so an empty result also covers a folder that was never created.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The needle is matched anywhere in the URL: "/parts/" counts the PUTs of whatever part, and
// "/assets/" plus an id also matches that asset's "/download" requests. Tests that need a tighter
// count pair it with the log's size or a longer needle.
std::size_t count_requests(const json::Value& log, const std::string& method, const std::string& needle) {
  std::size_t n = 0;
  for (const auto& entry : log) {
    if (entry.value("method", "") == method && entry.value("url", "").find(needle) != std::string::npos) ++n;
  }
  return n;
}

// Holds one signed-in account on the runtime of the base fixture. The helpers read status at the
// time of the call, so they follow whatever session the test stored there last.
class CloudMediaTransfer : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    status = sign_in();
    // The local library, where the tests put the files they name with the source "local".
    fs::create_directories(data.path() / "assets");
  }

  // Takes the data folder as an argument, since the end-to-end test has a second one beside the
  // fixture's.
  fs::path account_folder(const fs::path& base, const std::string& account) {
    return base / "cloud-v1" / "production" / account / "assets";
  }

  // Reserves an upload for `bytes` through the gateway: {uploadId, assetId}.
  json::Value reserve(std::uint64_t bytes) {
    auto reply = api_request(*runtime, status.generation, "POST", "/assets/uploads",
                             json::Value{{"mutationId", new_uuid()}, {"bytes", bytes}}, std::nullopt);
    // The error text is read only when there is no reply.
    EXPECT_TRUE(reply) << (reply ? "" : reply.error());
    EXPECT_EQ(reply->status, 201) << json::to_compact(reply->body);
    return reply->body;
  }

  // Part numbers start at 1. The digest is the one the manifest gave for this part, and the file
  // is compared with it when the part is sent.
  Result<std::string> upload(const std::string& id, const std::string& upload_id, std::uint32_t n,
                             const std::string& sha) {
    return upload_part(*runtime, status.generation, {id, "local", upload_id, n, sha});
  }

  // The asset seeded for the signed-in account: its id.
  std::string seed_asset(std::uint64_t bytes) {
    // The email has to be the one the session belongs to, or the download would ask for another
    // account's asset.
    auto d = standin().must("POST", "assets", json::Value{{"email", "a@b.c"}, {"bytes", bytes}});
    return d["assetId"].get<std::string>();
  }

  // The session the helpers act for: its generation goes into the calls and its account id names
  // the asset folder.
  cloud_auth::CloudStatus status;
};

// Runs the whole path once: manifest, reservation, three parts, completion, then a download by a
// second runtime that shares nothing with the first but the account. The second half reuses the
// downloaded file for the cases where a file of that name is already there and for the copy into
// the local library.
TEST_F(CloudMediaTransfer, UploadEndToEndThenAnotherDeviceDownloadsItByteIdentical) {
  const std::string id = new_uuid() + ".bin";
  // Two full parts and a short one: 2 * 8388608 + 12345 = 16789561 bytes, hence a partCount of 3
  // with 12345 bytes in the last part.
  const std::string bytes = patterned(2 * kPartBytes + 12345, 3);
  write_file(data.path() / "assets" / id, bytes);

  auto info = asset_info(*runtime, status.generation, id, "local");
  ASSERT_TRUE(info) << info.error();
  auto manifest = *json::parse(*info);
  EXPECT_EQ(manifest["partCount"], 3);
  EXPECT_EQ(manifest["bytes"], bytes.size());
  // Members in byte order of their names, as the interface hashes them.
  EXPECT_TRUE(info->starts_with(R"({"bytes":)" + std::to_string(bytes.size()) + R"(,"partBytes":8388608,"partCount":3,"parts":[{"bytes":8388608,"partNumber":1,"sha256":")"))
      << info->substr(0, 120);

  auto reserved = reserve(bytes.size());
  const std::string upload_id = reserved["uploadId"];
  for (std::uint32_t n = 1; n <= 3; ++n) {
    // Part n is at index n - 1 of the manifest's array.
    const std::string sha = manifest["parts"][n - 1]["sha256"];
    auto receipt = upload(id, upload_id, n, sha);
    ASSERT_TRUE(receipt) << n << ": " << receipt.error();
    // The receipt is compared as text too, so its member order is fixed along with its values.
    EXPECT_EQ(*receipt, R"({"bytes":)" + std::to_string(n < 3 ? kPartBytes : 12345) + R"(,"partNumber":)" +
                            std::to_string(n) + R"(,"sha256":")" + sha + R"("})");
  }
  auto completed = api_request(*runtime, status.generation, "POST", "/assets/uploads/" + upload_id + "/complete",
                               json::Value::object(), std::nullopt);
  ASSERT_TRUE(completed);
  ASSERT_EQ(completed->status, 200) << json::to_compact(completed->body);
  const std::string asset_id = completed->body["assetId"];

  // Another data folder, the same account.
  TempDir other;
  // An empty vault of its own, so no credential carries over and this runtime has to sign in for
  // itself.
  auto second = CloudRuntime::open_with(other.path(), std::make_shared<cloud_auth::MemoryVault>(), http());
  ASSERT_TRUE(second);
  auto signed_in = cloud_auth::sign_in_password(**second, "a@b.c", SecureBuffer(std::string_view("pw")));
  ASSERT_TRUE(signed_in) << signed_in.error();
  const std::string local = new_uuid() + ".bin";
  // Uses the generation of the second runtime's sign-in; the fixture's status belongs to the other
  // runtime.
  auto downloaded = download(**second, signed_in->generation, local, asset_id);
  ASSERT_TRUE(downloaded) << downloaded.error();
  EXPECT_EQ(*downloaded, R"({"bytes":)" + std::to_string(bytes.size()) + R"(,"id":")" + local + R"("})");
  const fs::path folder = account_folder(other.path(), *signed_in->account_id);
  EXPECT_EQ(read_text(folder / local), bytes);
  // The target is the sole entry, so no temporary file outlived the download.
  EXPECT_EQ(names_in(folder), std::vector<std::string>{local});
  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. What remains gives access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Downloading again to the same name: only the descriptor is asked for.
  clear_log();
  ASSERT_TRUE(download(**second, signed_in->generation, local, asset_id));
  auto log_after = log();
  // The size check is what rules out range requests, because the count below would also match a
  // "/download" URL.
  EXPECT_EQ(log_after.size(), 1u);
  EXPECT_EQ(count_requests(log_after, "GET", "/assets/" + asset_id), 1u);

  // Other content under that name: the mismatch text, the file untouched.
  const std::string other_local = new_uuid() + ".bin";
  // Same length as the asset, so comparing sizes is not enough to tell the two apart; the content
  // has to be looked at.
  write_file(folder / other_local, std::string(bytes.size(), 'x'));
  EXPECT_EQ(download(**second, signed_in->generation, other_local, asset_id).error(), "cloud_cached_asset_mismatch");
  EXPECT_EQ(read_text(folder / other_local), std::string(bytes.size(), 'x'));

  // Into the local library under a new name, the source unchanged.
  EXPECT_EQ(copy_to_device(**second, signed_in->generation, local).error(), "Cloud file operation failed");
  // The call before this one failed while the second data folder had no local library. The same
  // call succeeds once the folder exists, so the copy doesn't create it.
  fs::create_directory(other.path() / "assets");
  auto copied = copy_to_device(**second, signed_in->generation, local);
  ASSERT_TRUE(copied) << copied.error();
  // The result is a JSON string, quotes included, and must be parsed before it can serve as a file
  // name.
  auto copied_name = json::parse(*copied)->get<std::string>();
  EXPECT_TRUE(copied_name.ends_with(".bin"));
  EXPECT_EQ(read_text(other.path() / "assets" / copied_name), bytes);
  EXPECT_EQ(read_text(folder / local), bytes);
  EXPECT_EQ(names_in(other.path() / "assets"), std::vector<std::string>{copied_name});
}

// Sends part 1, reopens the runtime, asks the service which parts it holds and sends the rest. The
// file is 8388608 + 77 bytes, so part 2 is the one missing and has 77 bytes.
TEST_F(CloudMediaTransfer, AResumedUploadSendsOnlyTheMissingPart) {
  const std::string id = new_uuid();
  const std::string bytes = patterned(kPartBytes + 77, 5);
  write_file(data.path() / "assets" / id, bytes);
  auto manifest = *json::parse(*asset_info(*runtime, status.generation, id, "local"));
  const std::string upload_id = reserve(bytes.size())["uploadId"];
  ASSERT_TRUE(upload(id, upload_id, 1, manifest["parts"][0]["sha256"]));

  // A new process: a fresh runtime on the same data folder and credential store.
  runtime.reset();
  // Opened on the same vault, which lets the new runtime find the session without another sign-in.
  runtime = open_runtime(vault);
  ASSERT_TRUE(runtime);
  auto current = runtime->current_status();
  ASSERT_TRUE(current);
  // The helpers must use the generation of the reopened runtime from here on.
  status = *current;
  // Drops the PUT of part 1 from the log, so the counts at the end cover the resumed stretch
  // alone.
  clear_log();
  auto session = api_request(*runtime, status.generation, "GET", "/assets/uploads/" + upload_id, std::nullopt, std::nullopt);
  ASSERT_TRUE(session);
  std::vector<std::uint32_t> present;
  // The list comes from the service's record of the upload, not from anything the test remembered.
  for (const auto& part : session->body["parts"]) present.push_back(part["partNumber"].get<std::uint32_t>());
  EXPECT_EQ(present, std::vector<std::uint32_t>{1});
  for (std::uint32_t n = 1; n <= 2; ++n) {
    if (std::find(present.begin(), present.end(), n) != present.end()) continue;
    ASSERT_TRUE(upload(id, upload_id, n, manifest["parts"][n - 1]["sha256"]));
  }
  auto completed = api_request(*runtime, status.generation, "POST", "/assets/uploads/" + upload_id + "/complete",
                               json::Value::object(), std::nullopt);
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->status, 200);
  auto puts = log();
  // One PUT in total and one for part 2 together mean that part 1 was not sent again.
  EXPECT_EQ(count_requests(puts, "PUT", "/parts/"), 1u);
  EXPECT_EQ(count_requests(puts, "PUT", "/parts/2"), 1u);
}

// The manifest's digests are the promise made about the content. A part that no longer matches its
// digest is refused before a request goes out.
TEST_F(CloudMediaTransfer, AChangedFileIsNeverSent) {
  const std::string id = new_uuid() + ".png";
  std::string bytes = patterned(kPartBytes + 10, 9);
  write_file(data.path() / "assets" / id, bytes);
  auto manifest = *json::parse(*asset_info(*runtime, status.generation, id, "local"));
  const std::string upload_id = reserve(bytes.size())["uploadId"];
  // A same-size edit after the manifest.
  bytes[5] ^= 1;
  write_file(data.path() / "assets" / id, bytes);
  clear_log();
  // Byte 5 lies in part 1, so its digest no longer fits, although the file size does.
  EXPECT_EQ(upload(id, upload_id, 1, manifest["parts"][0]["sha256"]).error(), "cloud_content_changed");
  // Part 2 covers the last 10 bytes, which the edit didn't touch. It still goes through, so the
  // comparison is made per part and not for the whole file.
  ASSERT_TRUE(upload(id, upload_id, 2, manifest["parts"][1]["sha256"]));
  EXPECT_EQ(count_requests(log(), "PUT", "/parts/1"), 0u);

  // Checks in order: upload id and digest before the file; the asset id before the source.
  const std::string sha = manifest["parts"][0]["sha256"];
  struct Case {
    UploadPartArgs args;
    std::string error;
  };
  // The row with "nope" and "Local" has two bad values, and the error it gets shows which check
  // runs first. Parts 0 and 3 lie just outside the valid 1 to 2 of this file. The last row has a
  // well-formed id with no file behind it.
  const std::vector<Case> cases = {
      {{id, "local", "00000000-0000-0000-0000-000000000000", 1, sha}, "cloud_invalid_identifier"},
      {{id, "local", upload_id, 1, "F" + sha.substr(1)}, "cloud_invalid_digest"},
      {{"nope", "Local", upload_id, 1, sha}, "Invalid cloud asset"},
      {{id, "Local", upload_id, 1, sha}, "cloud_invalid_source"},
      {{id, "local", upload_id, 0, sha}, "Invalid cloud upload part"},
      {{id, "local", upload_id, 3, sha}, "Invalid cloud upload part"},
      {{new_uuid(), "local", upload_id, 1, sha}, "Cloud file operation failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(upload_part(*runtime, status.generation, c.args).error(), c.error) << c.error;
  }
  // The same arguments gave cloud_invalid_identifier at the current generation. With another
  // generation the answer is cloud_stale_session, so the session is checked before the arguments.
  EXPECT_EQ(upload_part(*runtime, status.generation + 1, cases[0].args).error(), "cloud_stale_session");
  // The one PUT is that of part 2 above; no row of the table reached the service.
  EXPECT_EQ(count_requests(log(), "PUT", "/parts/"), 1u);
}

// A part counts as stored only when the receipt repeats its number, size and digest exactly. The
// same reservation is used throughout, so the test also shows that failed attempts don't spoil it.
TEST_F(CloudMediaTransfer, PartRepliesAreChecked) {
  const std::string id = new_uuid();
  const std::string bytes = patterned(1000, 11);
  write_file(data.path() / "assets" / id, bytes);
  const std::string sha = sha256_hex(bytes);
  const std::string upload_id = reserve(bytes.size())["uploadId"];
  const std::string path = "/assets/uploads/" + upload_id + "/parts/1";
  struct Case {
    json::Value fault;
    std::string error;
  };
  const std::string rid = "4e7d3b2a-1c0f-4e9d-8b7a-6c5d4e3f2a1b";
  // The second row changes nothing but the letter case of the digest, and that is enough for a
  // refusal. A refusal with a code and a request id becomes cloud_http_ plus status, code and id,
  // joined by colons. A redirect is reported as an invalid response, and a dropped connection as a
  // network error.
  const std::vector<Case> cases = {
      {{{"mutate", {{"json", {{"partNumber", 2}}}}}}, "cloud_invalid_response"},
      {{{"mutate", {{"json", {{"sha256", [&] { std::string u = sha; for (auto& c : u) c = static_cast<char>(std::toupper(c)); return u; }()}}}}}},
       "cloud_invalid_response"},
      {{{"mutate", {{"json", {{"bytes", 999}}}}}}, "cloud_invalid_response"},
      {{{"status", 413}, {"body", {{"code", "part_too_large"}, {"requestId", rid}}}}, "cloud_http_413:part_too_large:" + rid},
      {{{"redirect", {{"status", 302}}}}, "cloud_invalid_response"},
      {{{"drop", true}}, "cloud_network_unavailable"},
  };
  for (const auto& c : cases) {
    // A copy, because the cases are const and the method and path are added here.
    json::Value fault = c.fault;
    fault["method"] = "PUT";
    fault["path"] = path;
    // The local variable hides the fixture's method of the same name, hence this->.
    this->fault(fault);
    EXPECT_EQ(upload(id, upload_id, 1, sha).error(), c.error) << json::to_compact(c.fault);
  }
  // Succeeds without the faults being cleared, so the earlier ones were used up by the uploads
  // they hit.
  EXPECT_TRUE(upload(id, upload_id, 1, sha));
}

TEST_F(CloudMediaTransfer, DescriptorAndRangeFaults) {
  // Two parts: bytes 0 to 8388607, and the 100 bytes from 8388608 to 8388707. A fault with a skip
  // of 1 on the range path lets the first through and hits the second.
  const std::uint64_t size = kPartBytes + 100;
  const std::string asset_id = seed_asset(size);
  const fs::path folder = account_folder(data.path(), *status.account_id);
  const std::string rid = "4e7d3b2a-1c0f-4e9d-8b7a-6c5d4e3f2a1b";
  const std::string descriptor_path = "/assets/" + asset_id;
  const std::string range_path = "/assets/" + asset_id + "/download";
  struct Case {
    std::string name;
    json::Value fault;
    std::string error;
  };
  // A refusal with a code but no request id keeps the trailing colon, as in
  // "cloud_http_404:not_found:"; one without a code gives the bare status. The descriptor rows
  // fail before a range is asked for. In the corrupted row the length is still right, so the
  // digest is what catches it, and part 1 has already arrived by then.
  const std::vector<Case> cases = {
      {"descriptor 404", {{"path", descriptor_path}, {"status", 404}, {"body", {{"code", "not_found"}}}}, "cloud_http_404:not_found:"},
      {"descriptor 500 html", {{"path", descriptor_path}, {"status", 500}, {"malformed", "<html>"}}, "cloud_http_500"},
      {"descriptor redirect", {{"path", descriptor_path}, {"redirect", {{"status", 302}}}}, "cloud_invalid_response"},
      {"descriptor too large", {{"path", descriptor_path}, {"sized", {{"bytes", 70000}}}}, "cloud_invalid_response"},
      {"descriptor 65 parts", {{"path", descriptor_path}, {"mutate", {{"json", {{"parts", std::vector<int>(65, 0)}}}}}}, "cloud_invalid_response"},
      {"descriptor partBytes", {{"path", descriptor_path}, {"mutate", {{"json", {{"partBytes", 4194304}}}}}}, "cloud_invalid_response"},
      {"descriptor zero", {{"path", descriptor_path}, {"mutate", {{"json", {{"bytes", 0}}}}}}, "Cloud asset exceeds the beta limit"},
      {"descriptor wrong size", {{"path", descriptor_path}, {"mutate", {{"json", {{"bytes", size + 1}}}}}}, "Invalid cloud download"},
      {"range 409", {{"path", range_path}, {"status", 409}, {"body", {{"code", "busy"}, {"requestId", rid}}}}, "cloud_http_409:busy:" + rid},
      {"range 200 large", {{"path", range_path}, {"mutate", {{"status", 200}}}}, "cloud_invalid_response"},
      {"range 200 json", {{"path", range_path}, {"status", 200}, {"body", {{"ok", true}}}}, "cloud_http_200"},
      {"range gzip", {{"path", range_path}, {"mutate", {{"headers", {{"Content-Encoding", "gzip"}}}}}}, "cloud_invalid_response"},
      {"range total *", {{"path", range_path}, {"mutate", {{"headers", {{"Content-Range", "bytes 0-8388607/*"}}}}}}, "cloud_invalid_response"},
      {"range short", {{"path", range_path}, {"mutate", {{"cut", 1}}}}, "cloud_invalid_response"},
      {"range dropped", {{"path", range_path}, {"drop", true}}, "cloud_network_unavailable"},
      {"part 2 corrupted", {{"path", range_path}, {"skip", 1}, {"mutate", {{"flip", {0}}}}}, "Cloud asset integrity check failed"},
      // The last part is 100 bytes; refusals longer than that keep their code and request id.
      {"short part 401",
       {{"path", range_path}, {"skip", 1}, {"status", 401},
        {"body", {{"code", "session_signed_out_remotely"}, {"requestId", rid}, {"detail", std::string(300, 'x')}}}},
       "cloud_http_401:session_signed_out_remotely:" + rid},
      {"short part 200 json", {{"path", range_path}, {"skip", 1}, {"status", 200}, {"body", {{"detail", std::string(300, 'x')}}}},
       "cloud_http_200"},
  };
  for (const auto& c : cases) {
    // Removes whatever the previous case left armed, for instance when its download failed before
    // reaching it.
    standin().must("DELETE", "faults");
    fault(c.fault);
    // A new name per case, so no file from an earlier round can be taken for the target.
    const std::string local = new_uuid() + ".bin";
    EXPECT_EQ(download(*runtime, status.generation, local, asset_id).error(), c.error) << c.name;
    // Neither the target nor a temporary file.
    EXPECT_TRUE(names_in(folder).empty()) << c.name;
  }
  standin().must("DELETE", "faults");
  // Checks before any request: the server id, then the local name.
  clear_log();
  // The extension must be lower case. The next call has a valid local name without an extension,
  // so its refusal comes from the asset id.
  EXPECT_EQ(download(*runtime, status.generation, new_uuid() + ".BIN", asset_id).error(), "Invalid cloud asset");
  EXPECT_EQ(download(*runtime, status.generation, new_uuid(), "00000000-0000-0000-0000-000000000000").error(),
            "cloud_invalid_identifier");
  EXPECT_EQ(log().size(), 0u);
  const std::string local = new_uuid() + ".bin";
  // The asset that failed in the rounds above downloads normally once no fault is armed.
  ASSERT_TRUE(download(*runtime, status.generation, local, asset_id));
  EXPECT_EQ(read_text(folder / local), seeded_bytes(size));
}

// The reply itself is good in both cases; what makes it worthless is that the session ended while
// it was on its way. The result must be the stale-session error, with nothing left in the
// account's folder.
TEST_F(CloudMediaTransfer, ASignOutWhileAReplyIsHeldDiscardsIt) {
  const std::string asset_id = seed_asset(kPartBytes + 1);
  const fs::path folder = account_folder(data.path(), *status.account_id);
  struct Case {
    std::string name;
    json::Value fault;
    bool download;
  };
  // The range case skips one request, so part 1 is through and the one-byte part 2 is held. The
  // other case is limited to PUT, which lets the POST that reserves the upload pass although its
  // path also lies under "/assets/uploads".
  const std::vector<Case> cases = {
      {"range", {{"path", "/assets/" + asset_id + "/download"}, {"skip", 1}, {"hold", true}}, true},
      {"part", {{"method", "PUT"}, {"path", "/assets/uploads/*"}, {"hold", true}}, false},
  };
  bool first = true;
  for (const auto& c : cases) {
    // The first case uses the session from SetUp. That one is signed out at the end of the round,
    // so the next case needs its own.
    auto signed_in = first ? status : sign_in();
    first = false;
    fault(c.fault);
    std::future<Result<std::string>> running;
    if (c.download) {
      running = std::async(std::launch::async, [&] { return download(*runtime, signed_in.generation, new_uuid(), asset_id); });
    } else {
      const std::string id = new_uuid();
      write_file(data.path() / "assets" / id, "abc");
      // Needed before reserve, which takes the generation from the fixture's status.
      status = signed_in;
      const std::string upload_id = reserve(3)["uploadId"];
      // id and upload_id are copied because they go out of scope while the task is still running.
      // The session is captured by reference and lives until the result is fetched below.
      running = std::async(std::launch::async, [&, id, upload_id] {
        return upload_part(*runtime, signed_in.generation, {id, "local", upload_id, 1, sha256_hex("abc")});
      });
    }
    // Signing out any earlier could end the session before the request was made, which would test
    // a different refusal. The reply is released only after the sign-out, for the same reason.
    ASSERT_TRUE(wait_held()) << c.name;
    ASSERT_TRUE(cloud_auth::logout(*runtime, signed_in.generation)) << c.name;
    release_all();
    EXPECT_EQ(running.get().error(), "cloud_stale_session") << c.name;
    EXPECT_TRUE(names_in(folder).empty()) << c.name;
  }
}

TEST(CloudMediaTransferTls, DownloadsOverHttps) {
  auto tls = StandinProcess::start({.tls = true});
  ASSERT_TRUE(tls) << tls.error();
  TempDir dir;
  cloud_auth::HttpConfig config;
  config.base_url = (*tls)->url();
  config.ca_file = (*tls)->ca_file();
  auto runtime = CloudRuntime::open_with(dir.path(), std::make_shared<cloud_auth::MemoryVault>(), config);
  ASSERT_TRUE(runtime) << runtime.error();
  auto status = cloud_auth::sign_in_password(**runtime, "t@b.c", SecureBuffer(std::string_view("pw")));
  ASSERT_TRUE(status) << status.error();
  const std::uint64_t size = 2 * kPartBytes + 3;
  auto seeded = (*tls)->must("POST", "assets", json::Value{{"email", "t@b.c"}, {"bytes", size}});
  const std::string local = new_uuid() + ".mp4";
  auto done = download(**runtime, status->generation, local, seeded["assetId"].get<std::string>());
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_text(dir.path() / "cloud-v1" / "production" / *status->account_id / "assets" / local), seeded_bytes(size));
}

}  // namespace
}  // namespace kd::cloud_media
