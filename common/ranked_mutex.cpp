#include "common/ranked_mutex.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace threads {
namespace {

// The ranked locks this thread holds, in the order it took them.
thread_local std::vector<const LockRank*> t_held;

}  // namespace

void check_lock_order(bool on) { ranked_detail::order_checked().store(on, std::memory_order_relaxed); }

namespace ranked_detail {

void before_lock(const LockRank& rank) {
  const auto against =
      std::find_if(t_held.begin(), t_held.end(), [&](const LockRank* held) { return held->rank >= rank.rank; });
  if (against == t_held.end()) return;
  // A report, then a stop: the nesting may deadlock the next time two threads race for it.
  const std::string report = fmt::format(
      "lock order broken: this thread takes {} (rank {}) while it holds {} (rank {}); a lock is taken only before "
      "those after it in the order\n",
      rank.name, rank.rank, (*against)->name, (*against)->rank);
  std::fputs(report.c_str(), stderr);
  std::fflush(stderr);
  std::abort();
}

void held(const LockRank& rank) { t_held.push_back(&rank); }

void released(const LockRank& rank) {
  const auto at = std::find(t_held.rbegin(), t_held.rend(), &rank);
  if (at != t_held.rend()) t_held.erase(std::next(at).base());
}

}  // namespace ranked_detail
}  // namespace threads
