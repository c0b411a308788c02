// The desktop requests with their real handlers over the scripted desktop: the members the
// handlers read themselves (caps, display ids, "exact", the input event object, the control
// target and command, the guarded action's members), the sizes they compute and the pictures and
// events that follow. The clock stands still at 1800000000 s, so requests whose deadline lies
// just after it pass the control gate.
//
// The input's first bytes are also what other programs say of themselves here: the window's title
// and application name, and the accessibility names and field value, as they come, UTF-8 or not.
// Whatever the requests were, a listing and a snapshot asked for last are both answered, and every
// line written is one JSON object.
// Reader: helper/output.cpp helper/listing.cpp helper/semantics.cpp
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/fd.h"
#include "common/files.h"
#include "fuzz/support.h"
#include "helper/desktop_handlers.h"
#include "helper/platform/fake/fake_accessibility.h"
#include "helper/platform/fake/fake_desktop.h"
#include "helper/serve.h"
#include "helper/state.h"

namespace {

using namespace helper::platform;

std::shared_ptr<AxElement>& button() {
  static auto* element = new std::shared_ptr<AxElement>;
  return *element;
}
std::shared_ptr<AxElement>& field_element() {
  static auto* element = new std::shared_ptr<AxElement>;
  return *element;
}

// Two windows (one of fractional frame) and two displays of scales 2 and 1.5. Pictures are
// painted at the configured size only when small, so that a large cap costs nothing.
fake::FakeDesktop& desktop() {
  static auto* fake = [] {
    auto* d = new fake::FakeDesktop;
    d->content = ShareableContent{
        .windows = {ContentWindow{.id = 7,
                                  .frame = {10.5, 20.25, 64.75, 48.5},
                                  .on_screen = true,
                                  .title = "w",
                                  .application = OwningApplication{42, "App"}},
                    ContentWindow{.id = 8, .frame = {-30, 0, 0, 40}, .on_screen = true, .title = "flat"}},
        .displays = {ContentDisplay{.id = 1, .frame = {0, 0, 64, 40}, .width = 64, .height = 40},
                     ContentDisplay{.id = 2, .frame = {64, 0, 32, 20}, .width = 32, .height = 20}}};
    d->mode_pixel_widths = {{1, 128}, {2, 48}};
    d->window_contents[7] = WindowContent{64.75, 48.5, 2};
    d->window_entries[7] = WindowEntry{.number = 7, .bounds = Rect{10.5, 20.25, 64.75, 48.5}, .owner_pid = 42};
    d->accessible_windows[42] = {AccessibleWindow{.handle = 1, .position = Point{10, 20}, .size = Size{65, 48}}};
    // A small accessibility tree for the semantic snapshot: a window with a button and a field.
    auto app = fake::fake_element("AXApplication", "app");
    auto window = app->add("AXWindow", "w");
    window->set("AXPosition", Point{10, 20});
    window->set("AXSize", Size{65, 48});
    window->add("AXButton", "OK")->actions = std::vector<std::string>{"AXPress"};
    auto field = window->add("AXTextField", "Name");
    field->set("AXValue", std::string("draft"));
    field->settables["AXValue"] = true;
    button() = window->kids[0];
    field_element() = field;
    app->set("AXWindows", std::vector<AxElementPtr>{window});
    app->set("AXFocusedWindow", AxElementPtr(window));
    d->frontmost = 42;
    d->running.insert(42);
    d->uuids[1] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    d->ax_applications[42] = app;
    d->display_rects = {{1, Rect{0, 0, 64, 40}}, {2, Rect{64, 0, 32, 20}}};
    d->signings[42] = CodeSigning{.identifier = "app", .unique = std::vector<std::uint8_t>{1, 2, 3}};
    d->launch_times[42] = 1700000000.5;
    d->painter = [](const fake::CaptureCall& call) -> Result<Image> {
      if (call.config.width < 1 || call.config.height < 1) std::abort();  // a capture is never empty
      if (call.config.width * call.config.height > 4096) return Image{call.config.width, call.config.height, {}};
      return fake::solid_image(call.config.width, call.config.height);
    };
    return d;
  }();
  return *fake;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fd::Owned sink(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  static const helper::Handlers handlers = helper::desktop_handlers(desktop().desktop());
  // The host's cancel pipe, open and empty.
  static const std::array<int, 2> cancel = [] {
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
    return fds;
  }();
  fuzz_support::JumpingClock clock(std::chrono::system_clock::time_point{std::chrono::seconds{1'800'000'000}});
  clocks::ScopedClock use_clock(clock);
  fd::Owned output(::memfd_create("output", MFD_CLOEXEC));
  helper::ScopedState state({.output_fd = output.get(), .error_fd = sink.get(), .cancel_fd = cancel[0]});
  // Other programs' texts, from the input's first bytes.
  const std::string text(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 64));
  auto& windows = desktop().content->windows;
  windows[0].title = text;
  windows[0].application->name = text;
  windows[1].title = text;
  std::static_pointer_cast<fake::FakeElement>(button())->set("AXTitle", text);
  std::static_pointer_cast<fake::FakeElement>(field_element())->set("AXValue", text);
  desktop().captures.clear();
  desktop().posted.clear();
  desktop().control_posted.clear();
  desktop().calls.clear();
  fd::Owned input(::memfd_create("request", MFD_CLOEXEC));
  const std::string requests = std::string(fuzz_support::as_text(data, size)) +
                               "\n{\"cmd\":\"list\"}\n{\"cmd\":\"semantic_snapshot\",\"window\":7,\"generation\":1}\n";
  if (files::write_all(input.get(), requests) != 0) return 0;
  ::lseek(input.get(), 0, SEEK_SET);
  helper::serve(input.get(), handlers);

  // Every line is one JSON object (so its text is UTF-8), payloads skipped; the last two answer
  // the listing and the snapshot.
  std::string written;
  ::lseek(output.get(), 0, SEEK_SET);
  char chunk[65536];
  for (ssize_t n; (n = ::read(output.get(), chunk, sizeof chunk)) > 0;)
    written.append(chunk, static_cast<std::size_t>(n));
  std::vector<std::string> types;
  for (std::size_t at = 0; at < written.size();) {
    const auto end = written.find('\n', at);
    if (end == std::string::npos) std::abort();  // a message cut short
    nlohmann::json header;
    try {
      header = nlohmann::json::parse(std::string_view(written).substr(at, end - at));
    } catch (const nlohmann::json::exception&) {
      std::abort();
    }
    if (!header.is_object()) std::abort();
    types.push_back(header.value("type", ""));
    at = end + 1 + (header.contains("len") ? header["len"].get<std::size_t>() : 0);
  }
  if (types.size() < 2 || types[types.size() - 2] != "windows" || types.back() != "semantic_snapshot") std::abort();
  return 0;
}
