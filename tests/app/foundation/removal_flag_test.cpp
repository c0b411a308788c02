// The removal flags are process-wide: the reset that every test runs must forget each of them,
// or one test's removal would refuse the commands of the next.
#include "app/foundation/removal_flag.h"

#include <gtest/gtest.h>

#include "common/seam.h"

namespace {

TEST(RemovalFlag, TheRegisteredResetForgetsEveryFlag) {
  factory_uninstall::set_uninstalling(true);
  factory_uninstall::set_waiting_stopped(true);
  factory_uninstall::mark_removed();
  EXPECT_TRUE(factory_uninstall::uninstalling());
  EXPECT_TRUE(factory_uninstall::waiting_stopped());
  EXPECT_TRUE(factory_uninstall::removed());
  seam::reset_all();
  EXPECT_FALSE(factory_uninstall::uninstalling());
  EXPECT_FALSE(factory_uninstall::waiting_stopped());
  EXPECT_FALSE(factory_uninstall::removed());
}

}  // namespace
