#pragma once
// The live cast over scripted layers: a desktop of two displays and three windows, the fake
// encoder and fake capture streams in force, and the helper's output and standard error captured.
// Requests go through the loop's own line handling, one at a time, between steps of the test.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "helper/cast_objects.h"
#include "helper/live_cast.h"
#include "helper/platform/fake/fake_cast.h"
#include "helper/platform/fake/fake_desktop.h"
#include "helper/serve.h"
#include "helper_harness.h"

namespace helper_test {

namespace fake = helper::platform::fake;
using helper::platform::MediaTime;

struct CastFakes {
  fake::FakeDesktop desktop;
  fake::FakeEncoder encoder;
  fake::FakeCaptureStreams streams;
  helper::platform::ScopedVideoEncoder scoped_encoder{encoder};
  helper::platform::ScopedCaptureStreams scoped_streams{streams};
  OutputCapture capture;
  helper::Handlers handlers = helper::cast_handlers(desktop.desktop());

  // Display 1: 1000 × 800 points at scale 2 (the main one); display 2: 640 × 480 at scale 1, to
  // its right. Window 7 (800 × 600) on display 1; window 8 (300 × 200) on display 2; window 9
  // (100 × 50) on no display.
  CastFakes() {
    using namespace helper::platform;
    desktop.content = ShareableContent{
        .windows = {ContentWindow{.id = 7, .frame = {10, 20, 800, 600}, .on_screen = true, .title = "seven"},
                    ContentWindow{.id = 8, .frame = {1100, 10, 300, 200}, .on_screen = true, .title = "eight"},
                    ContentWindow{.id = 9, .frame = {-500, -500, 100, 50}, .on_screen = true, .title = "nine"}},
        .displays = {ContentDisplay{.id = 1, .frame = {0, 0, 1000, 800}, .width = 1000, .height = 800},
                     ContentDisplay{.id = 2, .frame = {1000, 0, 640, 480}, .width = 640, .height = 480}}};
    desktop.mode_pixel_widths = {{1, 2000}, {2, 640}};
  }
  ~CastFakes() { helper::stopDisplayCast(); }

  void request(std::string_view line) { helper::handle_line(line, handlers); }
  std::shared_ptr<helper::DisplayCast> active() { return capture.state().g_activeCast.get(); }
  std::shared_ptr<fake::FakeCaptureStream> stream() { return streams.last(); }
  // Queues a captured picture and waits until the cast has handled it.
  void sample(int tag, MediaTime pts) {
    auto s = stream();
    ASSERT_TRUE(s && s->deliver({fake::fake_picture(tag), pts}));
    s->drain();
  }
  // Waits until work queued on the active cast's queue so far is done.
  void settle() {
    if (auto cast = active()) cast->queue->sync([] {});
  }
  // Everything written, after a last "stop_cast".
  std::vector<Message> messages() {
    request(R"({"cmd":"stop_cast"})");
    return capture.messages();
  }
};

// A wall clock whose seconds are exact in a double, so that elapsed times come out exact.
inline std::chrono::system_clock::time_point exact_start() {
  return std::chrono::system_clock::time_point{std::chrono::seconds{1000}};
}

inline MediaTime at(std::int64_t value, std::int32_t timescale = 1000) { return MediaTime::make(value, timescale); }

// The header lines of the messages.
inline std::vector<std::string> types(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.header.value("type", ""));
  return out;
}

}  // namespace helper_test
