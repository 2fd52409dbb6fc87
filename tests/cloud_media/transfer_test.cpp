// Asset ids, part arithmetic, the part reader, reply judging, descriptors, range replies and the
// verified part download, without network.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cloud_media/pending_download.hpp"
#include "cloud_media/transfers.hpp"
#include "core/digest.hpp"
#include "support/affinity.hpp"
#include "support/temp_files.hpp"

namespace kd::cloud_media {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

constexpr std::string_view kId = "6f1c2a44-3b5e-4d2a-9c8f-0e1d2c3b4a59";
// Both a name that does not parse and a link or directory refused by `AssetReader::open` give this
// text. It is compared literally, so a change of wording in the code must be made here too.
const std::string kInvalidAsset = "Invalid cloud asset";

// The view is copied into a string so that it can be compared with, and stored beside, the error
// strings the results carry.
std::string error_text(CloudError kind) { return std::string(cloud_error(kind)); }

// A file of `size` bytes: sparse (zeros) unless content is given.
void make_file(const fs::path& path, std::uint64_t size) {
  // Opening for output creates the file or empties an old one, so the table in
  // CountsAndLengthsAtTheBoundaries can reuse one path. `truncate` then sets the length without
  // writing data.
  std::ofstream(path, std::ios::binary).close();
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

// Repeatable bytes: the same size and seed give the same string. Unsigned arithmetic wraps at
// 2^32; seed 7 first gives x = 3429651764, whose bits 16 to 23 are 0x6C, the letter 'l'. Those
// bits repeat only after 2^24 bytes, which is two whole parts, so neighbouring parts differ and a
// mixed-up pair would be noticed.
std::string patterned(std::size_t size, unsigned seed = 7) {
  std::string out(size, '\0');
  std::uint32_t x = seed;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return out;
}

// The stem is a lower-case hyphenated UUID other than the nil one. The extension is optional, a
// single one, of at most ten lower-case letters or digits: `.a1b2c3d4e5` has ten characters and
// passes, `.abcdefghijk` has eleven and fails.
TEST(CloudMediaAssetId, AcceptsOnlyTheCanonicalStemAndAShortLowerCaseExtension) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::string id(kId);
  const std::vector<Case> cases = {
      {id, true},
      {id + ".jpg", true},
      {id + ".a1b2c3d4e5", true},
      {id + ".JPG", false},
      {id + ".abcdefghijk", false},
      {id + ".tar.gz", false},
      {id + ".", false},
      {"6F1c2a44-3b5e-4d2a-9c8f-0e1d2c3b4a59.jpg", false},
      {"00000000-0000-0000-0000-000000000000.png", false},
      {"00000000-0000-0000-0000-000000000000", false},
      {"{" + id + "}", false},
      {"urn:uuid:" + id, false},
      {"6f1c2a443b5e4d2a9c8f0e1d2c3b4a59", false},
      {"", false},
      {".png", false},
      {id + ".p g", false},
  };
  for (const auto& c : cases) {
    auto parsed = AssetId::parse(c.text);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.text;
    // The error text is read only when the parse did fail; an invalid name that was accepted has
    // already been reported by the check above and has no error to compare.
    if (!c.valid && !parsed) {
      EXPECT_EQ(parsed.error(), kInvalidAsset);
    }
  }
  // The dot belongs to the extension, so it can be put directly behind a stem, and a name without
  // an extension gives an empty string rather than a lone dot.
  EXPECT_EQ(AssetId::parse(id + ".png")->dotted_extension(), ".png");
  EXPECT_EQ(AssetId::parse(id)->dotted_extension(), "");
}

// A server id is the bare UUID, so a form with an extension, valid as an asset id, is refused
// here. Digests must survive the way from hex to bytes and back unchanged.
TEST(CloudMediaIds, ServerIdsAndDigests) {
  EXPECT_TRUE(server_id(kId));
  EXPECT_EQ(server_id("00000000-0000-0000-0000-000000000000").error(), "cloud_invalid_identifier");
  EXPECT_EQ(server_id(std::string(kId) + ".png").error(), "cloud_invalid_identifier");
  std::string hex = sha256_hex("abc");
  ASSERT_TRUE(parse_digest(hex));
  EXPECT_EQ(digest_hex(*parse_digest(hex)), hex);
  std::string upper = hex;
  // The SHA-256 of "abc" starts with `ba7816bf`, so this changes only the case of the first digit
  // and not its value. The refusal below is therefore about upper case alone.
  upper[0] = 'B';
  // Besides the upper-case form, these are 63 digits, 65 digits, the right length with a letter
  // outside hex, and nothing at all.
  for (const std::string& bad : {upper, hex.substr(1), hex + "0", std::string(64, 'g'), std::string()}) {
    EXPECT_EQ(parse_digest(bad).error(), "cloud_invalid_digest") << bad;
  }
}

// The part count is the size divided by `kPartBytes`, rounded up, and the last part holds what
// remains: `kPartBytes + 1` bytes make two parts, the last of 1 byte. A size of zero and one above
// `kMaxAssetBytes`, which is 64 whole parts, are refused when the file is opened.
TEST(CloudMediaParts, CountsAndLengthsAtTheBoundaries) {
  TempDir dir;
  const auto id = *AssetId::parse(std::string(kId) + ".bin");
  struct Case {
    std::uint64_t size;
    std::optional<std::uint32_t> parts;  // nothing: beta limit
    std::uint64_t last;
  };
  const std::vector<Case> cases = {
      {0, std::nullopt, 0},
      {1, 1, 1},
      {kPartBytes, 1, kPartBytes},
      {kPartBytes + 1, 2, 1},
      {2 * kPartBytes + 1, 3, 1},
      {kMaxAssetBytes, 64, kPartBytes},
      {kMaxAssetBytes + 1, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    // Each round resizes the same file. The reader of the round before is gone by then, so it
    // cannot mistake the new size for a change to its own file.
    make_file(dir / id.text(), c.size);
    auto reader = AssetReader::open(dir.path(), id);
    if (!c.parts) {
      ASSERT_FALSE(reader) << c.size;
      EXPECT_EQ(reader.error(), error_text(CloudError::beta_limit)) << c.size;
      continue;
    }
    ASSERT_TRUE(reader) << c.size << ": " << reader.error();
    EXPECT_EQ(reader->parts(), *c.parts) << c.size;
    EXPECT_EQ(part_length(c.size, *c.parts), c.last) << c.size;
    // Part numbers start at 1, so 0 and one past the count lie just outside the range. These
    // refusals must not spoil the reader, because the last part is read with it right afterwards.
    EXPECT_EQ(reader->read_part(0).error(), error_text(CloudError::invalid_upload_part));
    EXPECT_EQ(reader->read_part(*c.parts + 1).error(), error_text(CloudError::invalid_upload_part));
    auto last = reader->read_part(*c.parts);
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(last->size(), c.last);
  }
}

// Checks the part boundaries against tools that share no code with the reader. The file has two
// whole parts and 1 + 4095 = 4096 bytes more, so a shift by a single byte would change the
// digests.
TEST(CloudMediaParts, ManifestMatchesSplitAndSha256sum) {
  TempDir dir;
  const std::string id = std::string(kId) + ".bin";
  const std::string bytes = patterned(2 * kPartBytes + 1 + 4095);
  write_file(dir / id, bytes);
  // The digests split and sha256sum give, one line per 8 MiB piece in order.
  std::string command = "cd '" + dir.path().string() + "' && split -b 8388608 --filter=sha256sum " + id;
  // `split` runs the filter once per piece with the piece on its standard input, so no piece files
  // are written into the folder.
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> expected;
  // For standard input `sha256sum` prints 64 hex digits followed by spaces and a dash. Only the
  // first 64 characters of a line are kept.
  char line[256];
  while (std::fgets(line, sizeof line, pipe)) expected.emplace_back(line, 64);
  ::pclose(pipe);
  // `popen` succeeds once the shell starts, even if a tool is missing, so a failed command shows
  // up here as a wrong line count. The check also keeps `expected[n - 1]` below within bounds.
  ASSERT_EQ(expected.size(), 3u);
  auto reader = AssetReader::open(dir.path(), *AssetId::parse(id));
  ASSERT_TRUE(reader);
  for (std::uint32_t n = 1; n <= 3; ++n) {
    auto part = reader->read_part(n);
    ASSERT_TRUE(part);
    EXPECT_EQ(sha256_hex(*part), expected[n - 1]) << n;
  }
}

// Two ways to get a part's digest must agree with `sha256sum`: `part_digest`, which works through
// a small buffer, and `read_part_hashed`, which also delivers the bytes. The last part is one
// `kHashPiece` plus 4095 bytes long, so it needs a full piece and then a partial one.
TEST(CloudMediaParts, DigestsTakenPieceByPieceMatchSha256sum) {
  TempDir dir;
  const std::string id = std::string(kId) + ".bin";
  const std::string bytes = patterned(2 * kPartBytes + kHashPiece + 4095, 11);
  write_file(dir / id, bytes);
  std::string command = "cd '" + dir.path().string() + "' && split -b 8388608 --filter=sha256sum " + id;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> expected;
  char line[256];
  while (std::fgets(line, sizeof line, pipe)) expected.emplace_back(line, 64);
  ::pclose(pipe);
  ASSERT_EQ(expected.size(), 3u);

  auto reader = AssetReader::open(dir.path(), *AssetId::parse(id));
  ASSERT_TRUE(reader);
  std::vector<char> piece_bytes(kHashPiece);
  // The span carries its length in its type and owns nothing: the vector must have exactly
  // `kHashPiece` elements and outlive the span, without being resized.
  const std::span<char, kHashPiece> piece(piece_bytes.data(), kHashPiece);
  // The string starts with old content and is reused for each part, the last being shorter than
  // the one before. The comparison below therefore fails if `read_part_hashed` appends or leaves a
  // tail behind.
  std::string part = "left over";
  for (std::uint32_t n = 1; n <= 3; ++n) {
    auto digest = reader->part_digest(n, piece);
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(digest_hex(*digest), expected[n - 1]) << n;
    Digest read_digest{};
    ASSERT_TRUE(reader->read_part_hashed(n, part, read_digest)) << n;
    EXPECT_EQ(digest_hex(read_digest), expected[n - 1]) << n;
    // Comparing inside `EXPECT_TRUE` keeps megabytes of binary data out of the failure message;
    // `EXPECT_EQ` would print both strings.
    EXPECT_TRUE(part == std::string_view(bytes).substr(part_offset(n), part_length(bytes.size(), n))) << n;
  }
  Digest unused{};
  // The file has three parts, so these are the numbers directly below and above the valid range.
  for (const std::uint32_t n : {0u, 4u}) {
    EXPECT_EQ(reader->part_digest(n, piece).error(), error_text(CloudError::invalid_upload_part));
    EXPECT_EQ(reader->read_part_hashed(n, part, unused).error(), error_text(CloudError::invalid_upload_part));
  }
  // A file whose modification time moved gives no digest.
  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
  // `UTIME_OMIT` leaves the access time as it is. Size and bytes stay the same too, so only the
  // file's metadata can tell the open reader that something changed.
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / id).c_str(), times, 0), 0);
  EXPECT_EQ(reader->part_digest(2, piece).error(), error_text(CloudError::local_asset_changed));
  EXPECT_EQ(reader->read_part_hashed(2, part, unused).error(), error_text(CloudError::local_asset_changed));
}

// A manifest's parts are hashed by one thread per part, at most four, and no more than the CPUs the
// process may run on (its affinity mask, as `taskset` sets it): each case runs in a child process
// started on the first `cpus` CPUs.
TEST(CloudMediaParts, HashWorkersFollowTheProcessesAffinity) {
  // In this style the child process runs the test program anew up to the death statement instead
  // of continuing from a bare fork. The lines before `EXPECT_EXIT` therefore run again in the
  // child, before its affinity is narrowed.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::size_t allowed = test_support::allowed_cpus().size();
  if (allowed < 2) GTEST_SKIP() << "the test runs on fewer than two CPUs";
  struct Case {
    std::size_t cpus;
    std::uint32_t parts, workers;
  };
  // The result is the smallest of the CPU count, the part count and the cap: 3 CPUs with 2 parts
  // give 2 workers, 3 CPUs with 64 parts give 3.
  for (const Case& c : {Case{1, 8, 1}, Case{1, 1, 1}, Case{2, 8, 2}, Case{3, 2, 2}, Case{3, 64, 3}}) {
    if (c.cpus >= allowed) continue;  // only a mask narrower than the machine shows the difference
    SCOPED_TRACE(testing::Message() << c.cpus << " CPUs, " << c.parts << " parts");
    // The child narrows its own mask, so the test process keeps all its CPUs. Exit code 2 marks a
    // mask that could not be set and fails the check for code 0. The count travels through stderr,
    // and the newline in the pattern stops "workers 1" from matching a longer number.
    EXPECT_EXIT(
        {
          if (!test_support::run_on_first_cpus(c.cpus)) std::_Exit(2);
          std::fprintf(stderr, "workers %u\n", hash_workers(c.parts));
          std::_Exit(0);
        },
        testing::ExitedWithCode(0), "workers " + std::to_string(c.workers) + "\n");
  }
  // In the test process itself, with its mask untouched, 64 parts are enough that only the cap or
  // the CPU count can limit the result.
  EXPECT_EQ(hash_workers(64), std::min<std::size_t>(kHashWorkers, allowed));
  EXPECT_EQ(hash_workers(1), 1u);
}

// An asset must be a regular file reached without a link in its own name or its folder's, and it
// must stay unchanged for as long as a reader works on it.
TEST(CloudMediaReader, RefusesLinksAndNoticesChanges) {
  TempDir dir;
  const auto id = *AssetId::parse(std::string(kId) + ".bin");
  const auto link = *AssetId::parse("0a9b8c7d-6e5f-4a3b-8c1d-2e3f4a5b6c7d.bin");
  write_file(dir / id.text(), patterned(kPartBytes + 10));
  // The link has a valid name and points to a readable file, so the refusal can come only from its
  // being a link.
  fs::create_symlink(dir / id.text(), dir / link.text());
  EXPECT_EQ(AssetReader::open(dir.path(), link).error(), kInvalidAsset);
  fs::remove(dir / id.text());
  // A missing file is a failed file operation, while something of the wrong kind under the name,
  // such as the directory made next, is an invalid asset.
  EXPECT_EQ(AssetReader::open(dir.path(), id).error(), error_text(CloudError::file_operation));
  fs::create_directory(dir / id.text());
  EXPECT_EQ(AssetReader::open(dir.path(), id).error(), kInvalidAsset);
  fs::remove(dir / id.text());

  // A folder that is a link is refused too.
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "linked");
  // The file inside is an ordinary one with a valid name, which leaves the linked folder as the
  // only reason to refuse.
  write_file(dir / "real" / id.text(), "x");
  EXPECT_EQ(AssetReader::open(dir / "linked", id).error(), kInvalidAsset);

  // Only the modification time moves between two part reads.
  write_file(dir / id.text(), patterned(kPartBytes + 10));
  auto reader = AssetReader::open(dir.path(), id);
  ASSERT_TRUE(reader);
  // Reading part 1 first shows that the reader worked before the time was moved. Part 2, the
  // remaining 10 bytes, is then refused though its content is untouched.
  ASSERT_TRUE(reader->read_part(1));
  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / id.text()).c_str(), times, 0), 0);
  EXPECT_EQ(reader->read_part(2).error(), error_text(CloudError::local_asset_changed));
}

// Builds a reply whose announced length equals the body's size unless a number is given, which
// lets a test announce more than arrives. An absent length cannot be asked for here; a caller has
// to reset the field afterwards, as RangeReplyTable does.
cloud_auth::CloudReply make_reply(long status, std::string body, std::optional<std::uint64_t> announced = {}) {
  cloud_auth::CloudReply r;
  r.status = status;
  r.body = SecureBuffer(body);
  r.announced_length = announced ? announced : std::optional<std::uint64_t>(body.size());
  return r;
}

// `read_reply` decides whether a reply can be used at all, and `http_failure` turns the status and
// body of a usable one into text. The form is `cloud_http_<status>:<code>:<request id>`. If just
// one of the two is valid, the other's place stays empty between the colons; if neither is, only
// the status remains.
TEST(CloudMediaReplies, ReadReplyAndHttpFailure) {
  const std::string rid = "4e7d3b2a-1c0f-4e9d-8b7a-6c5d4e3f2a1b";
  struct Case {
    cloud_auth::CloudReply reply;
    std::string text;  // the judged failure text (or http_failure of the judged reply)
  };
  std::vector<Case> cases;
  cases.push_back({make_reply(409, R"({"code":"upload_busy","requestId":")" + rid + R"("})"),
                   "cloud_http_409:upload_busy:" + rid});
  cases.push_back({make_reply(409, R"({"code":"upload_busy"})"), "cloud_http_409:upload_busy:"});
  // The hyphen makes the code invalid, so it is dropped instead of being copied into the text. The
  // same happens below to an upper-case code and to a request id that is no UUID.
  cases.push_back({make_reply(409, R"({"code":"upload-busy"})"), "cloud_http_409"});
  // The nil UUID is accepted as a request id, although `server_id` refuses it.
  cases.push_back({make_reply(409, R"({"requestId":"00000000-0000-0000-0000-000000000000"})"),
                   "cloud_http_409::00000000-0000-0000-0000-000000000000"});
  cases.push_back({make_reply(409, R"({"code":"UPPER","requestId":"not-a-uuid"})"), "cloud_http_409"});
  // A failure status is still reported when its body is no JSON, is empty or is no object. A 200
  // with an empty body, in contrast, is an invalid response.
  cases.push_back({make_reply(500, "<html>down</html>"), "cloud_http_500"});
  cases.push_back({make_reply(404, ""), "cloud_http_404"});
  cases.push_back({make_reply(404, R"(["code"])"), "cloud_http_404"});
  // A redirect counts as an invalid response even though its body is well formed.
  cases.push_back({make_reply(302, R"({"code":"moved"})"), "cloud_invalid_response"});
  cases.push_back({make_reply(200, ""), "cloud_invalid_response"});
  // The announced length alone is enough to refuse this reply, as the body is only two bytes. With
  // status 413 the same announcement leaves the status as the more useful answer.
  cases.push_back({make_reply(200, "{}", 70'000), "cloud_invalid_response"});
  cases.push_back({make_reply(413, "", 70'000), "cloud_http_413"});
  cases.push_back({make_reply(200, std::string(65'537, ' ')), "cloud_invalid_response"});
  auto failed = make_reply(200, "{}");
  // A body that broke off outranks everything else: status 200 and parseable JSON do not help, and
  // the reply is judged as a network failure.
  failed.body_failed = true;
  cases.push_back({std::move(failed), "cloud_network_unavailable"});
  for (const auto& c : cases) {
    auto judged = read_reply(c.reply);
    // Either step may supply the text: the error if the reply was refused, otherwise what
    // `http_failure` makes of the judged status and body.
    std::string text = judged ? http_failure(judged->status, judged->body) : judged.error();
    EXPECT_EQ(text, c.text) << c.reply.status << " " << c.reply.body.view().substr(0, 60);
  }
  auto ok = read_reply(make_reply(200, R"({"a":1})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body["a"], 1);
}

// Total size and part sizes are given separately so that a test can make them contradict each
// other. Parts are numbered from 1, and the digest is well-formed hex that stands for no real
// content, as `descriptor` sees only the JSON.
json::Value descriptor_json(std::uint64_t size, const std::vector<std::uint64_t>& parts) {
  json::Value d = {{"assetId", std::string(kId)}, {"bytes", size}, {"parts", json::Value::array()}};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    d["parts"].push_back({{"partNumber", i + 1}, {"bytes", parts[i]}, {"sha256", std::string(64, 'a')}});
  }
  return d;
}

// Three kinds of refusal are kept apart: a malformed reply, part sizes that do not fit the total,
// and a total outside the limit. A digest of the wrong form keeps the error of `parse_digest`.
TEST(CloudMediaDescriptor, Table) {
  struct Case {
    std::string name;
    json::Value body;
    std::string error;  // empty: accepted
  };
  std::vector<Case> cases;
  cases.push_back({"two parts", descriptor_json(kPartBytes + 1, {kPartBytes, 1}), ""});
  // The sum is right, but each part must have the length its place requires: `kPartBytes` for the
  // first and 1 for the second.
  cases.push_back({"swapped sizes", descriptor_json(kPartBytes + 1, {1, kPartBytes}), "Invalid cloud download"});
  // The total is the permitted maximum, which takes 64 parts, so only the surplus entry is wrong.
  cases.push_back({"65 parts", descriptor_json(kMaxAssetBytes, std::vector<std::uint64_t>(65, kPartBytes)),
                   "cloud_invalid_response"});
  auto second_first = descriptor_json(kPartBytes + 1, {kPartBytes, 1});
  second_first["parts"][0]["partNumber"] = 2;
  cases.push_back({"part 2 first", second_first, "cloud_invalid_response"});
  auto half = descriptor_json(3, {3});
  // This is half of the 8388608 bytes of a part. `partBytes` and `partCount` may be absent, but
  // when present they must agree with the fixed part size and the number of parts listed.
  half["partBytes"] = 4194304;
  cases.push_back({"partBytes", half, "cloud_invalid_response"});
  auto count = descriptor_json(3, {3});
  count["partBytes"] = kPartBytes;
  count["partCount"] = 1;
  cases.push_back({"partBytes and partCount", count, ""});
  count["partCount"] = 2;
  cases.push_back({"wrong partCount", count, "cloud_invalid_response"});
  cases.push_back({"zero bytes", descriptor_json(0, {}), "Cloud asset exceeds the beta limit"});
  cases.push_back({"too large", descriptor_json(kMaxAssetBytes + 1, std::vector<std::uint64_t>(64, kPartBytes)),
                   "Cloud asset exceeds the beta limit"});
  auto other = descriptor_json(3, {3});
  other["assetId"] = "0a9b8c7d-6e5f-4a3b-8c1d-2e3f4a5b6c7d";
  cases.push_back({"other id", other, "cloud_invalid_response"});
  auto upper = descriptor_json(3, {3});
  upper["parts"][0]["sha256"] = std::string(64, 'A');
  cases.push_back({"upper-case digest", upper, "cloud_invalid_digest"});
  auto negative = descriptor_json(3, {3});
  // Read as an unsigned 64-bit number, -3 would be huge and give the beta limit text. The expected
  // error shows that the sign is noticed first.
  negative["bytes"] = -3;
  cases.push_back({"negative size", negative, "cloud_invalid_response"});
  cases.push_back({"missing parts", json::Value{{"assetId", std::string(kId)}, {"bytes", 3}}, "cloud_invalid_response"});
  cases.push_back({"too few parts", descriptor_json(kPartBytes + 1, {kPartBytes}), "Invalid cloud download"});
  for (const auto& c : cases) {
    auto parsed = descriptor(c.body, kId);
    if (c.error.empty()) {
      // gtest evaluates the streamed text only when the check fails, so `error()` is not asked of
      // an accepted descriptor.
      EXPECT_TRUE(parsed) << c.name << ": " << parsed.error();
    } else {
      ASSERT_FALSE(parsed) << c.name;
      EXPECT_EQ(parsed.error(), c.error) << c.name;
    }
  }
}

// Every reply is judged as the answer to the same request: 4 bytes from offset 10 of a 20-byte
// asset. `Content-Range` names the last byte inclusively, so the matching header is 10 to 10 + 4 -
// 1 = 13, of 20.
TEST(CloudMediaRange, RangeReplyTable) {
  auto ranged = [](std::string body, std::string content_range) {
    auto r = make_reply(206, std::move(body));
    r.headers.emplace_back("Content-Range", std::move(content_range));
    return r;
  };
  struct Case {
    std::string name;
    cloud_auth::CloudReply reply;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"exact", ranged("abcd", "bytes 10-13/20"), ""});
  // HTTP allows a star for an unknown total, but the total is known here and has to be confirmed.
  cases.push_back({"star total", ranged("abcd", "bytes 10-13/*"), "cloud_invalid_response"});
  cases.push_back({"other range", ranged("abcd", "bytes 11-14/20"), "cloud_invalid_response"});
  auto no_range = make_reply(206, "abcd");
  cases.push_back({"no Content-Range", std::move(no_range), "cloud_invalid_response"});
  auto gzip = ranged("abcd", "bytes 10-13/20");
  // Encoded bytes would match neither the requested range nor the part's digest, so a content
  // encoding other than `identity` is refused.
  gzip.headers.emplace_back("Content-Encoding", "gzip");
  cases.push_back({"gzip", std::move(gzip), "cloud_invalid_response"});
  auto identity = ranged("abcd", "bytes 10-13/20");
  identity.headers.emplace_back("Content-Encoding", "identity");
  cases.push_back({"identity", std::move(identity), ""});
  auto short_body = ranged("abc", "bytes 10-13/20");
  // The header and the announced length both promise four bytes, so only the count of bytes that
  // arrived gives this reply away.
  short_body.announced_length = 4;
  cases.push_back({"short body", std::move(short_body), "cloud_invalid_response"});
  auto unannounced = ranged("abcd", "bytes 10-13/20");
  // The body is complete here, yet a reply that does not announce its length is refused.
  unannounced.announced_length.reset();
  cases.push_back({"no length", std::move(unannounced), "cloud_invalid_response"});
  // A 200 is no range reply even when it succeeds. A large one is refused as invalid, while a
  // small one is read like a failure reply and reported with its status.
  cases.push_back({"200 large", make_reply(200, "", 9'000'000), "cloud_invalid_response"});
  cases.push_back({"200 small json", make_reply(200, R"({"ok":true})"), "cloud_http_200"});
  cases.push_back({"416", make_reply(416, R"({"code":"range_not_satisfiable"})"), "cloud_http_416:range_not_satisfiable:"});
  for (const auto& c : cases) {
    auto bytes = range_bytes(c.reply, 10, 4, 20);
    if (c.error.empty()) {
      ASSERT_TRUE(bytes) << c.name << ": " << bytes.error();
      EXPECT_EQ(*bytes, "abcd");
    } else {
      ASSERT_FALSE(bytes) << c.name;
      EXPECT_EQ(bytes.error(), c.error) << c.name;
    }
  }
}

// Cuts the bytes as an upload would. `substr` shortens the last piece to what is left, so 2 *
// `kPartBytes` + 5 bytes give three entries, the last of size 5; an empty string gives an empty
// manifest.
std::vector<VerifiedPart> manifest_for(const std::string& bytes) {
  std::vector<VerifiedPart> parts;
  for (std::uint64_t off = 0; off < bytes.size(); off += kPartBytes) {
    std::string_view piece = std::string_view(bytes).substr(off, kPartBytes);
    parts.push_back({sha256(piece), piece.size()});
  }
  return parts;
}

// The order of a directory listing is unspecified, so callers must sort the names or expect at
// most one. Hidden names are included, which is how left-over temporary files are noticed.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// A file of two whole parts and a short last one, and an empty folder to download it into.
struct ThreeParts {
  // Members are initialised in the order written: `folder` needs `dir`, and `parts` needs `bytes`.
  // Reordering them would read members that do not exist yet.
  TempDir dir;
  Result<Folder> folder = Folder::open(dir.path());
  AssetId id = *AssetId::parse(std::string(kId) + ".bin");
  std::string bytes = patterned(2 * kPartBytes + 5);
  std::vector<VerifiedPart> parts = manifest_for(bytes);
  // The view points into `bytes` and is valid only while this object lives. Numbers start at 1;
  // part 3 is the 5 bytes from offset 2 * `kPartBytes`.
  std::string_view part(std::uint32_t n) const {
    return std::string_view(bytes).substr(part_offset(n), part_length(bytes.size(), n));
  }
};

// A download goes through `begin`, one `append_part` per part in order, and `finish`, which gives
// the file its final name. The inner blocks matter: leaving one destroys the download, and only
// then is the folder checked for what it left behind.
TEST(CloudMediaPending, WritesVerifiedPartsAndLinksWholeFilesOnly) {
  ThreeParts f;
  ASSERT_TRUE(f.folder);

  {
    // Part 2 corrupted: integrity text, and neither target nor temporary file remains.
    auto d = PendingPartDownload::begin(*f.folder, f.id, f.bytes.size(), f.parts);
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->append_part(1, f.part(1)));
    std::string bad(f.part(2));
    // One flipped bit keeps the length right, so only the digest can reveal it. After that the
    // download is spent: even the correct part 2 and `finish` are refused.
    bad[100] ^= 1;
    EXPECT_EQ(d->append_part(2, bad).error(), error_text(CloudError::integrity));
    EXPECT_EQ(d->append_part(2, f.part(2)).error(), error_text(CloudError::invalid_download));
    EXPECT_EQ(d->finish().error(), error_text(CloudError::invalid_download));
  }
  EXPECT_TRUE(names_in(f.dir.path()).empty());
  {
    // Out of order and early finish.
    auto d = PendingPartDownload::begin(*f.folder, f.id, f.bytes.size(), f.parts);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->append_part(2, f.part(2)).error(), error_text(CloudError::invalid_download));
  }
  {
    auto d = PendingPartDownload::begin(*f.folder, f.id, f.bytes.size(), f.parts);
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->append_part(1, f.part(1)));
    // One of three parts is there, so the target must not appear yet.
    EXPECT_EQ(d->finish().error(), error_text(CloudError::invalid_download));
  }
  EXPECT_TRUE(names_in(f.dir.path()).empty());
  {
    auto d = PendingPartDownload::begin(*f.folder, f.id, f.bytes.size(), f.parts);
    ASSERT_TRUE(d);
    for (std::uint32_t n = 1; n <= 3; ++n) ASSERT_TRUE(d->append_part(n, f.part(n)));
    // Someone else created the target meanwhile: it is kept, the download fails.
    write_file(f.dir / f.id.text(), "theirs");
    EXPECT_EQ(d->finish().error(), error_text(CloudError::destination_exists));
  }
  EXPECT_EQ(test_support::read_file(f.dir / f.id.text()), "theirs");
  // Only the other file is left, which means the temporary file of the failed download is gone as
  // well.
  EXPECT_EQ(names_in(f.dir.path()).size(), 1u);
  // With the target already there, `begin` fails at once, before any part has been transferred.
  EXPECT_EQ(PendingPartDownload::begin(*f.folder, f.id, f.bytes.size(), f.parts).error(),
            error_text(CloudError::destination_exists));
  fs::remove(f.dir / f.id.text());
  {
    auto d = PendingPartDownload::begin(*f.folder, f.id, f.bytes.size(), f.parts);
    ASSERT_TRUE(d);
    for (std::uint32_t n = 1; n <= 3; ++n) ASSERT_TRUE(d->append_part(n, f.part(n)));
    auto done = d->finish();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, f.dir / f.id.text());
  }
  EXPECT_EQ(test_support::read_file(f.dir / f.id.text()), f.bytes);
  EXPECT_EQ(names_in(f.dir.path()), std::vector<std::string>{f.id.text()});
}

// Here a part arrives through `receive` in pieces of any size, and `append_received` judges it
// once at the end. Each case also gives the joined pieces to `append_part` on a second download,
// and both must reach the same verdict.
TEST(CloudMediaPending, PartsReceivedPieceByPieceAreJudgedLikeWholeParts) {
  ThreeParts f;
  ASSERT_TRUE(f.folder);
  // Receives `pieces` as part 2 after a whole part 1, then part 3 whole.
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::string error;  // "" when the file is linked whole
  };
  const std::string second(f.part(2));
  std::string flipped = second;
  // The flip sits in the very last byte of the part, so a digest that stopped short of the end
  // would miss it.
  flipped[kPartBytes - 1] ^= 1;
  // The uneven case cuts at 1 and at 16,384 bytes. One byte too few or too many is an invalid
  // download rather than an integrity error, so the length is judged apart from the digest.
  const std::vector<Case> cases = {
      {"uneven pieces", {second.substr(0, 1), second.substr(1, 16'383), second.substr(16'384)}, ""},
      {"one piece", {second}, ""},
      {"last byte flipped", {flipped.substr(0, 100), flipped.substr(100)}, error_text(CloudError::integrity)},
      {"one byte short", {second.substr(0, kPartBytes - 1)}, error_text(CloudError::invalid_download)},
      {"one byte more", {second, "x"}, error_text(CloudError::invalid_download)},
      {"nothing", {}, error_text(CloudError::invalid_download)},
  };
  for (const auto& c : cases) {
    {
      auto d = PendingPartDownload::begin(*f.folder, f.id, f.bytes.size(), f.parts);
      ASSERT_TRUE(d) << c.name;
      d->receive(f.part(1));
      ASSERT_TRUE(d->append_received(1)) << c.name;
      for (const auto& piece : c.pieces) d->receive(piece);
      auto second_done = d->append_received(2);
      // The same verdict as the whole bytes get from append_part.
      std::string whole;
      for (const auto& piece : c.pieces) whole += piece;
      // The twin runs in the same folder at the same time and therefore has an id of its own. It
      // is not finished, so no target of that name appears.
      auto twin = PendingPartDownload::begin(*f.folder, *AssetId::parse("0a9b8c7d-6e5f-4a3b-8c1d-2e3f4a5b6c7d"),
                                             f.bytes.size(), f.parts);
      ASSERT_TRUE(twin && twin->append_part(1, f.part(1))) << c.name;
      auto twin_done = twin->append_part(2, whole);
      EXPECT_EQ(twin_done ? std::string() : twin_done.error(), c.error) << c.name;
      if (!c.error.empty()) {
        ASSERT_FALSE(second_done) << c.name;
        EXPECT_EQ(second_done.error(), c.error) << c.name;
        // A refused part fails everything after it.
        d->receive(f.part(3));
        EXPECT_EQ(d->append_received(3).error(), error_text(CloudError::invalid_download)) << c.name;
        EXPECT_EQ(d->finish().error(), error_text(CloudError::invalid_download)) << c.name;
        continue;
      }
      ASSERT_TRUE(second_done) << c.name << ": " << second_done.error();
      d->receive(f.part(3));
      ASSERT_TRUE(d->append_received(3)) << c.name;
      ASSERT_TRUE(d->finish()) << c.name;
    }
    if (c.error.empty()) {
      EXPECT_EQ(test_support::read_file(f.dir / f.id.text()), f.bytes) << c.name;
      // The next case downloads the same id, and `begin` would refuse it with `destination_exists`
      // if the file stayed.
      fs::remove(f.dir / f.id.text());
    }
    // Neither a target of a refused download nor any temporary file stays.
    EXPECT_TRUE(names_in(f.dir.path()).empty()) << c.name;
  }
}

// Killed downloads leave temporary files behind. `begin` clears them away, as does
// `remove_abandoned_downloads`, but files of downloads still running and names of another shape
// must stay.
TEST(CloudMediaPending, DownloadsRemoveTemporaryFilesThatNoRunningDownloadHolds) {
  TempDir dir;
  auto folder = Folder::open(dir.path());
  ASSERT_TRUE(folder);
  const std::string bytes = "abc";
  const auto parts = manifest_for(bytes);
  const auto first = *AssetId::parse(std::string(kId) + ".bin");
  const auto second = *AssetId::parse("0a9b8c7d-6e5f-4a3b-8c1d-2e3f4a5b6c7d.bin");
  // Directory order is unspecified, so actual and expected names are both sorted before they are
  // compared.
  auto sorted = [](std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
  };
  auto sorted_names = [&] { return sorted(names_in(dir.path())); };
  // Left by killed downloads, and two names that are no temporary files of a download.
  write_file(dir / ".download-abc123.part", "x");
  write_file(dir / ".download-xyz789.part", "x");
  write_file(dir / ".download-toolong1.part", "x");
  write_file(dir / (std::string(kId) + ".png"), "png");

  // Starting the download removes the two left-over files with six characters in the middle. The
  // name with eight characters does not fit the pattern and stays, as does the finished image.
  auto running = PendingPartDownload::begin(*folder, first, bytes.size(), parts);
  ASSERT_TRUE(running);
  EXPECT_EQ(sorted_names(), sorted({".download-toolong1.part", running->temp_name(), std::string(kId) + ".png"}));
  // A second download leaves the first one's file alone.
  write_file(dir / ".download-def456.part", "x");
  auto other = PendingPartDownload::begin(*folder, second, bytes.size(), parts);
  ASSERT_TRUE(other);
  const auto both = sorted({".download-toolong1.part", running->temp_name(), other->temp_name(), std::string(kId) + ".png"});
  EXPECT_EQ(sorted_names(), both);

  write_file(dir / ".download-ghi789.part", "x");
  // The return value counts the removed files: only the one just written, since the other two
  // temporary files belong to `running` and `other`.
  EXPECT_EQ(remove_abandoned_downloads(dir.path()), 1u);
  EXPECT_EQ(sorted_names(), both);
  // Two clean-ups have passed since this download began, and it can still be completed, so its
  // file was left usable.
  ASSERT_TRUE(running->append_part(1, bytes));
  ASSERT_TRUE(running->finish());
  // `other` is still running and the finished file has its final name, so nothing is left to
  // remove.
  EXPECT_EQ(remove_abandoned_downloads(dir.path()), 0u);
}

}  // namespace
}  // namespace kd::cloud_media
