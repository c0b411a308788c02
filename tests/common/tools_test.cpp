/*
 * Checks that tools::resolve follows the replacements in force: a folder of fakes, then overrides
 * by name on top of it.
 */
#include "common/tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/temp_dir.h"

namespace {

TEST(ToolTable, NestedReplacementsRestoreWhatWasInForce) {
  test_support::TempDir dir;
  test_support::write_text(dir.path() / "ps", "#!/bin/sh\n");
  const std::string real(tools::kPs);
  EXPECT_EQ(tools::resolve(tools::kPs), real);
  {
    tools::ScopedFakeDir fakes(dir.path());
    EXPECT_EQ(tools::resolve(tools::kPs), (dir.path() / "ps").string());
    EXPECT_EQ(tools::resolve(tools::kLaunchctl), std::string(tools::kLaunchctl)) << "no fake of that name";
    {
      // Each replacement ends at its closing brace, so the blocks fix the order of restoring:
      // /inner/ps, /outer/ps, the fake in the folder, and at last the real path.
      tools::ScopedOverride outer("ps", "/outer/ps");
      {
        tools::ScopedOverride inner("ps", "/inner/ps");
        EXPECT_EQ(tools::resolve(tools::kPs), "/inner/ps");
      }
      EXPECT_EQ(tools::resolve(tools::kPs), "/outer/ps") << "the inner replacement took the outer one with it";
    }
    EXPECT_EQ(tools::resolve("/any/folder/ps"), (dir.path() / "ps").string()) << "matched by base name";
  }
  EXPECT_EQ(tools::resolve(tools::kPs), real);
}

}  // namespace
