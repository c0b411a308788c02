/*
 * Drives launchctl through a function the caller supplies and judges the result by whether launchd
 * lists the job. Unloading and a successful bootstrap both end in wait_for, which polls until the
 * wanted state shows. Pauses go through the current clock, not a direct sleep.
 */
#include "app/foundation/launchd_jobs.h"

#include <fmt/format.h>

#include <chrono>

#include "common/clock.h"
#include "common/text.h"

namespace launchd_jobs {
namespace {

using namespace std::chrono_literals;

constexpr int kLaunchdChecks = 120;
constexpr auto kLaunchdPause = 100ms;
constexpr int kBootstrapAttempts = 40;
constexpr auto kBootstrapPause = 250ms;

// Any failure of "print" counts as not listed, whatever its cause.
bool listed(const Launchctl& run, std::string_view target) { return run({"print", std::string(target)}).has_value(); }

}  // namespace

Status wait_for(std::string_view target, std::string_view label, State wanted, const Launchctl& run) {
  for (int check = 0; check < kLaunchdChecks; ++check) {
    // Checked before the first pause, so a job already in the wanted state returns at once.
    // Otherwise the pauses add up to 120 x 100 ms = 12 seconds.
    if (listed(run, target) == (wanted == State::Loaded)) return {};
    clocks::current().sleep_for(kLaunchdPause);
  }
  return fail(
      fmt::format("{}: launchd job did not finish {}", label, wanted == State::Loaded ? "loading" : "unloading"));
}

Status bootout_and_wait(std::string_view target, std::string_view label, const Launchctl& run) {
  (void)run({"bootout", std::string(target)});  // the unload wait decides
  return wait_for(target, label, State::Unloaded, run);
}

Status bootstrap_with_retry(std::string_view domain, const std::filesystem::path& plist, std::string_view target,
                            std::string_view label, const Launchctl& run) {
  if (!text::is_utf8(plist.native())) return fail(fmt::format("{}: plist path is not valid UTF-8", label));
  std::string last_error = fmt::format("{}: launchd bootstrap did not run", label);
  for (int attempt = 0; attempt < kBootstrapAttempts; ++attempt) {
    auto bootstrapped = run({"bootstrap", std::string(domain), plist.string()});
    if (bootstrapped) return wait_for(target, label, State::Loaded, run);
    // launchctl also fails when the job is loaded already; then the job is there after all.
    if (listed(run, target)) return {};
    // Kept for the final return, so the caller sees launchctl's latest complaint and not the
    // placeholder.
    last_error = std::move(bootstrapped.error());
    clocks::current().sleep_for(kBootstrapPause);
  }
  return fail(last_error);
}

}  // namespace launchd_jobs
