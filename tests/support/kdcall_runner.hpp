#pragma once
// Runs kdcall through the shell and reads its replies: one JSON line per call.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace kd::test_support {

// `text` as one single-quoted shell word.
inline std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Runs `command` (a kdcall command line with `calls` calls), expects it to exit 0 and returns its
// output lines parsed, exactly `calls` of them (null for a missing one); every fault is a test
// failure.
inline std::vector<json::Value> kdcall_replies(const std::string& command, std::size_t calls) {
  std::vector<json::Value> lines;
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) {
    ADD_FAILURE() << "cannot run kdcall";
    return lines;
  }
  std::string text;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, out)) > 0) text.append(buffer, n);
  EXPECT_EQ(::pclose(out), 0) << text;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    auto parsed = json::parse(std::string_view(text).substr(start, end - start));
    EXPECT_TRUE(parsed) << text;
    if (parsed) lines.push_back(std::move(*parsed));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  EXPECT_EQ(lines.size(), calls) << text;
  lines.resize(calls);
  return lines;
}

}  // namespace kd::test_support
