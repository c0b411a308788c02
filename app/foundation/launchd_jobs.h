#pragma once
// Loading and unloading a launchd job through launchctl, with the waits and retries launchd needs:
// the host service's LaunchAgent and the Customer Cell supervisor's both go through these steps,
// each with its own way of running launchctl.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace launchd_jobs {

enum class State { Loaded, Unloaded };

// One launchctl run as its caller starts and words it.
using Launchctl = std::function<Status(const std::vector<std::string>& args)>;

// Waits until launchd lists the job (or no longer does): 120 checks, 100 ms apart.
Status wait_for(std::string_view target, std::string_view label, State wanted, const Launchctl& run);
// Unloads the job (the outcome of launchctl's own step aside) and waits until launchd no longer
// lists it.
Status bootout_and_wait(std::string_view target, std::string_view label, const Launchctl& run);
// Bootstraps up to 40 times, 250 ms apart, until launchctl succeeds, then waits until the job is
// listed; a failed bootstrap of a job that is listed anyway counts as done. The last failure when
// every attempt failed.
Status bootstrap_with_retry(std::string_view domain, const std::filesystem::path& plist, std::string_view target,
                            std::string_view label, const Launchctl& run);

}  // namespace launchd_jobs
