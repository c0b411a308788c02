/*
 * Keeps a process-wide list of reset functions, filled by RegisterReset constructors and run in
 * registration order by reset_all.
 */
#include "common/seam.h"

#include <vector>

#include "common/thread.h"

namespace seam {
namespace {

using Resets = std::vector<void (*)()>;

threads::Guarded<Resets>& resets() {
  static auto& r = *new threads::Guarded<Resets>;
  return r;
}

}  // namespace

RegisterReset::RegisterReset(void (*reset)()) {
  resets().with([reset](Resets& all) { all.push_back(reset); });
}

void reset_all() {
  // Copied first, so no reset runs inside with().
  const Resets all = resets().with([](const Resets& all) { return all; });
  for (auto* reset : all) reset();
}

}  // namespace seam
