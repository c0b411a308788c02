/*
 * Answers accessibility queries from members a test fills in, and appends requests to one log
 * shared by the whole tree. `fake_element` creates the root with a new log, and `add` hands that
 * same log to each descendant. A request is logged first, then checked against the shared time-out
 * counter, and only then answered, so a timed-out request still shows up in the log.
 */
#include "helper/platform/fake/fake_accessibility.h"

namespace helper::platform::fake {

FakeElement::FakeElement(std::shared_ptr<AxLog> log_, std::string label_)
    : label(std::move(label_)), log(std::move(log_)) {}

std::shared_ptr<FakeElement> fake_element(std::string role, std::string label) {
  auto e = std::make_shared<FakeElement>(std::make_shared<AxLog>(), std::move(label));
  e->set("AXRole", std::move(role));
  return e;
}

std::shared_ptr<FakeElement> FakeElement::add(std::string role, std::string title) {
  // Children are numbered from 1 in order of adding, so the second child of "root" is "root/2" and
  // its first child is "root/2/1".
  auto child = std::make_shared<FakeElement>(log, label + "/" + std::to_string(kids.size() + 1));
  child->set("AXRole", std::move(role));
  if (!title.empty()) child->set("AXTitle", std::move(title));
  // Needs this element to be owned by a shared_ptr; otherwise the link is empty and the child
  // reports no parent.
  child->parent = weak_from_this();
  kids.push_back(child);
  return child;
}

// With `time_outs_left` at 2, the next two requests to any element of the tree fail and the third
// is answered. A negative count is never decremented, so it fails every request.
bool FakeElement::timed_out() {
  if (log->time_outs_left == 0) return false;
  if (log->time_outs_left > 0) --log->time_outs_left;
  return true;
}

AxResult<std::optional<AxValue>> FakeElement::attribute(std::string_view name) {
  log->calls.push_back(label + ".attr:" + std::string(name));
  ++log->reads;
  if (timed_out()) return std::unexpected(AxError::TimedOut);
  if (name == "AXChildren" && !attributes.contains(name)) {
    // A childless element reports no value here, not an empty list.
    if (kids.empty()) return std::nullopt;
    return std::optional<AxValue>(kids);
  }
  const auto it = attributes.find(name);
  if (it == attributes.end()) {
    if (name == "AXParent") {
      if (auto p = parent.lock()) return std::optional<AxValue>(AxElementPtr(std::move(p)));
    }
    return std::nullopt;
  }
  return it->second;
}

AxResult<AxChildren> FakeElement::children(std::size_t first, std::size_t max) {
  // A scripted attribute takes precedence over `kids`. Returning before the log line means this
  // override adds no ".children:" entry on that path.
  if (attributes.contains("AXChildren")) return AxElement::children(first, max);
  log->calls.push_back(label + ".children:" + std::to_string(first) + "+" + std::to_string(max));
  if (timed_out()) return std::unexpected(AxError::TimedOut);
  AxChildren out;
  out.count = kids.size();
  // Comparing `i - first` with `max` avoids the overflow that `first + max` could have. With five
  // kids, first 2 and max 2 give indices 2 and 3, while `count` stays 5.
  for (std::size_t i = first; i < kids.size() && i - first < max; ++i) out.elements.push_back(kids[i]);
  log->children_given += out.elements.size();
  return out;
}

AxResult<bool> FakeElement::settable(std::string_view name) {
  log->calls.push_back(label + ".settable:" + std::string(name));
  if (timed_out()) return std::unexpected(AxError::TimedOut);
  const auto it = settables.find(name);
  return it == settables.end() ? AxResult<bool>(false) : it->second;
}

AxResult<std::vector<std::string>> FakeElement::action_names() {
  log->calls.push_back(label + ".actions");
  if (timed_out()) return std::unexpected(AxError::TimedOut);
  return actions;
}

AxResult<void> FakeElement::perform(std::string_view action) {
  log->calls.push_back(label + ".perform:" + std::string(action));
  if (timed_out()) return std::unexpected(AxError::TimedOut);
  return perform_result;
}

AxResult<void> FakeElement::set_value(std::string_view attribute, const std::string& value) {
  log->calls.push_back(label + ".set:" + std::string(attribute) + "=" + value);
  if (timed_out()) return std::unexpected(AxError::TimedOut);
  // A scripted failure leaves the attributes untouched; with `set_stores` false, the call reports
  // success but changes nothing.
  if (set_result && set_stores) set(std::string(attribute), value);
  return set_result;
}

}  // namespace helper::platform::fake
