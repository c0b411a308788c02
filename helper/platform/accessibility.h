#pragma once
// The accessibility view of applications: their windows as far as raising one needs it, and the
// element tree that the semantic snapshot walks and the actions act on.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "helper/platform/geometry.h"

namespace helper::platform {

struct AccessibleWindow {
  std::uint64_t handle = 0;  // meaningful only to the layer that gave it
  std::optional<Point> position;
  std::optional<Size> size;
};

class AxElement;
using AxElementPtr = std::shared_ptr<AxElement>;

// A value of a kind the readers have no use for, known only by its textual description.
struct AxOther {
  std::string text;
  bool operator==(const AxOther&) const = default;
};

// An attribute's value. Names and meanings follow one table for every backend: "AXRole"
// ("AXButton", "AXTextField", …), "AXSubrole", "AXTitle", "AXDescription", "AXPlaceholderValue",
// "AXHelp", "AXValue", "AXEnabled", "AXFocused", "AXSelected", "AXExpanded", "AXPosition" (Point),
// "AXSize" (Size), "AXChildren", "AXParent", "AXWindows", "AXFocusedWindow".
using AxValue = std::variant<std::string, double, bool, Point, Size, AxElementPtr, std::vector<AxElementPtr>, AxOther>;

enum class AxError {
  Failed,    // the application answered with an error, or the element is gone
  TimedOut,  // the application did not answer within the per-call limit
};

template <class T>
using AxResult = std::expected<T, AxError>;

// Held while one walk reads a tree; see AxElement::hold_picture. Its end also ends the read's
// deadline (kSnapshotReadLimit): later calls on the same elements each have the per-call limit.
class AxPictureHold {
 public:
  virtual ~AxPictureHold() = default;
  // How the walk ended: `seen` is how many elements it found the window has, those it read and
  // those its limits left out whose number it read; 0 when the application stopped answering in
  // the middle of it. A backend may keep this to choose how it reads the same application next
  // time.
  virtual void walked(std::size_t seen) { (void)seen; }
};

// Part of an element's children, with the number it has in all.
struct AxChildren {
  std::vector<AxElementPtr> elements;  // from the first one asked for, in the element's order
  std::size_t count = 0;
};

// How long a caller waits for each answer of an application before it takes the application to
// have stopped answering.
enum class AxPatience {
  // Checks made while something else waits on them (the control context, the activity watch):
  // a fifth of a second.
  Brief,
  // A snapshot and the actions on its elements, which the host asked for and waits on: long
  // enough for an application on a busy machine, or one working through thousands of elements,
  // and still bounded: kSnapshotCallLimit for each call. The whole read of one snapshot, from
  // finding the application to the end of its walk, ends once the application has answered
  // nothing for kSnapshotCallLimit, and at the latest at kSnapshotReadLimit.
  Snapshot,
};
inline constexpr std::chrono::milliseconds kBriefCallLimit{200};
inline constexpr std::chrono::milliseconds kSnapshotCallLimit{5000};
inline constexpr std::chrono::milliseconds kSnapshotReadLimit{60000};

// One element of an application's tree. Every call is a synchronous request to the application,
// bounded by the backend's per-call limit.
class AxElement {
 public:
  virtual ~AxElement() = default;
  // For one walk of the tree below this element: while the returned hold lives, the reads of the
  // walk may be answered from what the application said of its elements as the hold was taken
  // (one picture of itself, replies to requests made ahead together) instead of a request each.
  // Null when every read goes to the application.
  virtual std::unique_ptr<AxPictureHold> hold_picture() { return nullptr; }
  // The value, or nullopt when the attribute holds none.
  virtual AxResult<std::optional<AxValue>> attribute(std::string_view name) = 0;
  // At most `max` children from index `first` on, and how many there are: a walk asks for no
  // more of them than it can keep, so an element with thousands of children costs what the walk
  // shows of them. With `max` 0, only the number. By default "AXChildren", read whole.
  virtual AxResult<AxChildren> children(std::size_t first, std::size_t max) {
    auto value = attribute("AXChildren");
    if (!value) return std::unexpected(value.error());
    AxChildren out;
    const auto* list = *value ? std::get_if<std::vector<AxElementPtr>>(&**value) : nullptr;
    if (!list) return out;
    out.count = list->size();
    for (std::size_t i = first; i < list->size() && i - first < max; ++i) out.elements.push_back((*list)[i]);
    return out;
  }
  virtual AxResult<bool> settable(std::string_view name) = 0;
  // Platform action names ("AXPress", "AXShowMenu", "AXRaise", "AXIncrement", "AXDecrement",
  // "AXConfirm", "AXPick", or names outside that table) in the element's order.
  virtual AxResult<std::vector<std::string>> action_names() = 0;
  virtual AxResult<void> perform(std::string_view action) = 0;
  virtual AxResult<void> set_value(std::string_view attribute, const std::string& value) = 0;
  // The same element of the same application (not merely an equal-looking one).
  virtual bool same_as(const AxElement& other) const = 0;
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // The application's windows in its own order; nothing when they cannot be read.
  virtual std::optional<std::vector<AccessibleWindow>> windows(std::int32_t pid) = 0;
  // Raises one window within its application; failures are not reported.
  virtual void raise(const AccessibleWindow& window) = 0;
  // The application element of a process; null when its tree cannot be reached. Every call made
  // on it and on the elements reached from it waits for the application as `patience` says.
  virtual AxElementPtr application(std::int32_t pid, AxPatience patience) = 0;
  // The deepest element at a screen point; null when there is none.
  virtual AxElementPtr element_at(Point point) = 0;
};

}  // namespace helper::platform
