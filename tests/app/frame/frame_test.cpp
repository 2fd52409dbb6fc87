// The data-command frame: runtime accessors, the repository and asset frames with their lease
// checks and texts, and the helpers for headers, raw bodies and encoded payloads.
#include "app/frame/frame.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <stdexcept>

#include "app/state/app_state.hpp"
#include "cloud_auth/runtime.hpp"
#include "cloud_auth/support.hpp"
#include "storage/repository.hpp"

namespace kd::app {
namespace {

using namespace cloud_auth::testing;
using cloud_auth::CloudRuntime;
using cloud_auth::MemoryVault;
using cloud_auth::WorkspaceMode;

// ---- raw bodies, headers and encodings

TEST(GenerationHeader, Values) {
  // One leading plus and any leading zeros are accepted, followed by ASCII digits only. The
  // largest value is 2^64 - 1; one more must be refused, not wrapped round to 0. Spaces are not
  // trimmed.
  struct Case {
    std::string value;
    std::optional<std::uint64_t> generation;  // none: "cloud_stale_session"
  } cases[] = {
      {"7", 7},
      {"+7", 7},
      {"007", 7},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"7x", std::nullopt},
      {"", std::nullopt},
      {" 7", std::nullopt},
      {"7 ", std::nullopt},
      {"+", std::nullopt},
      {"++7", std::nullopt},
      {"0x7", std::nullopt},
      {"\xd9\xa7", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = generation_header({{"x-kelpdawn-generation", c.value}});
    if (c.generation) {
      ASSERT_TRUE(r) << c.value;
      EXPECT_EQ(*r, c.generation) << c.value;
    } else {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error(), "cloud_stale_session") << c.value;
    }
  }
  // A missing header is a success holding no generation, unlike a header that is present but
  // empty, which is stale.
  auto absent = generation_header({{"x-name", "a.png"}});
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

TEST(Header, FirstValueOfVisibleAscii) {
  Headers headers{{"x-name", "first"}, {"x-name", "second"}, {"x-tab", "a\tb"}, {"x-high", "caf\xc3\xa9"},
                  {"x-control", "a\x01"}};
  // Names match in any letter case and the first of several values wins. A tab is allowed inside a
  // value.
  EXPECT_EQ(*header(headers, "x-name"), "first");
  EXPECT_EQ(*header(headers, "X-Name"), "first");
  EXPECT_EQ(*header(headers, "x-tab"), "a\tb");
  // A value with a control byte or a byte outside ASCII is reported as if the header were missing,
  // and the text uses the name that was asked for.
  EXPECT_EQ(header(headers, "x-high").error(), "Missing x-high");
  EXPECT_EQ(header(headers, "x-control").error(), "Missing x-control");
  EXPECT_EQ(header(headers, "x-width").error(), "Missing x-width");
}

TEST(Base64Bytes, LimitAndStrictDecoding) {
  // A run of 'A' is valid base64 without padding, so only the length is under test: every 4
  // characters give 3 bytes.
  const std::string at_limit(kMaxBase64Chars, 'A');
  auto decoded = base64_bytes(at_limit);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->size(), kMaxBase64Chars / 4 * 3);
  // One extra character also breaks the grouping by four, yet the size error is the one expected,
  // so the length is checked before decoding.
  EXPECT_EQ(base64_bytes(at_limit + "A").error(), "Clipboard image too large");
  // Even text that is not base64 at all is refused for its length first.
  EXPECT_EQ(base64_bytes(std::string(kMaxBase64Chars + 1, '*')).error(), "Clipboard image too large");

  EXPECT_EQ(*base64_bytes("QUI="), (Bytes{'A', 'B'}));
  EXPECT_EQ(*base64_bytes("+/8="), (Bytes{0xfb, 0xff}));
  EXPECT_TRUE(base64_bytes("")->empty());
  // Also refused are missing or excess padding, spaces, line ends and the URL-safe alphabet:
  // "-_8=" is "+/8=" written that way.
  for (std::string_view bad : {"QUI", "QUJ=", "QQ", "QQ=", "Q===", "QU I=", "-_8=", "QUI=\n"}) {
    EXPECT_EQ(base64_bytes(bad).error(), "Invalid binary data") << bad;
  }
}

TEST(PercentDecode, Values) {
  // A plus stays a plus, as this is not form encoding, and hex digits may be in either case. The
  // decoded bytes must be valid UTF-8, so "%FF" and the lone lead byte "%C3" fail although their
  // escapes are well formed.
  struct Case {
    std::string_view text;
    std::optional<std::string> decoded;  // none: "Invalid encoded header"
  } cases[] = {
      {"%41%42", "AB"},
      {"+", "+"},
      {"", ""},
      {"a%2Fb%2fc", "a/b/c"},
      {"%E4%B8%AD.png", "\xe4\xb8\xad.png"},
      {"plain name.png", "plain name.png"},
      {"%4", std::nullopt},
      {"%", std::nullopt},
      {"%zz", std::nullopt},
      {"%FF", std::nullopt},
      {"%C3", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = percent_decode(c.text);
    if (c.decoded) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.decoded) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), "Invalid encoded header") << c.text;
    }
  }
}

// The JSON body rule, the same whether the channel parsed the body or hands over its text.
TEST(BinaryBody, JsonArrays) {
  // The limit counts array elements, not characters of text: " [ 1 , 2 ] " fits a limit of 2.
  // Elements must be written as plain integers from 0 to 255, so 1.0, 1e2 and -0 are refused
  // despite their whole values. "[1,2,300]" with limit 2 reports the size, not the bad element.
  struct Case {
    std::string json;
    std::size_t limit;
    std::optional<std::string> bytes;  // else the error
    std::string error;
  } cases[] = {
      {"[0,255]", 10, std::string("\x00\xff", 2), ""},
      {"[]", 10, std::string(), ""},
      {" [ 1 , 2 ] ", 2, std::string("\x01\x02"), ""},
      {"[256]", 10, std::nullopt, "Invalid binary data"},
      {"[1.5]", 10, std::nullopt, "Invalid binary data"},
      {"[1.0]", 10, std::nullopt, "Invalid binary data"},
      {"[1e2]", 10, std::nullopt, "Invalid binary data"},
      {"[-1]", 10, std::nullopt, "Invalid binary data"},
      {"[-0]", 10, std::nullopt, "Invalid binary data"},
      {R"(["a"])", 10, std::nullopt, "Invalid binary data"},
      {"[[1]]", 10, std::nullopt, "Invalid binary data"},
      {"[null]", 10, std::nullopt, "Invalid binary data"},
      {R"([{"a":1}])", 10, std::nullopt, "Invalid binary data"},
      {"[1,2,3]", 2, std::nullopt, "Binary payload too large"},
      {"[1,2,300]", 2, std::nullopt, "Binary payload too large"},
      {R"("AAEC")", 10, std::nullopt, "Expected binary data"},
      {"{}", 10, std::nullopt, "Expected binary data"},
      {"7", 10, std::nullopt, "Expected binary data"},
      {"null", 10, std::nullopt, "Expected binary data"},
  };
  for (const auto& c : cases) {
    auto from_text = binary_from_json_text(c.json, c.limit);
    // The parse result is dereferenced unchecked, so every row above must be valid JSON; malformed
    // text is tried on the text route alone, below. This route also has to tell 1.0 from 1 after
    // parsing.
    auto from_value = binary_from_json_value(*json::parse(c.json), c.limit);
    for (const auto& r : {from_text, from_value}) {
      if (c.bytes) {
        ASSERT_TRUE(r) << c.json << ": " << r.error();
        EXPECT_EQ(*r, *c.bytes) << c.json;
      } else {
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error(), c.error) << c.json;
      }
    }
  }
  // Text that is not JSON at all.
  for (std::string_view bad : {"[1,2", "[1,]", "", "[1] x", "[01]"}) {
    EXPECT_EQ(binary_from_json_text(bad, 10).error(), "Expected binary data") << bad;
  }
}

TEST(BinaryBody, RawBodiesAndHowTheCallCarriesThem) {
  // Without a content type the body is taken as plain bytes. The explicit length keeps the leading
  // zero byte from ending the string.
  Call raw;
  raw.raw_body = std::string("\x00\x01\x02", 3);
  auto body = binary_body(raw, 3);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->view(), std::string_view("\x00\x01\x02", 3));
  // The view points into the call's own storage, so the Call must outlive the body made from it.
  EXPECT_EQ(body->view().data(), raw.raw_body->data());  // no copy of a raw body
  EXPECT_EQ(binary_body(raw, 2).error(), "Binary payload too large");

  Call json_text;
  json_text.raw_body = "[7,8]";
  // The parameter after the media type must not hide that this is JSON, or the five characters of
  // "[7,8]" would come back as the payload.
  json_text.headers = {{"content-type", "application/json; charset=utf-8"}};
  body = binary_body(json_text, 10);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->view(), "\x07\x08");
  // Decoded bytes belong to the body. Two bytes usually sit inside the string object itself, whose
  // address changes on a move, so a view remembered from before would dangle; the moved body must
  // give a view of its own bytes.
  BinaryBody moved(std::move(*body));
  EXPECT_EQ(moved.view(), "\x07\x08");

  Call parsed;
  parsed.args = json::parse("[9]").value();
  EXPECT_EQ(binary_body(parsed, 10)->view(), "\x09");
  parsed.args = json::parse(R"("text")").value();
  EXPECT_EQ(binary_body(parsed, 10).error(), "Expected binary data");

  // Neither a raw body nor arguments: an error, not an empty payload.
  Call empty;
  EXPECT_EQ(binary_body(empty, 10).error(), "Expected binary data");
}

// ---- the frames

// An AppState with a real local repository and a runtime from a stored session (or signed out).
class FrameTest : public ::testing::Test {
 protected:
  // The slot guards a result, not a bare repository, which lets later tests replace its content
  // with an error.
  void SetUp() override {
    auto repo = storage::Repository::open(dir.path());
    ASSERT_TRUE(repo) << repo.error();
    state.repository = std::make_shared<storage::RepositorySlot>(
        std::in_place, std::make_shared<storage::Repository>(std::move(*repo)));
    state.assets_dir = dir.path() / "assets";
  }

  // Sets both fields to one runtime, the same arrangement a successful cloud start leaves behind.
  void use_runtime(std::shared_ptr<CloudRuntime> runtime) {
    state.cloud = runtime;
    state.scope_runtime = runtime;
  }
  // Nothing is stored in the folder or the vault, so the runtime starts at generation 0 in local
  // mode.
  std::shared_ptr<CloudRuntime> signed_out() {
    auto runtime = CloudRuntime::open_with(dir.path(), vault, test_http());
    EXPECT_TRUE(runtime);
    use_runtime(*runtime);
    return *runtime;
  }
  // Starts at generation 1 and still in local mode; tests that need the account workspace call
  // switch_to_account afterwards.
  std::shared_ptr<CloudRuntime> signed_in() {
    auto runtime = signed_in_runtime(dir.path(), vault);
    use_runtime(runtime);
    return runtime;
  }
  // The account workspace becomes active with a repository in the account directory.
  void switch_to_account(CloudRuntime& runtime) {
    auto ns = account_ns();
    ASSERT_TRUE(ns.create_directory(runtime.base()));
    auto repo = storage::Repository::open(ns.directory(runtime.base()));
    ASSERT_TRUE(repo) << repo.error();
    // The repository is opened before the lock is taken; then repository, mode and generation
    // change under one lock, so no reader sees half a switch.
    auto held = runtime.lock();
    ASSERT_TRUE(held);
    (*held)->repository = std::make_shared<storage::RepositorySlot>(
        std::in_place, std::make_shared<storage::Repository>(std::move(*repo)));
    (*held)->mode = WorkspaceMode::cloud;
    // After signed_in this goes from 1 to 2, which is why the account tests pass 2u.
    ++(*held)->generation;
  }
  // Takes the runtime lock itself, so the caller must not hold it. Each call raises the
  // generation, which makes every lease taken earlier stale.
  static void sign_out(CloudRuntime& runtime) {
    auto held = runtime.lock();
    ASSERT_TRUE(held);
    (*held)->session.reset();
    (*held)->repository.reset();
    (*held)->mode = WorkspaceMode::local;
    ++(*held)->generation;
  }

  // Members are destroyed in reverse order, so the state and its open repository go before the
  // folder they live in.
  TempDir dir;
  FixedClock clock;
  std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
  AppState state;
};

TEST_F(FrameTest, RuntimeAccessorsCopyStoredErrorTexts) {
  // Two different texts show which field each accessor reads: cloud_runtime uses cloud, while
  // scope_for and with_repository use scope_runtime.
  state.cloud = fail(std::string("cloud_storage_failed"));
  state.scope_runtime = fail(std::string("repository broke"));
  EXPECT_EQ(cloud_runtime(state).error(), "cloud_storage_failed");
  EXPECT_EQ(scope_for(state, std::nullopt).error(), "repository broke");
  EXPECT_EQ(with_repository(state, std::nullopt, [](storage::Repository&) -> Status { return ok(); }).error(),
            "repository broke");

  auto runtime = signed_out();
  auto scoped = scope_for(state, std::nullopt);
  ASSERT_TRUE(scoped);
  EXPECT_EQ(scoped->runtime, runtime);
  // The lease records the generation it was taken at; asking for 3 while the runtime is at 0 is
  // stale.
  EXPECT_EQ(scoped->lease.generation, 0u);
  EXPECT_EQ(*cloud_runtime(state), runtime);
  EXPECT_EQ(scope_for(state, 3u).error(), "cloud_stale_session");
}

TEST_F(FrameTest, WithRepositoryRunsTheWorkOnTheLocalRepository) {
  signed_out();
  // The frame returns whatever Result type the work returns, here a path. Leaving the generation
  // out is accepted while the runtime is at 0.
  auto root = with_repository(state, std::nullopt,
                              [](storage::Repository& repo) -> Result<std::filesystem::path> { return repo.root(); });
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(*root, dir.path());
  // The work's own failure is the reply.
  auto failed = with_repository(state, 0u, [](storage::Repository&) -> Status { return fail(std::string("own")); });
  EXPECT_EQ(failed.error(), "own");
}

TEST_F(FrameTest, WithRepositoryWithoutGenerationIsStaleAfterASignIn) {
  signed_in();
  bool ran = false;
  // A sign-in has moved the runtime to 1, so a caller that names no generation is refused before
  // its work starts; naming 1 passes below.
  auto r = with_repository(state, std::nullopt, [&](storage::Repository&) -> Status {
    ran = true;
    return ok();
  });
  EXPECT_EQ(r.error(), "cloud_stale_session");
  EXPECT_FALSE(ran);
  EXPECT_TRUE(with_repository(state, 1u, [](storage::Repository&) -> Status { return ok(); }));
}

TEST_F(FrameTest, WithRepositoryIsRefusedInAccountModeWithoutStartingWork) {
  auto runtime = signed_in();
  switch_to_account(*runtime);
  bool ran = false;
  // 2 is the current generation, so the refusal comes from the account mode and not from a stale
  // lease.
  auto r = with_repository(state, 2u, [&](storage::Repository&) -> Status {
    ran = true;
    return ok();
  });
  EXPECT_EQ(r.error(), "cloud_local_backup_unavailable");
  EXPECT_FALSE(ran);
}

TEST_F(FrameTest, WithRepositoryHoldsTheRepositoryMutexForTheWork) {
  signed_out();
  auto r = with_repository(state, 0u, [&](storage::Repository&) -> Status {
    // try_lock reports the held mutex at once; a blocking lock here would never return, since the
    // frame keeps the mutex until the work ends.
    EXPECT_FALSE(state.repository->try_lock());
    return ok();
  });
  EXPECT_TRUE(r);
}

TEST_F(FrameTest, WithRepositoryPoisonAndFailureTexts) {
  auto runtime = signed_out();
  // The failures pile up and each new one hides the last. That gives the order of the checks: the
  // runtime first, then the poisoned slot, then the error stored inside it.
  auto work = [](storage::Repository&) -> Status { return ok(); };

  *state.repository->lock().value() = fail(std::string("database broke"));
  EXPECT_EQ(with_repository(state, 0u, work).error(), "database broke");

  state.repository->poison_for_tests();
  EXPECT_EQ(with_repository(state, 0u, work).error(), "存储任务异常中断，请重启岚苇");

  runtime->poison_for_tests();
  EXPECT_EQ(with_repository(state, 0u, work).error(), "cloud_state_failed");
}

TEST_F(FrameTest, WithRepositoryWorkThatThrowsIsReportedAndPoisons) {
  auto runtime = signed_out();
  // The exception does not leave the frame: its message is appended to a fixed prefix and becomes
  // the error.
  auto r = with_repository(state, 0u, [](storage::Repository&) -> Status { throw std::runtime_error("disk gone"); });
  EXPECT_EQ(r.error(), "后台存储任务失败：disk gone");
  EXPECT_TRUE(state.repository->is_poisoned());
  // The runtime is poisoned along with the repository, so after a throw here the session state
  // fails as well.
  EXPECT_EQ(runtime->current_status().error(), "cloud_state_failed");
}

TEST_F(FrameTest, WithAssetsUsesTheLocalFolderInLocalMode) {
  signed_out();
  auto folder = with_assets(state, std::nullopt,
                            [](const std::filesystem::path& f) -> Result<std::filesystem::path> { return f; });
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, dir.path() / "assets");

  // The runtime is still fine here, so the stored folder error passes through unchanged.
  state.assets_dir = fail(std::string("no assets"));
  EXPECT_EQ(with_assets(state, std::nullopt, [](const std::filesystem::path&) -> Status { return ok(); }).error(),
            "no assets");
}

TEST_F(FrameTest, WithAssetsUsesTheAccountFolderInAccountMode) {
  auto runtime = signed_in();
  switch_to_account(*runtime);
  auto folder = with_assets(state, 2u, [](const std::filesystem::path& f) -> Result<std::filesystem::path> { return f; });
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, account_ns().directory(runtime->base()) / "assets");

  // Only the clock changes between the two calls. Generation 2 was accepted a moment ago, so
  // expiry is checked on each call and not just at sign-in.
  clock.set(kNow + 3600);  // the session expired
  EXPECT_EQ(with_assets(state, 2u, [](const std::filesystem::path&) -> Status { return ok(); }).error(),
            "cloud_session_required");
}

TEST_F(FrameTest, WithAssetsAccountRepositoryTexts) {
  auto runtime = signed_in();
  switch_to_account(*runtime);
  auto work = [](const std::filesystem::path&) -> Status { return ok(); };
  std::shared_ptr<storage::RepositorySlot> slot;
  {
    // The slot pointer is copied under the lock and the lock dropped at the end of the block,
    // because with_assets locks the runtime itself.
    auto held = runtime->lock();
    slot = (*held)->repository;
  }
  *slot->lock().value() = fail(std::string("account database broke"));
  // The work never receives the repository, yet the account repository's state decides whether it
  // may run. A stored error keeps its text, while a poisoned slot becomes "cloud_storage_failed",
  // unlike the local one.
  EXPECT_EQ(with_assets(state, 2u, work).error(), "account database broke");
  slot->poison_for_tests();
  EXPECT_EQ(with_assets(state, 2u, work).error(), "cloud_storage_failed");
}

TEST_F(FrameTest, SignOutDuringAssetWorkIsStaleAndKeepsWrittenFiles) {
  auto runtime = signed_in();
  const std::filesystem::path written = dir.path() / "assets" / "copied.png";
  // The lease is taken at generation 1 and the sign-out inside the work moves the runtime to 2, so
  // the check after the work fails and the returned name is dropped. The file is not rolled back.
  auto r = with_assets(state, 1u, [&](const std::filesystem::path& folder) -> Result<std::string> {
    std::ofstream(folder / "copied.png") << "bytes";
    sign_out(*runtime);  // no lock is held during the work
    return std::string("copied.png");
  });
  EXPECT_EQ(r.error(), "cloud_stale_session");
  EXPECT_TRUE(std::filesystem::exists(written));

  // A failing work is discarded the same way.
  auto again = with_assets(state, 2u, [&](const std::filesystem::path&) -> Status {
    // Moves the generation from 2 to 3, so the stale error replaces the work's own failure too.
    sign_out(*runtime);
    return fail(std::string("own failure"));
  });
  EXPECT_EQ(again.error(), "cloud_stale_session");
}

TEST_F(FrameTest, WithAssetsChecksBeforeTheWorkAndReportsFailures) {
  auto runtime = signed_out();
  // Poisoned before the call, so the error must come from the check that precedes the work.
  runtime->poison_for_tests();
  bool ran = false;
  auto r = with_assets(state, 0u, [&](const std::filesystem::path&) -> Status {
    ran = true;
    return ok();
  });
  EXPECT_EQ(r.error(), "cloud_state_failed");
  EXPECT_FALSE(ran);

  // The first runtime stays poisoned, so the throwing case needs a separate state and folder.
  TempDir other;
  AppState fresh;
  fresh.assets_dir = other.path();
  auto runtime2 = CloudRuntime::fallback(other.path(), vault);
  ASSERT_TRUE(runtime2);
  // Only the assets folder and this runtime are set: asset work in local mode gets as far as the
  // callback without a repository.
  fresh.scope_runtime = *runtime2;
  auto thrown = with_assets(fresh, std::nullopt,
                            [](const std::filesystem::path&) -> Status { throw std::runtime_error("copy broke"); });
  EXPECT_EQ(thrown.error(), "后台存储任务失败：copy broke");
  // No lock was held by the work, so nothing is poisoned.
  EXPECT_TRUE((*runtime2)->current_status());
}

}  // namespace
}  // namespace kd::app
