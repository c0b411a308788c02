#pragma once
// The accessibility snapshot: a window's element tree flattened into nodes with fresh ids, plus
// the small reading functions that the control, action and watch code share.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "helper/platform/desktop.h"

namespace helper {

// Reads made for one purpose (a walk, a check). An application that stops answering would hold
// the request loop for the per-call limit on every read, so once one read of a batch has run out
// of time every later read of it fails at once, giving the readers' defaults.
struct AxReads {
  bool timed_out = false;
};

inline constexpr std::size_t kFieldValueMax = 4096;  // user-perceived characters

std::optional<platform::AxValue> ax_attribute(platform::AxElement& element, std::string_view name,
                                              AxReads* reads = nullptr);
std::optional<bool> ax_settable(platform::AxElement& element, std::string_view name, AxReads* reads = nullptr);
// Normalised text of a value: a string as it is, a number in decimal form, NULs removed, cut to
// 256 characters; "" for none.
std::string semantic_text(const std::optional<platform::AxValue>& value);
std::optional<bool> semantic_bool(platform::AxElement& element, std::string_view name, AxReads* reads = nullptr);
// {"x","y","width","height"} with negative sizes as 0, or null without both position and size.
nlohmann::ordered_json semantic_bounds(platform::AxElement& element, AxReads* reads = nullptr);
std::string full_role(platform::AxElement& element, AxReads* reads = nullptr);
std::string watch_role(platform::AxElement& element, AxReads* reads = nullptr);
std::string watch_name(platform::AxElement& element, AxReads* reads = nullptr);
bool semantic_editable_candidate(platform::AxElement& element, AxReads* reads = nullptr);
std::optional<std::string> semantic_editable(platform::AxElement& element, AxReads* reads = nullptr);
// The accessibility window of an on-screen window: the one window of its owner within 3 points
// of its frame on each of x, y, width and height. `reads`, when given, tells afterwards whether
// the application stopped answering on the way.
platform::AxElementPtr target_ax_window(platform::Desktop& desktop, std::uint32_t id,
                                        platform::AxPatience patience = platform::AxPatience::Brief,
                                        AxReads* reads = nullptr);

// The reason of a snapshot whose application answered none of its reads for the per-call limit
// (platform::kSnapshotCallLimit), or not all of them by the read's deadline
// (platform::kSnapshotReadLimit), before its window was found or while its tree was read.
inline constexpr std::string_view kNotResponding = "application_not_responding";
// The sentence a semantic_status adds for the host beside a reason that needs one: what
// happened, the limit, and what to do. Nothing for the other reasons.
std::optional<std::string> semantic_status_detail(std::string_view reason);

// Takes a snapshot and writes the "semantic_snapshot" reply; fails with
// "accessibility_not_granted", "target_window_unavailable", "empty_accessibility_tree" or
// kNotResponding. A snapshot that the application stopped answering in the middle of is sent
// with what was read, "truncated", and "partial" true with its "partial_reason".
Status semantic_snapshot(platform::Desktop& desktop, std::uint32_t window, std::int64_t generation,
                         const std::string& request_id);

// Performs one allowed action on a node of the current snapshot and writes the
// "semantic_action_result" reply; fails with "stale_generation", "action_not_allowed" or
// "action_failed".
Status semantic_action(platform::Desktop& desktop, const nlohmann::json& request, const std::string& request_id);
// Acts on a node, or sets a text field's value, only while the control gate is open and the window
// still looks as the snapshot saw it; uses the snapshot up. Answers "guarded_semantic_result":
// refused, or attempted with the platform's verdict.
nlohmann::ordered_json guarded_semantic_action(platform::Desktop& desktop, const nlohmann::json& request);

}  // namespace helper
