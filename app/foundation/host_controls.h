#pragma once
// HostControls: everything the owner decided about sharing this computer, and its forms —
// the camelCase JSON of the interface and the host service, and the snake_case keys of the
// settings file. One field table in host_controls.cpp drives all of them.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/foundation/company_enrollment.h"
#include "common/result.h"

namespace host_config {

// The largest number the settings-file readers return for any unsigned key.
inline constexpr std::uint64_t kMaxStoredU64 = std::uint64_t{1} << 50;
// The most Agents a personal host runs at once.
inline constexpr std::uint8_t kMaxPersonalSlots = 2;

// A non-negative JSON integer capped at kMaxStoredU64; 0 for anything else.
std::uint64_t read_u64(const nlohmann::json& obj, std::string_view key);

// An Agent that recently observed this computer, as the host service reports it.
struct ObservationActivity {
  std::string agent;
  std::uint64_t lastObservedAt = 0;
  // An object with both keys; the errors name no key (the record holding it names its field).
  static Result<ObservationActivity> read(const nlohmann::json& value);
  bool operator==(const ObservationActivity&) const = default;
};

// Members carry their JSON names. Plus read-only facts added on the way out (company overlay,
// company enrollment, recent observation), which the settings file never holds.
struct HostControls {
  std::string hostProfile = "personal";
  std::uint8_t slotCapacity = 2;
  bool remoteViewEnabled = false;
  bool remoteControlEnabled = false;
  std::uint64_t remoteSemanticAccessUntil = 0;
  bool secureHostAccessEnabled = false;
  std::uint64_t secureHostAccessGeneration = 0;
  bool oversightEnabled = false;
  std::uint64_t oversightGeneration = 0;
  std::uint64_t oversightUntil = 0;
  std::vector<ObservationActivity> observationActivity;
  bool localTrainingEnabled = false;
  bool privateInferenceEnabled = true;
  std::uint64_t trainingMemoryLimitBytes = 0;
  std::uint64_t trainingDiskLimitBytes = 0;
  std::uint64_t modelCacheLimitBytes = 0;
  std::uint64_t modelCacheMinFreeBytes = 10'737'418'240ull;
  std::string trainingWindow;
  bool hostAgentEnabled = false;
  std::string hostAgentAccess = "desktop";
  std::string apprenticeMode = "off";
  std::uint64_t apprenticeUntil = 0;
  std::uint64_t apprenticeGeneration = 0;
  std::uint64_t apprenticePausedUntil = 0;
  std::vector<std::string> apprenticeExcludedApps;
  bool apprenticeKeepThumbnails = false;
  // Company overlay and enrollment.
  bool managed = false;
  std::vector<std::string> lockedKeys;
  std::optional<bool> dedicatedAgentComputer;
  std::vector<std::string> managedProblems;
  std::vector<std::string> managedTurnedOff;
  std::optional<std::uint8_t> managedSlotCapacity;
  bool uninstallAllowed = true;
  std::optional<company_enrollment::CompanyEnrollment> enrollment;

  // The camelCase reader: missing keys take the defaults, unknown keys are skipped, a wrong type or
  // an out-of-range number fails the whole read. No value is checked beyond its type.
  static Result<HostControls> from_json(const nlohmann::json& value);
  // The same from text; a key given twice fails with "duplicate field `{}`".
  static Result<HostControls> from_json_text(std::string_view text);

  // Every field, nulls for absent optional ones. to_json prints in ascending key order,
  // to_ordered_json and to_compact_text in declaration order (the reply to the interface).
  nlohmann::json to_json() const;
  nlohmann::ordered_json to_ordered_json() const;
  std::string to_compact_text() const;

  bool operator==(const HostControls&) const = default;
};

// The access the camelCase reader assumes when none is given.
std::string desktop_access();

// The screen, control, observation and learning consents exist only while the computer is an
// Agent with desktop access; otherwise they are reset here (generations and other fields stay).
void apply_desktop_access_rule(HostControls& controls);

// What the settings file says, over the defaults and tolerant of every bad value, before the
// desktop-access rule; no company overlay.
HostControls stored_controls(const nlohmann::json& settings);
// The same with the desktop-access rule applied.
HostControls controls_from(const nlohmann::json& settings);
// The learning consent as stored: (mode, end time).
std::pair<std::string, std::uint64_t> stored_apprentice(const nlohmann::json& settings);
// Strings only, trimmed, non-blank, at most 200 characters each, at most 64 of them.
std::vector<std::string> read_apprentice_excluded_apps(const nlohmann::json& value);
// Puts every stored field into `settings` under its key; other keys stay.
void store_controls(nlohmann::json& settings, const HostControls& controls);

}  // namespace host_config
