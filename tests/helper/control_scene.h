#pragma once
// One application with one on-screen window on a scripted desktop, a real cancel pipe and a clock
// that moves only when a test moves it (or a sleep does): the ground on which the control gate,
// the semantic actions, the control context and bounded control are tested.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "helper/desktop_handlers.h"
#include "helper/platform/fake/fake_accessibility.h"
#include "helper/platform/fake/fake_desktop.h"
#include "helper/serve.h"
#include "helper_harness.h"
#include "tests/support/fake_clock.h"

namespace helper_test {

inline constexpr std::uint32_t kWindow = 7;
inline constexpr std::int32_t kPid = 42;
inline constexpr std::uint32_t kDisplay = 1;
inline const helper::platform::Rect kFrame{100, 50, 400, 300};
inline const helper::platform::Rect kScreen{0, 0, 1280, 800};

class ControlScene {
 public:
  using FakeElement = helper::platform::fake::FakeElement;

  helper::platform::fake::FakeDesktop fake;
  std::shared_ptr<FakeElement> app = helper::platform::fake::fake_element("AXApplication", "app");
  std::shared_ptr<FakeElement> window = app->add("AXWindow", "Main");
  clocks::FakeClock clock;  // sleeps move time
  std::int64_t epoch = 0;
  double deadline_ahead = 1.0;  // seconds from now to the deadline requests carry

  ControlScene()
      : output_(::memfd_create("replies", MFD_CLOEXEC)),
        state_(helper::StartupOptions{.output_fd = output_, .error_fd = -1, .cancel_fd = make_pipe()}) {
    use_clock_.emplace(clock);
    fake.window_entries[kWindow] = helper::platform::WindowEntry{kWindow, kFrame, kPid};
    fake.content = helper::platform::ShareableContent{
        .windows = {helper::platform::ContentWindow{.id = kWindow,
                                                    .frame = kFrame,
                                                    .on_screen = true,
                                                    .layer = 0,
                                                    .title = "Main",
                                                    .application = {{kPid, "App"}}}},
        .displays = {helper::platform::ContentDisplay{kDisplay, kScreen, 1280, 800}}};
    fake.ax_applications[kPid] = app;
    fake.signings[kPid] = helper::platform::CodeSigning{.identifier = "app", .team_identifier = "TEAM"};
    fake.launch_times[kPid] = 1'700'000'000.5;
    fake.running.insert(kPid);
    fake.frontmost = kPid;
    fake.display_rects[kDisplay] = kScreen;
    fake.uuids[kDisplay] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    place(*window, kFrame);
    app->set("AXWindows", std::vector<helper::platform::AxElementPtr>{window});
    app->set("AXFocusedWindow", helper::platform::AxElementPtr(window));
    app->kids.clear();  // the application's children are not walked
  }
  ~ControlScene() {
    ::close(output_);
    if (cancel_write_ >= 0) ::close(cancel_write_);
    if (cancel_read_ >= 0) ::close(cancel_read_);
  }

  static void place(FakeElement& e, helper::platform::Rect r) {
    e.set("AXPosition", helper::platform::Point{r.x, r.y});
    e.set("AXSize", helper::platform::Size{r.width, r.height});
  }
  // Moves the window as the window server and the accessibility tree both see it.
  void move_window(helper::platform::Rect r) {
    fake.window_entries[kWindow].bounds = r;
    fake.content->windows[0].frame = r;
    place(*window, r);
  }

  double now() { return clocks::unix_seconds(); }
  // The members every gated request carries: a deadline one second ahead and the current epoch.
  std::string gate_members() {
    return ",\"deadline\":" + fmt::format("{}", now() + deadline_ahead) + ",\"cancel_epoch\":" + std::to_string(epoch);
  }
  void cancel(int bytes = 1) {
    for (int i = 0; i < bytes; ++i) (void)::write(cancel_write_, "x", 1);
  }

  // Serves request lines through the real dispatch, bound to the scripted desktop.
  std::vector<nlohmann::json> serve(const std::string& lines) {
    const auto handlers = helper::desktop_handlers(fake.desktop());
    std::size_t at = 0;
    while (at < lines.size()) {
      auto end = lines.find('\n', at);
      if (end == std::string::npos) end = lines.size();
      helper::handle_line(std::string_view(lines).substr(at, end - at), handlers);
      at = end + 1;
    }
    std::string bytes;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::pread(output_, chunk, sizeof chunk, static_cast<off_t>(read_ + bytes.size()));
      if (n <= 0) break;
      bytes.append(chunk, static_cast<std::size_t>(n));
    }
    read_ += bytes.size();
    return headers(parse_stream(bytes));
  }
  nlohmann::json one(const std::string& line) {
    const auto replies = serve(line + "\n");
    return replies.size() == 1 ? replies[0] : nlohmann::json{{"replies", replies.size()}};
  }
  helper::HelperState& state() { return state_.get(); }

 private:
  int make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe failed");
    cancel_read_ = fds[0];
    cancel_write_ = fds[1];
    return cancel_read_;
  }
  int cancel_read_ = -1, cancel_write_ = -1;
  int output_;
  std::size_t read_ = 0;
  helper::ScopedState state_;
  std::optional<clocks::ScopedClock> use_clock_;
};

}  // namespace helper_test
