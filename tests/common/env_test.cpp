/*
 * Checks how the environment decides where data lives and how temporary overrides behave.
 * ScopedVar and ScopedSystemRoot change process-wide state until their scope ends, so the
 * assertions inside a block see the override and those after it the earlier value.
 */
#include "common/env.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

namespace fs = std::filesystem;

TEST(EnvHome, DataFolderFollowsHomeAndItsAbsence) {
  const struct {
    const char* name;
    std::optional<std::string> home;
    std::optional<fs::path> expected_home;
    fs::path data_dir;
  } cases[] = {
      {"set", "/h/me", fs::path("/h/me"), "/h/me/.quorl"},
      {"unset", std::nullopt, std::nullopt, ".quorl"},
      {"empty", "", std::nullopt, ".quorl"},
      {"not UTF-8", "/h/\xFF", std::nullopt, ".quorl"},
      // Paths built from it would dangle once a service or link is read from another folder.
      {"relative", "h/me", std::nullopt, ".quorl"},
      {"dot", ".", std::nullopt, ".quorl"},
  };
  for (const auto& c : cases) {
    // An empty optional removes the variable, while "" leaves it set but empty; both must count as
    // having no home.
    env::ScopedVar home("HOME", c.home);
    EXPECT_EQ(env::home(), c.expected_home) << c.name;
    EXPECT_EQ(env::data_dir(), c.data_dir) << c.name;
    EXPECT_EQ(env::home_data_dir().has_value(), c.expected_home.has_value()) << c.name;
    // Without a usable home there is no cells folder at all, whereas data_dir falls back to the
    // relative ".quorl".
    EXPECT_EQ(env::cells_dir(), c.expected_home ? std::optional(*c.expected_home / ".quorl/cells") : std::nullopt)
        << c.name;
  }
}

TEST(EnvVar, OverridesNestAndChildrenInheritThem) {
  const auto real_path = env::var("PATH");
  {
    env::ScopedVar outer("VH_ENV_TEST", "outer");
    {
      env::ScopedVar inner("VH_ENV_TEST", std::nullopt);
      env::ScopedVar path("PATH", "/only");
      EXPECT_EQ(env::var("VH_ENV_TEST"), std::nullopt);
      const auto child = env::child_environment();
      // PATH normally exists already, so the override must replace its entry; a second one would
      // leave the child's choice open.
      EXPECT_EQ(std::count(child.begin(), child.end(), "PATH=/only"), 1);
      EXPECT_EQ(std::count_if(child.begin(), child.end(), [](const auto& e) { return e.starts_with("PATH="); }), 1);
      EXPECT_EQ(std::count_if(child.begin(), child.end(), [](const auto& e) { return e.starts_with("VH_ENV_TEST="); }),
                0);
    }
    EXPECT_EQ(env::var("VH_ENV_TEST"), "outer");
  }
  EXPECT_EQ(env::var("VH_ENV_TEST"), std::nullopt);
  EXPECT_EQ(env::var("PATH"), real_path);
}

TEST(EnvSystemPath, MovesUnderTheTestRootOnlyWhileOneIsSet) {
  EXPECT_EQ(env::system_path("/etc/vantor-host/x.json"), fs::path("/etc/vantor-host/x.json"));
  {
    env::ScopedSystemRoot root("/tmp/root");
    // The path is absolute, and joining it with the / of fs::path would discard the root, so it
    // has to be attached below the root in another way.
    EXPECT_EQ(env::system_path("/etc/vantor-host/x.json"), fs::path("/tmp/root/etc/vantor-host/x.json"));
  }
  EXPECT_EQ(env::system_path("/Applications"), fs::path("/Applications"));
}

}  // namespace
