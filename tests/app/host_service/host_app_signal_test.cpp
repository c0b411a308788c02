/*
 * Checks that host_app_signal files an error under the host application with its code as given,
 * and that repeats of one code are counted in one group.
 */
#include <gtest/gtest.h>

#include "app/host_service/host_app_signal.h"
#include "app/signals/signals.h"
#include "app/signals/signals_internal.h"
#include "tests/support/temp_dir.h"

namespace {

class HostAppSignalTest : public test_support::TempHomeTest {
 protected:
  // The aggregator outlives a single test, so its groups are cleared for the next one.
  ~HostAppSignalTest() override { signals::reset_for_tests(); }
};

TEST_F(HostAppSignalTest, RecordsAnErrorOfTheApplicationWithTheCodeUnchanged) {
  host_app_signal("host_app.sidecar.sync_failed");
  host_app_signal("host_app.sidecar.sync_failed");
  const auto groups = signals::state().with([](const signals::Aggregator& a) { return a.groups; });
  // Stops the test before begin() is dereferenced on an empty map.
  ASSERT_EQ(groups.size(), 1u);
  const auto& s = groups.begin()->second;
  EXPECT_EQ(s.component, signals::Component::HostApp);
  EXPECT_EQ(s.code, "host_app.sidecar.sync_failed");
  EXPECT_EQ(s.severity, signals::Severity::Error);
  EXPECT_EQ(s.error_class, std::nullopt);
  EXPECT_TRUE(s.frames.empty());
  EXPECT_EQ(s.count, 2u);
}

}  // namespace
