/*
 * Each check returns nothing when the test may run, and otherwise the reason to print.
 */
#include "tests/support/skip.h"

#include <unistd.h>

#include "common/env.h"

namespace test_support {

std::optional<std::string> why_not_root() {
  // The effective id, not the real one, decides what the process may do to files.
  if (::geteuid() == 0) return std::nullopt;
  return "needs root: it gives files to another user or trusts only root-owned ones (run the suite as root)";
}

std::optional<std::string> why_not_private_session() {
  if (env::var("VH_TEST_PRIVATE_SESSION") == "1") return std::nullopt;
  return "uses the session bus or display, which are the developer's own outside scripts/test "
         "(it sets VH_TEST_PRIVATE_SESSION=1 in the private session it starts)";
}

}  // namespace test_support
