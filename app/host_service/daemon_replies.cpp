// Pure rules that turn host-service replies into results or owner-facing messages, and the VM row.
#include <fmt/format.h>

#include <array>

#include "app/foundation/secrets.h"
#include "app/host_service/daemon.h"
#include "common/json.h"
#include "common/json_fields.h"
#include "common/text.h"

namespace host_daemon {
namespace {

using nlohmann::json;

// Null is a success holding no text, while a value that is not text is an error; callers need the
// two layers to tell them apart.
Result<std::optional<std::string>> read_optional_text(const json& v) {
  if (v.is_null()) return std::optional<std::string>();
  auto t = json_text::as_string(v);
  if (!t) return fail(t.error());
  return std::optional<std::string>(std::move(*t));
}

// The keys read from the host service, in field order (the order of the array form).
constexpr std::array<std::string_view, 11> kVmKeys = {
    "name",  "vm_state", "agent_name", "agent_display_name", "guest_profile", "vnc_url",
    "error", "activity", "managed",    "owner_host_id",      "role"};

// `index` is a position in kVmKeys, and both the object and the array form of a row come through
// here. The cases must therefore stay in step with that list: index 5 is "vnc_url" there and fills
// vnc_url here. A key added to the list needs a case of its own, or it would land in the default
// one.
Status read_vm_field(Vm& vm, std::size_t index, const json& v) {
  // The field is assigned only once the value has been read, so a failed read leaves it as it was.
  // The name, the managed flag and the role do not come this way and so get no allowance for null.
  auto optional_into = [&](std::optional<std::string>& field) -> Status {
    auto r = read_optional_text(v);
    if (!r) return fail(r.error());
    field = std::move(*r);
    return {};
  };
  switch (index) {
    case 0: {
      auto r = json_text::as_string(v);
      if (!r) return fail(r.error());
      vm.name = std::move(*r);
      return {};
    }
    case 1: return optional_into(vm.vm_state);
    case 2: return optional_into(vm.agent_name);
    case 3: return optional_into(vm.agent_display_name);
    case 4: return optional_into(vm.guest_profile);
    case 5: return optional_into(vm.vnc_url);
    case 6: return optional_into(vm.error);
    case 7: return optional_into(vm.activity);
    case 8: {
      auto r = json_text::as_bool(v);
      if (!r) return fail(r.error());
      vm.managed = *r;
      return {};
    }
    case 9: return optional_into(vm.owner_host_id);
    // Index 10, the role. Any larger index would end here as well; both callers stay below
    // kVmKeys.size().
    default: {
      auto r = json_text::as_string(v);
      if (!r) return fail(r.error());
      vm.role = std::move(*r);
      return {};
    }
  }
}

using json_fields::Field;

// The row as the interface reads it: the keys read above, then what this side works out; absent
// values as null.
constexpr auto kVmRow = json_fields::record(
    Field{"name", &Vm::name}, Field{"vm_state", &Vm::vm_state}, Field{"agent_name", &Vm::agent_name},
    Field{"agent_display_name", &Vm::agent_display_name}, Field{"guest_profile", &Vm::guest_profile},
    Field{"vnc_url", &Vm::vnc_url}, Field{"error", &Vm::error}, Field{"activity", &Vm::activity},
    Field{"managed", &Vm::managed}, Field{"owner_host_id", &Vm::owner_host_id}, Field{"role", &Vm::role},
    Field{"orphaned", &Vm::orphaned}, Field{"verdict", &Vm::verdict}, Field{"assigned_to_you", &Vm::assigned_to_you},
    Field{"assigned_people", &Vm::assigned_people});

constexpr auto kEnrollmentAgain = json_fields::record(Field{"supported", &EnrollmentAgain::supported},
                                                      Field{"enrollment", &EnrollmentAgain::enrollment});

// Read-only company fields the host service works out for itself; a save never sends them.
constexpr std::array<const char*, 8> kAlwaysRemoved = {"managed",          "lockedKeys",       "dedicatedAgentComputer",
                                                       "managedProblems",  "managedTurnedOff", "managedSlotCapacity",
                                                       "uninstallAllowed", "enrollment"};
// Removed from a save unless the caller asks to keep them.
constexpr std::array<const char*, 6> kApprenticeKeys = {"apprenticeMode",         "apprenticeUntil",
                                                        "apprenticeGeneration",   "apprenticePausedUntil",
                                                        "apprenticeExcludedApps", "apprenticeKeepThumbnails"};

// Works on the top level only, and a key that is absent is no error. Anything but an object passes
// unchanged, so a caller that needs an object must check for one itself.
void strip(json& v, bool keep_apprentice) {
  if (!v.is_object()) return;
  for (const char* key : kAlwaysRemoved) v.erase(key);
  if (!keep_apprentice)
    for (const char* key : kApprenticeKeys) v.erase(key);
}

}  // namespace

Result<nlohmann::json> parse_body(std::string_view body) {
  // Replies are read as any lenient JSON reader would: a repeated key keeps its last value.
  return json_text::parse(body, json_text::ParseOptions{.refuse_duplicate_keys = false});
}

Result<nlohmann::ordered_json> parse_ordered_body(std::string_view body) {
  return json_text::parse_ordered(body, json_text::ParseOptions{.refuse_duplicate_keys = false});
}

// Accepts a row as an object, matched by key, or as an array, matched by position. The first field
// that cannot be read fails the whole row.
Result<Vm> Vm::from_json(const json& value) {
  Vm vm;
  if (value.is_object()) {
    bool has_name = false;
    for (std::size_t i = 0; i < kVmKeys.size(); ++i) {
      auto it = value.find(std::string(kVmKeys[i]));
      // An absent key leaves the field at its default, and keys outside kVmKeys are never looked
      // at. Only the name, index 0, is required.
      if (it == value.end()) continue;
      if (auto r = read_vm_field(vm, i, *it); !r) return fail(r.error());
      has_name = has_name || i == 0;
    }
    if (!has_name) return fail(std::string("missing field `name`"));
    return vm;
  }
  if (value.is_array()) {
    // An array may stop early but must hold at least the name. ["a", "running"] sets the name and
    // vm_state and leaves the rest at their defaults; 12 elements are refused, as there are only
    // 11 keys.
    if (value.empty() || value.size() > kVmKeys.size())
      return fail(fmt::format("invalid length {}, expected struct Vm with {} elements", value.size(), kVmKeys.size()));
    for (std::size_t i = 0; i < value.size(); ++i)
      if (auto r = read_vm_field(vm, i, value[i]); !r) return fail(r.error());
    return vm;
  }
  return fail(json_text::type_error(value, "struct Vm"));
}

nlohmann::ordered_json Vm::to_json() const { return json_fields::write(*this, kVmRow); }

// One unreadable row is dropped without costing the others. A reply without a "vms" array gives an
// empty list, so the caller cannot tell it from a host with no machines.
std::vector<Vm> vms_from_reply(const json& reply) {
  std::vector<Vm> out;
  if (!reply.is_object()) return out;
  auto it = reply.find("vms");
  if (it == reply.end() || !it->is_array()) return out;
  for (const auto& row : *it)
    if (auto vm = Vm::from_json(row)) out.push_back(std::move(*vm));
  return out;
}

// There are three outcomes: an object for a good reply, a success holding nothing for 404, and an
// error for the rest. The 404 is settled before the body is parsed, so its body does not matter.
Result<std::optional<json>> platform_reply(std::uint16_t status, std::string_view body) {
  if (status == 404) return std::optional<json>();
  if (status != 200) return fail(fmt::format("daemon /platform -> {}", status));
  auto parsed = parse_body(body);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail(std::string("daemon /platform returned something other than an object"));
  return std::optional<json>(std::move(*parsed));
}

std::string refused_controls_message(std::uint16_t status, std::string_view body) {
  if (status == 400) {
    auto parsed = parse_body(body);
    // The service's own explanation is shown alone only when the error code matches and the detail
    // is not blank. Any other 400 falls through to the general message at the end, which carries
    // the status and the body.
    if (parsed && json_text::string_member(*parsed, "error") == "invalid_controls") {
      if (auto detail = json_text::string_member(*parsed, "detail"); detail && !text::trim(*detail).empty())
        return secrets::peer_text(*detail);
    }
  }
  // A service without the settings path is one that is still being updated: said as the other
  // host-service failures are, not as the raw reply.
  if (status == 404) return "the Host service is still updating; try the change again in a moment";
  return fmt::format("daemon controls -> {}: {}", status, secrets::peer_text(body));
}

std::expected<json, ReplaceError> classify_replace_response(std::uint16_t status, std::string_view body) {
  auto parsed = parse_body(body);
  // On success the body is the result, so a 200 that does not parse is a failure. For the other
  // statuses an unreadable body is tolerated, because the status alone can still decide the kind.
  if (status == 200) {
    if (!parsed) return std::unexpected(ReplaceError{ReplaceError::Kind::Failed, parsed.error()});
    return std::move(*parsed);
  }
  // Null stands in for a body that did not parse, so the lookups below need no case of their own
  // for it.
  const json value = parsed ? std::move(*parsed) : json(nullptr);
  auto detail = json_text::string_member(value, "detail");
  // An empty detail is treated as absent, so that the final message falls back to the raw body
  // instead of ending in nothing.
  if (detail && detail->empty()) detail.reset();
  if (status == 404)
    return std::unexpected(ReplaceError{ReplaceError::Kind::Unavailable,
                                        "the Host service is still updating; Linux image refresh waits for it"});
  // Both the status and the code must match; a 409 for another reason is reported as Failed.
  // Without a detail the Busy message is built from an empty text.
  if (status == 409 && json_text::string_member(value, "error") == "environment_busy")
    return std::unexpected(ReplaceError{ReplaceError::Kind::Busy, secrets::peer_text(detail.value_or(""))});
  return std::unexpected(ReplaceError{ReplaceError::Kind::Failed,
                                      fmt::format("daemon environment replacement -> {}: {}", status,
                                                  secrets::peer_text(detail ? std::string_view(*detail) : body))});
}

Result<std::string> controls_save_payload_json(const json& new_controls, const json& expected_controls,
                                               bool keep_apprentice) {
  json next = new_controls;
  json expected = expected_controls;
  // Both sides lose the same keys. Otherwise a field left out of the new controls would still
  // stand in the expected ones, and the two would seem to differ where nobody changed anything.
  strip(next, keep_apprentice);
  strip(expected, keep_apprentice);
  // Only the new controls must be an object, since the next line adds a member to them; the
  // expected ones are sent as they come.
  if (!next.is_object()) return fail(std::string("invalid controls"));
  // With new {"a":1,"managed":true} and expected {"a":0,"managed":true} the payload is
  // {"a":1,"expectedControls":{"a":0}}. A member already called "expectedControls" would be
  // overwritten.
  next["expectedControls"] = std::move(expected);
  return json_text::to_compact(next);
}

Result<std::string> controls_save_payload(const host_config::HostControls& new_controls,
                                          const host_config::HostControls& expected_controls, bool keep_apprentice) {
  return controls_save_payload_json(new_controls.to_json(), expected_controls.to_json(), keep_apprentice);
}

nlohmann::ordered_json EnrollmentAgain::to_json() const { return json_fields::write(*this, kEnrollmentAgain); }

// The order of the checks decides the answer: success first, then a service that does not know the
// request, then the fixed wording for a computer that already joined, and only then the service's
// own words.
Result<EnrollmentAgain> enrollment_again_reply(std::uint16_t status, std::string_view body) {
  auto parsed = parse_body(body);
  const json value = parsed ? std::move(*parsed) : json(nullptr);
  const auto error = json_text::string_member(value, "error");
  std::optional<std::string> detail;
  if (auto raw = json_text::string_member(value, "detail")) {
    const auto trimmed = text::trim(*raw);
    // A detail of nothing but blanks stays unset, so the general sentence at the end is used
    // instead of an empty message.
    if (!trimmed.empty()) detail = secrets::peer_refusal(trimmed, 300);
  }
  // The status alone makes it supported; a body that did not parse reaches the enrollment parser
  // as null.
  if (status == 200) return EnrollmentAgain{true, company_enrollment::CompanyEnrollment::parse(value)};
  // Not being supported is a successful answer, not an error. A 404 with any other error code is a
  // refusal about something else and goes on to the messages below.
  if (status == 404 && (!error || *error == "not_found")) return EnrollmentAgain{false, std::nullopt};
  if (status == 409 && error == "already_enrolled")
    return fail(std::string("This computer already joined a workspace. Check again to see it."));
  if (detail) return fail(*detail);
  return fail(std::string("Vantor Host couldn't send a new request. Try again in a moment."));
}

}  // namespace host_daemon
