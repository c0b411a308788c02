/*
 * Turns preferences that a device-management profile forces into a Managed record, then uses that
 * record to overlay the host controls and to refuse changes. load fetches the policy keys through
 * cf::read_forced, sets aside values that are not forced and hands the rest to parse, which checks
 * them and collects problem lines. apply writes the result into HostControls; check_write expects
 * current controls that apply has already treated and compares them with the proposed ones. Both
 * walk the same feature table, so switching off and refusing stay in step.
 */
#include "app/foundation/managed.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "common/json.h"
#include "common/text.h"

namespace managed {
namespace {

namespace mp = platform::managed_prefs;
using host_config::HostControls;

constexpr std::size_t kMaxProblems = 20;
constexpr std::size_t kMaxProblemChars = 300;
// Must stay within 255, because parse stores the accepted number in a std::uint8_t.
constexpr std::uint64_t kMaxSlotCapacity = 64;
constexpr std::size_t kMaxLockedEntries = 32;
constexpr std::size_t kMaxLockedChars = 64;
constexpr std::size_t kMaxArray = 64;
constexpr std::size_t kMaxStringBytes = 65'536;

// A feature a company can turn off by forcing its Allow… key to false.
struct Feature {
  std::string_view name;   // as turned_off and managedTurnedOff list it
  std::string_view key;    // the Allow… preference
  std::string_view label;  // how refusals name it
  // Must answer false once turn_off has run. Otherwise check_write, which tests it on controls
  // that started from the overlay, would refuse even an unrelated write while the feature is off.
  bool (*on)(const HostControls&);
  void (*turn_off)(HostControls&);  // what apply sets while the company has it off
};

// In the order check_write tests them (and parse reads their keys).
constexpr auto kFeatures = std::to_array<Feature>({
    {"host_agent", "AllowHostAgent", "Use this computer as an Agent",
     [](const HostControls& c) { return c.hostAgentEnabled; }, [](HostControls& c) { c.hostAgentEnabled = false; }},
    {"remote_view", "AllowRemoteView", "Viewing this computer's screen",
     [](const HostControls& c) { return c.remoteViewEnabled; },
     [](HostControls& c) {
       // Control depends on the view here, so it goes off too, and check_write refuses control
       // when only the view is turned off.
       c.remoteViewEnabled = false;
       c.remoteSemanticAccessUntil = 0;
       c.remoteControlEnabled = false;
     }},
    {"remote_control", "AllowRemoteControl", "Controlling this computer",
     [](const HostControls& c) { return c.remoteControlEnabled; },
     [](HostControls& c) { c.remoteControlEnabled = false; }},
    {"secure_host_access", "AllowSecureHostAccess", "Secure Host access",
     [](const HostControls& c) { return c.secureHostAccessEnabled; },
     [](HostControls& c) { c.secureHostAccessEnabled = false; }},
    {"oversight", "AllowOversight", "Unattended observation",
     [](const HostControls& c) { return c.oversightEnabled || c.oversightUntil != 0; },
     [](HostControls& c) {
       c.oversightEnabled = false;
       c.oversightUntil = 0;
     }},
    {"apprentice", "AllowApprentice", "Learning by watching",
     [](const HostControls& c) { return c.apprenticeMode != "off"; },
     [](HostControls& c) {
       c.apprenticeMode = "off";
       c.apprenticeUntil = 0;
       c.apprenticePausedUntil = 0;
     }},
});

constexpr auto kFeatureLabels = [] {
  std::array<std::pair<std::string_view, std::string_view>, kFeatures.size()> labels{};
  for (std::size_t i = 0; i < kFeatures.size(); ++i) labels[i] = {kFeatures[i].name, kFeatures[i].label};
  return labels;
}();

// The keys must match the names HostControls::to_json writes: check_write looks them up there, and
// one missing on both sides counts as unchanged, so its lock would have no effect.
constexpr std::pair<std::string_view, std::string_view> kLockableLabels[] = {
    {"slotCapacity", "The number of Agents on this computer"},
    {"trainingMemoryLimitBytes", "The training memory limit"},
    {"trainingDiskLimitBytes", "The training disk limit"},
    {"modelCacheLimitBytes", "The model cache limit"},
    {"modelCacheMinFreeBytes", "The free space kept for models"},
    {"trainingWindow", "The training hours"},
};

// In the form norm gives, and matched as substrings: "Remote View Enabled" becomes
// "remoteviewenabled" and is caught by "remoteview". They only choose the explanation; a name that
// gets this far is not locked either way.
constexpr std::string_view kProtectedWords[] = {"hostagent",        "remoteview", "remotecontrol", "remotesemantic",
                                                "securehostaccess", "oversight",  "apprentice",    "localtraining",
                                                "privateinference", "allow"};

// The policy keys, in the order they are read.
constexpr std::string_view kPolicyKeys[] = {
    "AllowApprentice",       "AllowHostAgent", "AllowOversight",         "AllowRemoteControl", "AllowRemoteView",
    "AllowSecureHostAccess", "AllowUninstall", "DedicatedAgentComputer", "LockedSettings",     "SlotCapacity"};

// A feature key missing from kPolicyKeys would never be fetched by load, and forcing it to false
// would do nothing, so the build stops instead.
constexpr bool every_feature_key_is_read() {
  for (const auto& feature : kFeatures)
    if (std::find(std::begin(kPolicyKeys), std::end(kPolicyKeys), feature.key) == std::end(kPolicyKeys)) return false;
  return true;
}
static_assert(every_feature_key_is_read(), "load reads every Allow… key of the feature table");

std::optional<std::string_view> lockable_key(std::string_view normalized) {
  for (const auto& [key, label] : kLockableLabels) {
    // Both sides are normalised, and the table's own spelling is returned: "Slot Capacity" finds
    // slotCapacity, the form check_write looks up.
    if (norm(key) == normalized) return key;
  }
  return std::nullopt;
}

bool valid_locked_list(const nlohmann::json& v) {
  // All or nothing: one entry that is no string or is longer than 64 characters rejects the whole
  // list. An empty array passes.
  if (!v.is_array() || v.size() > kMaxLockedEntries) return false;
  return std::all_of(v.begin(), v.end(), [](const nlohmann::json& e) {
    return e.is_string() && text::char_count(e.get_ref<const std::string&>()) <= kMaxLockedChars;
  });
}

}  // namespace

LabelTable feature_labels() { return kFeatureLabels; }
LabelTable lockable_labels() { return kLockableLabels; }

std::string label(LabelTable table, std::string_view name) {
  for (const auto& [n, l] : table) {
    if (n == name) return std::string(l);
  }
  return std::string(name);
}

std::string norm(std::string_view input) {
  // Makes the bytes valid UTF-8 first, so the lead byte below can be trusted for the length of its
  // character.
  const std::string valid = text::utf8_lossy(input);
  std::string out;
  for (std::size_t i = 0; i < valid.size();) {
    const auto b = static_cast<unsigned char>(valid[i]);
    if (b < 0x80) {
      const char c = static_cast<char>(b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b);
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
      ++i;
      continue;
    }
    const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    const std::string_view ch(valid.data() + i, std::min(len, valid.size() - i));
    // The only characters outside ASCII whose lower-case form holds an ASCII letter or digit:
    // capital I with dot above ("i" and a combining dot) and the Kelvin sign ("k").
    if (ch == "\xC4\xB0") out += 'i';
    if (ch == "\xE2\x84\xAA") out += 'k';
    i += ch.size();
  }
  return out;
}

namespace cf {

nlohmann::json convert(const mp::Value& value, std::uint8_t depth) {
  const nlohmann::json unsupported = nlohmann::json::object();
  return std::visit(
      [&](const auto& v) -> nlohmann::json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          return v;
        } else if constexpr (std::is_same_v<T, mp::Integer>) {
          return v.value;
        } else if constexpr (std::is_same_v<T, mp::String>) {
          if (mp::max_utf8_size(v) >= kMaxStringBytes) return unsupported;
          // Text ends at the first NUL. Without one, find returns npos and min picks the full
          // size.
          const std::string_view bytes(v.bytes.data(), std::min(v.bytes.size(), v.bytes.find('\0')));
          return text::utf8_lossy(bytes);
        } else if constexpr (std::is_same_v<T, mp::Array>) {
          // Elements are converted at depth 1, so an array inside an array becomes an empty
          // object, and parse then rejects the list that holds it.
          if (depth != 0 || v.size() > kMaxArray) return unsupported;
          nlohmann::json items = nlohmann::json::array();
          for (const auto& e : v) items.push_back(convert(e, 1));
          return items;
        } else {
          return unsupported;
        }
      },
      value.v);
}

std::optional<std::pair<nlohmann::json, bool>> read_forced(std::string_view key) {
  if (key.find('\0') != std::string_view::npos) return std::nullopt;
  auto value = mp::copy_app_value(key, kDomain);
  if (!value) return std::nullopt;
  auto json = convert(*value, 0);
  // The value and its forced state come from two separate queries; the caller must look at the
  // flag before using the value, as load does.
  return std::pair{std::move(json), mp::app_value_is_forced(key, kDomain)};
}

bool is_forced(std::string_view key) {
  if (key.find('\0') != std::string_view::npos) return false;
  return mp::app_value_is_forced(key, kDomain);
}

}  // namespace cf

// Absent keys leave the defaults, and a bad value costs only its own key plus a problem line. One
// valid key is enough to make the record present, even a switch forced to true that changes
// nothing.
Managed parse(const nlohmann::json& forced) {
  Managed m;
  std::vector<std::string> problems;
  bool valid = false;
  const auto find = [&](std::string_view key) -> const nlohmann::json* {
    if (!forced.is_object()) return nullptr;
    const auto it = forced.find(std::string(key));
    return it == forced.end() ? nullptr : &*it;
  };

  const auto read_switch = [&](std::string_view key) -> std::optional<bool> {
    const auto* v = find(key);
    if (v == nullptr) return std::nullopt;
    const auto b = json_text::as_bool(*v);
    if (!b) {
      problems.push_back(fmt::format("{} must be true or false, so it was ignored.", key));
      return std::nullopt;
    }
    valid = true;
    return *b;
  };
  if (const auto b = read_switch("AllowUninstall")) m.allow_uninstall = *b;
  if (const auto b = read_switch("DedicatedAgentComputer")) m.dedicated_agent_computer = *b;
  // Comparing the optional with false matters: an absent or invalid key gives nullopt, which is
  // not equal to false, so only an explicit false turns a feature off.
  for (const auto& feature : kFeatures)
    if (read_switch(feature.key) == false) m.turned_off.insert(std::string(feature.name));

  if (const auto* v = find("SlotCapacity")) {
    if (const auto n = json_text::as_unsigned(*v, kMaxSlotCapacity)) {
      m.slot_capacity = static_cast<std::uint8_t>(*n);
      valid = true;
    } else {
      problems.push_back(
          fmt::format("SlotCapacity must be a whole number from 0 to {}, so it was ignored.", kMaxSlotCapacity));
    }
  }

  if (const auto* v = find("LockedSettings")) {
    if (!valid_locked_list(*v)) {
      problems.push_back("LockedSettings must be a short list of setting names, so it was ignored.");
    } else {
      // Set before the names are looked at, so an empty list or one of unknown names still makes
      // the record present.
      valid = true;
      for (const auto& entry : *v) {
        const auto& written = entry.get_ref<const std::string&>();
        const std::string n = norm(written);
        if (const auto key = lockable_key(n)) {
          if (std::find(m.locked.begin(), m.locked.end(), *key) == m.locked.end()) m.locked.emplace_back(*key);
        } else if (std::any_of(std::begin(kProtectedWords), std::end(kProtectedWords),
                               [&](std::string_view w) { return n.find(w) != std::string::npos; })) {
          problems.push_back(fmt::format(
              "LockedSettings cannot lock '{}': people can always turn that off on their own computer. Use the "
              "matching Allow setting to turn it off instead.",
              written));
        } else {
          problems.push_back(
              fmt::format("LockedSettings names '{}', which is not a setting your company can lock.", written));
        }
      }
    }
  }

  if (problems.size() > kMaxProblems) problems.resize(kMaxProblems);
  for (auto& p : problems) p = text::truncate_chars(p, kMaxProblemChars);
  if (!valid) {
    // The problems are held outside m, so they survive this reset and can still be shown.
    m = Managed{};
  } else {
    m.present = true;
  }
  m.problems = std::move(problems);
  return m;
}

Managed load() {
  std::vector<std::string> problems;
  nlohmann::json forced = nlohmann::json::object();
  for (const auto key : kPolicyKeys) {
    auto read = cf::read_forced(key);
    if (!read) continue;
    // A value set locally on the computer lands here: it is reported and never reaches parse.
    if (!read->second) {
      problems.push_back(
          fmt::format("{} is set on this Mac but not by a device-management profile, so it was ignored.", key));
      continue;
    }
    forced[std::string(key)] = std::move(read->first);
  }
  Managed m = parse(forced);
  // The lines about unforced keys come first, so when the joined list passes 20 it is the last
  // lines from parse that are dropped.
  problems.insert(problems.end(), m.problems.begin(), m.problems.end());
  if (problems.size() > kMaxProblems) problems.resize(kMaxProblems);
  m.problems = std::move(problems);
  return m;
}

void apply(const Managed& r, HostControls& c) {
  // The company fields are written even without a record, so values from an earlier overlay are
  // cleared; the owner's own settings are touched only after the return below.
  c.managed = r.present;
  c.lockedKeys = r.present ? r.locked : std::vector<std::string>{};
  c.dedicatedAgentComputer = r.present ? r.dedicated_agent_computer : std::nullopt;
  c.managedProblems = r.problems;
  c.managedTurnedOff =
      r.present ? std::vector<std::string>(r.turned_off.begin(), r.turned_off.end()) : std::vector<std::string>{};
  c.managedSlotCapacity = r.present ? r.slot_capacity : std::nullopt;
  c.uninstallAllowed = r.present ? r.allow_uninstall : true;
  if (!r.present) return;
  // The cap only lowers: a cap of 4 turns 8 into 4 and leaves 2 alone.
  if (r.slot_capacity) c.slotCapacity = std::min(*r.slot_capacity, c.slotCapacity);
  for (const auto& feature : kFeatures)
    if (r.turned_off.contains(std::string(feature.name))) feature.turn_off(c);
}

Status check_write(const Managed& r, const HostControls& current, const HostControls& next) {
  if (!r.present) return {};
  const auto off = [&](std::string_view f) { return r.turned_off.contains(std::string(f)); };
  const auto refuse_on = [](std::string_view feature) {
    return fail(fmt::format("{} can't be turned on. Your company turned this off.", label(kFeatureLabels, feature)));
  };
  if (!r.turned_off.empty()) {
    // Viewing turned off rules out control as well, even if AllowRemoteControl was not forced; the
    // loop below would miss that case.
    if (off("remote_view") && next.remoteControlEnabled) return refuse_on("remote_control");
    for (const auto& feature : kFeatures)
      if (off(feature.name) && feature.on(next)) return refuse_on(feature.name);
  }
  const auto before = current.to_json();
  const auto after = next.to_json();
  for (const auto& key : r.locked) {
    const auto a = before.find(key);
    const auto b = after.find(key);
    // A key present on one side only counts as a change, just like a differing value.
    const bool in_a = a != before.end(), in_b = b != after.end();
    if (in_a != in_b || (in_a && *a != *b)) {
      return fail(fmt::format("{} is set by your company.", label(kLockableLabels, key)));
    }
  }
  if (r.slot_capacity && next.slotCapacity > *r.slot_capacity) {
    const auto v = *r.slot_capacity;
    return fail(fmt::format("Your company allows at most {} Agent{} on this computer.", v, v == 1 ? "" : "s"));
  }
  return {};
}

}  // namespace managed
