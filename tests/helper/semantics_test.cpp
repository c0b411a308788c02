// The accessibility snapshot over the in-memory tree: limits, paths, secure and editable fields,
// actions, values, bounds, request ids, the failure codes and the state they leave.
#include "helper/semantics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "helper/desktop_handlers.h"
#include "helper/platform/fake/fake_accessibility.h"
#include "helper/platform/fake/fake_desktop.h"
#include "helper_harness.h"

namespace {

using helper::platform::AxElementPtr;
using helper::platform::AxError;
using helper::platform::Point;
using helper::platform::Rect;
using helper::platform::Size;
using helper::platform::WindowEntry;
using helper::platform::fake::fake_element;
using helper::platform::fake::FakeDesktop;
using helper::platform::fake::FakeElement;
using nlohmann::json;

constexpr std::uint32_t kWindow = 7;
constexpr std::int32_t kPid = 42;
const Rect kFrame{100, 50, 400, 300};

// One application with one on-screen window whose accessibility element is `window`.
struct Scene {
  FakeDesktop fake;
  std::shared_ptr<FakeElement> app = fake_element("AXApplication", "app");
  std::shared_ptr<FakeElement> window = app->add("AXWindow", "Main");

  Scene() {
    fake.window_entries[kWindow] = WindowEntry{kWindow, kFrame, kPid};
    fake.ax_applications[kPid] = app;
    place(*window, kFrame);
    app->set("AXWindows", std::vector<AxElementPtr>{window});
    app->kids.clear();  // the application's children are not walked
  }
  static void place(FakeElement& e, Rect r) {
    e.set("AXPosition", Point{r.x, r.y});
    e.set("AXSize", Size{r.width, r.height});
  }
  std::vector<json> serve(const std::string& input) {
    return helper_test::headers(helper_test::serve_input(capture, input, helper::desktop_handlers(fake.desktop())));
  }
  json snapshot(std::string extra = "") {
    const auto replies = serve(R"({"cmd":"semantic_snapshot","window":7,"generation":3)" + extra + "}\n");
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? json() : replies[0];
  }
  helper_test::OutputCapture capture;
};

const json* node_at(const json& reply, std::string_view path) {
  for (const auto& n : reply["nodes"]) {
    if (n["path"] == path) return &n;
  }
  return nullptr;
}

TEST(SemanticSnapshot, FlattensTheTreeInPreOrderWithPathsAndIds) {
  Scene s;
  s.window->set("AXTitle", std::string("Main"));
  auto b1 = s.window->add("AXButton", "OK");
  b1->actions = std::vector<std::string>{"AXPress", "AXPress", "AXFrobnicate", "AXShowMenu"};
  b1->set("AXEnabled", true);
  b1->set("AXHelp", std::string("Confirms\0 it", 12));
  s.window->add("AXButton", "Cancel");
  auto group = s.window->add("AXGroup");
  group->add("AXCheckBox", "Bold")->set("AXValue", 1.0);
  group->add("")->set("AXDescription", std::string("nameless"));

  const json r = s.snapshot(R"(,"request_id":"abc")");
  EXPECT_EQ(r["type"], "semantic_snapshot");
  EXPECT_EQ(r["protocol"], 1);
  EXPECT_EQ(r["generation"], 3);
  EXPECT_EQ(r["target"], (json{{"window", 7}}));
  EXPECT_EQ(r["request_id"], "abc");
  EXPECT_EQ(r["truncated"], false);
  EXPECT_EQ(r["guarded_semantics"], 1);
  const auto& nodes = r["nodes"];
  ASSERT_EQ(nodes.size(), 6u);
  std::vector<std::string> paths;
  for (const auto& n : nodes) {
    paths.push_back(n["path"]);
    EXPECT_EQ(n.size(), 12u);
    EXPECT_TRUE(std::string(n["id"]).size() == 32 &&
                std::string(n["id"]).find_first_not_of("0123456789abcdef") == std::string::npos);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"window", "window/button[1]", "window/button[2]", "window/group[1]",
                                             "window/group[1]/checkbox[1]", "window/group[1]/[1]"}));
  EXPECT_EQ(r["root"], nodes[0]["id"]);
  EXPECT_TRUE(nodes[0]["parent"].is_null());
  EXPECT_EQ(nodes[1]["parent"], nodes[0]["id"]);
  EXPECT_EQ(nodes[0]["children"], (json{nodes[1]["id"], nodes[2]["id"], nodes[3]["id"]}));
  EXPECT_EQ(nodes[1]["role"], "axbutton");
  EXPECT_EQ(nodes[1]["name"], "OK");
  EXPECT_EQ(nodes[1]["actions"], (json{"press", "show menu"}));
  EXPECT_EQ(nodes[1]["states"], (json{"enabled"}));
  EXPECT_EQ(nodes[1]["description"], "Confirms it");
  EXPECT_EQ(nodes[4]["value"], 1.0);  // a number stays a number
  EXPECT_EQ(nodes[5]["name"], "nameless");
  EXPECT_EQ(nodes[0]["bounds"], (json{{"x", 100.0}, {"y", 50.0}, {"width", 400.0}, {"height", 300.0}}));
  EXPECT_TRUE(nodes[1]["bounds"].is_null());
  const auto& st = s.capture.state().semantic;
  EXPECT_EQ(st.semanticBindings.size(), 6u);
  EXPECT_EQ(st.semanticBindings.at(nodes[1]["id"]).actions.at("press"), "AXPress");
  ASSERT_EQ(st.semanticContext.size(), 1u);  // the window
  EXPECT_EQ(st.semanticContext[0].name, "Main");
}

TEST(SemanticSnapshot, LimitsOnChildrenDepthNodesAndActions) {
  {
    Scene s;
    for (int i = 0; i < 300; ++i) s.window->add("AXButton");
    const json r = s.snapshot();
    EXPECT_EQ(r["nodes"].size(), 257u);
    EXPECT_EQ(r["truncated"], true);
    EXPECT_NE(node_at(r, "window/button[256]"), nullptr);
  }
  {
    Scene s;
    auto e = s.window;
    for (int i = 0; i < 50; ++i) e = e->add("AXGroup");
    const json r = s.snapshot();
    EXPECT_EQ(r["nodes"].size(), 49u);  // levels 0 to 48
    EXPECT_EQ(r["truncated"], true);
    EXPECT_EQ(r["nodes"][48]["children"], json::array());
  }
  {
    Scene s;
    for (int i = 0; i < 30; ++i) {
      auto g = s.window->add("AXGroup");
      for (int j = 0; j < 19; ++j) g->add("AXButton");
    }  // 1 + 600 elements
    const json r = s.snapshot();
    EXPECT_EQ(r["nodes"].size(), 512u);
    EXPECT_EQ(r["truncated"], true);
    EXPECT_EQ(r["nodes"][0]["path"], "window");
  }
  {
    Scene s;
    auto b = s.window->add("AXButton");
    std::vector<std::string> names(32, "AXUnknown");
    names.push_back("AXPress");  // the 33rd name is never looked at
    b->actions = names;
    EXPECT_EQ(s.snapshot()["nodes"][1]["actions"], json::array());
  }
}

TEST(SemanticSnapshot, SecureAndEditableFields) {
  Scene s;
  auto password = s.window->add("AXTextField", "Password");
  password->set("AXSubrole", std::string("AXSecureTextField"));
  password->set("AXValue", std::string("hunter2"));
  password->settables["AXValue"] = true;
  auto readable = s.window->add("AXTextField", "Name");
  const std::string long_value(300, 'n');
  readable->set("AXValue", long_value + std::string("\0x", 2));
  readable->settables["AXValue"] = true;
  readable->actions = std::vector<std::string>{"AXConfirm"};
  auto huge = s.window->add("AXTextArea", "Notes");
  huge->set("AXValue", std::string(5000, 'h'));
  huge->settables["AXValue"] = true;
  auto role_pw = s.window->add("AXPasswordField");
  role_pw->set("AXValue", std::string("secret"));

  const json r = s.snapshot();
  const auto* pw = node_at(r, "window/textfield[1]");
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ((*pw)["secure"], true);
  EXPECT_EQ((*pw)["value"], "redacted");
  EXPECT_EQ((*node_at(r, "window/passwordfield[1]"))["value"], "redacted");
  const auto* name = node_at(r, "window/textfield[2]");
  EXPECT_EQ((*name)["value"], long_value + std::string("\0x", 2));  // whole, NUL kept
  EXPECT_EQ((*name)["actions"], (json{"activate", "set value"}));
  const auto* notes = node_at(r, "window/textarea[1]");
  EXPECT_EQ((*notes)["value"], std::string(256, 'h'));
  EXPECT_EQ((*notes)["actions"], json::array());
  const auto& st = s.capture.state().semantic;
  ASSERT_EQ(st.semanticDrafts.size(), 1u);
  EXPECT_EQ(st.semanticDrafts[0].first.get(), readable.get());
  EXPECT_TRUE(st.semanticUnreadableDraft);
}

TEST(SemanticSnapshot, OddReadsGiveTheDefaults) {
  Scene s;
  auto b = s.window->add("AXButton");
  b->attributes["AXTitle"] = std::unexpected(AxError::Failed);
  b->attributes["AXEnabled"] = std::optional<helper::platform::AxValue>(std::string("yes"));  // not a number
  b->actions = std::unexpected(AxError::Failed);
  b->set("AXValue", helper::platform::AxOther{"<thing>"});
  b->set("AXPosition", Point{1, 2});
  b->set("AXSize", Size{-5, 10});
  auto odd = s.window->add("AXImage");
  odd->set("AXPosition", Point{std::numeric_limits<double>::quiet_NaN(), INFINITY});
  odd->set("AXSize", Size{1, 1});
  odd->set("AXChildren", std::string("not a list"));
  odd->add("AXButton");
  const json r = s.snapshot();
  const auto& n = r["nodes"][1];
  EXPECT_EQ(n["name"], "");
  EXPECT_EQ(n["states"], json::array());
  EXPECT_EQ(n["actions"], json::array());
  EXPECT_TRUE(n["value"].is_null());
  EXPECT_EQ(n["bounds"], (json{{"x", 1.0}, {"y", 2.0}, {"width", 0.0}, {"height", 10.0}}));
  EXPECT_TRUE(r["nodes"][2]["bounds"]["x"].is_null());
  EXPECT_EQ(r["nodes"].size(), 3u);  // a children value that is not a list means none
}

TEST(SemanticSnapshot, RequestIdsAreNormalisedText) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"(,"request_id":12)", "12"},
      {R"(,"request_id":"a\u0000b")", "ab"},
      {R"(,"request_id":")" + std::string(300, 'r') + "\"", std::string(256, 'r')},
      {"", ""},
  };
  for (const auto& [member, expected] : cases) {
    Scene s;
    EXPECT_EQ(s.snapshot(member)["request_id"], expected) << member;
  }
}

TEST(SemanticSnapshot, FailureCodesAndTheStateTheyLeave) {
  Scene s;
  s.window->add("AXButton");
  auto replies = s.serve(R"({"cmd":"semantic_snapshot","window":7,"generation":5})"
                         "\n"
                         R"({"cmd":"semantic_snapshot","window":0,"generation":6})"
                         "\n"
                         R"({"cmd":"semantic_snapshot","window":7})"
                         "\n"
                         R"({"cmd":"semantic_snapshot","window":7,"generation":-1})"
                         "\n"
                         R"({"cmd":"semantic_snapshot","window":9,"generation":6})"
                         "\n");
  ASSERT_EQ(replies.size(), 5u);
  for (std::size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(replies[i]["type"], "semantic_status");
    EXPECT_EQ(replies[i]["reason"], "target_window_unavailable");
  }
  const auto& st = s.capture.state().semantic;
  EXPECT_EQ(st.semanticGeneration, 5);  // the earlier snapshot stays usable
  EXPECT_EQ(st.semanticBindings.size(), 2u);

  Scene untrusted;
  untrusted.fake.accessibility = false;
  replies = untrusted.serve(R"({"cmd":"semantic_snapshot","window":0})"
                            "\n");
  EXPECT_EQ(replies.at(0)["reason"], "accessibility_not_granted");
}

TEST(SemanticSnapshot, TwoWindowsWithinThreePointsAreAmbiguous) {
  for (const auto& [twin_frame, type] : std::vector<std::pair<Rect, std::string>>{
           {{102.9, 50, 401, 297.1}, "semantic_status"},
           {{103, 50, 400, 300}, "semantic_snapshot"}}) {  // exactly 3 points off no longer matches
    Scene s;
    auto twin = s.app->add("AXWindow");
    Scene::place(*twin, twin_frame);
    s.app->set("AXWindows", std::vector<AxElementPtr>{s.window, twin});
    EXPECT_EQ(s.snapshot()["type"], type);
  }
}

TEST(SemanticSnapshot, AnApplicationThatStopsAnsweringCostsOneTimedOutCall) {
  Scene s;
  for (int i = 0; i < 20; ++i) s.window->add("AXButton")->add("AXImage");
  s.window->set("AXTitle", std::string("Main"));
  s.window->log->time_outs_left = 0;
  // The window's title and role answer; from its subrole on, nothing does.
  s.window->attributes["AXSubrole"] = std::unexpected(AxError::TimedOut);
  s.window->log->calls.clear();
  const json r = s.snapshot();
  EXPECT_EQ(r["nodes"].size(), 1u);  // the root, with the defaults
  EXPECT_EQ(r["nodes"][0]["name"], "");
  std::size_t after = 0;
  bool seen = false;
  for (const auto& c : s.window->log->calls) {
    if (seen) ++after;
    if (c == "app/1.attr:AXSubrole") seen = true;
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(after, 0u);
  // What the walk did not read is left out, and the reply says why.
  EXPECT_EQ(r["truncated"], true);
  EXPECT_EQ(r["partial"], true);
  EXPECT_EQ(r["partial_reason"], "application_not_responding");
}

// A whole snapshot says it is whole, and one cut by the node limit alone is truncated but not
// partial: every element it lists was read.
TEST(SemanticSnapshot, AWholeOrLimitedSnapshotIsNotPartial) {
  for (const int buttons : {3, 600}) {
    Scene s;
    for (int i = 0; i < buttons; ++i) s.window->add("AXGroup")->add("AXButton");
    const json r = s.snapshot();
    EXPECT_EQ(r["partial"], false) << buttons;
    EXPECT_FALSE(r.contains("partial_reason")) << buttons;
    EXPECT_EQ(r["truncated"], buttons > 255) << buttons;
  }
}

// The walk reads no more of an element's children than it can keep: of 10,000 only the 256 it may
// list; once 512 nodes are out, and below the deepest level, only how many there are, to mark
// what is left out.
TEST(SemanticSnapshot, ChildrenAreReadNoFurtherThanTheWalkKeeps) {
  {
    Scene s;
    for (int i = 0; i < 10000; ++i) s.window->add("AXButton");
    const json r = s.snapshot();
    EXPECT_EQ(r["nodes"].size(), 257u);
    EXPECT_EQ(r["truncated"], true);
    EXPECT_EQ(s.window->log->children_given, 256u);
  }
  {
    Scene s;
    for (int i = 0; i < 60; ++i) {
      auto g = s.window->add("AXGroup");
      for (int j = 0; j < 19; ++j) g->add("AXButton");
    }  // 1 + 1,200 elements
    const json r = s.snapshot();
    EXPECT_EQ(r["nodes"].size(), 512u);
    EXPECT_EQ(r["truncated"], true);
    // The 26th group, whose first button is the 503rd node, is asked for the 10 the walk can
    // keep; then the 512th node, its group and the window are asked only how many they have.
    const auto& calls = s.window->log->calls;
    EXPECT_NE(std::find(calls.begin(), calls.end(), "app/1/26.children:0+10"), calls.end());
    const auto last = std::find(calls.begin(), calls.end(), "app/1/26/10.children:0+0");
    ASSERT_NE(last, calls.end());
    EXPECT_EQ(std::vector<std::string>(last, calls.end()),
              (std::vector<std::string>{"app/1/26/10.children:0+0", "app/1/26.children:10+0", "app/1.children:26+0"}));
    // Every node but the root was handed out once, and beyond them at most one slice of 32 that
    // the walk did not reach the end of (here the window's groups 27 to 32).
    EXPECT_LE(s.window->log->children_given, 511u + 31u);
  }
  {
    Scene s;
    auto e = s.window;
    for (int i = 0; i < 50; ++i) e = e->add("AXGroup");
    for (int i = 0; i < 100; ++i) e->add("AXButton");
    const json r = s.snapshot();
    EXPECT_EQ(r["nodes"].size(), 49u);
    EXPECT_EQ(r["truncated"], true);
    EXPECT_EQ(s.window->log->children_given, 48u);  // one group a level, down to level 48
  }
}

// Looking the window up stops at the first read that runs out of time: the windows not yet read
// might be the same frame, so none is taken, and none is asked. The status says that the
// application did not answer, how long it was given, and to ask again.
TEST(SemanticSnapshot, AWindowLookupThatRunsOutOfTimeSaysTheApplicationDidNotAnswer) {
  Scene s;
  auto twin = s.app->add("AXWindow");
  twin->label = "twin";
  Scene::place(*twin, {600, 50, 400, 300});
  s.app->set("AXWindows", std::vector<AxElementPtr>{twin, s.window});
  twin->attributes["AXPosition"] = std::unexpected(AxError::TimedOut);
  const json r = s.snapshot(R"(,"request_id":"r1")");
  EXPECT_EQ(r["type"], "semantic_status");
  EXPECT_EQ(r["request_id"], "r1");
  EXPECT_EQ(r["granted"], false);
  EXPECT_EQ(r["reason"], "application_not_responding");
  const std::string detail = r.value("detail", "");
  EXPECT_NE(detail.find("nothing for 5 s"), std::string::npos) << detail;
  EXPECT_NE(detail.find("within 60 s"), std::string::npos) << detail;
  EXPECT_NE(detail.find("ask again"), std::string::npos) << detail;
  for (const auto& call : s.window->log->calls) EXPECT_NE(call.rfind("app/1.attr:", 0), 0u) << call;
  // A window that is not there is still unavailable, with no sentence added.
  Scene without;
  without.fake.window_entries.clear();
  const json gone = without.snapshot();
  EXPECT_EQ(gone["reason"], "target_window_unavailable");
  EXPECT_FALSE(gone.contains("detail"));
}

}  // namespace
