#pragma once
// Company-managed preferences of the domain "ai.vantor.host": only values a device-management
// profile forces are honoured. They are overlaid on the host controls and guard every change.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/foundation/host_controls.h"
#include "app/platform/managed_prefs.h"
#include "common/result.h"

namespace managed {

inline constexpr std::string_view kDomain = "ai.vantor.host";

struct Managed {
  std::vector<std::string> locked;    // HostControls keys the company locked, in order of first mention
  std::vector<std::string> problems;  // at most 20 lines of at most 300 characters
  std::set<std::string> turned_off;   // feature names whose Allow… key is forced false
  std::optional<std::uint8_t> slot_capacity;
  bool present = false;  // some forced key (other than the enrollment token) was valid
  bool allow_uninstall = true;
  std::optional<bool> dedicated_agent_computer;

  bool operator==(const Managed&) const = default;
};

// Reads the store afresh; never fails: every ignored value becomes a problem line.
Managed load();
// The record from the forced values (key → JSON value); its problems are those of the values.
Managed parse(const nlohmann::json& forced);
// Fills the company fields of `controls` and switches off what the company turned off.
void apply(const Managed& record, host_config::HostControls& controls);
// Refuses a `next` that turns on what the company turned off, changes a locked setting or goes
// over the company's slot cap. `current` is the stored controls with the overlay applied.
Status check_write(const Managed& record, const host_config::HostControls& current,
                   const host_config::HostControls& next);

using LabelTable = std::span<const std::pair<std::string_view, std::string_view>>;
// (feature name, label), in the order check_write tests the features.
LabelTable feature_labels();
// (HostControls key, label) of the settings a company can lock.
LabelTable lockable_labels();
// The label paired with `name`, or `name` itself.
std::string label(LabelTable table, std::string_view name);

// Lower-cases fully and keeps only a-z and 0-9: "Slot Capacity" and "slot_capacity" both give
// "slotcapacity".
std::string norm(std::string_view text);

namespace cf {
// None when the key has no value; else (the value converted at depth 0, whether it is forced).
std::optional<std::pair<nlohmann::json, bool>> read_forced(std::string_view key);
bool is_forced(std::string_view key);
// Booleans, signed 64-bit integers, strings below the size limit and one level of short arrays;
// anything else is unsupported, shown as an empty object (no key accepts one).
nlohmann::json convert(const platform::managed_prefs::Value& value, std::uint8_t depth);
}  // namespace cf

}  // namespace managed
