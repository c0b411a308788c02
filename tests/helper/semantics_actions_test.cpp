// Plain and guarded semantic actions on the in-memory tree: each refusal step of a guarded action
// (with the tree's call log showing that nothing later was asked), "set value" and its limits,
// the platform's verdict, and a snapshot used up.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "control_scene.h"

namespace {

using helper::platform::AxElementPtr;
using helper::platform::AxError;
using helper::platform::Rect;
using helper_test::ControlScene;
using nlohmann::json;

// A window with a button, an empty and a filled text field, two radio buttons and a tab.
struct Scene : ControlScene {
  std::shared_ptr<FakeElement> ok = window->add("AXButton", "OK");
  std::shared_ptr<FakeElement> name = window->add("AXTextField", "Name");
  std::shared_ptr<FakeElement> notes = window->add("AXTextArea", "Notes");
  std::shared_ptr<FakeElement> small = window->add("AXRadioButton", "Small");
  std::shared_ptr<FakeElement> large = window->add("AXRadioButton", "Large");
  std::map<std::string, std::string> ids;  // node name to id, of the last snapshot
  std::int64_t generation = 0;

  Scene() {
    window->actions = std::vector<std::string>{"AXRaise"};
    ok->actions = std::vector<std::string>{"AXPress"};
    ok->set("AXEnabled", true);
    for (auto& [field, value] : {std::pair{name, std::string()}, std::pair{notes, std::string("draft")}}) {
      field->set("AXValue", value);
      field->settables["AXValue"] = true;
    }
    small->set("AXSelected", true);
    large->set("AXSelected", false);
  }

  void snapshot() {
    const json r = one(R"({"cmd":"semantic_snapshot","window":7,"generation":)" + std::to_string(++generation) + "}");
    ASSERT_EQ(r["type"], "semantic_snapshot") << r;
    ids.clear();
    for (const auto& n : r["nodes"]) ids[n["name"]] = n["id"];
    window->log->calls.clear();
  }
  json guarded(const std::string& node, const std::string& action, const std::string& extra = "") {
    return one(R"({"cmd":"guarded_semantic_action","generation":)" + std::to_string(generation) + R"(,"node":")" +
               ids[node] + R"(","action":")" + action + "\"" + gate_members() + extra + "}");
  }
  json plain(const std::string& node, const std::string& action, std::int64_t gen) {
    return one(R"({"cmd":"semantic_action","request_id":"r1","generation":)" + std::to_string(gen) + R"(,"node":")" +
               ids[node] + R"(","action":")" + action + "\"}");
  }
  const std::vector<std::string>& calls() { return window->log->calls; }
  bool acted() {
    for (const auto& c : calls()) {
      if (c.find(".perform:") != std::string::npos || c.find(".set:") != std::string::npos) return true;
    }
    return false;
  }
};

const json kRefused{{"type", "guarded_semantic_result"}, {"ok", false}, {"refused", true}};
const json kDone{{"type", "guarded_semantic_result"}, {"ok", true}};

TEST(SemanticAction, PlainActionsNeedOnlyTheGenerationAndTheBinding) {
  Scene s;
  s.snapshot();
  EXPECT_EQ(s.plain("OK", "press", s.generation - 1)["reason"], "stale_generation");
  EXPECT_EQ(s.plain("nobody", "press", s.generation)["reason"], "action_not_allowed");
  EXPECT_EQ(s.plain("Name", "set value", s.generation)["reason"], "action_not_allowed");
  EXPECT_EQ(s.plain("OK", "show menu", s.generation)["reason"], "action_not_allowed");
  EXPECT_FALSE(s.acted());

  const json done = s.plain("OK", "PRESS", s.generation);
  EXPECT_EQ(done, (json{{"type", "semantic_action_result"},
                        {"protocol", 1},
                        {"request_id", "r1"},
                        {"generation", s.generation},
                        {"node", s.ids["OK"]},
                        {"action", "press"},
                        {"ok", true}}));
  EXPECT_EQ(s.calls().back(), "app/1/1.perform:AXPress");

  // Long after the guarded expiry, and after a guarded request used the snapshot up.
  s.clock.advance(std::chrono::seconds(40));
  EXPECT_EQ(s.guarded("OK", "press"), kRefused);
  EXPECT_EQ(s.plain("OK", "press", s.generation)["type"], "semantic_action_result");

  s.ok->perform_result = std::unexpected(AxError::Failed);
  const json failed = s.plain("OK", "press", s.generation);
  EXPECT_EQ(failed["type"], "semantic_status");
  EXPECT_EQ(failed["reason"], "action_failed");
}

TEST(GuardedSemanticAction, PassesWhenNothingChanged) {
  Scene s;
  s.snapshot();
  EXPECT_EQ(s.guarded("OK", "press"), kDone);
  EXPECT_EQ(s.calls().back(), "app/1/1.perform:AXPress");
  // The snapshot is used up: the same request again is refused, and a new snapshot re-arms it.
  EXPECT_EQ(s.guarded("OK", "press"), kRefused);
  s.snapshot();
  EXPECT_EQ(s.guarded("Main", "raise"), kDone);  // the root window is inside itself
}

// Each case changes one thing after the snapshot; the request is refused, and the tree shows no
// call made after the step that refused.
TEST(GuardedSemanticAction, EachStepRefusesAndAsksNothingFurther) {
  struct Case {
    const char* what;
    std::function<void(Scene&)> change;
    std::string extra;      // members added to the request
    const char* last_call;  // the last call into the tree; "" for none at all
  };
  const Case cases[] = {
      {"no deadline", [](Scene& s) { s.epoch = 0; }, "", ""},  // replaced below: deadline removed
      {"gate: deadline too far", [](Scene& s) { s.deadline_ahead = 3.2; }, "", ""},
      {"gate: cancelled", [](Scene& s) { s.cancel(); }, "", ""},
      {"gate: a held key", [](Scene& s) { s.fake.held_flags = helper::platform::kFlagShift; }, "", ""},
      {"not trusted", [](Scene& s) { s.fake.accessibility = false; }, "", ""},
      {"window closed", [](Scene& s) { s.fake.window_entries.clear(); }, "", ""},
      {"a twin window",
       [](Scene& s) {
         auto twin = s.app->add("AXWindow");
         Scene::place(*twin, {101, 51, 400, 300});
         s.app->set("AXWindows", std::vector<AxElementPtr>{s.window, twin});
       },
       "", "app/1.attr:AXSize"},
      {"role changed", [](Scene& s) { s.ok->set("AXRole", std::string("AXLink")); }, "", "app/1/1.attr:AXRole"},
      {"name changed", [](Scene& s) { s.ok->set("AXTitle", std::string("Okay")); }, "", "app/1/1.attr:AXTitle"},
      {"disabled", [](Scene& s) { s.ok->set("AXEnabled", false); }, "", "app/1/1.attr:AXEnabled"},
      {"outside the window", [](Scene& s) { s.ok->parent.reset(); }, "", "app/1/1.attr:AXParent"},
      {"field typed into", [](Scene& s) { s.notes->set("AXValue", std::string("draft!")); }, "",
       "app/1/3.attr:AXValue"},
      {"another radio selected",
       [](Scene& s) {
         s.small->set("AXSelected", false);
         s.large->set("AXSelected", true);
       },
       "", "app/1/4.attr:AXSelected"},
  };
  for (const auto& c : cases) {
    Scene s;
    s.snapshot();
    c.change(s);
    json reply;
    if (std::string(c.what) == "no deadline") {
      reply = s.one(R"({"cmd":"guarded_semantic_action","generation":1,"node":")" + s.ids["OK"] +
                    R"(","action":"press","cancel_epoch":0})");
    } else {
      reply = s.guarded("OK", "press", c.extra);
    }
    EXPECT_EQ(reply, kRefused) << c.what;
    EXPECT_FALSE(s.acted()) << c.what;
    if (*c.last_call == '\0') {
      // Refused before the window was looked up again: the tree was not asked anything.
      const bool window_read = std::any_of(s.calls().begin(), s.calls().end(),
                                           [](const std::string& call) { return call.find("app/1/") == 0; });
      EXPECT_FALSE(window_read) << c.what;
    } else {
      ASSERT_FALSE(s.calls().empty()) << c.what;
      EXPECT_EQ(s.calls().back(), c.last_call) << c.what;
    }
  }
}

TEST(GuardedSemanticAction, StaleUsedUpExpiredOrUnreadableSnapshots) {
  {
    Scene s;
    s.snapshot();
    // A malformed request still uses the snapshot up.
    EXPECT_EQ(s.one(R"({"cmd":"guarded_semantic_action","node":"x"})"), kRefused);
    EXPECT_EQ(s.guarded("OK", "press"), kRefused);
  }
  {
    Scene s;
    s.snapshot();
    s.clock.advance(std::chrono::seconds(30));
    EXPECT_EQ(s.guarded("OK", "press"), kRefused);
  }
  {
    Scene s;
    s.snapshot();
    --s.generation;
    EXPECT_EQ(s.guarded("OK", "press"), kRefused);
  }
  {
    Scene s;
    s.notes->set("AXValue", std::string(5000, 'n'));  // cannot be recorded
    s.snapshot();
    EXPECT_EQ(s.guarded("OK", "press"), kRefused);
    EXPECT_TRUE(s.calls().empty());
    EXPECT_EQ(s.plain("OK", "press", s.generation)["type"], "semantic_action_result");
  }
  {
    Scene s;
    s.snapshot();
    EXPECT_EQ(s.guarded("OK", "Press"), kRefused);  // names are exact here
    s.snapshot();
    EXPECT_EQ(s.guarded("OK", "increment"), kRefused);  // not offered
  }
}

TEST(GuardedSemanticAction, AWindowThatOnlyMovedIsFoundAgain) {
  Scene s;
  s.snapshot();
  s.move_window({300, 200, 400, 300});
  s.ok->attributes.erase("AXEnabled");  // unreadable: allowed
  EXPECT_EQ(s.guarded("OK", "press"), kDone);
}

TEST(GuardedSemanticAction, SetValue) {
  struct Case {
    const char* field;
    std::string extra;
    bool attempted;
  };
  const Case cases[] = {
      {"Name", R"(,"text":"hello")", true},  // empty field: no replace_draft needed
      {"Notes", R"(,"text":"hello")", false},
      {"Notes", R"(,"text":"hello","replace_draft":false)", false},
      {"Notes", R"(,"text":"hello","replace_draft":1)", false},
      {"Notes", R"(,"text":"hello","replace_draft":true)", true},
      {"Name", R"(,"text":")" + std::string(4096, 'x') + "\"", true},
      {"Name", R"(,"text":")" + std::string(4095, 'x') + "e\u0301\"", true},  // 4096 characters
      {"Name", R"(,"text":")" + std::string(4097, 'x') + "\"", false},
      {"Name", R"(,"text":"a\u0000b")", false},
      {"Name", R"(,"text":12)", false},
      {"Name", "", false},
      {"OK", R"(,"text":"hello")", false},  // not a text field
  };
  for (const auto& c : cases) {
    Scene s;
    s.snapshot();
    const json reply = s.guarded(c.field, "set value", c.extra);
    EXPECT_EQ(reply, c.attempted ? kDone : kRefused) << c.field << c.extra.substr(0, 40);
    EXPECT_EQ(s.acted(), c.attempted) << c.field << c.extra.substr(0, 40);
  }
  Scene s;
  s.snapshot();
  ASSERT_EQ(s.guarded("Name", "set value", R"(,"text":"hello")"), kDone);
  EXPECT_EQ(s.calls().back(), "app/1/2.set:AXValue=hello");
}

TEST(GuardedSemanticAction, APlatformRejectionIsAnAttemptThatFailed) {
  Scene s;
  s.ok->perform_result = std::unexpected(AxError::Failed);
  s.name->set_result = std::unexpected(AxError::Failed);
  s.snapshot();
  const json failed{{"type", "guarded_semantic_result"}, {"ok", false}};
  EXPECT_EQ(s.guarded("OK", "press"), failed);
  s.snapshot();
  EXPECT_EQ(s.guarded("Name", "set value", R"(,"text":"x")"), failed);
}

}  // namespace
