// The X11 desktop layer against a real X server of the test's own, with and without a window
// manager: what is listed, raising, pictures of known colours, and input that lands.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>

#include "common/clock.h"
#include "common/env.h"
#include "fakes.h"
#include "helper/input.h"
#include "helper/listing.h"
#include "helper/platform/x11/x11_control.h"
#include "helper/platform/x11/x11_desktop.h"
#include "helper/screenshots.h"
#include "helper/state.h"
#include "png_decode.h"
#include "tests/support/skip.h"
#include "x_session.h"

#include <X11/extensions/Xrandr.h>

namespace {

namespace x11 = helper::platform::x11;
using helper_test::XSession;
using nlohmann::json;
using Rgb = std::array<std::uint8_t, 3>;

// Reads the whole file and returns its digest as lowercase hex, 64 characters for the 32 bytes. A
// file that cannot be opened reads as empty and yields the digest of no data, which then fails the
// comparison.
std::string sha256_hex_of_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  // Runs to the size EVP_Digest reported, as the buffer is larger than this digest. Two digits per
  // byte keep leading zeros: 10 becomes "0a".
  for (unsigned i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// The system desktop's pieces, on a connection to the test's own server. Accessibility is
// granted by the test: the grant is the permission module's business.
class X11DesktopTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    VH_SKIP_UNLESS_PRIVATE_SESSION();
    // The test parameter decides whether a window manager runs on the server, so each test below
    // runs once without and once with one.
    session_ = std::make_unique<XSession>(GetParam());
    // The connection member was constructed before SetUp, when DISPLAY did not yet name this
    // server. It reaches the right one only because nothing uses it until the variable is set.
    display_var_ = std::make_unique<env::ScopedVar>("DISPLAY", session_->name());
    permissions_.accessibility = true;
    desktop_ = std::make_unique<helper::platform::Desktop>(helper::platform::Desktop{
        window_server_, capture_, applications_, accessibility_, events_, permissions_, control_session_, control_});
  }

  XSession& x() { return *session_; }
  helper::platform::Desktop& desktop() { return *desktop_; }

  // The frame the listing should report: the top-level window, border included.
  helper::platform::Rect frame_of(Window w) {
    // The server gives the outer corner but a size without the border, so the border is added on
    // both sides: 300 wide with a border of 1 makes 302. The top-level window is a child of the
    // root, so its position is in screen coordinates.
    XWindowAttributes a{};
    XGetWindowAttributes(x().display(), x().top_level(w), &a);
    return {double(a.x), double(a.y), double(a.width + 2 * a.border_width), double(a.height + 2 * a.border_width)};
  }
  // Where the client's (0, 0) lies within its frame.
  std::pair<int, int> client_offset(Window w) {
    int fx = 0, fy = 0;
    Window child;
    // Without a manager the window is its own top level and the offset is (0, 0). With one it is
    // the thickness of the decoration at the left and at the top.
    XTranslateCoordinates(x().display(), w, x().top_level(w), 0, 0, &fx, &fy, &child);
    return {fx, fy};
  }
  json rows() {
    auto listed = helper::list_windows(desktop());
    EXPECT_TRUE(listed) << listed.error();
    // A failed listing is recorded above and then becomes an empty array, so the callers' loops
    // simply find no rows.
    return listed ? json((*listed)["windows"]) : json::array();
  }

  // The order of the members matters: the session is declared first and so destroyed last, and the
  // server is still there when the connection and the pieces built on it go away.
  std::unique_ptr<XSession> session_;
  std::unique_ptr<env::ScopedVar> display_var_;
  helper::ScopedState state_{{.output_fd = -1}};
  // Declared ahead of the pieces that are constructed from it.
  x11::Connection connection_;
  x11::X11WindowServer window_server_{connection_};
  x11::X11Capture capture_{connection_};
  x11::LinuxApplications applications_{connection_};
  helper::platform::X11Permissions bus_permissions_;  // the element trees come from this bus
  x11::X11Accessibility accessibility_{connection_, bus_permissions_};
  x11::XTestEvents events_{connection_};
  helper_test::FakePermissions permissions_;
  x11::X11ControlSession control_session_{connection_};
  x11::X11ControlEvents control_{connection_};
  std::unique_ptr<helper::platform::Desktop> desktop_;
};

TEST_P(X11DesktopTest, ListsExactlyTheVisibleNamedWindows) {
  // The title is UTF-8 and is split into two literals because a hex escape takes in as many hex
  // digits as follow it: the "e" would otherwise become part of \x9F.
  const Window main = x().create({.x = 100,
                                  .y = 120,
                                  .width = 300,
                                  .height = 200,
                                  .title = "Gr\xC3\xBC\xC3\x9F"
                                           "e \xE2\x9C\x93",
                                  .class_name = "VhTest"});
  const Window narrow = x().create({.width = 10, .height = 200, .title = "narrow", .class_name = "VhTest"});
  const Window popup = x().create({.title = "popup", .class_name = "VhTest", .override_redirect = true});
  const Window hidden = x().create({.title = "hidden", .class_name = "VhTest", .map = false});
  const Window untitled = x().create({});
  const Window class_only = x().create({.class_name = "VhOnly"});
  // The name is a single Latin-1 byte for the accented letter. The listing has to convert it, and
  // the title is expected below as the two UTF-8 bytes C3 A9.
  const Window latin = x().create({.wm_name = "Caf\xE9", .set_pid = false});  // its pid comes from the server

  const auto frame = frame_of(narrow);
  // A window must measure at least 40 on both sides to be listed. At 10 wide this one is left out
  // on the bare server, but the listing measures the frame, so the expectation is taken from the
  // frame as well.
  const bool narrow_listed = frame.width >= 40 && frame.height >= 40;  // a manager's frame may widen it
  if (!x().managed()) {
    EXPECT_FALSE(narrow_listed);
  }

  std::vector<Window> listed;
  json main_row, latin_row, class_row;
  for (const auto& row : rows()) {
    const Window id = row["id"].get<Window>();
    listed.push_back(id);
    if (id == main) main_row = row;
    if (id == latin) latin_row = row;
    if (id == class_only) class_row = row;
  }
  // Later windows lie in front, so this is the order of creation reversed. Missing from it are the
  // override-redirect popup, the window that was not mapped, and the one with neither title nor
  // class.
  std::vector<Window> expected{latin, class_only};  // front to back
  if (narrow_listed) expected.push_back(narrow);
  expected.push_back(main);
  EXPECT_EQ(listed, expected) << "popup " << popup << " hidden " << hidden << " untitled " << untitled;

  const auto main_frame = frame_of(main);
  // The test process created the windows itself, so the application behind them is the running
  // test binary, and its digest is the one to expect.
  const std::string identity = "macos:adhoc:" + sha256_hex_of_file("/proc/self/exe");
  EXPECT_EQ(main_row["app"], "VhTest");
  EXPECT_EQ(main_row["title"],
            "Gr\xC3\xBC\xC3\x9F"
            "e \xE2\x9C\x93");
  EXPECT_EQ(main_row["pid"], ::getpid());
  EXPECT_EQ(main_row["application_id"], identity);
  EXPECT_EQ(main_row["x"], main_frame.x);
  EXPECT_EQ(main_row["y"], main_frame.y);
  EXPECT_EQ(main_row["width"], main_frame.width);
  EXPECT_EQ(main_row["height"], main_frame.height);
  // The exact rectangle is known just for the bare server, as a manager may move the window and
  // adds its decoration.
  if (!x().managed()) {
    EXPECT_EQ(main_frame, (helper::platform::Rect{100, 120, 300, 200}));
  }
  // Launched before now, and the same run gives the same text.
  const std::string launched = main_row["process_identity"];
  // Stops here on an empty text, since std::stod would throw on it.
  ASSERT_FALSE(launched.empty());
  // The identity is a start time in Unix seconds written as text. It must lie between a day ago
  // and now, which rules out other units and other starting points.
  EXPECT_LE(std::stod(launched), clocks::unix_seconds());
  EXPECT_GT(std::stod(launched), clocks::unix_seconds() - 24 * 3600);
  // Both windows belong to this process, although one states its pid and the other leaves it to
  // the server, so the text must be identical.
  EXPECT_EQ(latin_row["process_identity"], launched);
  EXPECT_EQ(latin_row["title"], "Caf\xC3\xA9");
  EXPECT_EQ(latin_row["pid"], ::getpid());
  EXPECT_EQ(latin_row["app"], "");
  EXPECT_EQ(class_row["title"], "");
  EXPECT_EQ(class_row["app"], "VhOnly");
}

TEST_P(X11DesktopTest, OneStableDisplayOfTheScreen) {
  const auto first = helper::list_displays(desktop());
  ASSERT_TRUE(first) << first.error();
  const json& displays = (*first)["displays"];
  ASSERT_EQ(displays.size(), 1u);
  // The grab test passes 0 to mean the screen without naming a display, so a real id of 0 would be
  // ambiguous.
  EXPECT_NE(displays[0]["id"], 0);
  EXPECT_EQ(displays[0]["x"], 0);
  EXPECT_EQ(displays[0]["width"], 1280);
  EXPECT_EQ(displays[0]["height"], 800);
  EXPECT_EQ(displays[0]["scale"], 1.0);
  EXPECT_TRUE(std::regex_match(displays[0]["display_identity"].get<std::string>(),
                               std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
  // Another connection (another run of the helper) names it the same.
  x11::Connection other;
  // Only the window server is new here and the other pieces are shared, so a difference in the
  // listing could come just from the second connection.
  x11::X11WindowServer other_server(other);
  helper::platform::Desktop again{other_server, capture_,     applications_,    accessibility_,
                                  events_,      permissions_, control_session_, control_};
  EXPECT_EQ(helper::list_displays(again), first);
  EXPECT_EQ(window_server_.main_display(), displays[0]["id"]);
}

TEST_P(X11DesktopTest, ActivateRaisesTheWindow) {
  const Window below = x().create({.x = 100, .y = 100, .width = 300, .height = 200, .title = "below"});
  const Window above = x().create({.x = 150, .y = 150, .width = 300, .height = 200, .title = "above"});
  const auto position = [&](Window w) {
    const auto order = x().stacking();
    // The position is an index into the stacking order, where a higher one is nearer the front.
    // The top-level window is looked up because a manager puts the client inside a frame of its
    // own.
    return std::find(order.begin(), order.end(), x().top_level(w)) - order.begin();
  };
  // Makes sure there is something to raise: if the window were already in front, the check after
  // activate would prove nothing.
  ASSERT_LT(position(below), position(above));
  EXPECT_EQ(json(helper::activate(desktop(), below)), (json{{"type", "activate"}, {"ok", true}}));
  // Raising is a request that the server or the manager carries out in its own time, so the order
  // is polled.
  EXPECT_TRUE(x().wait_until([&] { return position(below) > position(above); }));
  // An id that belongs to no window must come back as an ordinary answer with an error and must
  // not end the process through an X error.
  EXPECT_EQ(json(helper::activate(desktop(), 0x7ffffff)),
            (json{{"type", "activate"}, {"ok", false}, {"error", "window_gone"}}));
}

TEST_P(X11DesktopTest, GrabsShowTheQuadrantsInTheirColours) {
  const Window w = x().create({.x = 60, .y = 80, .width = 400, .height = 200, .title = "quadrants"});
  x().paint_quadrants(w, 400, 200);
  const auto frame = frame_of(w);
  const auto [ox, oy] = client_offset(w);
  // The window is 400 by 200, so a quadrant is 200 by 100. Its centre is far from the edges, where
  // scaling could mix neighbouring colours.
  const struct {
    int x, y;
    Rgb colour;
  } centres[] = {{100, 50, {255, 0, 0}}, {300, 50, {0, 255, 0}}, {100, 150, {0, 0, 255}}, {300, 150, {255, 255, 255}}};

  // Capped to 200 pixels on the longer side.
  auto grabbed = helper::grab(desktop(), static_cast<std::uint32_t>(w), 200);
  ASSERT_TRUE(grabbed) << grabbed.error().text;
  // On the bare server this is 200 / 400 = 0.5, which gives a picture of 200 by 100. The centre
  // (100, 50) is then looked up at pixel (50, 25).
  const double factor = 200.0 / std::max(frame.width, frame.height);
  EXPECT_EQ(grabbed->width, helper::nearest(frame.width * factor));
  EXPECT_EQ(grabbed->height, helper::nearest(frame.height * factor));
  // The scale comes from the rounded width, not from the factor, so that it fits the picture that
  // was really delivered.
  EXPECT_DOUBLE_EQ(grabbed->scale, double(grabbed->width) / frame.width);
  const auto png =
      helper_test::decode_png({reinterpret_cast<const char*>(grabbed->payload.data()), grabbed->payload.size()});
  ASSERT_TRUE(png);
  ASSERT_EQ(png->width, grabbed->width);
  for (const auto& c : centres) {
    // The picture includes the decoration, so the client's offset is added before scaling.
    const auto p = png->at(int((ox + c.x) * factor), int((oy + c.y) * factor));
    EXPECT_EQ((Rgb{p[0], p[1], p[2]}), c.colour) << c.x << "," << c.y;
    EXPECT_EQ(p[3], 255);
  }

  // Native pixels: exactly w × h × 4 bytes.
  grabbed = helper::grab(desktop(), static_cast<std::uint32_t>(w), 0, true);
  ASSERT_TRUE(grabbed) << grabbed.error().text;
  EXPECT_EQ(grabbed->width, frame.width);
  EXPECT_EQ(grabbed->height, frame.height);
  EXPECT_EQ(grabbed->scale, 1.0);
  ASSERT_EQ(grabbed->payload.size(), std::size_t(grabbed->width * grabbed->height * 4));
  for (const auto& c : centres) {
    // Rows follow one another without padding, four bytes to a pixel. For (100, 50) in a bare
    // picture 400 wide the offset is (50 * 400 + 100) * 4 = 80400.
    const auto* p = grabbed->payload.data() + ((oy + c.y) * grabbed->width + ox + c.x) * 4;
    EXPECT_EQ((Rgb{p[0], p[1], p[2]}), c.colour) << c.x << "," << c.y;
  }

  // The whole display, uncapped below 1600.
  grabbed = helper::grab_display(desktop(), 0, helper::kDefaultMaxPx);
  ASSERT_TRUE(grabbed) << grabbed.error().text;
  EXPECT_EQ(grabbed->width, 1280);
  EXPECT_EQ(grabbed->height, 800);
  const auto screen =
      helper_test::decode_png({reinterpret_cast<const char*>(grabbed->payload.data()), grabbed->payload.size()});
  ASSERT_TRUE(screen);
  for (const auto& c : centres) {
    // In a picture of the display the frame's position is added too: on the bare server the first
    // centre lies at (60 + 100, 80 + 50) = (160, 130).
    const auto p = screen->at(int(frame.x) + ox + c.x, int(frame.y) + oy + c.y);
    EXPECT_EQ((Rgb{p[0], p[1], p[2]}), c.colour) << c.x << "," << c.y;
  }
}

// The pointer shows on a display picture and not on a picture of the window under it.
TEST_P(X11DesktopTest, OnlyDisplayPicturesShowThePointer) {
  const Window w = x().create({.x = 300, .y = 200, .width = 200, .height = 200, .title = "black"});
  const auto frame = frame_of(w);
  const auto [ox, oy] = client_offset(w);
  // The middle of the client area in screen coordinates, (400, 300) on the bare server. The window
  // is black, so a lit pixel around this point can come just from the pointer.
  const int px = int(frame.x) + ox + 100, py = int(frame.y) + oy + 100;
  XWarpPointer(x().display(), None, DefaultRootWindow(x().display()), 0, 0, 0, 0, px, py);
  // The grab goes over another connection, so the move must have been carried out by the server
  // before it begins.
  XSync(x().display(), False);
  // Counts the pixels that are not black in a square of 25 by 25 around the point, ignoring alpha.
  // It does not check bounds, so the point must be at least 12 pixels from the picture's edges.
  const auto lit = [](const std::vector<std::uint8_t>& rgba, int width, int cx, int cy) {
    int count = 0;
    for (int y = cy - 12; y <= cy + 12; ++y) {
      for (int x = cx - 12; x <= cx + 12; ++x) {
        const auto* p = rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4;
        if (p[0] || p[1] || p[2]) ++count;
      }
    }
    return count;
  };
  const auto display = helper::grab_display(desktop(), window_server_.main_display(), 0, true, true);
  ASSERT_TRUE(display) << display.error().text;
  EXPECT_GT(lit(display->payload, int(display->width), px, py), 0);
  const auto window = helper::grab(desktop(), static_cast<std::uint32_t>(w), 0, true);
  ASSERT_TRUE(window) << window.error().text;
  // The same spot as above, now counted from the corner of the window's frame and not from that of
  // the screen.
  EXPECT_EQ(lit(window->payload, int(window->width), ox + 100, oy + 100), 0);
}

TEST_P(X11DesktopTest, ClicksAndKeysLandOnTheWindow) {
  const Window w = x().create({.x = 200, .y = 150, .width = 300, .height = 200, .title = "target"});
  const auto frame = frame_of(w);
  const auto input = [&](json event) { return helper::handle_input(desktop(), static_cast<std::uint32_t>(w), event); };
  const helper::InputResult ok{true, std::nullopt};

  // No button is given, which must mean the left one, button 1 in X.
  ASSERT_EQ(input({{"kind", "mouse"}, {"action", "down"}, {"nx", 0.25}, {"ny", 0.5}}), ok);
  ASSERT_EQ(input({{"kind", "mouse"}, {"action", "up"}, {"nx", 0.25}, {"ny", 0.5}}), ok);
  const auto press = x().next_event(w, ButtonPress);
  ASSERT_TRUE(press);
  EXPECT_EQ(press->xbutton.button, 1u);
  // The fractions apply to the whole frame, decoration included. On the bare server that is 200 +
  // 0.25 * 300 = 275 across and 150 + 0.5 * 200 = 250 down.
  EXPECT_EQ(press->xbutton.x_root, std::lround(frame.x + 0.25 * frame.width));
  EXPECT_EQ(press->xbutton.y_root, std::lround(frame.y + 0.5 * frame.height));
  ASSERT_TRUE(x().next_event(w, ButtonRelease));

  ASSERT_EQ(input({{"kind", "mouse"}, {"action", "down"}, {"button", 2}}), ok);
  ASSERT_EQ(input({{"kind", "mouse"}, {"action", "up"}, {"button", 2}}), ok);
  const auto right = x().next_event(w, ButtonPress);
  ASSERT_TRUE(right);
  // X numbers the middle button 2 and the right one 3, so the request's button 2 has to be
  // translated.
  EXPECT_EQ(right->xbutton.button, 3u);

  // 120 pixels down: three clicks of the downward wheel button.
  ASSERT_EQ(input({{"kind", "scroll"}, {"dy", 120}}), ok);
  for (int i = 0; i < 3; ++i) {
    const auto wheel = x().next_event(w, ButtonPress);
    ASSERT_TRUE(wheel) << i;
    EXPECT_EQ(wheel->xbutton.button, 5u);
  }

  // The press activated the window, so it has the keyboard.
  ASSERT_TRUE(x().wait_until([&] {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(x().display(), &focus, &revert);
    return focus == w;
  }));
  for (const auto& [code, action] :
       {std::pair{"ShiftLeft", "down"}, {"KeyA", "down"}, {"KeyA", "up"}, {"ShiftLeft", "up"}}) {
    ASSERT_EQ(input({{"kind", "key"}, {"code", code}, {"action", action}}), ok) << code;
  }
  std::string typed;
  // Reads on until half a second passes without a key press, so a character too many would be seen
  // as well. The Shift press is among the events but yields no text.
  while (auto key = x().next_event(w, KeyPress, std::chrono::milliseconds(500))) {
    char text[8] = {};
    KeySym sym = 0;
    const int n = XLookupString(&key->xkey, text, sizeof text, &sym, nullptr);
    // XLookupString does not terminate the text, so its length is passed along.
    typed.append(text, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(typed, "A");
}

// One display per RandR monitor, each with its own id and identity, seen as soon as it is set
// and gone as soon as it is removed.
TEST(X11Displays, OneRowPerMonitor) {
  VH_SKIP_UNLESS_PRIVATE_SESSION();
  // Without a manager, and wide enough for two monitors of 1280 side by side.
  XSession session(false, 2560, 800);
  env::ScopedVar display_var("DISPLAY", session.name());
  x11::Connection connection;
  x11::X11WindowServer window_server(connection);
  // Before a monitor is defined, the screen as a whole counts as one display.
  ASSERT_EQ(window_server.shareable_content(x11::X11WindowServer::Parts::DisplaysOnly)->displays.size(), 1u);

  Display* d = session.display();
  for (const auto& [name, x] : {std::pair{"LEFT", 0}, {"RIGHT", 1280}}) {
    XRRMonitorInfo monitor{};
    monitor.name = XInternAtom(d, name, False);
    monitor.x = x;
    monitor.width = 1280;
    monitor.height = 800;
    monitor.mwidth = 300;
    monitor.mheight = 200;
    XRRSetMonitor(d, DefaultRootWindow(d), &monitor);
  }
  // The monitors are set on the session's connection and read on another, so the requests must
  // have reached the server first.
  XSync(d, False);

  const auto read = [](x11::X11WindowServer& server) {
    // Keyed by origin, so that the comparisons do not depend on the order in which displays are
    // listed.
    std::map<std::pair<double, double>, std::pair<std::uint32_t, std::string>> by_origin;
    const auto content = server.shareable_content(x11::X11WindowServer::Parts::DisplaysOnly);
    for (const auto& display : content->displays) {
      // Leaves out the single display 2560 wide that is listed until the monitors are seen. The
      // map therefore reaches two entries only when both monitors are there.
      if (display.width != 1280) continue;
      by_origin[{display.frame.x, display.frame.y}] = {display.id, helper::display_identity(server, display.id)};
    }
    return by_origin;
  };
  std::map<std::pair<double, double>, std::pair<std::uint32_t, std::string>> monitors;
  // The assignment inside the condition keeps the last reading, which the checks below go on to
  // use.
  ASSERT_TRUE(session.wait_until([&] { return (monitors = read(window_server)).size() == 2; }));
  const auto& left = monitors[{0, 0}];
  const auto& right = monitors[{1280, 0}];
  EXPECT_NE(left.first, right.first);
  EXPECT_NE(left.second, right.second);
  EXPECT_EQ(window_server.display_bounds(right.first), (helper::platform::Rect{1280, 0, 1280, 800}));
  x11::Connection other;
  x11::X11WindowServer again(other);
  // Ids and identities must come out the same on a second connection, not depend on what the first
  // has seen.
  EXPECT_EQ(read(again), monitors);

  // A monitor taken away is gone from the next listing, however the table is kept meanwhile.
  XRRDeleteMonitor(d, DefaultRootWindow(d), XInternAtom(d, "RIGHT", False));
  XSync(d, False);
  // Both connections read the monitors before, so each of them has to notice the removal.
  EXPECT_TRUE(session.wait_until([&] { return read(window_server).size() == 1 && read(again).size() == 1; }));
  // The monitor that stays must keep its id and identity when its neighbour goes.
  EXPECT_EQ(read(window_server).begin()->second, left);
}

INSTANTIATE_TEST_SUITE_P(WindowManager, X11DesktopTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Openbox" : "Bare"; });

}  // namespace
