// HostControls: the record, its desktop-access rule, the tolerant settings-file reader and the
// camelCase JSON forms.
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "app/foundation/host_config.h"
#include "common/json.h"
#include "common/text.h"

namespace host_config {
namespace {

using J = nlohmann::json;

// ---- camelCase reader ----------------------------------------------------------------------

// How a value shows in a type error, in the words JSON readers commonly use.
std::string shown(const J& v) {
  switch (v.type()) {
    case J::value_t::null: return "null";
    case J::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case J::value_t::number_integer:
    // Both integer kinds print through dump(), so -1 shows as "integer `-1`"; line breaks and
    // quotes in a string are escaped the same way one case further down.
    case J::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case J::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case J::value_t::string: return fmt::format("string {}", v.dump());
    case J::value_t::array: return "sequence";
    case J::value_t::object: return "map";
    // What is left are the library's binary and discarded kinds, which no JSON text spells out;
    // the library's own word serves for them.
    default: return v.type_name();
  }
}

// Joins the found value and the wanted type: `true` where text belongs gives "invalid type:
// boolean `true`, expected a string".
std::unexpected<std::string> type_error(const J& v, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", shown(v), expected));
}

// The `get` overloads are picked by the type of the field being filled. They share one rule: `out`
// is assigned only after the value has passed, so a refused value leaves the field as it was.
Status get(const J& v, std::string& out) {
  if (!v.is_string()) return type_error(v, "a string");
  out = v.get<std::string>();
  return {};
}

Status get(const J& v, bool& out) {
  if (!v.is_boolean()) return type_error(v, "a boolean");
  out = v.get<bool>();
  return {};
}

// Accepts 0 to `max` inclusive; `name` is only the type's name for the error text. A negative or
// too large integer is an "invalid value", while a float such as 2.0 or any other kind is an
// "invalid type".
Status get_unsigned(const J& v, std::uint64_t max, std::string_view name, std::uint64_t& out) {
  std::uint64_t n;
  // The unsigned kind must be tested first: is_number_integer() is true for it as well, and
  // reading a number above the signed 64-bit maximum as int64 would turn it negative and refuse it
  // wrongly.
  if (v.is_number_unsigned()) {
    n = v.get<std::uint64_t>();
  } else if (v.is_number_integer()) {
    // The signed kind can still hold a non-negative number, for instance in a value built in code
    // from an int, so only the sign decides here.
    if (v.get<std::int64_t>() < 0) return fail(fmt::format("invalid value: integer `{}`, expected {}", v.dump(), name));
    n = static_cast<std::uint64_t>(v.get<std::int64_t>());
  } else {
    return type_error(v, name);
  }
  if (n > max) return fail(fmt::format("invalid value: integer `{}`, expected {}", n, name));
  out = n;
  return {};
}

Status get(const J& v, std::uint64_t& out) {
  return get_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64", out);
}

Status get(const J& v, std::uint8_t& out) {
  std::uint64_t n = 0;
  // The limit of 255 is what makes the narrowing cast below lossless: 256 fails here instead of
  // wrapping to 0.
  if (auto ok = get_unsigned(v, 255, "u8", n); !ok) return ok;
  out = static_cast<std::uint8_t>(n);
  return {};
}

Status get(const J& v, std::vector<std::string>& out) {
  if (!v.is_array()) return type_error(v, "a sequence");
  // Collected apart from `out`, so one bad element refuses the whole list and never leaves half of
  // it in the field.
  std::vector<std::string> items;
  for (const auto& e : v) {
    std::string s;
    if (auto ok = get(e, s); !ok) return ok;
    items.push_back(std::move(s));
  }
  out = std::move(items);
  return {};
}

// Both keys are required here, unlike the top-level fields, where a missing key keeps the default.
// Other keys are ignored.
Status get(const J& v, ObservationActivity& out) {
  if (!v.is_object()) return type_error(v, "struct ObservationActivity");
  ObservationActivity a;
  const auto agent = v.find("agent");
  if (agent == v.end()) return fail("missing field `agent`");
  if (auto ok = get(*agent, a.agent); !ok) return ok;
  const auto at = v.find("lastObservedAt");
  if (at == v.end()) return fail("missing field `lastObservedAt`");
  if (auto ok = get(*at, a.lastObservedAt); !ok) return ok;
  out = std::move(a);
  return {};
}

Status get(const J& v, std::vector<ObservationActivity>& out) {
  if (!v.is_array()) return type_error(v, "a sequence");
  std::vector<ObservationActivity> items;
  for (const auto& e : v) {
    ObservationActivity a;
    if (auto ok = get(e, a); !ok) return ok;
    items.push_back(std::move(a));
  }
  out = std::move(items);
  return {};
}

Status get(const J& v, company_enrollment::CompanyEnrollment& out) {
  // The company record has its own reader; its error text is passed on unchanged, and from_json
  // adds the key it occurred at.
  auto e = company_enrollment::CompanyEnrollment::read(v);
  if (!e) return std::unexpected(e.error());
  out = std::move(*e);
  return {};
}

// null empties the field, and any other value must pass the inner type's own reader. It stands
// after the other overloads because for inner types such as integers or std::string the call
// inside finds only those declared above it.
template <class T>
Status get(const J& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  if (auto ok = get(v, inner); !ok) return ok;
  out = std::move(inner);
  return {};
}

// Visits the 34 fields in declaration order with their JSON names.
template <class Controls, class F>
Status each_field(Controls& c, F&& f) {
  // Starts as success and keeps the first failure: once a step fails, the later ones are skipped,
  // so of two bad fields the one listed earlier is reported.
  Status s;
  auto step = [&](const char* key, auto& field) {
    if (s) s = f(key, field);
  };
  // Reader and writers all go through this list, so a field missing from it is neither read nor
  // written in the camelCase forms. The order is also the key order of the ordered JSON. A field
  // of a new type needs both a `get` and a `put` overload.
  step("hostProfile", c.hostProfile);
  step("slotCapacity", c.slotCapacity);
  step("remoteViewEnabled", c.remoteViewEnabled);
  step("remoteControlEnabled", c.remoteControlEnabled);
  step("remoteSemanticAccessUntil", c.remoteSemanticAccessUntil);
  step("secureHostAccessEnabled", c.secureHostAccessEnabled);
  step("secureHostAccessGeneration", c.secureHostAccessGeneration);
  step("oversightEnabled", c.oversightEnabled);
  step("oversightGeneration", c.oversightGeneration);
  step("oversightUntil", c.oversightUntil);
  step("observationActivity", c.observationActivity);
  step("localTrainingEnabled", c.localTrainingEnabled);
  step("privateInferenceEnabled", c.privateInferenceEnabled);
  step("trainingMemoryLimitBytes", c.trainingMemoryLimitBytes);
  step("trainingDiskLimitBytes", c.trainingDiskLimitBytes);
  step("modelCacheLimitBytes", c.modelCacheLimitBytes);
  step("modelCacheMinFreeBytes", c.modelCacheMinFreeBytes);
  step("trainingWindow", c.trainingWindow);
  step("hostAgentEnabled", c.hostAgentEnabled);
  step("hostAgentAccess", c.hostAgentAccess);
  step("apprenticeMode", c.apprenticeMode);
  step("apprenticeUntil", c.apprenticeUntil);
  step("apprenticeGeneration", c.apprenticeGeneration);
  step("apprenticePausedUntil", c.apprenticePausedUntil);
  step("apprenticeExcludedApps", c.apprenticeExcludedApps);
  step("apprenticeKeepThumbnails", c.apprenticeKeepThumbnails);
  step("managed", c.managed);
  step("lockedKeys", c.lockedKeys);
  step("dedicatedAgentComputer", c.dedicatedAgentComputer);
  step("managedProblems", c.managedProblems);
  step("managedTurnedOff", c.managedTurnedOff);
  step("managedSlotCapacity", c.managedSlotCapacity);
  step("uninstallAllowed", c.uninstallAllowed);
  step("enrollment", c.enrollment);
  return s;
}

// ---- camelCase writers ----------------------------------------------------------------------

template <class Json>
Json put(const std::string& v) { return Json(v); }
template <class Json>
Json put(bool v) { return Json(v); }
template <class Json>
Json put(std::uint8_t v) { return Json(static_cast<std::uint64_t>(v)); }
template <class Json>
Json put(std::uint64_t v) { return Json(v); }
template <class Json>
Json put(const std::vector<std::string>& v) {
  Json out = Json::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}
template <class Json>
Json put(const std::vector<ObservationActivity>& v) {
  Json out = Json::array();
  for (const auto& a : v) {
    Json item = Json::object();
    item["agent"] = a.agent;
    item["lastObservedAt"] = a.lastObservedAt;
    out.push_back(std::move(item));
  }
  return out;
}
template <class Json>
Json put(const company_enrollment::CompanyEnrollment& e) {
  // Decided at compile time, so that the nested record has the same JSON type as the one around it
  // and keeps its own key order in the ordered form.
  if constexpr (std::is_same_v<Json, nlohmann::ordered_json>) {
    return e.to_ordered_json();
  } else {
    return e.to_json();
  }
}
template <class Json, class T>
Json put(const std::optional<T>& v) {
  // An empty optional is written as null rather than left out, which the optional reader above
  // turns back into an empty one.
  return v ? put<Json>(*v) : Json(nullptr);
}

template <class Json>
Json write(const HostControls& c) {
  // The visitor below cannot fail, so each_field reaches every field and its result can be
  // dropped.
  Json out = Json::object();
  (void)each_field(c, [&](const char* key, const auto& field) -> Status {
    out[key] = put<Json>(field);
    return {};
  });
  return out;
}

// ---- settings-file reader -------------------------------------------------------------------

std::optional<std::uint64_t> non_negative(const Obj& obj, std::string_view key) {
  // A missing key, a negative number, a float or another type all count as no value, so one bad
  // entry in the file costs only that setting.
  const auto it = obj.find(std::string(key));
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::optional<bool> boolean(const Obj& obj, const char* key) {
  const auto it = obj.find(key);
  // Only true and false count: a stored 1 or "true" is treated like a missing key.
  if (it == obj.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// The pointer refers into `obj` and is valid only while `obj` lives and that entry is unchanged.
const std::string* string_at(const Obj& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::uint64_t capped(const Obj& obj, std::string_view key, std::uint64_t fallback) {
  const auto n = non_negative(obj, key);
  // Only a stored number is capped; `fallback` is returned as it is.
  return n ? std::min(*n, kMaxStoredU64) : fallback;
}

}  // namespace

// The strict counterpart of controls_from: a value of the wrong type fails the whole record
// instead of being skipped. Missing keys keep their defaults and unknown keys are ignored. The
// desktop-access rule is not applied here.
Result<HostControls> HostControls::from_json(const nlohmann::json& value) {
  if (!value.is_object()) return type_error(value, "struct HostControls");
  HostControls c;
  // Set before the fields are read, so a record without hostAgentAccess comes out as "desktop"
  // while one that names it overrides this.
  c.hostAgentAccess = desktop_access();
  auto read = each_field(c, [&](const char* key, auto& field) -> Status {
    const auto it = value.find(key);
    if (it == value.end()) return {};
    // The key is appended to the cause: 1 for remoteViewEnabled gives "invalid type: integer `1`,
    // expected a boolean at `remoteViewEnabled`".
    if (auto ok = get(*it, field); !ok) return fail(fmt::format("{} at `{}`", ok.error(), key));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return c;
}

Result<HostControls> HostControls::from_json_text(std::string_view text) {
  auto parsed = json_text::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  return from_json(*parsed);
}

// nlohmann::json sorts its keys; the ordered form below, and the compact text made from it, keep
// the order of each_field.
nlohmann::json HostControls::to_json() const { return write<nlohmann::json>(*this); }
nlohmann::ordered_json HostControls::to_ordered_json() const { return write<nlohmann::ordered_json>(*this); }
std::string HostControls::to_compact_text() const { return json_text::to_compact(to_ordered_json()); }

std::uint64_t read_u64(const Obj& obj, std::string_view key) { return capped(obj, key, 0); }

std::string desktop_access() { return "desktop"; }

// Desktop consents stand only while the Agent is on and its access is "desktop"; an enabled Agent
// with "coding" access loses them all. The generations, the Agent switch and the training settings
// are left alone, and applying the rule twice changes nothing more.
void apply_desktop_access_rule(HostControls& c) {
  if (c.hostAgentEnabled && c.hostAgentAccess == "desktop") return;
  c.remoteViewEnabled = false;
  c.remoteControlEnabled = false;
  c.secureHostAccessEnabled = false;
  c.oversightEnabled = false;
  c.remoteSemanticAccessUntil = 0;
  c.oversightUntil = 0;
  c.apprenticeUntil = 0;
  c.apprenticePausedUntil = 0;
  c.apprenticeMode = "off";
}

// An unknown mode reads as "off", but the time is answered regardless: mode "x" with
// apprentice_until 500 gives {"off", 500}.
std::pair<std::string, std::uint64_t> stored_apprentice(const Obj& settings) {
  std::string mode = "off";
  if (const auto* m = string_at(settings, "apprentice_mode"); m && (*m == "off" || *m == "lessons" || *m == "always")) {
    mode = *m;
  }
  return {mode, capped(settings, "apprentice_until", 0)};
}

std::vector<std::string> read_apprentice_excluded_apps(const nlohmann::json& value) {
  std::vector<std::string> apps;
  if (!value.is_array()) return apps;
  for (const auto& e : value) {
    // Counts kept entries, not those looked at: of 70 entries with 10 blank ones, all 60 others
    // are kept. Extra entries are dropped here, where normalize_apprentice_excluded_apps refuses
    // the list.
    if (apps.size() == 64) break;
    if (!e.is_string()) continue;
    const auto trimmed = text::trim(e.get_ref<const std::string&>());
    if (trimmed.empty()) continue;
    // Trimmed before it is cut, so surrounding blanks do not use up the 200 characters.
    apps.push_back(text::truncate_chars(trimmed, 200));
  }
  return apps;
}

// Starts from the record's defaults and lets each usable stored key replace one, so it has no
// failure to report. Fields without a key here, such as the managed ones, keep their defaults.
HostControls controls_from(const Obj& s) {
  HostControls c;
  // Limited to 2 before the cast: a stored 300 becomes 2, whereas casting first would make it 44.
  if (const auto n = non_negative(s, "slot_capacity")) c.slotCapacity = static_cast<std::uint8_t>(std::min<std::uint64_t>(*n, 2));
  for (auto [key, field] : {std::pair{"remote_view_enabled", &c.remoteViewEnabled},
                            {"remote_control_enabled", &c.remoteControlEnabled},
                            {"secure_host_access_enabled", &c.secureHostAccessEnabled},
                            {"oversight_enabled", &c.oversightEnabled},
                            {"local_training_enabled", &c.localTrainingEnabled},
                            {"private_inference_enabled", &c.privateInferenceEnabled},
                            {"apprentice_keep_thumbnails", &c.apprenticeKeepThumbnails}}) {
    if (const auto b = boolean(s, key)) *field = *b;
  }
  // Each field's current value is passed as its own fallback, so a missing or unusable number
  // keeps the default rather than becoming 0.
  for (auto [key, field] : {std::pair{"remote_semantic_access_until", &c.remoteSemanticAccessUntil},
                            {"secure_host_access_generation", &c.secureHostAccessGeneration},
                            {"oversight_generation", &c.oversightGeneration},
                            {"oversight_until", &c.oversightUntil},
                            {"training_memory_limit_bytes", &c.trainingMemoryLimitBytes},
                            {"training_disk_limit_bytes", &c.trainingDiskLimitBytes},
                            {"model_cache_limit_bytes", &c.modelCacheLimitBytes},
                            {"model_cache_min_free_bytes", &c.modelCacheMinFreeBytes},
                            {"apprentice_generation", &c.apprenticeGeneration},
                            {"apprentice_paused_until", &c.apprenticePausedUntil}}) {
    *field = capped(s, key, *field);
  }
  // Only the length is limited; whether the text is a valid window is not checked here.
  if (const auto* w = string_at(s, "training_window")) c.trainingWindow = text::truncate_chars(*w, 64);

  // An explicit switch wins even when it is false; the consents are consulted only when it is
  // missing or not a boolean.
  if (const auto b = boolean(s, "host_agent_enabled")) {
    c.hostAgentEnabled = *b;
  } else {
    // Files from before the explicit switch: the Agent was on when every desktop consent was on.
    const bool all_on = boolean(s, "remote_view_enabled") == true && boolean(s, "remote_control_enabled") == true &&
                        boolean(s, "oversight_enabled") == true;
    // A missing consent counts as not given: three true ones without secure_host_access_enabled
    // leave the Agent off.
    const auto secure = boolean(s, "secure_host_access_enabled");
    c.hostAgentEnabled = all_on && secure && *secure;
  }
  // Any text other than exactly "desktop" falls to "coding", which makes the rule at the end
  // withdraw the desktop consents. A missing or non-text value keeps the default.
  if (const auto* a = string_at(s, "host_agent_access")) c.hostAgentAccess = *a == "desktop" ? "desktop" : "coding";
  std::tie(c.apprenticeMode, c.apprenticeUntil) = stored_apprentice(s);
  // A missing key keeps the default list, while a key that holds something other than an array
  // gives an empty one.
  if (const auto it = s.find("apprentice_excluded_apps"); it != s.end()) {
    c.apprenticeExcludedApps = read_apprentice_excluded_apps(*it);
  }
  // Has to come last: it depends on the Agent switch and access settled just above, and the reads
  // before it would otherwise put stored consents back after it cleared them.
  apply_desktop_access_rule(c);
  return c;
}

}  // namespace host_config
