// The watch's view of the focus through the accessibility tree, the text field being edited, the
// structural paths of elements and the clipboard, over the scripted desktop.
#include <gtest/gtest.h>

#include "helper/platform/fake/fake_accessibility.h"
#include "helper/platform/fake/fake_desktop.h"
#include "helper/platform/fake/fake_watch.h"
#include "helper/watch.h"
#include "helper_harness.h"
#include "tests/support/fake_clock.h"

namespace {

using helper::platform::AxElementPtr;
using helper::platform::ContentWindow;
using helper::platform::FrontApplication;
using helper::platform::OwningApplication;
using helper::platform::Point;
using helper::platform::Rect;
using helper::platform::ShareableContent;
using helper::platform::Size;
using helper::platform::WatchEvent;
using helper::platform::WatchEventType;
using helper::platform::fake::fake_element;
using helper::platform::fake::FakeElement;
using helper::platform::fake::FeedStep;
using nlohmann::json;

// Runs the desktop watch against scripted fakes and checks the messages it sends about the front
// application, typing, keys, committed fields and the clipboard. The fixture builds one
// application with one window; a test adjusts that, then run() feeds timed steps, each with an
// optional event and an optional action, and returns the captured message headers. Actions change
// the same fakes the watch reads, so the order of the steps decides what it can see. Window
// matching and element paths are plain functions and are tested directly from tables.
constexpr std::int32_t kPid = 42;
// Used both for the window's accessibility attributes and for its entry in the window list. The
// two are matched by exact equality, so they have to share this value.
const Rect kFrame{100, 50, 400, 300};

// In these tests codes 0 and 1 come out as typing, while 36 (Enter) and 48 (Tab) come out as key
// messages and can commit a field.
WatchEvent key(std::uint16_t code) { return WatchEvent{.type = WatchEventType::KeyDown, .key_code = code}; }

// Keeps the order of the messages. The type is tested first because a message of another type may
// have no kind, and a const json must not be indexed with an absent key.
std::vector<json> of_kind(const std::vector<json>& messages, std::string_view kind) {
  std::vector<json> out;
  for (const auto& m : messages) {
    if (m["type"] == "activity" && m["kind"] == kind) out.push_back(m);
  }
  return out;
}

// An application whose focused window holds a text field and a password field; the window list
// has the window once.
struct FocusScene : testing::Test {
  clocks::FakeClock clock{true};
  // Declared after the clock it refers to, so it is destroyed before it.
  clocks::ScopedClock use_clock{clock};
  helper_test::OutputCapture capture;
  helper::platform::fake::FakeDesktop desktop;
  helper::platform::fake::FakeWatchDesktop watch_desktop;
  std::shared_ptr<FakeElement> app = fake_element("AXApplication", "app");
  std::shared_ptr<FakeElement> window = app->add("AXWindow", "Doc");
  std::shared_ptr<FakeElement> group = window->add("AXGroup");
  std::shared_ptr<FakeElement> name = group->add("AXTextField", "Name");
  std::shared_ptr<FakeElement> password = group->add("AXTextField", "Password");

  FocusScene() {
    watch_desktop.set_front(FrontApplication{.pid = kPid, .name = "Editor", .bundle = "org.example.editor"});
    // The same pid links the front application, this accessibility tree and the owner in the
    // window list; a different one in any of them would break the match.
    desktop.ax_applications[kPid] = app;
    window->set("AXPosition", Point{kFrame.x, kFrame.y});
    window->set("AXSize", Size{kFrame.width, kFrame.height});
    // The window has the focus from the start, but no element does until a test calls focus().
    app->set("AXFocusedWindow", AxElementPtr(window));
    name->set("AXValue", std::string("draft"));
    // The role stays that of an ordinary text field, so the subrole is what marks this one as
    // secure.
    password->set("AXSubrole", std::string("AXSecureTextField"));
    // A real value is present, so that a read of it would have something to leak and would show in
    // the call log.
    password->set("AXValue", std::string("hunter2"));
    desktop.content = ShareableContent{.windows = {ContentWindow{.id = 7,
                                                                 .frame = kFrame,
                                                                 .on_screen = true,
                                                                 .title = "Doc",
                                                                 .application = OwningApplication{kPid, "Editor"}}}};
  }
  // Only sets the attribute. No event goes with it, so the watch has to notice the move by reading
  // the tree.
  void focus(const std::shared_ptr<FakeElement>& element) { app->set("AXFocusedUIElement", AxElementPtr(element)); }

  std::vector<json> run(const std::vector<FeedStep>& steps) {
    // All steps are queued before the watch starts. The feed must be drained before stop(), or
    // later steps might not be seen, and the watch must have finished before the capture is read,
    // or its last messages might be missing.
    auto script = watch_desktop.feed();
    for (const auto& s : steps) script->push(s);
    auto watch = std::make_shared<helper::DesktopWatch>(desktop.desktop(), watch_desktop);
    watch->start();
    script->wait_drained();
    watch->stop("stop_watch");
    watch->wait_finished();
    return helper_test::headers(capture.messages());
  }
};

TEST_F(FocusScene, TheFocusedWindowIsFoundByItsFrameAndTitle) {
  // One step without an event is enough: the front application is reported without any input.
  const auto apps = of_kind(run({{.at = 1}}), "app");
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0]["window"], 7);
  EXPECT_EQ(apps[0]["title"], "Doc");
  EXPECT_EQ(apps[0]["bundle"], "org.example.editor");
}

TEST(WatchWindowId, OnlyOneMatchingWindowGivesItsNumber) {
  // The defaults describe an ordinary window of the expected process, so a row spells out the pid
  // or layer only where that is what rules the window out.
  const auto w = [](std::uint32_t id, Rect frame, std::string title, std::int32_t pid = kPid, std::int64_t layer = 0) {
    return ContentWindow{.id = id,
                         .frame = frame,
                         .on_screen = true,
                         .layer = layer,
                         .title = std::move(title),
                         .application = OwningApplication{pid, "Editor"}};
  };
  // Process, layer and exact frame select the candidates, and the title matters only when several
  // remain. With windows 7 "Doc" and 8 "Other", the title "Doc" leaves 7; with "A" and "B" it
  // leaves neither, so the answer is 0. A single candidate wins even under another title, as 7 "A"
  // does.
  const struct {
    std::vector<ContentWindow> windows;
    std::string title;
    std::uint32_t expected;
  } cases[] = {
      {{w(7, kFrame, "Doc")}, "Doc", 7},
      {{w(7, kFrame, "Doc"), w(8, kFrame, "Doc")}, "Doc", 0},    // two of one frame and title
      {{w(7, kFrame, "Doc"), w(8, kFrame, "Other")}, "Doc", 7},  // the title decides
      {{w(7, kFrame, "A"), w(8, kFrame, "B")}, "Doc", 0},        // no title matches: both stay
      {{w(7, kFrame, "A")}, "Doc", 7},                           // one candidate whatever its title
      {{w(7, {100, 50, 400, 301}, "Doc")}, "Doc", 0},            // frames must be equal
      {{w(7, kFrame, "Doc", 43)}, "Doc", 0},                     // another process
      {{w(7, kFrame, "Doc", kPid, 3)}, "Doc", 0},                // not an ordinary window
      {{w(7, kFrame, "Doc"), w(8, kFrame, "Doc")}, "", 0},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(helper::watch_window_id(kPid, kFrame, cases[i].title, cases[i].windows), cases[i].expected) << i;
  }
}

TEST_F(FocusScene, TwoWindowsOfOneFrameAndTitleGiveWindowZero) {
  // The copy shares frame, title, owner and layer, and just the id is changed to 8. Nothing can
  // then tell the two apart, so the number is 0, while the title is still reported.
  desktop.content->windows.push_back(desktop.content->windows[0]);
  desktop.content->windows.back().id = 8;
  const auto apps = of_kind(run({{.at = 1}}), "app");
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0]["window"], 0);
  EXPECT_EQ(apps[0]["title"], "Doc");
}

TEST_F(FocusScene, WithoutTrustOnlyTheApplicationIsKnown) {
  // The tree and its focused field stay in place, so the empty title and the absent commit show
  // that they are not used without trust.
  desktop.accessibility = false;
  focus(name);
  const auto messages = run({{.at = 1, .event = key(0)}, {.at = 2, .event = key(36)}, {.at = 3}});
  const auto apps = of_kind(messages, "app");
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0]["window"], 0);
  EXPECT_EQ(apps[0]["title"], "");
  EXPECT_TRUE(of_kind(messages, "field_commit").empty());
  EXPECT_EQ(messages[0]["accessibility"], false);
}

// The application handles Tab (its focus moves on) just before a tick, and the Tab's own event is
// waiting when the tick comes: the key is reported first, then the one commit it causes. The
// times are exact binary fractions of a second, so the tick and the key's arrival coincide.
TEST_F(FocusScene, AKeyThatMovesTheFocusComesBeforeTheCommitItCauses) {
  focus(name);
  // 0.9921875 is 127/128, so the focus moves 1/128 of a second before the moment at which the tick
  // and the Tab meet.
  const auto messages = run({
      {.at = 0.375, .event = key(0)},
      {.at = 0.9921875, .action = [&] { focus(password); }},
      {.at = 1.0, .event = key(48)},
      {.at = 1.5},
  });
  // Application messages are left out, since they are not caused by the keys whose order matters
  // here.
  std::vector<std::string> order;
  for (const auto& m : messages) {
    if (m["type"] == "activity" && m["kind"] != "app") order.push_back(m["kind"]);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"typing", "key", "field_commit"}));
  const auto commits = of_kind(messages, "field_commit");
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0]["value"], "draft");
  // The target is the field that was left, although the password field has the focus by the time
  // the commit goes out.
  EXPECT_EQ(commits[0]["target"]["name"], "Name");
}

// Each step below the window is the role in lower case without its prefix, with a number that
// counts siblings of that role from 1. The third child of the group is its second button, so it
// ends in button[2]. An element that cannot be placed this way gives "unresolved".
TEST(WatchPath, StructuralPaths) {
  auto app = fake_element("AXApplication", "app");
  auto window = app->add("AXWindow", "w");
  // Sits beside the window, so climbing from it reaches the application without passing a window.
  auto orphan = app->add("AXButton", "under the application");
  auto group = window->add("AXGroup");
  group->add("AXButton");
  group->add("AXTextField");
  auto third = group->add("AXButton");  // the third child, the second button
  auto field = group->add("AXTextField");
  auto lone = window->add("AXStaticText");
  // Each call hangs a new branch of nested groups under the window. The window already has two
  // groups when the table is built, so chain(12) starts at group[3]. Its path has twelve steps
  // below the window, the deepest that resolves; chain(13) is one too many.
  const auto chain = [&](int depth) {
    std::shared_ptr<FakeElement> e = window;
    for (int i = 0; i < depth; ++i) e = e->add("AXGroup");
    return e;
  };
  // Must be created before the table calls chain(), because it takes the place of group[2] in the
  // numbering.
  auto nameless = window->add("AXGroup");
  // With an empty role this child cannot be counted, so the button after it has no certain number.
  nameless->add("")->set("AXRole", std::string(""));
  auto after_nameless = nameless->add("AXButton");
  auto detached = fake_element("AXButton", "detached");
  const struct {
    std::shared_ptr<FakeElement> element;
    std::string path;
  } cases[] = {
      {window, "window"},
      {orphan, "unresolved"},
      {third, "window/group[1]/button[2]"},
      {field, "window/group[1]/textfield[2]"},
      {lone, "window/statictext[1]"},
      {chain(12),
       "window/group[3]/group[1]/group[1]/group[1]/group[1]/group[1]/group[1]/group[1]/group[1]/group[1]/group[1]/"
       "group[1]"},
      {chain(13), "unresolved"},
      {after_nameless, "unresolved"},  // an earlier sibling without a role
      {detached, "unresolved"},
  };
  for (const auto& c : cases) EXPECT_EQ(helper::watch_path(*c.element), c.path) << c.element->label;
}

TEST_F(FocusScene, AFieldIsCommittedOnceUntilItChanges) {
  focus(name);
  // Three keys here could commit, but only two do. Enter at 1.2 commits "draft", Enter at 3.0
  // finds the value unchanged, and Tab at 5.0 commits "draft 2" although the focus never moves.
  const auto messages = run({
      {.at = 1.0, .event = key(0)},
      {.at = 1.1, .event = key(1)},
      {.at = 1.2, .event = key(36)},  // Enter commits
      {.at = 2.0},
      {.at = 3.0, .event = key(36)},  // still focused, unchanged: nothing to commit
      {.at = 4.0, .action = [&] { name->set("AXValue", std::string("draft 2")); }},
      {.at = 5.0, .event = key(48)},  // changed since: tracked again and committed by Tab
      {.at = 6.0},
  });
  const auto commits = of_kind(messages, "field_commit");
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[0]["value"], "draft");
  EXPECT_EQ(commits[0]["secure"], false);
  // The bounds are null because the fixture gives the field no position or size. It is the first
  // text field of the group, hence textfield[1].
  EXPECT_EQ(
      commits[0]["target"],
      json({{"role", "textfield"}, {"name", "Name"}, {"bounds", nullptr}, {"path", "window/group[1]/textfield[1]"}}));
  EXPECT_EQ(commits[1]["value"], "draft 2");
  // The typing burst goes out before the commit it belongs to, with the field as its target.
  std::vector<std::string> order;
  for (const auto& m : messages) {
    if (m["type"] == "activity" && m["kind"] != "app") order.push_back(m["kind"]);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"typing", "key", "field_commit", "key", "key", "field_commit"}));
  EXPECT_EQ(of_kind(messages, "typing")[0]["target"]["name"], "Name");
}

TEST_F(FocusScene, MovingTheFocusCommitsAndASecureFieldIsNeverRead) {
  focus(name);
  // Leaving the name field commits "draft" without a key having been typed. Removing the focus
  // attribute at 3.0 then commits the password field, and Enter at 5.0 adds nothing, which makes
  // two commits.
  const auto messages = run({
      {.at = 1.0, .action = [&] { focus(password); }},
      {.at = 2.0, .event = key(0)},
      {.at = 3.0, .action = [&] { app->attributes.erase("AXFocusedUIElement"); }},
      {.at = 4.0, .action = [&] { focus(password); }},  // committed and focused again: not tracked again
      {.at = 5.0, .event = key(36)},
      {.at = 6.0},
  });
  const auto commits = of_kind(messages, "field_commit");
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[0]["value"], "draft");
  EXPECT_EQ(commits[1]["value"], "redacted");
  EXPECT_EQ(commits[1]["secure"], true);
  // A redacted value in the message would not prove that the field was left alone, so the log of
  // calls is searched for a read of it.
  for (const auto& call : app->log->calls) EXPECT_NE(call, password->label + ".attr:AXValue");
}

TEST_F(FocusScene, AFieldStillEditedWhenTheWatchStopsIsNotCommitted) {
  focus(name);
  // The field holds a value and a key was typed in it, but no Enter, Tab or focus move follows,
  // and stopping must not count as one.
  EXPECT_TRUE(of_kind(run({{.at = 1.0, .event = key(0)}, {.at = 2.0}}), "field_commit").empty());
}

TEST_F(FocusScene, AWindowChangeCommitsWithTheOldFocus) {
  focus(name);
  // Only the title changes; the focused element stays the same. The commit still goes out, and
  // under the old title, because the text was entered in the window as it was then.
  const auto messages = run({
      {.at = 1.0, .action = [&] { window->set("AXTitle", std::string("Doc 2")); }},
      {.at = 2.0},
  });
  const auto commits = of_kind(messages, "field_commit");
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0]["title"], "Doc");
  const auto apps = of_kind(messages, "app");
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[1]["title"], "Doc 2");
  EXPECT_EQ(apps[1]["window"], 7);  // the one window of that frame, though the list still says "Doc"
}

TEST_F(FocusScene, ClipboardChangesAreCountedAndNeverShown) {
  auto& clipboard = watch_desktop.clipboard_pasteboard;
  // This put takes change number 1, which is why the first reported change is number 2.
  clipboard.put({"text/plain"}, "before the start");  // not reported
  // Ten types are more than the eight a message lists.
  std::vector<std::string> many;
  for (int i = 0; i < 10; ++i) many.push_back("type/" + std::to_string(i));
  // The clipboard starts unreadable, so change 2 has types but neither a length nor a digest. From
  // 2.0 on it is readable. The text put at 3.0 is one character in two bytes and is reported as 2,
  // so chars counts bytes.
  const auto messages = run({
      {.at = 1.0,
       .action =
           [&] {
             clipboard.put({"UTF8_STRING", "TARGETS"}, "abc");
           }},
      {.at = 2.0,
       .action =
           [&] {
             clipboard.set_readable(true);
             clipboard.put({"UTF8_STRING"}, "abc");
           }},
      {.at = 3.0, .action = [&] { clipboard.put({"UTF8_STRING"}, "\xC3\xA9"); }},
      {.at = 4.0,
       .action =
           [&] {
             // The hint comes with an ordinary text type and still suppresses both length and
             // digest.
             clipboard.put({"UTF8_STRING", "x-kde-passwordManagerHint"}, "secret");
           }},
      {.at = 5.0, .action = [&] { clipboard.put({"org.nspasteboard.ConcealedType"}, "secret"); }},
      {.at = 6.0, .action = [&] { clipboard.put({"image/png"}); }},
      {.at = 7.0,
       .action =
           [&] {
             // The hint becomes the eleventh type, beyond the eight listed, yet the change must be
             // marked concealed, so the whole list has to be examined. A copy is extended because
             // the expected value is built from the original.
             auto with_hint = many;
             with_hint.push_back("org.nspasteboard.TransientType");
             clipboard.put(with_hint, "x");
           }},
      {.at = 8.0},
  });
  const auto changes = of_kind(messages, "clipboard");
  // Stops the test on a wrong count, since the loop below indexes the seven expected rows by
  // position.
  ASSERT_EQ(changes.size(), 7u);
  const json expected[] = {
      {{"change", 2}, {"types", {"UTF8_STRING", "TARGETS"}}},
      {{"change", 3},
       {"types", {"UTF8_STRING"}},
       {"chars", 3},
       {"sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}},
      {{"change", 4},
       {"types", {"UTF8_STRING"}},
       {"chars", 2},
       {"sha256", "4a99557e4033c3539de2eb65472017cad5f9557f7a0625a09f1c3f6e2ba69c4c"}},
      {{"change", 5}, {"types", {"UTF8_STRING", "x-kde-passwordManagerHint"}}, {"concealed", true}},
      {{"change", 6}, {"types", {"org.nspasteboard.ConcealedType"}}, {"concealed", true}},
      {{"change", 7}, {"types", {"image/png"}}, {"chars", 0}},
      {{"change", 8}, {"types", json(std::vector<std::string>(many.begin(), many.begin() + 8))}, {"concealed", true}},
  };
  // The fields common to activity messages are removed and the rest is compared as a whole. An
  // unexpected extra field, such as a digest on a concealed change, therefore fails too.
  for (std::size_t i = 0; i < changes.size(); ++i) {
    json got = changes[i];
    for (const char* common : {"type", "t", "kind", "window", "pid", "app", "application_id", "title"})
      got.erase(common);
    EXPECT_EQ(got, expected[i]) << i;
  }
}

}  // namespace
