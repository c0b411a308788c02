// The watch's X11 sources against a server of the test's own with openbox: XTest input seen as
// activity, the focused window, clipboard changes and the drag pasteboard's files.
#include <X11/Xatom.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "common/env.h"
#include "common/process.h"
#include "common/tools.h"
#include "fakes.h"
#include "helper/file_drop.h"
#include "helper/listing.h"
#include "helper/output.h"
#include "helper/platform/x11/x11_control.h"
#include "helper/platform/x11/x11_desktop.h"
#include "helper/watch.h"
#include "helper_harness.h"
#include "helper_process.h"
#include "tests/support/skip.h"
#include "tests/support/temp_dir.h"
#include "x_session.h"

namespace {

namespace x11 = helper::platform::x11;
using helper::platform::KeyEvent;
using helper::platform::MouseButton;
using helper::platform::MouseEvent;
using helper::platform::MouseType;
using helper::platform::Point;
using helper::platform::ScrollEvent;
using helper_test::XSession;
using nlohmann::json;

// Owns a selection on a connection of its own and answers TARGETS and one content type.
class SelectionOwner {
 public:
  // Everything the thread needs is in place before it starts at the end of the body: the window,
  // the atom and the ownership. From then until the join in the destructor the thread alone uses
  // the connection, so no lock guards it.
  SelectionOwner(const std::string& display, const char* selection, const char* type, std::string content)
      : d_(XOpenDisplay(display.c_str())), type_name_(type), content_(std::move(content)) {
    window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    selection_ = XInternAtom(d_, selection, False);
    XSetSelectionOwner(d_, selection_, window_, CurrentTime);
    // Waits for the server to have handled the ownership request, so a test that looks at the
    // selection right after construction finds this owner.
    XSync(d_, False);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag ends the loop, the join makes sure that no Xlib call is still
  // running, and then the connection may close. Closing it destroys the window, which leaves the
  // selection without an owner.
  ~SelectionOwner() {
    stop_ = true;
    thread_.join();
    XCloseDisplay(d_);
  }

 private:
  // Answers requests until told to stop. XPending does not block, unlike XNextEvent on an empty
  // queue, so the loop gets back to the flag after each 5 ms sleep and the destructor's join is
  // short.
  void serve() {
    const Atom targets = XInternAtom(d_, "TARGETS", False);
    const Atom type = XInternAtom(d_, type_name_, False);
    while (!stop_) {
      while (XPending(d_)) {
        XEvent e;
        XNextEvent(d_, &e);
        // Other events are dropped, among them the SelectionClear that comes when another client
        // takes the selection; ownership is not taken back.
        if (e.type != SelectionRequest) continue;
        const XSelectionRequestEvent& r = e.xselectionrequest;
        // The reply repeats the request's selection, target, property and time, by which the
        // requestor matches the answer to what it asked.
        XSelectionEvent reply{.type = SelectionNotify,
                              .display = d_,
                              .requestor = r.requestor,
                              .selection = r.selection,
                              .target = r.target,
                              .property = r.property,
                              .time = r.time};
        if (r.target == targets) {
          const Atom list[] = {targets, type};
          // Format 32 means an array of C longs in the client's memory, whatever the size of a
          // long, and Atom is such a type. The count is therefore 2 elements, not bytes.
          XChangeProperty(d_, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(list), 2);
        } else if (r.target == type) {
          // Format 8 counts bytes, so the size of the string is the element count. The content
          // goes out in one piece, which suits the short texts used here; there is no incremental
          // transfer.
          XChangeProperty(d_, r.requestor, r.property, type, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(content_.data()), static_cast<int>(content_.size()));
        } else {
          // A property of None is how a selection owner says that it cannot give the target asked
          // for. Without it the requestor would look for data that was not written.
          reply.property = None;
        }
        // Sent after the property is written, since the requestor reads the property as soon as
        // this event arrives. With an empty event mask it goes to the client that created the
        // requestor's window.
        XSendEvent(d_, r.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
        XFlush(d_);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  Display* d_;
  // Kept as a pointer and read later by the thread, so the text must outlive this object; the
  // tests pass string literals.
  const char* type_name_;
  std::string content_;
  Window window_ = 0;
  Atom selection_ = None;
  // Written by the destructor's thread and read by the serving one, hence atomic.
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// Gives each test a server of its own and a Desktop made of the X11 sources, with faked
// permissions. The member initialisers run before SetUp, so the sources are constructed before
// DISPLAY names the new server, and the Desktop is put together once it does.
class X11WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VH_SKIP_UNLESS_PRIVATE_SESSION();
    session_ = std::make_unique<XSession>(window_manager_);
    display_var_ = std::make_unique<env::ScopedVar>("DISPLAY", session_->name());
    // The Desktop gets these fixed answers rather than bus_permissions_, so what the watch is
    // allowed does not depend on an accessibility bus running beside the test.
    permissions_.accessibility = true;
    permissions_.input_monitoring = true;
    desktop_ = std::make_unique<helper::platform::Desktop>(helper::platform::Desktop{
        window_server_, capture_, applications_, accessibility_, events_, permissions_, control_session_, control_});
  }

  // Read in SetUp, so a derived fixture that wants another value has to set it in its constructor.
  bool window_manager_ = true;
  std::unique_ptr<XSession> session_;
  std::unique_ptr<env::ScopedVar> display_var_;
  x11::Connection& connection_ = x11::Connection::shared();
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

// Keeps the order of arrival, so back() of the result is the latest one. The kind is looked up
// once the type has matched, because operator[] on a const json must not be given a missing key;
// each message must therefore have a type.
std::vector<json> activities(const std::vector<json>& messages, std::string_view kind) {
  std::vector<json> out;
  for (const auto& m : messages) {
    if (m["type"] == "activity" && m["kind"] == kind) out.push_back(m);
  }
  return out;
}

// Posts one click, two letters, Control+C, Tab and one scroll, then checks them twice: first with
// lower bounds while the watch runs, then with exact counts once it has finished, which catches
// doubled reports.
TEST_F(X11WatchTest, XTestInputIsSeenAsActivityOfTheFocusedWindow) {
  const Window w =
      session_->create({.x = 100, .y = 100, .width = 200, .height = 100, .title = "Notes", .class_name = "Notes"});
  helper_test::OutputCapture capture;
  auto watch = std::make_shared<helper::DesktopWatch>(*desktop_, helper::platform::system_watch_desktop());
  watch->start();
  // A click focuses the window (the manager focuses on click); keys follow.
  const Point middle{200, 150};
  events_.post(MouseEvent{.type = MouseType::LeftDown, .at = middle});
  events_.post(MouseEvent{.type = MouseType::LeftUp, .at = middle});
  session_->wait_until([&] { return true; });
  const auto key = [&](std::uint16_t code, bool down) { events_.post(KeyEvent{.virtual_key = code, .down = down}); };
  key(0, true), key(0, false), key(1, true), key(1, false);    // two letters
  key(59, true), key(8, true), key(8, false), key(59, false);  // Control+C
  key(48, true), key(48, false);                               // Tab
  events_.post(ScrollEvent{.at = middle, .vertical = -80});
  // Everything reaches the watch through the server in its own time; what came too often shows
  // below.
  EXPECT_TRUE(capture.wait_for([&](const std::vector<json>& so_far) {
    // The last app entry is compared, not the first, as the watch may report another state before
    // the click has moved the focus.
    const auto apps = activities(so_far, "app");
    return !apps.empty() && apps.back()["window"] == w && !activities(so_far, "click").empty() &&
           activities(so_far, "key").size() >= 2 && !activities(so_far, "typing").empty() &&
           !activities(so_far, "scroll").empty();
  }));
  watch->stop("stop_watch");
  watch->wait_finished();
  const auto messages = helper_test::headers(capture.messages());
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0]["input_tap"], true);

  const auto apps = activities(messages, "app");
  ASSERT_FALSE(apps.empty());
  // The session creates its windows from within the test process, so the owner's pid is the test's
  // own.
  EXPECT_EQ(apps.back()["pid"], ::getpid());
  EXPECT_EQ(apps.back()["window"], w);
  EXPECT_EQ(apps.back()["title"], "Notes");
  EXPECT_EQ(apps.back()["bundle"], "vh-test");
  const auto clicks = activities(messages, "click");
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0]["button"], "left");
  EXPECT_EQ(clicks[0]["count"], 1);
  const auto keys = activities(messages, "key");
  // Eight key events after the letters and the letters' own four leave two entries: "c" with ctrl,
  // and Tab. Pressing Control alone and releasing keys add none, and the plain letters are counted
  // as typing instead.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0]["key"], "c");
  EXPECT_EQ(keys[0]["modifiers"], json({"ctrl"}));
  EXPECT_EQ(keys[1]["key"], "Tab");
  const auto typing = activities(messages, "typing");
  ASSERT_EQ(typing.size(), 1u);
  EXPECT_EQ(typing[0]["chars"], 2);
  const auto scrolls = activities(messages, "scroll");
  ASSERT_EQ(scrolls.size(), 1u);
  // The posted -80 arrives as -2.0: the sign is kept and 40 units make one step.
  EXPECT_EQ(scrolls[0]["dy"], -2.0);
}

// The windows do not overlap, and each click hits the middle of one: (150, 100) lies in the first,
// which spans 50 to 250 by 50 to 150, and (500, 350) in the second, which spans 400 to 600 by 300
// to 400.
TEST_F(X11WatchTest, AFocusChangeIsReported) {
  const Window first = session_->create({.x = 50, .y = 50, .width = 200, .height = 100, .title = "First"});
  const Window second = session_->create({.x = 400, .y = 300, .width = 200, .height = 100, .title = "Second"});
  events_.post(MouseEvent{.type = MouseType::LeftDown, .at = {150, 100}});
  events_.post(MouseEvent{.type = MouseType::LeftUp, .at = {150, 100}});
  // The manager focuses the first window in its own time: the watch starts once it has.
  auto& watched = helper::platform::system_watch_desktop();
  ASSERT_TRUE(session_->wait_until(
      [&] {
        const auto front = watched.frontmost();
        return front && front->window == first;
      },
      std::chrono::seconds(30)));
  helper_test::OutputCapture capture;
  auto watch = std::make_shared<helper::DesktopWatch>(*desktop_, helper::platform::system_watch_desktop());
  watch->start();
  events_.post(MouseEvent{.type = MouseType::LeftDown, .at = {500, 350}});
  events_.post(MouseEvent{.type = MouseType::LeftUp, .at = {500, 350}});
  EXPECT_TRUE(capture.wait_for([&](const std::vector<json>& so_far) {
    const auto apps = activities(so_far, "app");
    return !apps.empty() && apps.back()["window"] == second;
  }));
  watch->stop("stop_watch");
  watch->wait_finished();
  const auto apps = activities(helper_test::headers(capture.messages()), "app");
  // One entry for the window in front at the start and one for the change. Starting the watch
  // before the first window had the focus could add another.
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0]["window"], first);
  EXPECT_EQ(apps[0]["title"], "First");
  EXPECT_EQ(apps[1]["window"], second);
  EXPECT_EQ(apps[1]["title"], "Second");
}

TEST_F(X11WatchTest, ClipboardOwnerChangesAreCountedWithTheirTypes) {
  session_->create({.title = "Notes", .class_name = "Notes"});
  helper_test::OutputCapture capture;
  auto& clipboard = helper::platform::system_watch_desktop().clipboard();
  // Read before the watch starts and before the owner appears, so the one change of owner must be
  // numbered exactly one higher.
  const auto before = clipboard.change_count();
  auto watch = std::make_shared<helper::DesktopWatch>(*desktop_, helper::platform::system_watch_desktop());
  watch->start();
  {
    SelectionOwner owner(session_->name(), "CLIPBOARD", "UTF8_STRING", "abc");
    // The owner stays until the watch has read its types.
    EXPECT_TRUE(
        capture.wait_for([&](const std::vector<json>& so_far) { return !activities(so_far, "clipboard").empty(); }));
  }
  watch->stop("stop_watch");
  watch->wait_finished();
  const auto changes = activities(helper_test::headers(capture.messages()), "clipboard");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]["change"], before + 1);
  // These are the two atoms that SelectionOwner lists in its answer to TARGETS, in the same order.
  EXPECT_EQ(changes[0]["types"], json({"TARGETS", "UTF8_STRING"}));
  EXPECT_FALSE(changes[0].contains("chars"));  // nothing on X11 lets the user allow reading it
}

// Probes once without an owner, which must still answer, with an empty list, and once with an
// owner that offers a list of URIs.
TEST_F(X11WatchTest, TheDragProbeReadsTheDragSelectionsFileList) {
  helper_test::OutputCapture capture;
  auto& drag = helper::platform::system_watch_desktop().drag();
  helper::handle_drag_probe(drag, json::object());  // nothing is being dragged
  SelectionOwner owner(session_->name(), "XdndSelection", "text/uri-list",
                       "# a comment\r\nfile:///tmp/a%20b.txt\r\nhttp://example.com/x\r\nfile://localhost/tmp/c\r\n");
  helper::handle_drag_probe(drag, json{{"request_id", "d"}});
  const auto messages = helper_test::headers(capture.messages());
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["paths"], json::array());
  EXPECT_EQ(messages[1],
            json({{"type", "drag_probe_result"}, {"request_id", "d"}, {"paths", {"/tmp/a b.txt", "/tmp/c"}}}));
}

// The program's watch while its X server is lost and started again on the same display: the
// clipboard is watched on the new server as it was on the old one.
TEST(X11WatchRestart, TheClipboardIsWatchedAgainOnceTheServerIsBack) {
  VH_SKIP_UNLESS_PRIVATE_SESSION();
  // No window manager is needed here, and the display is one that can be started again under the
  // same name.
  XSession session(false, 1280, 800, helper_test::restartable_display());
  // Set before the helper process is created, because a child gets its environment when it starts.
  env::ScopedVar display_var("DISPLAY", session.name());
  helper_test::HelperProcess helper;
  helper.send(R"({"cmd":"start_watch"})");
  ASSERT_TRUE(helper.next_of("watch_started", std::chrono::seconds(20)));
  // Passes over activities of other kinds. The 20 seconds apply to each wait, not to the whole
  // search, and an empty result means that one of them ran out.
  const auto next_clipboard_change = [&]() -> std::optional<json> {
    for (;;) {
      auto m = helper.next_of("activity", std::chrono::seconds(20));
      if (!m) return std::nullopt;
      if (m->header["kind"] == "clipboard") return m->header;
    }
  };
  std::int64_t before = 0;
  {
    SelectionOwner owner(session.name(), "CLIPBOARD", "UTF8_STRING", "abc");
    const auto change = next_clipboard_change();
    ASSERT_TRUE(change) << "no change seen before the restart";
    before = (*change)["change"];
  }
  // The first owner is gone by now, its scope having closed. Were its thread still polling, the
  // lost connection would reach Xlib's I/O error handler, which by default ends the process.
  session.lose_server();
  session.restart_server();
  SelectionOwner owner(session.name(), "CLIPBOARD", "UTF8_STRING", "def");
  // The first owner's leaving may be reported first: look for the new owner's content.
  std::optional<json> change;
  // Ends either with the new owner's types or, after a wait that ran out, with an empty change,
  // which the assertion below reports.
  while ((change = next_clipboard_change()) && (*change)["types"] != json({"TARGETS", "UTF8_STRING"})) {
  }
  ASSERT_TRUE(change) << "no change seen after the restart";
  // Greater rather than exactly one more, since the first owner's leaving may have been counted in
  // between. The same helper process runs throughout, so its count must go on across the restart
  // and not begin again.
  EXPECT_GT((*change)["change"], before);
}

}  // namespace

// --- file drops through the real child ---

namespace {

// Adds a separate program that accepts drops and writes what it gets to a file, which the tests
// read back. TearDown stops it before the fixture's members, and with them the X server, are
// destroyed.
class X11DropTest : public X11WatchTest {
 protected:
  // Starts the drop area at (x, y), with the raw class and title bytes when given, and waits until
  // the window server lists it at its place; answers its window number.
  std::uint32_t start_drop_area(int x, int y, int w, int h, std::vector<std::string> names = {}) {
    received_ = (dir_.path() / "received").string();
    int out[2];
    if (::pipe(out) != 0) return 0;
    auto environment = env::child_environment();
    std::vector<std::string> argv{VH_DROP_TARGET_BIN, received_,         std::to_string(x),
                                  std::to_string(y),  std::to_string(w), std::to_string(h)};
    argv.insert(argv.end(), names.begin(), names.end());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The area's standard output becomes the pipe's write end, by which it tells that it is ready;
    // its error output is thrown away.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args, envp;
    // The pointers refer into the strings of argv and environment, so neither vector may change
    // between here and the spawn.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int spawned = posix_spawn(&area_pid_, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      // ASSERT macros return void and cannot be used in a function with a result, so failures are
      // recorded here and the caller asserts that the number is not 0.
      ADD_FAILURE() << "cannot start the drop area";
      return 0;
    }
    char buffer[16] = {};
    pollfd p{out[0], POLLIN, 0};
    // Ready means that at least one byte came within 20 seconds. The parent has closed its own
    // write end, so an area that dies early ends the pipe: poll returns at once, read gives 0, and
    // the wait is not sat out.
    const bool ready = ::poll(&p, 1, 20000) > 0 && ::read(out[0], buffer, sizeof buffer) > 0;
    ::close(out[0]);
    if (!ready) {
      ADD_FAILURE() << "the drop area did not show";
      return 0;
    }
    // A manager places and maps its frame in its own time: wait until the area covers its middle.
    const Point middle{x + w / 2.0, y + h / 2.0};
    // 0 stands for no window found, here and in the result.
    std::uint32_t area = 0;
    session_->wait_until(
        [&] {
          const auto content =
              window_server_.shareable_content(helper::platform::WindowServer::Parts::WindowsAndDisplays);
          // A listing that failed counts as an empty one, so the wait simply tries again.
          for (const auto& window : content ? content->windows : std::vector<helper::platform::ContentWindow>{}) {
            const auto& f = window.frame;
            // The frame may be shifted or enlarged by a window manager, so its exact place is not
            // compared. For an area at (50, 50) of 300 by 200 it must cover (200, 150); the right
            // and bottom edges are outside.
            if (window.on_screen && window.application && window.application->pid == area_pid_ && middle.x >= f.x &&
                middle.x < f.x + f.width && middle.y >= f.y && middle.y < f.y + f.height) {
              area = window.id;
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(20));
    if (area == 0) ADD_FAILURE() << "the drop area was never listed at its place";
    return area;
  }
  // Also runs when no area was started. The pid is then still -1, and kill with -1 would signal
  // every process the user may signal, so the check must stay.
  void TearDown() override {
    if (area_pid_ > 0) {
      ::kill(area_pid_, SIGTERM);
      ::waitpid(area_pid_, nullptr, 0);
    }
  }
  // A file that does not exist yet reads as no lines.
  std::vector<std::string> received() {
    std::ifstream in(received_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Runs the helper's drop at a screen point and waits for it to end. If the run itself fails, the
  // error text takes the place of the output, so a comparison with the expected line shows the
  // cause.
  std::string child(double x, double y, const std::string& path) {
    auto ran = process::run({VH_HELPER_BIN, "--file-drop", std::to_string(x), std::to_string(y), path},
                            {.time_limit = std::chrono::seconds(30)});
    return ran ? ran->out : ran.error();
  }

  test_support::TempDir dir_;
  std::string received_;
  pid_t area_pid_ = -1;
};

// The first point, (200, 150), is the middle of the drop area; the second, (700, 475), is the
// middle of the plain window.
TEST_F(X11DropTest, TheChildDropsOntoADropAreaAndIsRefusedElsewhere) {
  ASSERT_NE(start_drop_area(50, 50, 300, 200), 0u);
  const auto file = (dir_.path() / "a file.txt").string();
  std::ofstream(file) << "a";
  EXPECT_EQ(child(200, 150, file), "{\"ok\":true}\n");
  // The space is escaped as %20 while the slashes stay. The directory's path is compared as it is,
  // so it must hold no character that needs escaping.
  EXPECT_EQ(received(), (std::vector<std::string>{"file://" + dir_.path().string() + "/a%20file.txt"}));
  // A window that takes no drops.
  session_->create({.x = 600, .y = 400, .width = 200, .height = 150, .title = "Plain"});
  EXPECT_EQ(child(700, 475, file), "{\"ok\":false,\"reason\":\"drop_refused\"}\n");
  // Still the one line from before: the refused drop did not reach the area.
  EXPECT_EQ(received().size(), 1u);
}

}  // namespace

namespace {

// Here the drop is asked for by window number instead of by point, through the same handler that a
// request uses.
TEST_F(X11DropTest, AFileDropRequestRaisesTheWindowAndNamesItsApplication) {
  const std::uint32_t area = start_drop_area(50, 50, 300, 200);
  ASSERT_NE(area, 0u);
  const auto file = (dir_.path() / "b.txt").string();
  std::ofstream(file) << "b";
  // The running program is the test, which does not know --file-drop, so the handler is pointed at
  // the helper's binary for the child it starts.
  tools::ScopedOverride child("exe", VH_HELPER_BIN);
  helper_test::OutputCapture capture;
  helper::handle_file_drop(*desktop_, json{{"paths", {file}}, {"window", area}, {"request_id", "r1"}});
  helper::wait_for_file_drops();
  const auto messages = helper_test::headers(capture.messages());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["ok"], true) << messages[0].dump();
  EXPECT_EQ(messages[0]["target"], "Vh-drop-target");
  EXPECT_EQ(messages[0]["request_id"], "r1");
  EXPECT_EQ(received(), (std::vector<std::string>{"file://" + file}));
}

// Texts of another program that are not UTF-8 (a class name in Latin-1, as WM_CLASS is defined,
// and a title whose bytes are not UTF-8) reach the listing, a drop's result and the watch as
// UTF-8, converted where they are read, with or without a window manager.
class X11ForeignTextTest : public X11DropTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The constructor runs before SetUp, which is where the session is created with this setting.
  X11ForeignTextTest() { window_manager_ = GetParam(); }
};

TEST_P(X11ForeignTextTest, ClassAndTitleArriveAsUtf8) {
  // The title's literal is split because a hex escape takes in every hex digit that follows: in
  // one piece, \xFE and A would be read as \xFEA.
  const std::uint32_t area = start_drop_area(50, 50, 300, 200,
                                             {"Caf\xE9",
                                              "\xFF\xFE"
                                              "A"});
  ASSERT_NE(area, 0u);
  // The Latin-1 byte E9 becomes the two bytes C3 A9. FF and FE cannot occur in UTF-8, so each is
  // replaced by U+FFFD, the bytes EF BF BD, and the A after them stays.
  const std::string cafe = "Caf\xC3\xA9", title =
                                              "\xEF\xBF\xBD\xEF\xBF\xBD"
                                              "A";
  const auto file = (dir_.path() / "e.txt").string();
  std::ofstream(file) << "e";
  tools::ScopedOverride child("exe", VH_HELPER_BIN);
  helper_test::OutputCapture capture;
  const auto listed = helper::list_windows(*desktop_);
  ASSERT_TRUE(listed) << listed.error();
  // Sent through the same output as the other messages, so the check for errors below covers the
  // listing as well.
  helper::emit_line(*listed);
  // The drop raises and focuses the area, which the watch then reports as it starts.
  helper::handle_file_drop(*desktop_, json{{"paths", {file}}, {"window", area}, {"request_id", "r"}});
  helper::wait_for_file_drops();
  auto watch = std::make_shared<helper::DesktopWatch>(*desktop_, helper::platform::system_watch_desktop());
  watch->start();
  watch->stop("stop_watch");
  watch->wait_finished();
  const auto messages = helper_test::headers(capture.messages());
  EXPECT_EQ(capture.errors(), "") << "nothing was left for the output to replace";

  // One message for each way the texts come out: the area's row in the listing, the drop's result
  // and the watch's app entry. Other windows are passed over by comparing the number.
  std::optional<json> row, drop, app;
  for (const auto& m : messages) {
    if (m["type"] == "windows") {
      for (const auto& w : m["windows"]) {
        if (w["id"] == area) row = w;
      }
    }
    if (m["type"] == "file_drop_result") drop = m;
    if (m["type"] == "activity" && m["kind"] == "app" && m["window"] == area) app = m;
  }
  ASSERT_TRUE(row) << "the area is not listed";
  EXPECT_EQ((*row)["app"], cafe);
  EXPECT_EQ((*row)["title"], title);
  ASSERT_TRUE(drop) << "no result for the drop";
  EXPECT_EQ(*drop, json({{"ok", true}, {"target", cafe}, {"type", "file_drop_result"}, {"request_id", "r"}}));
  ASSERT_TRUE(app) << "the watch did not report the area";
  EXPECT_EQ((*app)["app"], cafe);
  EXPECT_EQ((*app)["title"], title);
  EXPECT_EQ((*app)["bundle"], "vh-drop");
}

INSTANTIATE_TEST_SUITE_P(WindowManager, X11ForeignTextTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Openbox" : "Bare"; });

// A point no window can be under is refused before the toolkit is asked to place anything there,
// and nothing but the result line comes out of the child.
TEST_F(X11DropTest, PointsBeyondTheScreensRangeAreRefusedQuietly) {
  const auto file = (dir_.path() / "c.txt").string();
  std::ofstream(file) << "c";
  // Given as text, since child() takes numbers and would respell them. 2147483648 is one more than
  // a 32-bit int holds, 1e308 is finite but beyond any integer type, and 40000 is above 32767, the
  // largest coordinate in X11's 16 bits.
  const std::pair<const char*, const char*> points[] = {
      {"2147483648", "2147483648"}, {"nan", "10"}, {"10", "-nan"}, {"1e308", "10"}, {"-inf", "0"}, {"10", "40000"}};
  for (const auto& [x, y] : points) {
    const auto ran = process::run({VH_HELPER_BIN, "--file-drop", x, y, file}, {.time_limit = std::chrono::seconds(30)});
    ASSERT_TRUE(ran) << ran.error();
    // A refusal is a result and not a failure of the program, so the exit code stays 0.
    EXPECT_EQ(ran->exit_code, 0);
    EXPECT_EQ(ran->out, "{\"ok\":false,\"reason\":\"drop_refused\"}\n") << x << " " << y;
    EXPECT_EQ(ran->err, "") << x << " " << y;
  }
}

// The child drags over a window that takes no drops. That is enough, as the files are offered for
// as long as the drag lasts, whatever its outcome.
TEST_F(X11DropTest, TheDragProbeSeesTheFilesOfADragUnderWay) {
  session_->create({.x = 600, .y = 400, .width = 200, .height = 150, .title = "Plain"});
  const auto file = (dir_.path() / "dragged.txt").string();
  std::ofstream(file) << "d";
  auto& drag = helper::platform::system_watch_desktop().drag();
  helper_test::OutputCapture capture;
  // The host's press comes first: only what is dragged after it counts.
  EXPECT_FALSE(helper::held_back_for_file_drop(drag, json{{"kind", "mouse"}, {"action", "down"}}));
  helper::handle_drag_probe(drag, json::object());
  // The child's drag lasts about half a second once it has begun: look until it has ended.
  std::atomic<bool> ended = false;
  // Written by the thread and read after the join, so it needs no lock; the flag, which is read
  // while the thread runs, is atomic.
  std::string outcome;
  std::thread dragging([&] {
    outcome = child(700, 475, file);
    ended = true;
  });
  bool seen = false;
  while (!seen && !ended) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Both must hold: the selection yields files, and its count has moved on from the baseline,
    // which tells this drag from something older.
    seen = !drag.file_paths(10).empty() && drag.change_count() != helper::state().dragPasteboardBaseline;
    // The loop ends once this has been sent, so there is at most one such probe and two messages
    // in all.
    if (seen) helper::handle_drag_probe(drag, json{{"request_id", "during"}});
  }
  // Joined before the assertions below, which may return early: destroying a thread that has not
  // been joined ends the program.
  dragging.join();
  const auto messages = helper_test::headers(capture.messages());
  ASSERT_TRUE(seen) << "no probe saw the drag; the child said " << outcome;
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["paths"], json::array());
  EXPECT_EQ(messages[1]["paths"], json({file}));
}

}  // namespace
