// File drops over the scripted desktop with stand-in children (small scripts put in place of the
// helper's own executable): the early refusals, the drop point, request ids, what each kind of
// child gives, the watchdog, the hold-back of injected input while drops run, and the drag probe.
#include "helper/file_drop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "common/tools.h"
#include "helper/desktop_handlers.h"
#include "helper/platform/fake/fake_desktop.h"
#include "helper/platform/fake/fake_watch.h"
#include "helper/platform/uri_list.h"
#include "helper_harness.h"
#include "tests/support/temp_dir.h"

namespace {

using helper::platform::ContentWindow;
using helper::platform::OwningApplication;
using helper::platform::Rect;
using helper::platform::ShareableContent;
using helper::platform::WindowEntry;
using nlohmann::json;

// Drives file drops from the request line to the result message. In the fixture a request goes
// through handle_line to the handlers and is either refused at once or handed to a child started
// from the overridden "exe" tool, whose output becomes the file_drop_result that the capture
// collects. Drops go on after send() returns, so results() waits for them before it reads. The
// later tests cover the drag probe, which reads the fake drag pasteboard, and the parser that
// turns a URI list into local paths.
constexpr std::int32_t kPid = 42;
// The window spans 100 to 300 across and 100 to 200 down, so the middle of kDisplay, (640, 400),
// lies outside it. The case that expects no target in its result depends on that.
const Rect kFrame{100, 100, 200, 100};
const Rect kDisplay{0, 0, 1280, 800};

struct DropScene : testing::Test {
  test_support::TempDir dir;
  std::optional<helper_test::OutputCapture> capture{std::in_place};
  helper::platform::fake::FakeDesktop desktop;
  helper::platform::fake::FakeWatchDesktop watch_desktop;
  helper::Handlers handlers;
  std::optional<tools::ScopedOverride> child;
  std::optional<helper::ScopedFileDropWatchdog> watchdog;
  std::string file_a, file_b;

  DropScene() {
    desktop.display_rects = {{1, kDisplay}, {2, Rect{1280, 0, 640, 480}}};
    desktop.window_entries[7] = WindowEntry{7, kFrame, kPid};
    desktop.content = ShareableContent{
        .windows = {ContentWindow{
            .id = 7, .frame = kFrame, .on_screen = true, .application = OwningApplication{kPid, "Editor"}}}};
    handlers =
        helper::file_drop_handlers(desktop.desktop(), watch_desktop, helper::desktop_handlers(desktop.desktop()));
    file_a = (dir.path() / "a.txt").string();
    file_b = (dir.path() / "folder").string();
    std::ofstream(file_a) << "a";
    std::filesystem::create_directory(file_b);
    use_child("echo '{\"ok\":true}'");
  }
  // A drop may still be running when a test ends, so it has to finish before the desktop, the
  // capture and the directory are destroyed.
  ~DropScene() override { helper::wait_for_file_drops(); }

  // The stand-in child: a shell script that records its arguments, then runs `body`.
  void use_child(const std::string& body) {
    // Each child gets its own file, because a shell may still be running the previous script while
    // this one is written. The args file is shared, so a later child overwrites what an earlier
    // one recorded.
    const auto script = dir.path() / ("child" + std::to_string(children_++));
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (dir.path() / "args").string() << "'\n"
                          << body << "\n";
    ::chmod(script.c_str(), 0755);
    child.reset();
    child.emplace("exe", script);
  }
  // Expects one argument per line, so a path containing a line break would come back as two. The
  // child must have ended first, which drop() ensures.
  std::vector<std::string> child_args() {
    std::ifstream in(dir.path() / "args");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void send(const json& request) { helper::handle_line(request.dump(), handlers); }
  std::vector<json> results() {
    helper::wait_for_file_drops();
    return helper_test::headers(capture->messages());
  }
  // One drop, its one result.
  json drop(json request) {
    request["cmd"] = "file_drop";
    send(request);
    const auto all = results();
    // Tests that call drop() in a loop replace the capture after each round, so that the one
    // message expected here is that round's own.
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? json() : all.back();
  }

 private:
  int children_ = 0;
};

TEST_F(DropScene, RequestsThatCannotBeDroppedAreRefusedAtOnce) {
  // One path more than the 5000 that the DropPaths test shows to be accepted.
  std::vector<json> many(5001, file_a);
  const struct {
    json request;
    const char* reason;
  } cases[] = {
      {{{"paths", {"relative.txt"}}}, "invalid_paths"},
      {{{"paths", json::array()}}, "invalid_paths"},
      {json::object(), "invalid_paths"},
      {{{"paths", "/etc/hostname"}}, "invalid_paths"},
      {{{"paths", {file_a, 7}}}, "invalid_paths"},  // anything but strings: no paths at all
      {{{"paths", {file_a, (dir.path() / "missing").string()}}}, "invalid_paths"},
      // The system would see only the part before the NUL: another file than the one named.
      {{{"paths", {file_a + std::string("\0/../../secret", 14)}}}, "invalid_paths"},
      {{{"paths", many}}, "invalid_paths"},
      {{{"paths", {file_a}}, {"window", 99}}, "window_gone"},
  };
  for (const auto& c : cases) {
    json request = c.request;
    request["cmd"] = "file_drop";
    request["request_id"] = "r";
    send(request);
  }
  // This request is otherwise good, so the missing permission is what refuses it.
  desktop.accessibility = false;
  send({{"cmd", "file_drop"}, {"paths", {file_a}}, {"request_id", "r"}});
  const auto all = results();
  ASSERT_EQ(all.size(), std::size(cases) + 1);
  // All requests carry the id "r", so results are matched to cases by position: the refusals have
  // to come out in the order the requests went in.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(all[i],
              json({{"ok", false}, {"reason", cases[i].reason}, {"type", "file_drop_result"}, {"request_id", "r"}}))
        << cases[i].request.dump();
  }
  EXPECT_EQ(all.back()["reason"], "accessibility_not_granted");
  EXPECT_TRUE(desktop.calls.empty()) << "no window is raised for a refused drop";
}

TEST_F(DropScene, RelativePathsAreDroppedAndFoldersAndFiveThousandPathsAccepted) {
  // A relative path is left out when usable ones remain, whereas a missing file refuses the whole
  // request, as the cases above show.
  EXPECT_EQ(drop({{"paths", {"relative.txt", file_a, file_b}}})["ok"], true);
  EXPECT_EQ(child_args(), (std::vector<std::string>{"--file-drop", "640.0", "400.0", file_a, file_b}));
}

TEST(DropPaths, FiveThousandExistingPathsAreAccepted) {
  test_support::TempDir dir;
  helper_test::OutputCapture capture;
  helper::platform::fake::FakeDesktop desktop;
  desktop.display_rects = {{1, kDisplay}};
  const auto script = dir.path() / "child";
  // The shell puts its argument count, $#, into an extra field n, which reaches the result because
  // the child's own fields are passed on.
  std::ofstream(script) << "#!/bin/sh\necho \"{\\\"ok\\\":true,\\\"n\\\":$#}\"\n";
  ::chmod(script.c_str(), 0755);
  tools::ScopedOverride child("exe", script);
  std::ofstream(dir.path() / "f") << "f";
  // The same path is given 5000 times, so this also shows that repeated paths are not merged; n
  // would be lower otherwise.
  helper::handle_file_drop(desktop.desktop(),
                           json{{"paths", std::vector<std::string>(5000, (dir.path() / "f").string())}});
  helper::wait_for_file_drops();
  const auto all = helper_test::headers(capture.messages());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["n"], 5003);  // "--file-drop", x, y and the paths
}

TEST_F(DropScene, TheDropPointLiesInTheTarget) {
  const struct {
    json request;
    std::string x, y;
  } cases[] = {
      {json::object(), "640.0", "400.0"},  // the main display's middle
      {{{"display", 2}}, "1600.0", "240.0"},
      {{{"display", 77}}, "640.0", "400.0"},                             // no such display: the main one
      {{{"window", 7}, {"nx", -1}, {"ny", 2}}, "100.0", "200.0"},        // clamped: bottom-left corner
      {{{"window", 7}, {"nx", "0.9"}, {"ny", 0.25}}, "200.0", "125.0"},  // a text counts as absent
      {{{"nx", 0.3}, {"ny", 0.0001}}, "384.0", "0.08"},
  };
  // The point is origin plus fraction times size, with 0.5 for an absent fraction. In window 7, ny
  // 0.25 gives 100 + 0.25 * 100 = 125, and the text nx falls back to 100 + 0.5 * 200 = 200.
  // Fractions are clamped to 0 and 1 first, so -1 and 2 land on the window's edges.
  for (const auto& c : cases) {
    json request = c.request;
    request["paths"] = {file_a};
    drop(request);
    const auto args = child_args();
    ASSERT_GE(args.size(), 3u);
    EXPECT_EQ(args[1], c.x) << c.request.dump();
    EXPECT_EQ(args[2], c.y) << c.request.dump();
    capture.reset();
    capture.emplace();
  }
  // A window drop raises its window's application first.
  EXPECT_NE(std::find(desktop.calls.begin(), desktop.calls.end(), "activate:42"), desktop.calls.end());
}

TEST_F(DropScene, RequestIdsAreEchoedCleaned) {
  std::string long_id(300, 'x');
  // Dropping the NUL leaves 299 characters, which are then cut to 256. Cutting first would leave
  // only 255.
  long_id[3] = '\0';
  const struct {
    json id;
    std::string echoed;
  } cases[] = {{json(), ""}, {"abc", "abc"}, {12, "12"}, {json(long_id), std::string(256, 'x')}};
  for (const auto& c : cases) {
    // A relative path alone is refused without a child, yet its result still carries the id.
    json request{{"cmd", "file_drop"}, {"paths", {"rel"}}};
    if (!c.id.is_null()) request["request_id"] = c.id;
    send(request);
  }
  const auto all = results();
  ASSERT_EQ(all.size(), std::size(cases));
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i]["request_id"], cases[i].echoed) << i;
}

TEST_F(DropScene, EachKindOfChildGivesItsResult) {
  const struct {
    std::string body;
    json request;
    json result;
  } cases[] = {
      {"exit 0", {{"window", 7}}, {{"ok", false}, {"reason", "drop_failed"}}},
      {"echo '[1,2]'", {{"window", 7}}, {{"ok", false}, {"reason", "drop_failed"}}},
      {"printf '\\377\\n{\"ok\":true}\\n'", {{"window", 7}}, {{"ok", false}, {"reason", "drop_failed"}}},  // not UTF-8
      {"echo noise; echo '{\"ok\":true}'; echo", {{"window", 7}}, {{"ok", true}, {"target", "Editor"}}},
      {"echo '{\"ok\":true}'", json::object(), {{"ok", true}}},  // no window under the point
      {"echo '{\"ok\":false,\"reason\":\"drop_refused\"}'",
       {{"window", 7}},
       {{"ok", false}, {"reason", "drop_refused"}}},
      {"echo '{}'", {{"window", 7}}, json::object()},
      {"exec sleep 30", {{"window", 7}}, {{"ok", false}, {"reason", "drop_failed"}}},  // stopped by the watchdog
  };
  // The limit holds for every case, but only the sleeping child reaches it. The cases also show
  // that the last line that isn't blank counts, that one bad byte anywhere spoils the output, and
  // that the target's name is added only to a successful drop.
  watchdog.emplace(std::chrono::milliseconds(300));
  for (const auto& c : cases) {
    use_child(c.body);
    json request = c.request;
    request["paths"] = {file_a};
    request["request_id"] = "x";
    json got = drop(request);
    EXPECT_EQ(got["type"], "file_drop_result");
    // These two fields are added to what the child printed; without them the rest can be compared
    // with the case as a whole.
    got.erase("type");
    got.erase("request_id");
    EXPECT_EQ(got, c.result) << c.body;
    capture.reset();
    capture.emplace();
  }
}

TEST_F(DropScene, InjectedPointerInputIsHeldBackWhileAnyDropRuns) {
  const auto go = [&](const char* name) { std::ofstream(dir.path() / name) << ""; };
  // Each child first says it started, so the next drop's child is only set up once this one runs.
  const auto waits_for = [&](const char* name) {
    return "touch '" + (dir.path() / name).string() + ".started'; while [ ! -e '" + (dir.path() / name).string() +
           "' ]; do sleep 0.01; done; echo '{\"ok\":true}'";
  };
  const auto started = [&](const char* name) {
    while (!std::filesystem::exists(dir.path() / (std::string(name) + ".started")))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  // Reads the count under the lock that guards it, as drops change it while the test is polling.
  const auto running = [] {
    auto& s = helper::state();
    std::lock_guard hold(s.fileDropLock);
    return s.fileDropsRunning;
  };
  const json scroll{{"cmd", "input_display"}, {"event", {{"kind", "scroll"}, {"dy", 3}}}};
  const json key{{"cmd", "input_display"}, {"event", {{"kind", "key"}, {"code", "KeyA"}}}};
  // This press is addressed to a window and not to a display, so both input commands are shown to
  // be held back.
  const json press{{"cmd", "input"}, {"id", 7}, {"event", {{"kind", "mouse"}, {"action", "down"}}}};

  use_child(waits_for("go1"));
  send({{"cmd", "file_drop"}, {"paths", {file_a}}, {"request_id", "one"}});
  started("go1");
  use_child(waits_for("go2"));
  send({{"cmd", "file_drop"}, {"paths", {file_a}}, {"request_id", "two"}});
  send(scroll);
  send(press);
  send(key);
  EXPECT_EQ(desktop.posted.size(), 1u) << "only the key is performed";
  // Ending the first drop must not release the input: the hold lasts until the count of running
  // drops is 0, not until some drop ends.
  go("go1");
  while (running() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  send(scroll);  // the other drop still drags
  EXPECT_EQ(desktop.posted.size(), 1u);
  go("go2");
  while (running() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  send(scroll);
  EXPECT_EQ(desktop.posted.size(), 2u) << "input after the last result is performed";
  const auto all = results();
  std::vector<std::string> seen;
  // Input replies have no request_id, so their whole text stands in for it. Five inputs were sent
  // and five replies say ok, including those for the three that were held back; with the two drops
  // that makes seven.
  for (const auto& m : all) seen.push_back(m["type"].get<std::string>() + ":" + m.value("request_id", m.dump()));
  EXPECT_EQ(seen.size(), 7u);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "file_drop_result:one"), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "file_drop_result:two"), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), R"(input:{"ok":true,"type":"input"})"), 5);
}

TEST_F(DropScene, TheDragProbeReportsFilesSinceTheLastInjectedPress) {
  auto& drag = watch_desktop.drag_pasteboard;
  std::vector<std::string> many;
  // More than the probe gives back: it stops at 5000 paths, so the last one is /f4999.
  for (int i = 0; i < 6000; ++i) many.push_back("/f" + std::to_string(i));
  const json probe{{"cmd", "drag_probe"}, {"request_id", "p"}};
  const json press{{"cmd", "input_display"}, {"event", {{"kind", "mouse"}, {"action", "down"}}}};
  drag.put({"text/uri-list"}, std::nullopt, {"/x", "/y"});
  send(probe);  // no press yet: whatever is there
  // A press marks what the pasteboard holds as old. The next probe therefore gives no paths,
  // although /x and /y are still there.
  send(press);
  send(probe);  // nothing new since the press
  drag.put({"UTF8_STRING"}, "text");
  send(probe);  // a text drag
  send(press);
  drag.put({"text/uri-list", "UTF8_STRING"}, std::nullopt, many);
  send(probe);
  send(probe);  // the probe does not consume them
  const auto all = results();
  std::vector<json> probes;
  // The presses are answered too, so the probe results are picked out by type.
  for (const auto& m : all) {
    if (m["type"] == "drag_probe_result") probes.push_back(m);
  }
  ASSERT_EQ(probes.size(), 5u);
  EXPECT_EQ(probes[0], json({{"type", "drag_probe_result"}, {"request_id", "p"}, {"paths", {"/x", "/y"}}}));
  EXPECT_EQ(probes[1]["paths"], json::array());
  EXPECT_EQ(probes[2]["paths"], json::array());
  EXPECT_EQ(probes[3]["paths"].size(), 5000u);
  EXPECT_EQ(probes[3]["paths"][4999], "/f4999");
  EXPECT_EQ(probes[4], probes[3]);
}

}  // namespace

namespace {

// Entries that give no path are skipped and reading goes on, so /ok is still found after two
// entries with a NUL. The scheme is matched in any case, localhost counts as local, and a query or
// fragment is cut off.
TEST(UriList, OnlyLocalFileUrisGivePaths) {
  using namespace std::string_literals;
  const struct {
    std::string list;
    std::vector<std::string> paths;
  } cases[] = {
      {"file:///a%20b\r\nfile:///c\n", {"/a b", "/c"}},
      {"# comment\r\nFILE://localhost/x?q=1#frag\r\n", {"/x"}},
      {"file://otherhost/x\nhttp://example.com/y\nfile:relative\n", {}},
      {"file:///bad%zz%4\n", {"/bad%zz%4"}},                                       // not escapes: kept as written
      {"file:///nul%00here\nfile:///raw"s + '\0' + "nul\nfile:///ok\n", {"/ok"}},  // never a NUL in a path
      {"file:///last-without-line-end", {"/last-without-line-end"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(helper::platform::file_paths_from_uri_list(c.list, 10), c.paths) << c.list;
  // The second argument caps the number of paths: with 2, the first two are kept in list order.
  EXPECT_EQ(helper::platform::file_paths_from_uri_list("file:///1\nfile:///2\nfile:///3\n", 2),
            (std::vector<std::string>{"/1", "/2"}));
}

}  // namespace
