#include <gtest/gtest.h>

#include <string>
#include <expected>

#include "app/channel/command.hpp"

namespace kd::app {
namespace {

// A body in the shape of a command: two checked steps, then its own reply. `reached` counts the
// statements that ran after each check.
Reply body(const Result<int>& first, const Status& second, int& reached) {
  const int value = KD_TRY_REPLY(first);
  reached += 1;
  KD_TRY_REPLY(second);
  reached += 1;
  return Reply::json_text(std::to_string(value));
}

TEST(TryReply, FirstFailureEndsTheBodyWithItsTextUnchanged) {
  struct Case {
    const char* name;
    Result<int> first;
    Status second;
    Reply::Kind kind;
    std::string data;
    int reached;
  };
  const Case cases[] = {
      {"both pass", 7, {}, Reply::Kind::json, "7", 2},
      {"first fails", std::unexpected("参数无效 `id`"), std::unexpected("never read"), Reply::Kind::error, "参数无效 `id`", 0},
      {"second fails", 7, std::unexpected(std::string("disk\0full", 9)), Reply::Kind::error, std::string("disk\0full", 9), 1},
      {"empty error text", std::unexpected(""), {}, Reply::Kind::error, "", 0},
  };
  for (const auto& c : cases) {
    int reached = 0;
    Reply reply = body(c.first, c.second, reached);
    EXPECT_EQ(reply.kind, c.kind) << c.name;
    EXPECT_EQ(reply.data, c.data) << c.name;
    EXPECT_EQ(reached, c.reached) << c.name;
  }
}

}  // namespace
}  // namespace kd::app
