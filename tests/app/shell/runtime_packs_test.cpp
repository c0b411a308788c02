// The runtime-pack sync as the application runs it: the packs never install here, so a pass that
// fails at start-up tells the pages without bringing the window up each time, while the owner's
// own retry still does.
#include "app/shell/runtime_packs.h"

#include <gtest/gtest.h>

#include "app/coordinator/coordinator.h"
#include "app/platform/fake/fake_keychain.h"
#include "app/platform/fake/recording_shell.h"
#include "tests/fakes/coordinator.h"
#include "tests/support/temp_dir.h"

namespace {

class RuntimePacksTest : public test_support::TempHomeTest {
 protected:
  int failed_events() const {
    int count = 0;
    for (const auto& [event, payload] : shell.events()) count += event == "runtime-pack://failed";
    return count;
  }

  platform::keychain::InMemoryStore memory;
  platform::keychain::ScopedStore keychain{memory};
  fakes::FakeCoordinator coordinator;
  fakes::UsingFakeCoordinator using_fake{coordinator};
  platform::shell::RecordingShell shell;
};

TEST_F(RuntimePacksTest, AFailedStartUpPassTellsThePagesButLeavesTheWindowAlone) {
  // Signed in, and the coordinator has no packs to offer: the pass fails.
  ASSERT_TRUE(coordinator::save_session(coordinator.base_url(), "vses_test"));
  ASSERT_FALSE(runtime_packs::sync(shell));
  EXPECT_EQ(failed_events(), 1);
  EXPECT_EQ(shell.windows().at("main").shown, 0);

  // The owner's retry fails the same way, and shows the window it was asked from.
  ASSERT_FALSE(runtime_packs::retry(shell));
  EXPECT_EQ(failed_events(), 2);
  EXPECT_EQ(shell.windows().at("main").shown, 1);
}

}  // namespace
