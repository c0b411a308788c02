// A ranked lock as the shipped program takes it (the order check off) against a plain std::mutex,
// uncontended, in the same process, alternating sides round by round; then the same with the check
// on, as the test programs run. Each round locks and unlocks a pair of nested locks many times.
//
// Run: build with -DVH_BENCH=ON, then build/bench/lock_bench [--rounds N] [--locks N].
// It prints nanoseconds per nested pair for each side as min / median / max over the rounds, and
// the ratios to the plain mutex.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/ranked_mutex.h"

namespace {

// Nanoseconds per nested pair taken and released, over `count` pairs.
template <class Outer, class Inner>
double nanos_each(int count, Outer& outer, Inner& inner) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    std::lock_guard a(outer);
    std::lock_guard b(inner);
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / count;
}

struct Figures {
  double min, median, max;
};

Figures figures(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values.front(), values[values.size() / 2], values.back()};
}

void print(const char* name, const Figures& f, const Figures& plain) {
  std::printf("%-28s %8.1f / %8.1f / %8.1f ns   ratio to std::mutex (median) %.3f\n", name, f.min, f.median, f.max,
              f.median / plain.median);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 30;
  int locks = 1'000'000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--locks") == 0) locks = std::atoi(argv[i + 1]);
  }
  std::mutex plain_outer, plain_inner;
  threads::RankedMutex outer(threads::LockRank{1, "outer"}), inner(threads::LockRank{2, "inner"});
  std::vector<double> plain, off, on;
  for (int round = 0; round < rounds; ++round) {
    plain.push_back(nanos_each(locks, plain_outer, plain_inner));
    threads::check_lock_order(false);
    off.push_back(nanos_each(locks, outer, inner));
    threads::check_lock_order(true);
    on.push_back(nanos_each(locks, outer, inner));
    threads::check_lock_order(false);
  }
  const auto base = figures(plain);
  std::printf("%d rounds of %d nested pairs, min / median / max\n", rounds, locks);
  print("std::mutex", base, base);
  print("ranked, check off (shipped)", figures(off), base);
  print("ranked, check on (tests)", figures(on), base);
  return 0;
}
