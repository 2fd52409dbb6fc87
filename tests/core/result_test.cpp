/*
 * Exercises KD_TRY and KD_TRY_ELSE, which either unwrap a result into its value or leave the
 * enclosing function early. Each use therefore sits in a small function or lambda whose return
 * type can carry the failure, and the test body inspects what came back. Call counters, copy and
 * move counts and a list of steps reveal what happened on the way.
 */
#include "core/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kd {
namespace {

// Counts how it was copied and moved on its way.
struct Traced {
  int copies = 0;
  int moves = 0;
  Traced() = default;
  // A new object inherits its source's counts and adds one, so the last object in a chain tells
  // about the whole chain.
  Traced(const Traced& other) : copies(other.copies + 1), moves(other.moves) {}
  Traced(Traced&& other) noexcept : copies(other.copies), moves(other.moves + 1) {}
  // With assignment deleted, a macro that assigned the value instead of constructing it would fail
  // to compile rather than go uncounted.
  Traced& operator=(const Traced&) = delete;
  Traced& operator=(Traced&&) = delete;
};

// A source that counts its calls and fails when told to.
struct Source {
  int calls = 0;
  Result<int> next(bool failing) {
    ++calls;
    // The call number is part of the text, so a second evaluation would also show in the error, as
    // "source failed 2".
    if (failing) return fail("source failed " + std::to_string(calls));
    return calls * 10;
  }
};

Result<int> doubled(Source& source, bool failing) {
  // On success the first call yields 10 and the caller gets 20. On failure the return happens here
  // and the doubling is skipped.
  const int value = KD_TRY(source.next(failing));
  return value * 2;
}

TEST(Try, EvaluatesItsOperandOnceOnEitherPath) {
  for (const bool failing : {false, true}) {
    Source source;
    auto result = doubled(source, failing);
    EXPECT_EQ(source.calls, 1) << "failing " << failing;
    if (failing) {
      EXPECT_EQ(result, Result<int>(std::unexpect, "source failed 1"));
    } else {
      EXPECT_EQ(result, Result<int>(20));
    }
  }
}

TEST(Try, MovesTheValueOutOfATemporaryAndCopiesANamedOne) {
  auto from_temporary = []() -> Status {
    // The value is built inside the result, so both counts start at zero and the one move is the
    // step out of the temporary into traced.
    Traced traced = KD_TRY(Result<Traced>(std::in_place));
    // EXPECT is used within these lambdas because a failing ASSERT returns void, which does not
    // fit a lambda returning Status.
    EXPECT_EQ(traced.copies, 0);
    EXPECT_EQ(traced.moves, 1);
    return ok();
  };
  ASSERT_TRUE(from_temporary());

  auto from_named = []() -> Status {
    Result<std::vector<int>> named = std::vector<int>{1, 2, 3};
    std::vector<int> copy = KD_TRY(named);
    EXPECT_EQ(copy, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(*named, (std::vector<int>{1, 2, 3})) << "a named result is left as it was";
    return ok();
  };
  ASSERT_TRUE(from_named());

  // A value that can only move.
  auto move_only = []() -> Result<int> {
    // A unique_ptr cannot be copied, so this compiles only if the macro moves the value out.
    std::unique_ptr<int> owned = KD_TRY(Result<std::unique_ptr<int>>(std::make_unique<int>(7)));
    return *owned;
  };
  EXPECT_EQ(move_only(), Result<int>(7));
}

enum class Fault { busy, broken };

TEST(Try, ForwardsTheErrorUnchangedIntoAnotherValueType) {
  // A text into a result of another value type, byte for byte (a NUL and a non-ASCII text too).
  for (const std::string& text : {std::string("cloud_stale_session"), std::string("后台存储任务失败：x"),
                                  std::string("a\0b", 3), std::string()}) {
    auto forward = [&]() -> Result<std::string> {
      // The int result cannot be returned as a string result, so the error has to be taken out and
      // wrapped anew.
      const int value = KD_TRY(Result<int>(std::unexpect, text));
      return std::to_string(value);
    };
    EXPECT_EQ(forward(), Result<std::string>(std::unexpect, text));
  }
  // Other error types are forwarded as they are.
  auto fault = []() -> std::expected<std::string, Fault> {
    // The extra parentheses keep the comma between the template arguments from splitting the macro
    // argument.
    KD_TRY((std::expected<int, Fault>(std::unexpect, Fault::broken)));
    return "not reached";
  };
  EXPECT_EQ(fault(), (std::expected<std::string, Fault>(std::unexpect, Fault::broken)));
  // An error that can only move is moved.
  auto owned_error = []() -> std::expected<void, std::unique_ptr<int>> {
    KD_TRY((std::expected<int, std::unique_ptr<int>>(std::unexpect, std::make_unique<int>(5))));
    return {};
  };
  auto owned = owned_error();
  ASSERT_FALSE(owned);
  EXPECT_EQ(*owned.error(), 5);
}

TEST(Try, WorksWithVoidResults) {
  std::vector<std::string> steps;
  auto step = [&](std::string name, bool failing) -> Status {
    steps.push_back(name);
    if (failing) return fail(name + " failed");
    return ok();
  };
  auto run = [&](bool second_fails) -> Result<std::size_t> {
    // A Status has no value to unwrap, so the macro stands as a statement of its own.
    KD_TRY(step("first", false));
    KD_TRY(step("second", second_fails));
    KD_TRY(step("third", false));
    return steps.size();
  };
  EXPECT_EQ(run(false), Result<std::size_t>(3));
  EXPECT_EQ(steps, (std::vector<std::string>{"first", "second", "third"}));
  steps.clear();
  EXPECT_EQ(run(true), Result<std::size_t>(std::unexpect, "second failed"));
  EXPECT_EQ(steps, (std::vector<std::string>{"first", "second"})) << "nothing runs after the failure";
}

struct Answer {
  std::string text;
  bool failed = false;
  static Answer failure(std::string text) { return {std::move(text), true}; }
};

TEST(Try, ElseReturnsWhatItMakesOfTheError) {
  auto answer = [](Result<int> input) -> Answer {
    // Answer is not a result type, so on failure the mapper's return value is itself what the
    // function returns.
    const int value = KD_TRY_ELSE(std::move(input), Answer::failure);
    return {std::to_string(value), false};
  };
  const Answer good = answer(4);
  EXPECT_EQ(good.text, "4");
  EXPECT_FALSE(good.failed);
  const Answer bad = answer(Result<int>(std::unexpect, "no"));
  EXPECT_EQ(bad.text, "no");
  EXPECT_TRUE(bad.failed);

  // A mapping to another error type.
  auto named = [](Fault fault) { return fail(fault == Fault::busy ? "busy" : "broken"); };
  auto mapped = [&]() -> Result<int> {
    // On error the mapper's failure leaves the lambda from inside the expression, before the outer
    // return gets a value.
    return KD_TRY_ELSE((std::expected<int, Fault>(std::unexpect, Fault::busy)), named);
  };
  EXPECT_EQ(mapped(), Result<int>(std::unexpect, "busy"));
}

}  // namespace
}  // namespace kd
