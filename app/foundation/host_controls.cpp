/*
 * Translates HostControls between the settings file's snake_case keys and the camelCase JSON
 * through one compile-time table, kFields. Each row names a member, its two spellings and, where
 * the stored value is honoured, a reader. The two directions differ in strictness: settings
 * readers leave a field alone or adjust the value when it does not fit, while the camelCase side
 * uses kWire, derived from the same table, and reports errors. The desktop-access rule is a
 * separate step after reading, so callers can have the record with or without it.
 */
#include "app/foundation/host_controls.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "common/json.h"
#include "common/json_fields.h"
#include "common/text.h"

namespace host_config {

// Its errors name no key of its own: the record that holds it names the field.
Result<ObservationActivity> ObservationActivity::read(const nlohmann::json& value) {
  // The checks run in a fixed order, object, then agent, then lastObservedAt, so a value with
  // several faults reports the first. Other keys are ignored.
  if (!value.is_object()) return fail(json_text::type_error(value, "struct ObservationActivity"));
  const auto agent = value.find("agent");
  if (agent == value.end()) return fail("missing field `agent`");
  auto name = json_text::as_string(*agent);
  if (!name) return fail(std::move(name.error()));
  const auto at = value.find("lastObservedAt");
  if (at == value.end()) return fail("missing field `lastObservedAt`");
  auto seconds = json_text::as_unsigned(*at);
  if (!seconds) return fail(std::move(seconds.error()));
  return ObservationActivity{std::move(*name), *seconds};
}

// Written where the record is: by the field table.
static nlohmann::ordered_json to_json(const ObservationActivity& a) {
  return {{"agent", a.agent}, {"lastObservedAt", a.lastObservedAt}};
}

namespace {

using J = nlohmann::json;

// ---- settings-file readers: a value that does not qualify leaves the field as it is ------------

template <class T>
std::optional<T> stored(const J& settings, std::string_view key) {
  auto value = json_text::member<T>(settings, key);
  // A value of the wrong type and a missing key both come out as none, so the readers below need
  // not tell them apart.
  return value ? std::move(*value) : std::nullopt;
}

void read_bool(const J& settings, std::string_view key, bool& field) {
  if (const auto b = stored<bool>(settings, key)) field = *b;
}

void read_capped(const J& settings, std::string_view key, std::uint64_t& field) {
  // A number above the cap is lowered, not ignored: 2^60 in the file is read as 2^50.
  if (const auto n = stored<std::uint64_t>(settings, key)) field = std::min(*n, kMaxStoredU64);
}

void read_slots(const J& settings, std::string_view key, std::uint8_t& field) {
  // The minimum is taken in 64 bits before narrowing. Cast first, 256 would become 0; this way it
  // becomes 2.
  if (const auto n = stored<std::uint64_t>(settings, key))
    field = static_cast<std::uint8_t>(std::min<std::uint64_t>(*n, kMaxPersonalSlots));
}

void read_window(const J& settings, std::string_view key, std::string& field) {
  // Only the length is limited here. The HH:MM-HH:MM form is checked when controls are written, so
  // a malformed window in the file can reach the record.
  if (const auto w = stored<std::string>(settings, key)) field = text::truncate_chars(*w, 64);
}

void read_access(const J& settings, std::string_view key, std::string& field) {
  // Any string other than "desktop" counts as "coding". A missing or non-string value leaves the
  // field as it was, which for a new record is "desktop".
  if (const auto a = stored<std::string>(settings, key)) field = *a == "desktop" ? "desktop" : "coding";
}

void read_apprentice_mode(const J& settings, std::string_view key, std::string& field) {
  // An unknown mode keeps the default "off", so a misspelt word cannot switch learning on.
  if (const auto m = stored<std::string>(settings, key); m && (*m == "off" || *m == "lessons" || *m == "always"))
    field = *m;
}

void read_excluded_apps(const J& settings, std::string_view key, std::vector<std::string>& field) {
  if (const auto apps = stored<J>(settings, key)) field = read_apprentice_excluded_apps(*apps);
}

void read_agent_switch(const J& settings, std::string_view key, bool& field) {
  // An explicit switch settles it, even false beside consents that are all on.
  if (const auto b = stored<bool>(settings, key)) {
    field = *b;
    return;
  }
  // Files from before the explicit switch: the Agent was on when every desktop consent was on.
  const bool all_on = stored<bool>(settings, "remote_view_enabled") == true &&
                      stored<bool>(settings, "remote_control_enabled") == true &&
                      stored<bool>(settings, "oversight_enabled") == true;
  field = all_on && stored<bool>(settings, "secure_host_access_enabled") == true;
}

// ---- the field table --------------------------------------------------------------------------

template <class T>
struct Field {
  std::string_view name;  // camelCase: the interface's and the host service's JSON
  std::string_view key;   // snake_case, in the settings file; empty: never stored
  T HostControls::*member;
  // Takes the stored value over the default; null: stored but never read back.
  void (*read_back)(const J& settings, std::string_view key, T& field) = nullptr;
};

using Activities = std::vector<ObservationActivity>;
using Texts = std::vector<std::string>;
using Enrollment = std::optional<company_enrollment::CompanyEnrollment>;
using C = HostControls;

// In declaration order, which is the order of the compact form.
constexpr std::tuple kFields{
    // Only the personal profile exists: whatever the file says, the record says "personal".
    Field<std::string>{"hostProfile", "host_profile", &C::hostProfile},
    Field<std::uint8_t>{"slotCapacity", "slot_capacity", &C::slotCapacity, read_slots},
    Field<bool>{"remoteViewEnabled", "remote_view_enabled", &C::remoteViewEnabled, read_bool},
    Field<bool>{"remoteControlEnabled", "remote_control_enabled", &C::remoteControlEnabled, read_bool},
    Field<std::uint64_t>{"remoteSemanticAccessUntil", "remote_semantic_access_until", &C::remoteSemanticAccessUntil,
                         read_capped},
    Field<bool>{"secureHostAccessEnabled", "secure_host_access_enabled", &C::secureHostAccessEnabled, read_bool},
    Field<std::uint64_t>{"secureHostAccessGeneration", "secure_host_access_generation", &C::secureHostAccessGeneration,
                         read_capped},
    Field<bool>{"oversightEnabled", "oversight_enabled", &C::oversightEnabled, read_bool},
    Field<std::uint64_t>{"oversightGeneration", "oversight_generation", &C::oversightGeneration, read_capped},
    Field<std::uint64_t>{"oversightUntil", "oversight_until", &C::oversightUntil, read_capped},
    // Filled only when the record comes from the host service.
    Field<Activities>{"observationActivity", "", &C::observationActivity},
    Field<bool>{"localTrainingEnabled", "local_training_enabled", &C::localTrainingEnabled, read_bool},
    Field<bool>{"privateInferenceEnabled", "private_inference_enabled", &C::privateInferenceEnabled, read_bool},
    Field<std::uint64_t>{"trainingMemoryLimitBytes", "training_memory_limit_bytes", &C::trainingMemoryLimitBytes,
                         read_capped},
    Field<std::uint64_t>{"trainingDiskLimitBytes", "training_disk_limit_bytes", &C::trainingDiskLimitBytes,
                         read_capped},
    Field<std::uint64_t>{"modelCacheLimitBytes", "model_cache_limit_bytes", &C::modelCacheLimitBytes, read_capped},
    Field<std::uint64_t>{"modelCacheMinFreeBytes", "model_cache_min_free_bytes", &C::modelCacheMinFreeBytes,
                         read_capped},
    Field<std::string>{"trainingWindow", "training_window", &C::trainingWindow, read_window},
    Field<bool>{"hostAgentEnabled", "host_agent_enabled", &C::hostAgentEnabled, read_agent_switch},
    Field<std::string>{"hostAgentAccess", "host_agent_access", &C::hostAgentAccess, read_access},
    Field<std::string>{"apprenticeMode", "apprentice_mode", &C::apprenticeMode, read_apprentice_mode},
    Field<std::uint64_t>{"apprenticeUntil", "apprentice_until", &C::apprenticeUntil, read_capped},
    Field<std::uint64_t>{"apprenticeGeneration", "apprentice_generation", &C::apprenticeGeneration, read_capped},
    Field<std::uint64_t>{"apprenticePausedUntil", "apprentice_paused_until", &C::apprenticePausedUntil, read_capped},
    Field<Texts>{"apprenticeExcludedApps", "apprentice_excluded_apps", &C::apprenticeExcludedApps, read_excluded_apps},
    Field<bool>{"apprenticeKeepThumbnails", "apprentice_keep_thumbnails", &C::apprenticeKeepThumbnails, read_bool},
    // The company overlay (managed::apply) and the host service's enrollment report.
    Field<bool>{"managed", "", &C::managed},
    Field<Texts>{"lockedKeys", "", &C::lockedKeys},
    Field<std::optional<bool>>{"dedicatedAgentComputer", "", &C::dedicatedAgentComputer},
    Field<Texts>{"managedProblems", "", &C::managedProblems},
    Field<Texts>{"managedTurnedOff", "", &C::managedTurnedOff},
    Field<std::optional<std::uint8_t>>{"managedSlotCapacity", "", &C::managedSlotCapacity},
    Field<bool>{"uninstallAllowed", "", &C::uninstallAllowed},
    Field<Enrollment>{"enrollment", "", &C::enrollment},
};

// Calls f once per row, in table order. The rows have different types, so f must be generic, and a
// new row reaches every user of this function without further changes.
template <class F>
constexpr void for_each_field(F&& f) {
  std::apply([&](const auto&... field) { (f(field), ...); }, kFields);
}

// The settings key of a camelCase name: "slotCapacity" is stored as "slot_capacity".
constexpr bool is_snake_form(std::string_view camel, std::string_view snake) {
  // `at` is the next unread character of the snake form. For "slotCapacity", "slot" matches letter
  // by letter, then C consumes "_" and "c". Each read is preceded by a length test, so a key that
  // is too short fails without reading past its end.
  std::size_t at = 0;
  for (const char c : camel) {
    const bool upper = c >= 'A' && c <= 'Z';
    if (upper && (at >= snake.size() || snake[at++] != '_')) return false;
    if (at >= snake.size() || snake[at++] != (upper ? static_cast<char>(c - 'A' + 'a') : c)) return false;
  }
  // Refuses leftovers: "slot_capacity_max" matches the whole camelCase name but still has
  // characters unread.
  return at == snake.size();
}

constexpr bool keys_are_snake_forms() {
  bool consistent = true;
  for_each_field([&](const auto& field) {
    // A row without a key must have no reader, since stored_controls would otherwise call it with
    // an empty key.
    if (field.key.empty())
      consistent = consistent && field.read_back == nullptr;
    else
      consistent = consistent && is_snake_form(field.name, field.key);
  });
  return consistent;
}
// A mistyped key stops the build here; otherwise the value would be stored and looked up under the
// wrong name.
static_assert(keys_are_snake_forms(), "a stored field's key is its name in snake_case");

// ---- the camelCase form --------------------------------------------------------------------------

// The table's camelCase columns as a record table (which refuses a name given twice): every key
// may be absent, keeping its default.
template <std::size_t... I>
consteval auto wire_table(std::index_sequence<I...>) {
  // Expands the index pack into one record field per row, in table order. Rows that are never
  // stored take part too, so overlay and enrollment facts travel in this form.
  return json_fields::record<HostControls>(
      "HostControls", json_fields::Form::object,
      json_fields::Field{std::get<I>(kFields).name, std::get<I>(kFields).member, json_fields::Absent::kept}...);
}
// Reading and writing share this one table, so a row added to kFields appears in both directions
// at once.
constexpr auto kWire = wire_table(std::make_index_sequence<std::tuple_size_v<decltype(kFields)>>{});

}  // namespace

// Neither this nor the text form applies the desktop-access rule or any limit on values;
// write_controls does that for a requested change.
Result<HostControls> HostControls::from_json(const nlohmann::json& value) { return json_fields::read(value, kWire); }

Result<HostControls> HostControls::from_json_text(std::string_view text) { return json_fields::parse(text, kWire); }

nlohmann::json HostControls::to_json() const { return json_fields::write<nlohmann::json>(*this, kWire); }
nlohmann::ordered_json HostControls::to_ordered_json() const { return json_fields::write(*this, kWire); }
std::string HostControls::to_compact_text() const { return json_text::to_compact(to_ordered_json()); }

std::uint64_t read_u64(const nlohmann::json& obj, std::string_view key) {
  // read_capped leaves its target alone when the value does not qualify, so starting from zero is
  // what makes zero the answer for bad input.
  std::uint64_t n = 0;
  read_capped(obj, key, n);
  return n;
}

std::string desktop_access() { return "desktop"; }

void apply_desktop_access_rule(HostControls& c) {
  // The consents survive only when both conditions hold. The switch and the access kind are not
  // touched, so an enabled "coding" Agent stays enabled and loses just the desktop consents.
  if (c.hostAgentEnabled && c.hostAgentAccess == "desktop") return;
  c.remoteViewEnabled = false;
  c.remoteControlEnabled = false;
  c.secureHostAccessEnabled = false;
  c.oversightEnabled = false;
  c.remoteSemanticAccessUntil = 0;
  c.oversightUntil = 0;
  c.apprenticeUntil = 0;
  c.apprenticePausedUntil = 0;
  // The mode changes together with its times. Because write_controls compares mode and end time
  // with the stored ones, a reset here can advance the apprentice generation there.
  c.apprenticeMode = "off";
}

HostControls stored_controls(const nlohmann::json& settings) {
  HostControls c;
  for_each_field([&](const auto& field) {
    // Rows without a reader keep the member's default, which is how hostProfile stays "personal".
    // The readers look at the settings and not at other members of c, so the order of the rows
    // does not affect the result.
    if (field.read_back != nullptr) field.read_back(settings, field.key, c.*field.member);
  });
  return c;
}

HostControls controls_from(const nlohmann::json& settings) {
  auto c = stored_controls(settings);
  // Callers that compare with what is really in the file, as write_controls does, need
  // stored_controls instead, because this step may have cleared consents.
  apply_desktop_access_rule(c);
  return c;
}

std::pair<std::string, std::uint64_t> stored_apprentice(const nlohmann::json& settings) {
  // Skips the desktop-access rule on purpose of the raw answer: a stored "always" is returned as
  // such even when the Agent is off.
  auto c = stored_controls(settings);
  return {std::move(c.apprenticeMode), c.apprenticeUntil};
}

std::vector<std::string> read_apprentice_excluded_apps(const nlohmann::json& value) {
  std::vector<std::string> apps;
  if (!value.is_array()) return apps;
  for (const auto& e : value) {
    // Counts accepted entries, not positions, so blanks and non-strings do not use up the 64
    // places.
    if (apps.size() == 64) break;
    if (!e.is_string()) continue;
    const auto trimmed = text::trim(e.get_ref<const std::string&>());
    if (trimmed.empty()) continue;
    // Overlong names are shortened here, whereas normalize_apprentice_excluded_apps refuses them.
    // A name of 250 characters in the file is read as its first 200.
    apps.push_back(text::truncate_chars(trimmed, 200));
  }
  return apps;
}

// Expects an object, or null, which the first assignment turns into one. Fields still at their
// defaults are written as well, so host_agent_enabled is present afterwards and read_agent_switch
// no longer infers it from the older consents.
void store_controls(nlohmann::json& settings, const HostControls& c) {
  for_each_field([&](const auto& field) {
    // Rows with an empty key are overlay, enrollment and activity facts; skipping them keeps such
    // passing values out of the settings file.
    if (!field.key.empty())
      settings[std::string(field.key)] = json_fields::write_value<nlohmann::json>(c.*field.member);
  });
}

}  // namespace host_config
