/*
 * Checks that paint_pages_on_cpu decides from the entry names in a device folder, which each case
 * builds afresh in its own temporary directory so that the machine's real devices play no part.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/painting.hpp"
#include "support/temp_files.hpp"

namespace kd::platform {
namespace {

TEST(Painting, PagesPaintOnTheCpuOnlyWithoutARenderNode) {
  struct Case {
    const char* what;
    std::vector<std::string> entries;
    bool missing;  // no folder at all
    bool cpu;
  };
  const std::vector<Case> cases = {
      {"no device folder", {}, true, true},
      {"an empty device folder", {}, false, true},
      {"a display card without a render node", {"card0", "by-path"}, false, true},
      {"a render node", {"card0", "renderD128"}, false, false},
      {"a render node alone", {"renderD129"}, false, false},
      {"a name that only contains the prefix", {"card0-renderD128"}, false, true},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir;
    auto dri = dir.path() / "dri";
    // A missing folder and an empty one are separate cases, and both must choose the CPU.
    if (!c.missing) {
      std::filesystem::create_directory(dri);
      // Empty plain files are enough, because the expected answers depend on names alone.
      for (const auto& entry : c.entries) test_support::write_file(dri / entry, "");
    }
    EXPECT_EQ(paint_pages_on_cpu(dri), c.cpu) << c.what;
  }
}

}  // namespace
}  // namespace kd::platform
