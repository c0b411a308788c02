// The effective host controls and their validated write into the settings file.
#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "app/foundation/host_config.h"
#include "common/clock.h"
#include "common/text.h"

namespace host_config {
namespace {

// Computes the host controls in force and carries out a requested change to them. Reading layers
// the company overlay over the settings file and then enforces the desktop-access rule. Writing
// happens under the writer lock: the request is compared with the raw stored record to check and
// advance the consent generations, its values are validated, and the company policy is consulted.
// Only then is it merged into a fresh copy of the settings and written, so a refused request
// leaves the file as it was.
constexpr std::size_t kMaxExcludedApps = 64;
constexpr std::size_t kMaxExcludedAppChars = 200;
constexpr std::uint64_t kSemanticConsentSeconds = 900;

// Now plus the longest semantic consent, in whole Unix seconds, saturating.
std::uint64_t semantic_limit() {
  const auto since = clocks::current().now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 counts as zero, which gives a limit of 900.
  if (secs < 0) return kSemanticConsentSeconds;
  const auto now = static_cast<std::uint64_t>(secs);
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // Compares against max minus 900 because the sum itself would wrap round to a small number.
  return now > max - kSemanticConsentSeconds ? max : now + kSemanticConsentSeconds;
}

bool two_digits(std::string_view s, int max) {
  if (s.size() != 2 || s[0] < '0' || s[0] > '9' || s[1] < '0' || s[1] > '9') return false;
  // With a max of 23, "23" gives 2 * 10 + 3 = 23 and passes, while "24" fails.
  return (s[0] - '0') * 10 + (s[1] - '0') <= max;
}

bool valid_clock_time(std::string_view side) {
  // The length is tested first, which keeps side[2] and substr(3) in range. "09:30" splits into
  // "09" and "30"; "9:30" already fails on its length.
  return side.size() == 5 && side[2] == ':' && two_digits(side.substr(0, 2), 23) && two_digits(side.substr(3), 59);
}

}  // namespace

HostControls controls_with(const Obj& settings, const managed::Managed& company) {
  auto c = controls_from(settings);
  managed::apply(company, c);
  // controls_from has applied this rule once; applying it again after the overlay makes the result
  // obey it whatever the overlay set.
  apply_desktop_access_rule(c);
  return c;
}

HostControls controls() { return controls_with(read_obj_at(config_path()), managed::load()); }

// Unlike controls(), passes a failed settings read to the caller as an error.
Result<HostControls> read_controls() {
  auto settings = read_settings();
  if (!settings) return fail(std::move(settings.error()));
  return controls_with(*settings, managed::load());
}

// One bad entry refuses the whole list, where read_apprentice_excluded_apps skips or shortens it.
// Order and duplicates are kept.
Result<std::vector<std::string>> normalize_apprentice_excluded_apps(const std::vector<std::string>& apps) {
  if (apps.size() > kMaxExcludedApps) return fail("At most 64 excluded apps can be listed");
  std::vector<std::string> out;
  out.reserve(apps.size());
  for (const auto& app : apps) {
    const std::string valid = text::utf8_lossy(app);
    const auto trimmed = text::trim(valid);
    if (trimmed.empty()) return fail("Excluded apps must not be blank");
    if (text::char_count(trimmed) > kMaxExcludedAppChars) {
      return fail("Each excluded app identity must be 200 characters or fewer");
    }
    out.emplace_back(trimmed);
  }
  return out;
}

bool valid_training_window(std::string_view window) {
  if (window.empty()) return true;
  const auto dash = window.find('-');
  if (dash == std::string_view::npos) return false;
  // Cuts at the first dash, so a second one makes the right side too long and fails. The two ends
  // are not compared: "22:00-06:00" is valid.
  return valid_clock_time(window.substr(0, dash)) && valid_clock_time(window.substr(dash + 1));
}

Result<std::uint64_t> next_secure_host_access_generation(bool stored_enabled, std::uint64_t stored_generation,
                                                         bool wanted_enabled, std::uint64_t wanted_generation) {
  // The caller must send back the generation it read. With 4 stored, sending 4 and flipping the
  // switch gives 5, leaving the switch alone gives 4, and sending 3 fails.
  if (wanted_generation != stored_generation) return fail("Secure Host access generation is locally authoritative");
  return wanted_enabled == stored_enabled ? stored_generation : stored_generation + 1;
}

std::uint64_t next_apprentice_generation(std::uint64_t stored_generation) { return stored_generation + 1; }

Result<HostControls> write_controls(HostControls w) {
  // Held from the first read to the rename, so that the generation checks see what is replaced.
  auto lock = writer_lock();
  auto read = read_obj_for_update(config_path());
  if (!read) return std::unexpected(read.error());
  const Obj settings = std::move(*read);
  const managed::Managed company = managed::load();
  // As the file says, before the desktop-access rule: what the wanted record is compared with.
  const HostControls stored = stored_controls(settings);

  // The rule must run before the comparisons below. If "always" is stored and the request turns
  // the Agent off, the mode becomes "off" here, differs from the stored one and so advances the
  // generation. The mode needs no check in that branch because the rule overwrites it.
  if (w.hostAgentAccess == "desktop" && w.hostAgentEnabled) {
    if (w.apprenticeMode != "lessons" && w.apprenticeMode != "always" && w.apprenticeMode != "off") {
      return fail("Apprentice mode must be off, lessons or always");
    }
  } else if (w.hostAgentAccess == "desktop" || w.hostAgentAccess == "coding") {
    apply_desktop_access_rule(w);
  } else {
    return fail("Computer access must be coding or desktop");
  }

  if (w.apprenticeGeneration != stored.apprenticeGeneration) {
    return fail("Apprentice consent generation is locally authoritative");
  }
  // Only the mode and the end time advance the generation; changes to the pause, the excluded apps
  // or the thumbnails do not.
  if (w.apprenticeMode != stored.apprenticeMode || w.apprenticeUntil != stored.apprenticeUntil) {
    w.apprenticeGeneration = next_apprentice_generation(stored.apprenticeGeneration);
  }

  auto apps = normalize_apprentice_excluded_apps(w.apprenticeExcludedApps);
  if (!apps) return std::unexpected(apps.error());
  w.apprenticeExcludedApps = std::move(*apps);

  if (w.oversightGeneration != stored.oversightGeneration) {
    return fail("Observation consent generation is locally authoritative");
  }
  if (w.oversightEnabled != stored.oversightEnabled || w.oversightUntil != stored.oversightUntil) {
    w.oversightGeneration = stored.oversightGeneration + 1;
  }

  auto secure = next_secure_host_access_generation(stored.secureHostAccessEnabled, stored.secureHostAccessGeneration,
                                                   w.secureHostAccessEnabled, w.secureHostAccessGeneration);
  if (!secure) return std::unexpected(secure.error());
  w.secureHostAccessGeneration = *secure;

  if (w.hostProfile == "dedicated") return fail("The dedicated profile requires a Linux Incus Host");
  if (w.hostProfile != "personal") return fail("Host profile must be personal or dedicated");
  if (w.slotCapacity > kMaxPersonalSlots) {
    return fail(fmt::format("Slot capacity must be between 0 and {} for a {} Host", kMaxPersonalSlots, w.hostProfile));
  }
  for (const auto limit :
       {w.trainingMemoryLimitBytes, w.trainingDiskLimitBytes, w.modelCacheLimitBytes, w.modelCacheMinFreeBytes}) {
    if (limit > kMaxStoredU64) return fail("local resource limit is too large");
  }
  if (!valid_training_window(w.trainingWindow)) {
    return fail("training window must be empty or use 24-hour HH:MM-HH:MM");
  }
  // Only the upper end is checked, so zero and past times pass. At second 1,000,000 the latest
  // accepted end is 1,000,900.
  if (w.remoteSemanticAccessUntil > semantic_limit()) {
    return fail("semantic accessibility consent may last at most 15 minutes");
  }
  // The settings readers cap numbers at kMaxStoredU64, so a larger one would read back as a
  // different value.
  if (w.apprenticeUntil > kMaxStoredU64 || w.apprenticePausedUntil > kMaxStoredU64) {
    return fail("Apprentice time limits are too far in the future");
  }
  // Control and semantic access do not outlast viewing. This follows the limit check, so an
  // overlong consent is refused even when viewing is off.
  if (!w.remoteViewEnabled) {
    w.remoteControlEnabled = false;
    w.remoteSemanticAccessUntil = 0;
  }

  const HostControls current = controls_with(settings, company);
  // Must come before managed::apply, which alters w: the check has to judge what was asked for. It
  // compares with the effective controls, not the raw stored ones.
  if (auto allowed = managed::check_write(company, current, w); !allowed) return std::unexpected(allowed.error());
  managed::apply(company, w);
  w.enrollment.reset();

  // Taken afresh so that keys others changed since the first read survive.
  auto latest = read_obj_for_update(config_path());
  if (!latest) return std::unexpected(latest.error());
  store_controls(*latest, w);
  if (auto written = write_json_atomic(config_path(), *latest); !written) return std::unexpected(written.error());
  // Carries the advanced generations, which the caller needs for its next write because older ones
  // are refused.
  return w;
}

}  // namespace host_config
