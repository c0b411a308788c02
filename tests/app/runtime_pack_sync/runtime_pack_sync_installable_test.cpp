// The runtime-pack sync as the application runs it, and the host status that shows its runtimes. Where the packs can be
// checked, a pass that fails at start-up tells the pages without bringing the window up each time, while the owner's
// own retry still does. Where they cannot (no code-signing tool), nothing is downloaded, nothing
// fails, and the runtimes read as not installed whatever an earlier pass recorded.
#include <gtest/gtest.h>

#include "app/coordinator/coordinator.h"
#include "app/host_status/host_status.h"
#include "app/platform/fake/fake_keychain.h"
#include "app/platform/fake/recording_shell.h"
#include "app/runtime_pack_sync/runtime_pack_sync.h"
#include "tests/fakes/coordinator.h"
#include "tests/fakes/tool_scenario.h"
#include "tests/support/temp_dir.h"

namespace {

using runtime_pack_sync::Window;

class RuntimePacksTest : public test_support::TempHomeTest {
 protected:
  int events(std::string_view name) const {
    int count = 0;
    for (const auto& [event, payload] : shell.events()) count += event == name;
    return count;
  }

  platform::keychain::InMemoryStore memory;
  platform::keychain::ScopedStore keychain{memory};
  fakes::FakeCoordinator coordinator;
  fakes::UsingFakeCoordinator using_fake{coordinator};
  platform::shell::RecordingShell shell;
  platform::page_events::ScopedEmitter pages{shell};
};

TEST_F(RuntimePacksTest, AFailedStartUpPassTellsThePagesButLeavesTheWindowAlone) {
  fakes::ToolScenario tools(home() / "tools");
  tools.answer("codesign", "");
  ASSERT_TRUE(runtime_pack_sync::installable());
  // Signed in, and the coordinator has no packs to offer: the pass fails.
  ASSERT_TRUE(coordinator::save_session(coordinator.base_url(), "vses_test"));
  ASSERT_FALSE(runtime_pack_sync::pass(Window::stays));
  EXPECT_EQ(events("runtime-pack://failed"), 1);
  EXPECT_EQ(shell.windows().at("main").shown, 0);

  // The owner's retry fails the same way, and shows the window it was asked from.
  ASSERT_FALSE(retry_runtime_packs());
  EXPECT_EQ(events("runtime-pack://failed"), 2);
  EXPECT_EQ(shell.windows().at("main").shown, 1);
}

TEST_F(RuntimePacksTest, WithoutTheCodeSigningToolNoPassRunsAndThePacksReadAsNotInstalled) {
  ASSERT_TRUE(coordinator::save_session(coordinator.base_url(), "vses_test"));
  {
    // An earlier pass, on a computer that could check the packs, recorded its failures.
    fakes::ToolScenario tools(home() / "tools");
    tools.answer("codesign", "");
    ASSERT_FALSE(runtime_pack_sync::pass(Window::stays));
    const auto recorded = host_status::runtime_summaries();
    ASSERT_EQ(recorded[1].state, "error");
    ASSERT_EQ(recorded[2].state, "error");
  }
  fakes::ToolScenario tools(home() / "tools-gone");
  tools.missing("codesign");
  ASSERT_FALSE(runtime_pack_sync::installable());
  const auto events_before = shell.events().size();
  coordinator.clear_requests();

  // Start-up, sign-in and company setup: the pass succeeds with the reason, asks nothing and
  // tells nothing, so no failure card or notice can follow.
  const auto started = runtime_pack_sync::pass(Window::stays);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, runtime_pack_sync::kNotInstallable);
  const auto company = runtime_pack_sync::pass(Window::comes_forward);
  ASSERT_TRUE(company) << company.error();
  EXPECT_EQ(*company, runtime_pack_sync::kNotInstallable);
  // The owner's own retry says why instead of reporting the packs ready.
  const auto retried = retry_runtime_packs();
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error(), runtime_pack_sync::kNotInstallable);
  EXPECT_TRUE(coordinator.requests().empty());
  EXPECT_EQ(shell.events().size(), events_before);
  EXPECT_EQ(shell.windows().at("main").shown, 0);

  // The host status shows both runtimes as simply not installed, with their pinned releases.
  const auto shown = host_status::runtime_summaries();
  for (const auto& [index, name, release] : {std::tuple{1, "Exo private inference", "v1.0.71-vantor.3"},
                                             std::tuple{2, "MLX training", "mlx-training-0.31.3-0.7.3-vantor.4"}}) {
    const auto& summary = shown.at(index);
    EXPECT_EQ(summary.name, name);
    EXPECT_EQ(summary.state, "not_installed");
    EXPECT_EQ(summary.release, release);
    EXPECT_EQ(summary.detail, "");
    EXPECT_EQ(summary.updated_at, 0u);
  }
}

}  // namespace
