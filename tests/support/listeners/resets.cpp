// Every test starts and ends with the process-wide state of the modules it links forgotten, so
// that no test depends on what an earlier one left in a cache or a background task; and every
// ranked lock checks its place in the order, so that a wrong nesting stops the test that made it
// rather than deadlock some later run.
#include <gtest/gtest.h>

#include "common/ranked_mutex.h"
#include "common/seam.h"

namespace {

class ResetListener : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override { seam::reset_all(); }
  void OnTestEnd(const testing::TestInfo&) override { seam::reset_all(); }
};

const bool installed = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new ResetListener);
  threads::check_lock_order(true);
  return true;
}();

}  // namespace
