// The program's Cell wiring in place, as the replace prompt meets it.
#include <gtest/gtest.h>

#include <functional>

#include "app/cell/cell_supervisor_internal.h"
#include "app/platform/bundle.h"
#include "app/shell/cell_wiring.h"
#include "app/shell/replace_prompt.h"
#include "tests/fakes/host_lifecycle.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The program's wiring while alive, everything it replaced put back afterwards.
class Wired {
 protected:
  Wired() : voice_supervise_(cell_supervisor::install_voice_supervise(nullptr)) {
    cell_supervisor::install_voice_supervise(voice_supervise_);
    cell_wiring::install();
  }
  ~Wired() { cell_supervisor::install_voice_supervise(voice_supervise_); }

 private:
  std::function<void()> voice_supervise_;
};

class WiredReplacePrompt : private Wired, public test_support::TempHomeTest {
 protected:
  fs::path executable = home() / "app/quorl-host-app";
  platform::bundle::ScopedLayout layout{{.executable = executable}};
  fakes::FakeLaunchd launchd{home() / "launchd"};
};

// The prompt's texts follow the supervisor's LaunchAgent service itself.
TEST_F(WiredReplacePrompt, AsksLaunchdWhetherTheSupervisorServiceRuns) {
  EXPECT_FALSE(replace_prompt::supervisor_service_running());
  fakes::write_executable(executable, "#!/bin/sh\nexec sleep 3600\n");
  ASSERT_TRUE(cell_supervisor::install_supervisor_service(data_dir() / "cells/supervisor.json"));
  EXPECT_TRUE(replace_prompt::supervisor_service_running());
  ASSERT_TRUE(cell_supervisor::stop_supervisor_service());
  EXPECT_FALSE(replace_prompt::supervisor_service_running());
}

}  // namespace
