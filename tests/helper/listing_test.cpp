// Window and display listing, identities and activation, over the scripted desktop.
#include "helper/listing.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "helper/desktop_handlers.h"
#include "helper/platform/fake/fake_desktop.h"
#include "helper_harness.h"

namespace {

using helper::platform::AccessibleWindow;
using helper::platform::CodeSigning;
using helper::platform::ContentDisplay;
using helper::platform::ContentWindow;
using helper::platform::OwningApplication;
using helper::platform::Rect;
using helper::platform::WindowEntry;
using helper::platform::fake::FakeDesktop;
using helper_test::headers;
using helper_test::serve_input;
using nlohmann::json;

// The defaults pass the listing's filter on visibility, layer and title, so a test changes just
// the property it is about. Passing `std::nullopt` for `app` makes a window without an owner.
ContentWindow window(std::uint32_t id, Rect frame, std::optional<OwningApplication> app, std::string title = "t") {
  return ContentWindow{.id = id,
                       .frame = frame,
                       .on_screen = true,
                       .layer = 0,
                       .title = std::move(title),
                       .application = std::move(app)};
}

// Each call runs the server on a new process state, but `fake` is the caller's, so its `calls` go
// on growing from one call to the next.
std::vector<json> serve(FakeDesktop& fake, const std::string& input) {
  return headers(serve_input(input, helper::desktop_handlers(fake.desktop())));
}

TEST(ListWindows, KeepsOnlyVisibleNamedWindowsOfLayerZeroAndAtLeastFortyPoints) {
  FakeDesktop fake;
  const OwningApplication app{42, "Editor"};
  auto off_screen = window(4, {0, 0, 400, 300}, app);
  off_screen.on_screen = false;
  auto menu = window(5, {0, 0, 400, 300}, app);
  menu.layer = 101;
  // Each window left out breaks a single condition, so a dropped check shows up as one extra id.
  // Windows 6 and 8 are the counterparts of 7: an application name or a title is enough, and only
  // lacking both excludes a window. At 39.5 and 39.9 points, sizes must not be rounded up before
  // they are compared with 40.
  fake.content = helper::platform::ShareableContent{
      .windows = {window(1, {0, 0, 40, 40}, app),                                // exactly the minimum
                  window(2, {0, 0, 39.5, 200}, app),                             // too narrow
                  window(3, {0, 0, 200, 39.9}, app),                             // too low
                  off_screen, menu, window(6, {10, 10, 300, 200}, app, ""),      // a name and no title
                  window(7, {10, 10, 300, 200}, OwningApplication{43, ""}, ""),  // neither
                  window(8, {-1440.5, 25.7, 800.9, 600.2}, std::nullopt, "Orphan")}};
  // Signing and launch time are looked up by pid, so they reach windows 1 and 6 through
  // application 42.
  fake.signings[42] = CodeSigning{.identifier = "editor", .team_identifier = "TEAM1"};
  fake.launch_times[42] = 1700000000.25;

  const auto replies = serve(fake, "{\"cmd\":\"list\"}\n");
  ASSERT_EQ(replies.size(), 1u);
  const json& rows = replies[0]["windows"];
  std::vector<int> ids;
  for (const auto& r : rows) ids.push_back(r["id"]);
  EXPECT_EQ(ids, (std::vector<int>{1, 6, 8}));
  // Numbers in JSON compare by value, so 40 and 40.0 are equal here; the comparison pins the set
  // of members and their values, not whether a number was written with a fraction.
  EXPECT_EQ(rows[0], (json{{"id", 1},
                           {"app", "Editor"},
                           {"title", "t"},
                           {"pid", 42},
                           {"application_id", "macos:TEAM1:editor"},
                           {"process_identity", "1700000000.25"},
                           {"x", 0},
                           {"y", 0},
                           {"width", 40},
                           {"height", 40},
                           {"scale", 1.0},
                           {"z", 0}}));
  EXPECT_EQ(rows[1]["title"], "");
  // Without an owner the members are still present, with 0 or an empty string, so a reader of the
  // reply need not test for them.
  EXPECT_EQ(rows[2]["pid"], 0);
  EXPECT_EQ(rows[2]["app"], "");
  EXPECT_EQ(rows[2]["application_id"], "");
  EXPECT_EQ(rows[2]["process_identity"], "");
  // Coordinates are cut towards zero, not rounded down: -1440.5 becomes -1440, where a floor would
  // give -1441. Likewise 25.7 → 25 and 800.9 → 800.
  EXPECT_EQ(rows[2]["x"], -1440);
  EXPECT_EQ(rows[2]["y"], 25);
  EXPECT_EQ(rows[2]["width"], 800);
  EXPECT_EQ(rows[2]["height"], 600);
}

TEST(ListWindows, ApplicationIdentityOncePerProcessLaunchTimePerWindow) {
  FakeDesktop fake;
  const OwningApplication app{42, "Editor"};
  fake.content = helper::platform::ShareableContent{
      .windows = {window(1, {0, 0, 100, 100}, app), window(2, {0, 0, 100, 100}, app)}};
  // No team identifier is set, so the identity falls back to the code's unique bytes, written as
  // two hexadecimal digits each: 0xab, 0x01 → "ab01".
  fake.signings[42] = CodeSigning{.identifier = "editor", .unique = std::vector<std::uint8_t>{0xab, 0x01}};
  const auto replies = serve(fake, "{\"cmd\":\"list\"}\n{\"cmd\":\"list\"}\n");
  ASSERT_EQ(replies.size(), 2u);
  for (const auto& row : replies[0]["windows"]) EXPECT_EQ(row["application_id"], "macos:adhoc:ab01");
  // Each listing looks at the code afresh: one look per process per listing.
  EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "code_signing:42"), 2);
  // Launch time is asked for each window: 2 windows × 2 listings = 4. No launch time is set here,
  // and the lookups are counted all the same.
  EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "launch_time:42"), 4);
}

TEST(ListWindows, ContentQueryFailureIsTheErrorReply) {
  FakeDesktop fake;
  // `std::unexpected` puts the content query into its error state, with no windows or displays to
  // read.
  fake.content = std::unexpected("The user declined TCCs for application, window, display capture");
  // Both commands depend on the same query, and each passes its text on unchanged in a general
  // error reply, not in an empty list. The failure of the first does not stop the server from
  // answering the second.
  EXPECT_EQ(
      serve(fake, "{\"cmd\":\"list\"}\n{\"cmd\":\"list_displays\"}\n"),
      (std::vector<json>{helper_test::error_reply("The user declined TCCs for application, window, display capture"),
                         helper_test::error_reply("The user declined TCCs for application, window, display capture")}));
}

TEST(ApplicationIdentity, FollowsTheSigningInformation) {
  // The rows follow the order of preference: a team identifier, then the system anchor, then the
  // unique bytes. An empty team identifier counts as none, which is why the anchored row gives
  // "macos:apple:". The adhoc row keeps leading zeros, 0x00, 0x0f → "000f", so different bytes
  // cannot run together into the same text. Without an identifier the result is empty even when a
  // team and unique bytes are known.
  const struct {
    std::optional<CodeSigning> signing;
    const char* identity;
  } cases[] = {
      {std::nullopt, ""},  // no process, unsigned or modified code
      {CodeSigning{.identifier = "com.maker.app", .team_identifier = "ABCDE12345"}, "macos:ABCDE12345:com.maker.app"},
      {CodeSigning{.identifier = "com.maker.app", .team_identifier = "", .anchored_to_system = true},
       "macos:apple:com.maker.app"},
      {CodeSigning{.identifier = "a.out", .unique = std::vector<std::uint8_t>{0x00, 0x0f, 0xf0, 0xff}},
       "macos:adhoc:000ff0ff"},
      {CodeSigning{.team_identifier = "ABCDE12345", .unique = std::vector<std::uint8_t>{1}}, ""},  // no identifier
      {CodeSigning{.identifier = "x"}, ""},  // nothing to pin it down
  };
  for (const auto& c : cases) {
    FakeDesktop fake;
    // For the row without signing information nothing is stored, so the lookup for pid 7 finds no
    // entry.
    if (c.signing) fake.signings[7] = *c.signing;
    EXPECT_EQ(helper::application_identity(fake, 7), c.identity);
  }
}

// The text serves as an identity, so the same launch time has to give the same characters each
// time. A whole number of seconds still gets ".0", and 0.1 stays "0.1" without the digits of its
// binary approximation.
TEST(ProcessIdentity, ShortestDecimalWithAFractionDigit) {
  const struct {
    double seconds;
    const char* text;
  } cases[] = {{1700000000.25, "1700000000.25"},
               {1700000000.0, "1700000000.0"},
               {1797254254.87, "1797254254.87"},
               {0.1, "0.1"},
               {0, "0.0"}};
  for (const auto& c : cases) EXPECT_EQ(helper::launch_time_text(c.seconds), c.text) << c.seconds;
  FakeDesktop fake;
  // An unknown launch time is an empty string, which keeps it apart from a real time of zero,
  // written "0.0".
  EXPECT_EQ(helper::process_identity(fake, 9), "");
}

TEST(ListDisplays, ScaleFromTheModeAndIdentityInUpperCase) {
  FakeDesktop fake;
  fake.content = helper::platform::ShareableContent{
      .displays = {ContentDisplay{.id = 1, .frame = {0, 0, 1440, 900}, .width = 1440, .height = 900},
                   ContentDisplay{.id = 2, .frame = {1440.7, -100.2, 1920, 1080}, .width = 1920, .height = 1080},
                   ContentDisplay{.id = 3, .frame = {0, 900, 800, 600}, .width = 800, .height = 600}}};
  // Scale is the mode's pixel width divided by the display's width in points: 2880 / 1440 = 2.0
  // and 2880 / 1920 = 1.5. Display 3 has no mode on purpose and gets 2.0 as the fallback.
  fake.mode_pixel_widths = {{1, 2880}, {2, 2880}};
  // Only display 1 has an identifier. Its bytes are printed in the order stored, in groups of 4,
  // 2, 2, 2 and 6; the other two displays report an empty identity and are still listed.
  fake.uuids[1] = {0x37, 0x5e, 0xa2, 0x0b, 0x00, 0x01, 0xfa, 0xce, 0x80, 0x00, 0xde, 0xad, 0xbe, 0xef, 0x12, 0x34};
  const auto replies = serve(fake, "{\"cmd\":\"list_displays\"}\n");
  ASSERT_EQ(replies.size(), 1u);
  // Display origins are cut towards zero as window origins are: 1440.7 → 1440 and -100.2 → -100.
  EXPECT_EQ(replies[0], (json{{"type", "displays"},
                              {"displays",
                               {{{"id", 1},
                                 {"x", 0},
                                 {"y", 0},
                                 {"width", 1440},
                                 {"height", 900},
                                 {"scale", 2.0},
                                 {"display_identity", "375EA20B-0001-FACE-8000-DEADBEEF1234"}},
                                {{"id", 2},
                                 {"x", 1440},
                                 {"y", -100},
                                 {"width", 1920},
                                 {"height", 1080},
                                 {"scale", 1.5},
                                 {"display_identity", ""}},
                                {{"id", 3},
                                 {"x", 0},
                                 {"y", 900},
                                 {"width", 800},
                                 {"height", 600},
                                 {"scale", 2.0},
                                 {"display_identity", ""}}}}}));
}

TEST(WindowBounds, OnlyAWholeEntryForThatWindowCounts) {
  const struct {
    std::optional<WindowEntry> entry;
    bool found;
  } cases[] = {
      {std::nullopt, false},
      {WindowEntry{.number = 5, .bounds = Rect{1, 2, 3, 4}, .owner_pid = 9}, true},
      {WindowEntry{.number = 6, .bounds = Rect{1, 2, 3, 4}, .owner_pid = 9}, false},  // another window
      {WindowEntry{.bounds = Rect{1, 2, 3, 4}, .owner_pid = 9}, false},
      {WindowEntry{.number = 5, .owner_pid = 9}, false},
      {WindowEntry{.number = 5, .bounds = Rect{1, 2, 3, 4}}, false},
  };
  for (const auto& c : cases) {
    FakeDesktop fake;
    // The entry is stored under 5 whatever its own number says, so the lookup can hand back an
    // entry for window 6 or one with no number. The result must then be nothing, since a frame or
    // pid from another window would misplace input. Missing bounds or a missing owner reject the
    // entry in the same way.
    if (c.entry) fake.window_entries[5] = *c.entry;
    const auto bounds = helper::window_bounds(fake, 5);
    ASSERT_EQ(bounds.has_value(), c.found);
    if (bounds) {
      EXPECT_EQ(bounds->frame, (Rect{1, 2, 3, 4}));
      EXPECT_EQ(bounds->pid, 9);
    }
  }
}

TEST(Activate, RefusesWithoutTrustOrWindowAndRaisesOnlyAMatchingWindow) {
  const json not_granted = {{"type", "activate"}, {"ok", false}, {"error", "accessibility_not_granted"}};
  const json gone = {{"type", "activate"}, {"ok", false}, {"error", "window_gone"}};
  const json ok = {{"type", "activate"}, {"ok", true}};
  {
    FakeDesktop fake;
    fake.accessibility = false;
    fake.window_entries[5] = WindowEntry{.number = 5, .bounds = Rect{100, 200, 800, 600}, .owner_pid = 9};
    // Window 77 does not exist, yet its error is the missing permission: that check comes before
    // the window lookup. Once access is granted below, the same id gives `window_gone`.
    EXPECT_EQ(serve(fake, "{\"cmd\":\"activate\",\"id\":5}\n{\"cmd\":\"activate\",\"id\":77}\n"),
              (std::vector<json>{not_granted, not_granted}));
    // A refusal has no side effects: nothing was raised or activated.
    EXPECT_TRUE(fake.calls.empty());
    fake.accessibility = true;
    EXPECT_EQ(serve(fake, "{\"cmd\":\"activate\",\"id\":77}\n"), std::vector<json>{gone});
  }
  // `raised` says whether handle 2, the shifted window, is the one raised. A position less than 3
  // points off still matches, to allow for a window that moved a little between the two readings:
  // 2.99 matches and 3 does not.
  const struct {
    double moved;  // since the frame was read
    bool raised;
  } cases[] = {{0, true}, {2, true}, {2.99, true}, {3, false}, {40, false}};
  for (const auto& c : cases) {
    FakeDesktop fake;
    fake.window_entries[5] = WindowEntry{.number = 5, .bounds = Rect{100, 200, 800, 600}, .owner_pid = 9};
    // Handle 3 always matches exactly but comes after handle 2. While handle 2 is within the
    // tolerance it wins by order, not by closeness; from 3 points on the search passes over it and
    // reaches handle 3. Handle 1 shows that a window without a position does not end the search.
    fake.accessible_windows[9] = {
        AccessibleWindow{.handle = 1, .position = std::nullopt},  // unreadable: skipped
        AccessibleWindow{.handle = 2, .position = {{100 + c.moved, 200}}, .size = {{800, 600}}},
        AccessibleWindow{.handle = 3, .position = {{100, 200}}, .size = {{800, 600}}}};
    EXPECT_EQ(serve(fake, "{\"cmd\":\"activate\",\"id\":5}\n"), std::vector<json>{ok}) << c.moved;
    // The first match only; the application is activated in every case.
    const std::vector<std::string> expected = c.raised ? std::vector<std::string>{"raise:2", "activate:9"}
                                                       : std::vector<std::string>{"raise:3", "activate:9"};
    EXPECT_EQ(fake.calls, expected) << c.moved;
  }
  // There are no accessible windows for pid 9 here, so nothing can be raised. The application is
  // activated all the same and the reply is still ok, so "ok" does not promise that the window
  // itself came to the front.
  FakeDesktop unreadable;
  unreadable.window_entries[5] = WindowEntry{.number = 5, .bounds = Rect{100, 200, 800, 600}, .owner_pid = 9};
  EXPECT_EQ(serve(unreadable, "{\"cmd\":\"activate\",\"id\":5}\n"), std::vector<json>{ok});
  EXPECT_EQ(unreadable.calls, std::vector<std::string>{"activate:9"});
}

}  // namespace
