#pragma once
// An in-memory accessibility tree for tests. Each element answers from its public members, so a
// test can build what a live application rarely shows: failed or oddly typed reads, hundreds of
// children, deep chains, repeated or unknown actions, negative sizes, non-finite coordinates,
// failing perform and set, and an application that stops answering. Every call is recorded in a
// log shared by the whole tree, so a test can see that no later call was made.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "helper/platform/accessibility.h"

namespace helper::platform::fake {

struct AxLog {
  std::vector<std::string> calls;  // "<label>.attr:<name>", "<label>.perform:<action>", "<label>.set:<value>", …
  int time_outs_left = 0;          // the next calls this many times answer TimedOut (all when negative)
  int reads = 0;                   // attribute reads so far, of every element
  std::size_t children_given = 0;  // children handed out so far by `children`, of every element
};

class FakeElement final : public AxElement, public std::enable_shared_from_this<FakeElement> {
 public:
  FakeElement(std::shared_ptr<AxLog> log, std::string label);

  std::string label;
  std::map<std::string, AxResult<std::optional<AxValue>>, std::less<>> attributes;  // absent: no value
  std::map<std::string, AxResult<bool>, std::less<>> settables;                     // absent: false
  AxResult<std::vector<std::string>> actions = std::vector<std::string>{};
  AxResult<void> perform_result{};
  AxResult<void> set_result{};
  bool set_stores = true;  // a successful set changes "AXValue"
  std::vector<AxElementPtr> kids;
  // "AXParent" when no attribute says otherwise; held weakly, since the parent holds its kids.
  std::weak_ptr<FakeElement> parent;

  // Builders: a child with a role (and optionally a title), linked both ways.
  std::shared_ptr<FakeElement> add(std::string role, std::string title = "");
  void set(std::string name, AxValue value) { attributes[std::move(name)] = std::optional<AxValue>(std::move(value)); }

  AxResult<std::optional<AxValue>> attribute(std::string_view name) override;
  // "<label>.children:<first>+<max>"; from `kids`, or from an "AXChildren" attribute when one is set.
  AxResult<AxChildren> children(std::size_t first, std::size_t max) override;
  AxResult<bool> settable(std::string_view name) override;
  AxResult<std::vector<std::string>> action_names() override;
  AxResult<void> perform(std::string_view action) override;
  AxResult<void> set_value(std::string_view attribute, const std::string& value) override;
  bool same_as(const AxElement& other) const override { return this == &other; }

  std::shared_ptr<AxLog> log;

 private:
  bool timed_out();
};

// A new tree's root element with its own log.
std::shared_ptr<FakeElement> fake_element(std::string role, std::string label = "root");

}  // namespace helper::platform::fake
