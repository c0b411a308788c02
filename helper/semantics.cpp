/*
 * Reads the accessibility tree of one window into a JSON snapshot and later acts on its nodes.
 * semantic_snapshot finds the window's element by its frame, then visit walks the tree depth
 * first, adding nodes to the reply and bindings, context and draft texts to the shared semantic
 * state. Both action functions look a node id up in that state, so a snapshot has to come first,
 * and a new one replaces the old bindings. The guarded action also reads the window, the node and
 * the recorded texts again and refuses on a difference. Once a shared AxReads records a time-out,
 * later reads through it return nothing without asking the application.
 */
#include "helper/semantics.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <set>

#include "common/clock.h"
#include "common/crypto.h"
#include "helper/control.h"
#include "helper/grapheme.h"
#include "helper/icu.h"
#include "helper/listing.h"
#include "helper/output.h"
#include "helper/platform/libcrypto.h"
#include "helper/request.h"
#include "helper/state.h"

namespace helper {
namespace {

using ojson = nlohmann::ordered_json;
using platform::AxElement;
using platform::AxElementPtr;
using platform::AxValue;

// With 300 children the walk goes through the first 256 at most and marks the reply truncated,
// while the full 300 still go into Walk::seen.
constexpr std::size_t kMaxChildren = 256;
// Names past this count are passed over without marking the reply truncated.
constexpr std::size_t kMaxActionNames = 32;
// Children are read this many at a time at most, so that a walk that stops early has not read
// far beyond where it stopped.
constexpr std::size_t kChildSlice = 32;

// The platform action names a node may offer, with their public names.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kActionTable{{
    {"AXPress", "press"},
    {"AXShowMenu", "show menu"},
    {"AXRaise", "raise"},
    {"AXIncrement", "increment"},
    {"AXDecrement", "decrement"},
    {"AXConfirm", "activate"},
    {"AXPick", "click"},
}};
// A second condition on the table above: a row takes effect only when its public name is listed
// here too, so a new action needs both entries.
const std::set<std::string_view> kAllowedActions{"activate", "click", "decrement", "increment",
                                                 "press",    "raise", "show menu"};
// The order here is the order of "states" in the reply. A state is listed only when it reads as
// true, so false and unreadable look the same to the host.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kStateTable{
    {{"AXEnabled", "enabled"}, {"AXFocused", "focused"}, {"AXSelected", "selected"}, {"AXExpanded", "expanded"}}};

// Expects the lower-case role with its "ax" prefix, as full_role gives it; the shortened form from
// watch_role would not match.
bool is_editable_role(std::string_view role) { return role == "axtextfield" || role == "axtextarea"; }
// Elements of these roles are recorded with name and selection during the walk, and a guarded
// action is refused once either has changed.
bool is_context_role(std::string_view role) {
  return role == "axwindow" || role == "axwebarea" || role == "axtab" || role == "axradiobutton";
}

// Lower case lets callers look for "secure" whatever the capitals; a subrole that cannot be read
// gives no text.
std::string subrole(AxElement& element, AxReads* reads) {
  return unicode_lower(semantic_text(ax_attribute(element, "AXSubrole", reads)));
}

// The output drops a whole message holding a non-finite number, so such a number becomes null.
ojson finite_or_null(double v) { return std::isfinite(v) ? ojson(v) : ojson(nullptr); }

// A null `reads` means the caller keeps no record of time-outs, so nothing is skipped.
bool gone(AxReads* reads) { return reads && reads->timed_out; }

// Only a time-out is recorded, as it concerns the whole application; another error costs just the
// one value that was asked for.
template <class T>
bool failed(const platform::AxResult<T>& result, AxReads* reads) {
  if (result) return false;
  if (reads && result.error() == platform::AxError::TimedOut) reads->timed_out = true;
  return true;
}

// The 16 random bytes take the form of a version 4 UUID, written in hex without dashes. Each visit
// draws a fresh id, so ids from an earlier snapshot do not carry over to the next.
std::string new_node_id() {
  std::array<unsigned char, 16> bytes{};
  if (!platform::random_bytes(bytes)) std::abort();  // no safe fallback for ids
  // The high half of this byte holds the version: 0xAB becomes 0x4B.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  // The top two bits become 10, the standard UUID variant: 0xFF becomes 0xBF.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  return crypto::hex({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

// Up to `max` children from `first` on, and their number; nothing when they cannot be read.
std::optional<platform::AxChildren> children_of(AxElement& element, std::size_t first, std::size_t max,
                                                AxReads* reads) {
  if (gone(reads)) return std::nullopt;
  auto children = element.children(first, max);
  if (failed(children, reads)) return std::nullopt;
  return std::move(*children);
}

// What one walk carries through its recursion. `nodes` is a flat list with parents before their
// children; the tree shape lies in the ids each node holds.
struct Walk {
  SemanticState& state;
  ojson nodes = ojson::array();
  bool truncated = false;
  // Shared by the whole walk, so one time-out stops the reading for the nodes that follow as well,
  // not just for the current one.
  AxReads reads;
  std::int64_t max_nodes, max_depth;
  // The elements the walk found the window has: the root, and the children of each element it
  // read, visited or left out by a limit, as far as their number was read.
  std::size_t seen = 1;
};

// Adds the element and what the limits allow below it, and returns its id, or nothing when a limit
// leaves it out. The node is appended before its children are visited, so the root comes first,
// and its list of children is filled in afterwards.
std::optional<std::string> visit(Walk& walk, const AxElementPtr& element, const std::optional<std::string>& parent,
                                 std::int64_t depth, const std::string& path) {
  // The root has depth 0, so a max_depth of 2 keeps three levels. The node count is compared
  // before adding, so the list ends at max_nodes exactly.
  if (depth > walk.max_depth || static_cast<std::int64_t>(walk.nodes.size()) >= walk.max_nodes) {
    walk.truncated = true;
    return std::nullopt;
  }
  AxReads* r = &walk.reads;
  auto& e = *element;
  std::string id = new_node_id();
  const std::string role = full_role(e, r);
  const std::string sub = subrole(e, r);
  const bool secure = role.find("password") != std::string::npos || sub.find("secure") != std::string::npos;

  std::map<std::string, std::string> actions;
  // action_names does not go through ax_attribute, so the check for an earlier time-out has to be
  // made here.
  if (!gone(r)) {
    if (auto names = e.action_names(); !failed(names, r)) {
      for (std::size_t i = 0; i < names->size() && i < kMaxActionNames; ++i) {
        for (const auto& [platform_name, public_name] : kActionTable) {
          if ((*names)[i] == platform_name && kAllowedActions.contains(public_name)) {
            actions.emplace(public_name, platform_name);  // the first platform name wins
          }
        }
      }
    }
  }
  ojson states = ojson::array();
  for (const auto& [attribute, name] : kStateTable) {
    if (semantic_bool(e, attribute, r) == true) states.push_back(name);
  }
  ojson value = nullptr;
  const auto raw = ax_attribute(e, "AXValue", r);
  // A secure node says "redacted" whether or not it has a value, and what was read is not used.
  if (secure) {
    value = "redacted";
  } else if (raw) {
    // Values of other types, such as points and elements, leave "value" null.
    if (const auto* s = std::get_if<std::string>(&*raw))
      value = semantic_text(std::string_view(*s));
    else if (const auto* d = std::get_if<double>(&*raw))
      value = finite_or_null(*d);
    else if (const auto* b = std::get_if<bool>(&*raw))
      value = *b;
  }
  ojson action_list = ojson::array();
  for (const auto& [public_name, _] : actions) action_list.push_back(public_name);  // the map keeps them sorted
  const std::string name = watch_name(e, r);

  ojson node{{"id", id},
             {"parent", parent ? ojson(*parent) : ojson(nullptr)},
             {"role", role},
             {"name", name},
             {"path", path},
             {"secure", secure},
             {"description", semantic_text(ax_attribute(e, "AXHelp", r))},
             {"value", std::move(value)},
             {"states", std::move(states)},
             {"actions", std::move(action_list)},
             {"bounds", semantic_bounds(e, r)},
             {"children", ojson::array()}};
  // An index, not a reference: visiting children appends to the same array, which may move its
  // items in memory.
  const std::size_t position = walk.nodes.size();
  walk.nodes.push_back(std::move(node));

  // Role and name are kept as read now, so that a guarded action can tell whether the element
  // still is what the host was shown.
  walk.state.semanticBindings[id] = SemanticBinding{element, actions, role, name};
  if (is_context_role(role)) walk.state.semanticContext.push_back({element, name, semantic_bool(e, "AXSelected", r)});
  // The exact text replaces the normalised value in the reply and is kept for comparison. "set
  // value" goes into the reply only, not into the binding's action map, so semantic_action answers
  // action_not_allowed for it and the guarded path handles it on its own.
  if (const auto draft = semantic_editable(e, r)) {
    walk.state.semanticDrafts.emplace_back(element, *draft);
    auto& n = walk.nodes[position];
    n["value"] = *draft;
    n["actions"].push_back("set value");
  } else if (semantic_editable_candidate(e, r)) {
    // The field may hold text that could not be captured, for example because it is longer than
    // kFieldValueMax. Changes to it could not be noticed later, so this flag makes guarded actions
    // on the snapshot be refused.
    walk.state.semanticUnreadableDraft = true;
  }

  // The children are asked for a slice at a time, no more than the walk can still keep: once the
  // node list is full, or below the deepest level, only their number is read, to mark what the
  // limits leave out. A child the walk visits costs at least one node.
  std::map<std::string, int> counts;
  ojson child_ids = ojson::array();
  platform::AxChildren slice;
  std::size_t slice_first = 0;
  std::optional<std::size_t> count;  // known once a slice was read
  // The number of children is unknown until the first slice arrives, so the first pass always
  // enters and asks for it.
  for (std::size_t i = 0; !count || i < std::min(*count, kMaxChildren); ++i) {
    const auto used = static_cast<std::int64_t>(walk.nodes.size());
    // With max_nodes 100 and 98 nodes stored, room is 2 and at most two children are requested.
    // The value is worked out again for each child, because the visit before it may have used up
    // many nodes.
    const std::size_t room =
        depth >= walk.max_depth || used >= walk.max_nodes ? 0 : static_cast<std::size_t>(walk.max_nodes - used);
    // A new slice is due when `i` runs past the current one: after children 0 to 31, i = 32 asks
    // again from 32. With no room the request is for zero elements and brings only the count.
    if (room == 0 || i >= slice_first + slice.elements.size()) {
      auto next = children_of(e, i, std::min({kMaxChildren - i, room, kChildSlice}), r);
      if (!next) break;
      count = next->count;
      if (room == 0) {
        if (i < *count) walk.truncated = true;  // left out by a limit, as their visits would be
        break;
      }
      // The count may promise more than the application hands over; without this stop the index
      // below would reach past an empty slice.
      if (next->elements.empty()) break;
      slice = std::move(*next);
      slice_first = i;
    }
    const AxElementPtr& kid = slice.elements[i - slice_first];
    if (!kid) continue;
    const std::string short_role = watch_role(*kid, r);
    // Numbers run from 1 for each role among siblings: two buttons around a text field become
    // button[1], textfield[1] and button[2].
    const int n = ++counts[short_role];
    const std::string child_path = path + "/" + short_role + "[" + std::to_string(n) + "]";
    if (auto child = visit(walk, kid, id, depth + 1, child_path)) child_ids.push_back(std::move(*child));
  }
  // Adds the full count, including children beyond kMaxChildren or outside the node limit.
  if (count) walk.seen += *count;
  if (count && *count > kMaxChildren) walk.truncated = true;
  walk.nodes[position]["children"] = std::move(child_ids);
  return id;
}

}  // namespace

// The common way to read an attribute here: nothing when an earlier read timed out or when this
// one fails, with a time-out noted in `reads` for the reads after it.
std::optional<AxValue> ax_attribute(AxElement& element, std::string_view name, AxReads* reads) {
  if (gone(reads)) return std::nullopt;
  auto value = element.attribute(name);
  if (failed(value, reads)) return std::nullopt;
  return std::move(*value);
}

// Nothing means the application gave no answer, which callers treat differently from a plain
// false.
std::optional<bool> ax_settable(AxElement& element, std::string_view name, AxReads* reads) {
  if (gone(reads)) return std::nullopt;
  const auto value = element.settable(name);
  if (failed(value, reads)) return std::nullopt;
  return *value;
}

std::string semantic_text(const std::optional<AxValue>& value) {
  if (!value) return "";
  if (const auto* s = std::get_if<std::string>(&*value)) return semantic_text(std::string_view(*s));
  if (const auto* d = std::get_if<double>(&*value)) {
    // Passing through JSON gives a number the same text as a number sent in a request member.
    const nlohmann::json number = *d;
    return semantic_text(&number);
  }
  if (const auto* b = std::get_if<bool>(&*value)) return *b ? "1" : "0";
  if (const auto* o = std::get_if<platform::AxOther>(&*value)) return semantic_text(std::string_view(o->text));
  if (const auto* p = std::get_if<platform::Point>(&*value)) {
    // std::to_string writes six decimals, so the text starts out as "x=10.000000 y=20.500000".
    return semantic_text(std::string_view("x=" + std::to_string(p->x) + " y=" + std::to_string(p->y)));
  }
  if (const auto* s = std::get_if<platform::Size>(&*value)) {
    return semantic_text(std::string_view("w=" + std::to_string(s->width) + " h=" + std::to_string(s->height)));
  }
  return "";  // elements and lists of elements have no text of their own
}

// Has three outcomes: callers compare with == true or == false, and an attribute that is missing
// or of another type satisfies neither.
std::optional<bool> semantic_bool(AxElement& element, std::string_view name, AxReads* reads) {
  const auto value = ax_attribute(element, name, reads);
  if (!value) return std::nullopt;
  if (const auto* b = std::get_if<bool>(&*value)) return *b;
  if (const auto* d = std::get_if<double>(&*value)) return *d != 0;
  return std::nullopt;
}

ojson semantic_bounds(AxElement& element, AxReads* reads) {
  const auto position = ax_attribute(element, "AXPosition", reads);
  const auto size = ax_attribute(element, "AXSize", reads);
  const auto* p = position ? std::get_if<platform::Point>(&*position) : nullptr;
  const auto* s = size ? std::get_if<platform::Size>(&*size) : nullptr;
  if (!p || !s) return nullptr;
  // A negative size becomes 0. The order of arguments to std::max matters: a NaN in first place is
  // returned as it is and then becomes null instead of passing for 0.
  return ojson{{"x", finite_or_null(p->x)},
               {"y", finite_or_null(p->y)},
               {"width", finite_or_null(std::max(s->width, 0.0))},
               {"height", finite_or_null(std::max(s->height, 0.0))}};
}

std::string full_role(AxElement& element, AxReads* reads) {
  return unicode_lower(semantic_text(ax_attribute(element, "AXRole", reads)));
}

// Strips the prefix for use in paths: "AXButton" becomes "button".
std::string watch_role(AxElement& element, AxReads* reads) {
  std::string role = full_role(element, reads);
  if (role.starts_with("ax")) role.erase(0, 2);
  return role;
}

// The first attribute with any text wins. Snapshot and guarded check both use this function, so
// their names can be compared directly.
std::string watch_name(AxElement& element, AxReads* reads) {
  for (const auto* attribute : {"AXTitle", "AXDescription", "AXPlaceholderValue"}) {
    if (auto text = semantic_text(ax_attribute(element, attribute, reads)); !text.empty()) return text;
  }
  return "";
}

// Leans towards yes: if the application does not say whether the value can be set, the field still
// counts as a possible draft. semantic_editable demands a definite yes, and the gap between the
// two is what visit marks as unreadable.
bool semantic_editable_candidate(AxElement& element, AxReads* reads) {
  if (!is_editable_role(full_role(element, reads))) return false;
  if (subrole(element, reads).find("secure") != std::string::npos) return false;
  return ax_settable(element, "AXValue", reads).value_or(true);
}

// Returns the text exactly as read, not normalised, so that the later comparison notices changes
// in white space too. A text of exactly kFieldValueMax graphemes still passes.
std::optional<std::string> semantic_editable(AxElement& element, AxReads* reads) {
  if (!is_editable_role(full_role(element, reads))) return std::nullopt;
  if (subrole(element, reads).find("secure") != std::string::npos) return std::nullopt;
  if (ax_settable(element, "AXValue", reads) != true) return std::nullopt;
  const auto value = ax_attribute(element, "AXValue", reads);
  const auto* text = value ? std::get_if<std::string>(&*value) : nullptr;
  if (!text || grapheme_count(*text) > kFieldValueMax) return std::nullopt;
  return *text;
}

// Links a window id to its accessibility element by comparing frames among the windows of the
// owning process. Passing `seen` lets the caller tell a time-out from a window that was not found.
AxElementPtr target_ax_window(platform::Desktop& desktop, std::uint32_t id, platform::AxPatience patience,
                              AxReads* seen) {
  const auto bounds = window_bounds(desktop.window_server, id);
  if (!bounds) return nullptr;
  const auto app = desktop.accessibility.application(bounds->pid, patience);
  if (!app) return nullptr;
  AxReads own;  // an application that stops answering costs one time-out, not two per window
  AxReads& reads = seen ? *seen : own;
  const auto windows = ax_attribute(*app, "AXWindows", &reads);
  const auto* list = windows ? std::get_if<std::vector<AxElementPtr>>(&*windows) : nullptr;
  if (!list) return nullptr;
  AxElementPtr found;
  // Strictly less than 3: an edge at 100 matches 102.9 but not 103. All four of position and size
  // must agree.
  const auto near = [](double a, double b) { return std::abs(a - b) < 3.0; };
  for (const auto& window : *list) {
    if (!window) continue;
    const auto position = ax_attribute(*window, "AXPosition", &reads);
    const auto size = ax_attribute(*window, "AXSize", &reads);
    // With some windows unread, a match already found can no longer be shown to be the only one,
    // so it is given up too.
    if (reads.timed_out) return nullptr;
    const auto* p = position ? std::get_if<platform::Point>(&*position) : nullptr;
    const auto* s = size ? std::get_if<platform::Size>(&*size) : nullptr;
    if (!p || !s) continue;
    const auto& f = bounds->frame;
    if (near(p->x, f.x) && near(p->y, f.y) && near(s->width, f.width) && near(s->height, f.height)) {
      if (found) return nullptr;  // two candidates: neither can be trusted to be the one
      found = window;
    }
  }
  return found;
}

std::optional<std::string> semantic_status_detail(std::string_view reason) {
  if (reason != kNotResponding) return std::nullopt;
  return fmt::format(
      "the application did not answer what the snapshot reads of it: nothing for {} s, or not all of it within {} "
      "s, the longest a snapshot waits; it may be busy or stopped: ask again once it responds",
      std::chrono::duration<double>(platform::kSnapshotCallLimit).count(),
      std::chrono::duration<double>(platform::kSnapshotReadLimit).count());
}

// The state is replaced only after the window has been found, so a failure before that leaves the
// earlier snapshot as it was.
Status semantic_snapshot(platform::Desktop& desktop, std::uint32_t window, std::int64_t generation,
                         const std::string& request_id) {
  if (!desktop.permissions.accessibility_trusted()) return fail("accessibility_not_granted");
  if (window == 0 || generation < 1) return fail("target_window_unavailable");
  AxReads lookup;
  const auto root = target_ax_window(desktop, window, platform::AxPatience::Snapshot, &lookup);
  if (!root) return fail(std::string(lookup.timed_out ? kNotResponding : "target_window_unavailable"));

  auto& hs = state();
  auto& s = hs.semantic;
  s = SemanticState{};
  s.semanticGeneration = generation;
  s.semanticWindow = window;
  s.semanticRoot = root;
  // The 30 seconds start before the walk: one that takes 4 seconds leaves 26 for a guarded action.
  s.semanticExpiresAt = clocks::unix_seconds() + 30.0;

  Walk walk{s, ojson::array(), false, {}, hs.semanticMaxNodes, hs.semanticMaxDepth};
  std::optional<std::string> root_id;
  {
    // One picture of the application for the walk; later reads of the bindings go to it afresh.
    const auto picture = root->hold_picture();
    root_id = visit(walk, root, std::nullopt, 0, "window");
    // After a time-out the count covers only part of the tree, so 0 is reported in its place.
    if (picture) picture->walked(walk.reads.timed_out ? 0 : walk.seen);
  }
  // Happens only when the limits leave no room even for the root, with max_nodes below 1 or
  // max_depth below 0.
  if (!root_id) return fail("empty_accessibility_tree");
  // An application that stopped answering left the rest of its reads at their defaults: what
  // they would have shown is left out, as a limit leaves it out, and the reply says why.
  const bool partial = walk.reads.timed_out;
  ojson reply = ojson{{"type", "semantic_snapshot"},    {"protocol", 1},
                      {"request_id", request_id},       {"generation", generation},
                      {"target", {{"window", window}}}, {"root", *root_id},
                      {"nodes", std::move(walk.nodes)}, {"truncated", walk.truncated || partial},
                      {"guarded_semantics", 1}};
  // Sent apart from "truncated", so the host can tell an application that stopped answering from a
  // limit that was reached.
  reply["partial"] = partial;
  if (partial) reply["partial_reason"] = kNotResponding;
  emit_line(reply);
  return {};
}

namespace {

// Members of a guarded request are taken exactly as sent: a string or nothing.
std::string exact_string(const nlohmann::json& request, std::string_view name) {
  const auto* value = member_of(request, name);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// Climbs the parent links from the element, which may itself be the window. The bound on steps
// ends the climb even if the parents form a loop.
bool is_window_ancestor(AxElement& element, const AxElementPtr& window, std::int64_t max_steps, AxReads* reads) {
  if (element.same_as(*window)) return true;
  AxElementPtr current;
  AxElement* at = &element;
  for (std::int64_t step = 0; step < max_steps; ++step) {
    const auto parent = ax_attribute(*at, "AXParent", reads);
    const auto* next = parent ? std::get_if<AxElementPtr>(&*parent) : nullptr;
    if (!next || !*next) return false;
    if ((*next)->same_as(*window)) return true;
    // `at` is a bare pointer, so `current` has to own the parent for the next turn; the result it
    // came from ends with this one.
    current = *next;
    at = current.get();
  }
  return false;
}

}  // namespace

Status semantic_action(platform::Desktop&, const nlohmann::json& request, const std::string& request_id) {
  const std::int64_t generation = int_member(request, "generation").value_or(0);
  const std::string node = semantic_text(member_of(request, "node"));
  const std::string action = unicode_lower(semantic_text(member_of(request, "action")));
  auto& s = state().semantic;
  // A request without a generation counts as 0, which no snapshot carries, as theirs start at 1.
  if (generation != s.semanticGeneration) return fail("stale_generation");
  const auto binding = s.semanticBindings.find(node);
  if (binding == s.semanticBindings.end()) return fail("action_not_allowed");
  const auto platform_action = binding->second.actions.find(action);
  if (platform_action == binding->second.actions.end()) return fail("action_not_allowed");
  if (!binding->second.element->perform(platform_action->second)) return fail("action_failed");
  emit_line(ojson{{"type", "semantic_action_result"},
                  {"protocol", 1},
                  {"request_id", request_id},
                  {"generation", generation},
                  {"node", node},
                  {"action", action},
                  {"ok", true}});
  return {};
}

// Two kinds of failure come back: "refused" means the element was not asked to do anything, while
// "ok" false without it means the attempt was made and failed.
ojson guarded_semantic_action(platform::Desktop& desktop, const nlohmann::json& request) {
  const ojson refused{{"type", "guarded_semantic_result"}, {"ok", false}, {"refused", true}};
  const auto attempted = [](bool ok) { return ojson{{"type", "guarded_semantic_result"}, {"ok", ok}}; };

  const std::int64_t generation = int_member(request, "generation").value_or(0);
  const std::string node = exact_string(request, "node");
  const std::string action = exact_string(request, "action");
  auto& hs = state();
  auto& s = hs.semantic;
  // Every guarded request uses the snapshot up, refused or not.
  const double expires_at = std::exchange(s.semanticExpiresAt, 0.0);

  const auto deadline = has_number(request, "deadline") ? double_member(request, "deadline") : std::nullopt;
  const auto epoch = has_number(request, "cancel_epoch") ? int_member(request, "cancel_epoch") : std::nullopt;
  if (!deadline || !epoch) return refused;
  if (s.semanticUnreadableDraft) return refused;
  // Run once at the start and again right before acting, because the reads in between take time in
  // which the deadline may pass or the epoch change.
  const auto gate = [&] { return control_current(desktop.permissions, desktop.session, *deadline, *epoch); };
  if (!gate()) return refused;
  if (!desktop.permissions.accessibility_trusted()) return refused;
  if (generation != s.semanticGeneration) return refused;
  // A repeated request finds the expiry already set to 0 and fails here.
  if (!(clocks::unix_seconds() < expires_at)) return refused;
  if (!s.semanticRoot) return refused;
  const auto window = target_ax_window(desktop, s.semanticWindow);
  // A window with the same id and frame is not enough; it must be the very element the walk began
  // from.
  if (!window || !window->same_as(*s.semanticRoot)) return refused;
  const auto binding = s.semanticBindings.find(node);
  if (binding == s.semanticBindings.end()) return refused;
  AxElement& element = *binding->second.element;
  AxReads reads;
  if (full_role(element, &reads) != binding->second.role) return refused;
  if (watch_name(element, &reads) != binding->second.name) return refused;
  // Only a value read as false refuses; an element that does not offer AXEnabled goes on.
  if (semantic_bool(element, "AXEnabled", &reads) == false) return refused;
  // A node at depth 3 needs three steps to reach the window; the limit allows two beyond the
  // deepest level.
  if (!is_window_ancestor(element, window, hs.semanticMaxDepth + 2, &reads)) return refused;
  // Covers every recorded field, not just the target, so typing anywhere in them since the
  // snapshot refuses the action. A field that can no longer be read differs from its text as well.
  for (const auto& [field, text] : s.semanticDrafts) {
    if (semantic_editable(*field, &reads) != text) return refused;
  }
  // Catches a page or tab switched since the snapshot, by a new name or a changed selection.
  for (const auto& entry : s.semanticContext) {
    if (watch_name(*entry.element, &reads) != entry.name) return refused;
    if (semantic_bool(*entry.element, "AXSelected", &reads) != entry.selected) return refused;
  }

  if (action == "set value") {
    const auto current = semantic_editable(element, &reads);
    if (!current) return refused;
    const auto* text = member_of(request, "text");
    if (!text || !text->is_string()) return refused;
    const auto& value = text->get_ref<const std::string&>();
    // The same length limit as for reading applies.
    if (value.find('\0') != std::string::npos || grapheme_count(value) > kFieldValueMax) return refused;
    // Text already in the field is overwritten only when replace_draft is the boolean true; an
    // empty field needs no such consent.
    if (!current->empty()) {
      const auto* replace = member_of(request, "replace_draft");
      if (!replace || !replace->is_boolean() || !replace->get<bool>()) return refused;
    }
    if (!gate()) return refused;
    return attempted(element.set_value("AXValue", value).has_value());
  }
  // The name is matched as sent: "Press" finds nothing here, while semantic_action lower-cases it
  // first.
  const auto platform_action = binding->second.actions.find(action);
  if (platform_action == binding->second.actions.end()) return refused;
  if (!gate()) return refused;
  return attempted(element.perform(platform_action->second).has_value());
}

}  // namespace helper
