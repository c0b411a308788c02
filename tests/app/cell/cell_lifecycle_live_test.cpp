// The install, refresh and readiness proof against the real thing: the fake launchctl starts the
// built program as the supervisor, which runs the fake Cell. The program keeps the Cell's secrets
// in the system's store, so this runs in the test session with its keyring.
#include <gtest/gtest.h>

#include "app/cell/cell_supervisor_lifecycle.h"
#include "app/platform/bundle.h"
#include "common/crypto.h"
#include "tests/app/cell/cell_fixture.h"
#include "tests/fakes/host_lifecycle.h"
#include "tests/support/skip.h"

namespace {

namespace fs = std::filesystem;

class LiveLifecycle : public test_support::TempHomeTest {
 protected:
  void SetUp() override {
    VH_SKIP_UNLESS_PRIVATE_SESSION();
    config_ = cell_test::valid_config(home(), fakes::free_loopback_port());
    config_.cellId = "cell_" + crypto::hex(crypto::random_bytes(6));  // one keyring serves the whole run
    config_.dataHome = cells() / "instances" / config_.cellId / "data";
    fakes::link_cell_runtime(cells(), "current", fakes::write_cell_runtime(cells(), "r1"));
    launchd_.emplace(home() / "launchd");
  }
  void TearDown() override {
    if (launchd_) (void)cell_supervisor::stop_supervisor_service();
    (void)cell_supervisor::forget_secret_value(config_.cellId);
  }
  fs::path cells() const { return home() / ".quorl" / "cells"; }

  cell_supervisor::CellSupervisorConfig config_;
  std::optional<fakes::FakeLaunchd> launchd_;
  platform::bundle::ScopedLayout layout_{{.executable = VH_APP_BIN}};
};

TEST_F(LiveLifecycle, InstallConvergesAndTheRefreshFindsItCurrent) {
  auto installed = cell_supervisor::install_supervised(config_, cell_test::valid_secrets());
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(installed->ready);
  EXPECT_EQ(installed->supervisorRevision, "2fa97f1");
  ASSERT_TRUE(launchd_->running("ai.vantorhq.quorl-cell"));

  const auto bootstraps = launchd_->verbs().size();
  auto refreshed = cell_supervisor::refresh_if_outdated();
  ASSERT_TRUE(refreshed && *refreshed) << (refreshed ? "none" : refreshed.error());
  EXPECT_EQ(launchd_->verbs().size(), bootstraps) << "a current supervisor is left alone";

  // The Cell listens as this user, so the request reaches it with the token the Cell was given.
  const auto proof = cell_supervisor::ready_proof("mig", "nonce");
  ASSERT_TRUE(proof) << proof.error();
  EXPECT_EQ(proof->dump(), R"({"proof":"ready","request":{"migration_id":"mig","readiness_nonce":"nonce"}})");
}

}  // namespace
