#include "app/foundation/managed.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "common/text.h"

namespace managed {
namespace {

namespace mp = platform::managed_prefs;
using host_config::HostControls;

constexpr std::size_t kMaxProblems = 20;
constexpr std::size_t kMaxProblemChars = 300;
constexpr std::int64_t kMaxSlotCapacity = 64;
constexpr std::size_t kMaxLockedEntries = 32;
constexpr std::size_t kMaxLockedChars = 64;
constexpr std::size_t kMaxArray = 64;
constexpr std::size_t kMaxStringBytes = 65'536;

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kFeatureLabels = {{
    {"host_agent", "Use this computer as an Agent"},
    {"remote_view", "Viewing this computer's screen"},
    {"remote_control", "Controlling this computer"},
    {"secure_host_access", "Secure Host access"},
    {"oversight", "Unattended observation"},
    {"apprentice", "Learning by watching"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kLockableLabels = {{
    {"slotCapacity", "The number of Agents on this computer"},
    {"trainingMemoryLimitBytes", "The training memory limit"},
    {"trainingDiskLimitBytes", "The training disk limit"},
    {"modelCacheLimitBytes", "The model cache limit"},
    {"modelCacheMinFreeBytes", "The free space kept for models"},
    {"trainingWindow", "The training hours"},
}};

constexpr std::array<std::string_view, 10> kProtectedWords = {
    "hostagent", "remoteview", "remotecontrol", "remotesemantic", "securehostaccess",
    "oversight", "apprentice", "localtraining", "privateinference", "allow"};

// Allow… key → feature name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kFeatureKeys = {{
    {"AllowHostAgent", "host_agent"},
    {"AllowRemoteView", "remote_view"},
    {"AllowRemoteControl", "remote_control"},
    {"AllowSecureHostAccess", "secure_host_access"},
    {"AllowOversight", "oversight"},
    {"AllowApprentice", "apprentice"},
}};

// The policy keys, in the order they are read.
constexpr std::array<std::string_view, 10> kPolicyKeys = {
    "AllowApprentice", "AllowHostAgent", "AllowOversight", "AllowRemoteControl", "AllowRemoteView",
    "AllowSecureHostAccess", "AllowUninstall", "DedicatedAgentComputer", "LockedSettings", "SlotCapacity"};

bool feature_on(std::string_view feature, const HostControls& c) {
  if (feature == "host_agent") return c.hostAgentEnabled;
  if (feature == "remote_view") return c.remoteViewEnabled;
  if (feature == "remote_control") return c.remoteControlEnabled;
  if (feature == "secure_host_access") return c.secureHostAccessEnabled;
  if (feature == "oversight") return c.oversightEnabled || c.oversightUntil != 0;
  if (feature == "apprentice") return c.apprenticeMode != "off";
  return false;
}

void turn_off(std::string_view feature, HostControls& c) {
  if (feature == "host_agent") {
    c.hostAgentEnabled = false;
  } else if (feature == "remote_view") {
    c.remoteViewEnabled = false;
    c.remoteSemanticAccessUntil = 0;
    c.remoteControlEnabled = false;
  } else if (feature == "remote_control") {
    c.remoteControlEnabled = false;
  } else if (feature == "secure_host_access") {
    c.secureHostAccessEnabled = false;
  } else if (feature == "oversight") {
    c.oversightEnabled = false;
    c.oversightUntil = 0;
  } else if (feature == "apprentice") {
    c.apprenticeMode = "off";
    c.apprenticeUntil = 0;
    c.apprenticePausedUntil = 0;
  }
}

std::optional<std::string_view> lockable_key(std::string_view normalized) {
  for (const auto& [key, label] : kLockableLabels) {
    if (norm(key) == normalized) return key;
  }
  return std::nullopt;
}

bool valid_locked_list(const nlohmann::json& v) {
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
          const std::string_view bytes(v.bytes.data(), std::min(v.bytes.size(), v.bytes.find('\0')));
          return text::utf8_lossy(bytes);
        } else if constexpr (std::is_same_v<T, mp::Array>) {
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
  return std::pair{std::move(json), mp::app_value_is_forced(key, kDomain)};
}

bool is_forced(std::string_view key) {
  if (key.find('\0') != std::string_view::npos) return false;
  return mp::app_value_is_forced(key, kDomain);
}

}  // namespace cf

Managed parse(const nlohmann::json& forced) {
  Managed m;
  std::vector<std::string> problems;
  bool valid = false;
  const auto find = [&](std::string_view key) -> const nlohmann::json* {
    if (!forced.is_object()) return nullptr;
    const auto it = forced.find(std::string(key));
    return it == forced.end() ? nullptr : &*it;
  };

  for (const std::string_view key : {"AllowUninstall", "DedicatedAgentComputer", "AllowHostAgent", "AllowRemoteView",
                                     "AllowRemoteControl", "AllowSecureHostAccess", "AllowOversight",
                                     "AllowApprentice"}) {
    const auto* v = find(key);
    if (v == nullptr) continue;
    if (!v->is_boolean()) {
      problems.push_back(fmt::format("{} must be true or false, so it was ignored.", key));
      continue;
    }
    valid = true;
    const bool b = v->get<bool>();
    if (key == "AllowUninstall") {
      m.allow_uninstall = b;
    } else if (key == "DedicatedAgentComputer") {
      m.dedicated_agent_computer = b;
    } else if (!b) {
      for (const auto& [k, feature] : kFeatureKeys) {
        if (k == key) m.turned_off.insert(std::string(feature));
      }
    }
  }

  if (const auto* v = find("SlotCapacity")) {
    std::optional<std::uint64_t> n;
    if (v->is_number_unsigned()) {
      n = v->get<std::uint64_t>();
    } else if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
      n = static_cast<std::uint64_t>(v->get<std::int64_t>());
    }
    if (n && *n <= static_cast<std::uint64_t>(kMaxSlotCapacity)) {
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
      valid = true;
      for (const auto& entry : *v) {
        const auto& written = entry.get_ref<const std::string&>();
        const std::string n = norm(written);
        if (const auto key = lockable_key(n)) {
          if (std::find(m.locked.begin(), m.locked.end(), *key) == m.locked.end()) m.locked.emplace_back(*key);
        } else if (std::any_of(kProtectedWords.begin(), kProtectedWords.end(),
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
    if (!read->second) {
      problems.push_back(
          fmt::format("{} is set on this Mac but not by a device-management profile, so it was ignored.", key));
      continue;
    }
    forced[std::string(key)] = std::move(read->first);
  }
  Managed m = parse(forced);
  problems.insert(problems.end(), m.problems.begin(), m.problems.end());
  if (problems.size() > kMaxProblems) problems.resize(kMaxProblems);
  m.problems = std::move(problems);
  return m;
}

void apply(const Managed& r, HostControls& c) {
  c.managed = r.present;
  c.lockedKeys = r.present ? r.locked : std::vector<std::string>{};
  c.dedicatedAgentComputer = r.present ? r.dedicated_agent_computer : std::nullopt;
  c.managedProblems = r.problems;
  c.managedTurnedOff = r.present ? std::vector<std::string>(r.turned_off.begin(), r.turned_off.end())
                                 : std::vector<std::string>{};
  c.managedSlotCapacity = r.present ? r.slot_capacity : std::nullopt;
  c.uninstallAllowed = r.present ? r.allow_uninstall : true;
  if (!r.present) return;
  if (r.slot_capacity) c.slotCapacity = std::min(*r.slot_capacity, c.slotCapacity);
  for (const auto& feature : r.turned_off) turn_off(feature, c);
}

Status check_write(const Managed& r, const HostControls& current, const HostControls& next) {
  if (!r.present) return {};
  const auto off = [&](std::string_view f) { return r.turned_off.contains(std::string(f)); };
  const auto refuse_on = [](std::string_view feature) {
    return fail(fmt::format("{} can't be turned on. Your company turned this off.", label(kFeatureLabels, feature)));
  };
  if (!r.turned_off.empty()) {
    if (off("remote_view") && next.remoteControlEnabled) return refuse_on("remote_control");
    for (const auto& [feature, l] : kFeatureLabels) {
      if (off(feature) && feature_on(feature, next)) return refuse_on(feature);
    }
  }
  const auto before = current.to_json();
  const auto after = next.to_json();
  for (const auto& key : r.locked) {
    const auto a = before.find(key);
    const auto b = after.find(key);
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
