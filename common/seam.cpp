#include "common/seam.h"

#include <vector>

namespace seam {
namespace {

struct Resets {
  std::mutex mutex;
  std::vector<void (*)()> all;
};

Resets& resets() {
  static auto& r = *new Resets();
  return r;
}

}  // namespace

RegisterReset::RegisterReset(void (*reset)()) {
  auto& r = resets();
  std::lock_guard lock(r.mutex);
  r.all.push_back(reset);
}

void reset_all() {
  std::vector<void (*)()> all;
  {
    auto& r = resets();
    std::lock_guard lock(r.mutex);
    all = r.all;
  }
  for (auto* reset : all) reset();
}

}  // namespace seam
