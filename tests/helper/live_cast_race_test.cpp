// Requests that change a running cast, in quick succession, while its capture delivers pictures
// from a thread of its own into the real encoder. Built with the thread sanitizer this is the
// race check of the cast's threads; in every build it checks what reaches the host: no unit
// after "cast_stopped", and every cast's units begin with a key frame of its own codec.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "helper/cast_objects.h"
#include "helper/live_cast.h"
#include "helper/platform/fake/fake_cast.h"
#include "helper/platform/fake/fake_desktop.h"
#include "helper/serve.h"
#include "helper_harness.h"

namespace {

namespace platform = helper::platform;
using nlohmann::json;

// The codec of a key unit, from its first parameter set.
std::string key_codec(const std::string& payload) {
  if (payload.size() < 5) return "";
  const auto header = static_cast<std::uint8_t>(payload[4]);
  if ((header & 0x1f) == 7) return "h264";
  if (((header >> 1) & 0x3f) == 32) return "h265";
  return "";
}

// Until the active cast has handled a picture (asked on its queue, where its output lives).
void wait_for_picture(helper::HelperState& state) {
  const auto cast = state.g_activeCast.get();
  if (!cast) return;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool handled = false;
  while (!handled && std::chrono::steady_clock::now() < end) {
    cast->queue->sync([&] { handled = cast->output->lastPx != nullptr; });
    if (!handled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(CastRace, QuickRequestsOnARunningCast) {
  platform::fake::FakeDesktop desktop;
  desktop.content = platform::ShareableContent{
      .displays = {platform::ContentDisplay{.id = 1, .frame = {0, 0, 64, 48}, .width = 64, .height = 48},
                   platform::ContentDisplay{.id = 2, .frame = {64, 0, 80, 60}, .width = 80, .height = 60}}};
  desktop.mode_pixel_widths = {{1, 64}, {2, 80}};
  platform::fake::FakeCaptureStreams streams;
  std::vector<std::uint8_t> screen(96 * 72 * 4, 0x80);
  streams.pump = [&screen, converter = std::shared_ptr(platform::make_picture_converter()),
                  shade = std::uint8_t{0}](const platform::StreamConfiguration& config) mutable {
    screen[0] = ++shade;  // every picture differs
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    return platform::ScreenSample{converter->convert(screen.data(), 96, 72, 96 * 4, config.width, config.height),
                                  platform::MediaTime::make(ns, 1'000'000'000)};
  };
  streams.pump_interval = std::chrono::microseconds(700);
  platform::ScopedCaptureStreams scoped(streams);

  helper_test::OutputCapture capture;
  {
    const auto handlers = helper::cast_handlers(desktop.desktop());
    const char* rounds[][6] = {
        {R"({"cmd":"start_cast","id":1})", R"({"cmd":"keyframe"})", R"({"cmd":"switch_codec","codec":"h265"})",
         R"({"cmd":"keyframe"})", R"({"cmd":"stop_cast"})", R"({"cmd":"keyframe"})"},
        {R"({"cmd":"start_cast","id":2,"codec":"hevc"})", R"({"cmd":"switch_codec","codec":"h264"})",
         R"({"cmd":"keyframe"})", R"({"cmd":"start_cast","id":1})", R"({"cmd":"keyframe"})",
         R"({"cmd":"switch_codec","codec":"h264"})"},
        {R"({"cmd":"keyframe"})", R"({"cmd":"switch_codec","codec":"hevc"})", R"({"cmd":"start_cast","id":2})",
         R"({"cmd":"stop_cast"})", R"({"cmd":"switch_codec","codec":"h264"})", R"({"cmd":"start_cast","id":2})"},
    };
    // Every other time, each start waits for its first picture: switches and key frames then have
    // a picture to encode again, and units are in flight when the next request comes.
    for (int repeat = 0; repeat < 6; ++repeat) {
      for (const auto& round : rounds) {
        for (const char* line : round) {
          helper::handle_line(line, handlers);
          if (repeat % 2 == 1 && std::string_view(line).find("start_cast") != std::string_view::npos) {
            wait_for_picture(capture.state());
          }
        }
      }
    }
    helper::handle_line(R"({"cmd":"stop_cast"})", handlers);
  }
  ASSERT_EQ(capture.state().g_activeCast.get(), nullptr);
  const auto messages = capture.messages();

  // A codec changes only at a key unit of a switch's new encoder. That unit and those after it may
  // come before the switch's reply (a switch without a picture to encode again completes at once,
  // and the next picture is the new encoder's), but never after another cast began.
  bool stopped = true;
  bool expect_key = false;
  std::string codec, pending;
  std::size_t units = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& header = messages[i].header;
    const std::string type = header.value("type", "");
    if (type == "cast_stopped" || (type == "cast_started" && !header.contains("encoder_only"))) {
      EXPECT_EQ(pending, "") << "message " << i << ": a switch never answered";
      pending.clear();
      stopped = type == "cast_stopped";
      expect_key = !stopped;
      if (!stopped) codec = header["codec"];
    } else if (type == "cast_started") {
      if (!pending.empty()) {
        EXPECT_EQ(header["codec"], pending) << "message " << i;
        pending.clear();
      }
      codec = header["codec"];
    } else if (type == "nal") {
      ++units;
      if (stopped) {
        ADD_FAILURE() << "message " << i << ": a unit after cast_stopped";
        continue;
      }
      const bool key = header["key"].get<bool>();
      if (expect_key) {
        EXPECT_TRUE(key) << "message " << i << ": a cast begins with a key frame";
      }
      expect_key = false;
      if (key && key_codec(messages[i].payload) != (pending.empty() ? codec : pending)) {
        EXPECT_EQ(pending, "") << "message " << i << ": two codec changes before a reply";
        pending = key_codec(messages[i].payload);
      }
    } else {
      EXPECT_EQ(type, "error") << "message " << i;
    }
  }
  EXPECT_GT(units, 0u);
  if (HasFailure()) {
    for (std::size_t i = 0; i < messages.size(); ++i) {
      std::cerr << i << " " << messages[i].header.dump() << " " << helper_test::hex(messages[i].payload.substr(0, 6))
                << "\n";
    }
  }
  EXPECT_EQ(capture.errors(), "");
}

}  // namespace
