// The live cast end to end: the real helper on a test's own X server, casting a display or a
// window through XShm, XComposite and XDamage into x264 and x265, decoded again with libavcodec.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "common/env.h"
#include "helper/platform/serial_queue.h"
#include "helper/platform/x11/x11_desktop.h"
#include "helper_process.h"
#include "tests/support/skip.h"
#include "video_decode.h"
#include "x_session.h"

namespace {

namespace platform = helper::platform;
using helper_test::HelperProcess;
using helper_test::Message;
using helper_test::near_colour;
using helper_test::VideoDecoder;
using helper_test::XSession;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint32_t kBlack = 0x000000, kRed = 0xff0000, kGreen = 0x00ff00, kBlue = 0x0000ff;
constexpr std::uint32_t kWhite = 0xffffff, kYellow = 0xffff00;

std::string start_of(const Message& m, std::size_t n = 5) { return helper_test::hex(m.payload.substr(0, n)); }

// A started cast's reply and its first frame. Frames come from the cast's own thread, so the
// first may overtake the reply.
struct CastStart {
  std::optional<Message> started, first;
};
CastStart start_cast(HelperProcess& helper, const json& request) {
  helper.send(request.dump());
  std::vector<Message> before;
  CastStart out;
  out.started = helper.next_of("cast_started", 10s, &before);
  out.first = before.empty() ? helper.next_of("nal") : std::optional<Message>(before.front());
  return out;
}

class X11CastTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VH_SKIP_UNLESS_PRIVATE_SESSION();
    use_session(false);
  }
  // A server of the test's own, with openbox managing it when asked.
  void use_session(bool window_manager) {
    display_.reset();
    session_.reset();
    session_ = std::make_unique<XSession>(window_manager, 320, 240);
    display_ = std::make_unique<env::ScopedVar>("DISPLAY", session_->name());
    // Casts show the pointer: keep it in a corner, off the colours the tests read.
    XWarpPointer(x().display(), None, DefaultRootWindow(x().display()), 0, 0, 0, 0, 318, 238);
    XSync(x().display(), False);
  }
  XSession& x() { return *session_; }

  void fill(Window w, std::uint32_t colour, int left, int top, int width, int height) {
    GC gc = XCreateGC(x().display(), w, 0, nullptr);
    XSetForeground(x().display(), gc, colour);
    XFillRectangle(x().display(), w, gc, left, top, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFreeGC(x().display(), gc);
    XSync(x().display(), False);
  }

  // The quadrants of a w × h area at (left, top) of the decoded picture.
  void expect_quadrants(const VideoDecoder& d, int left, int top, int w, int h, std::uint32_t top_left = kRed) {
    EXPECT_TRUE(near_colour(d.rgb(left + w / 4, top + h / 4), top_left));
    EXPECT_TRUE(near_colour(d.rgb(left + 3 * w / 4, top + h / 4), kGreen));
    EXPECT_TRUE(near_colour(d.rgb(left + w / 4, top + 3 * h / 4), kBlue));
    EXPECT_TRUE(near_colour(d.rgb(left + 3 * w / 4, top + 3 * h / 4), kWhite));
  }

 private:
  std::unique_ptr<XSession> session_;
  std::unique_ptr<env::ScopedVar> display_;
};

TEST_F(X11CastTest, DisplayCastFollowsTheScreenAndTheRequests) {
  const Window full = x().create({.x = 0, .y = 0, .width = 320, .height = 240});
  x().paint_quadrants(full, 320, 240);
  HelperProcess helper;
  const auto [started, first] = start_cast(helper, {{"cmd", "start_cast"}, {"max_px", 0}});
  ASSERT_TRUE(started);
  EXPECT_EQ(started->header, (json{{"type", "cast_started"}, {"id", 0}, {"codec", "h264"}, {"w", 320}, {"h", 240}}));

  // The first unit at once: a key frame, its parameter sets first.
  ASSERT_TRUE(first);
  EXPECT_EQ(first->header["key"], true);
  EXPECT_EQ(start_of(*first), "0000000167");
  EXPECT_GT(first->header["pts_ns"].get<std::int64_t>(), 0);
  VideoDecoder h264(false);
  ASSERT_EQ(h264.decode(first->payload), 1);
  ASSERT_EQ(h264.width(), 320);
  ASSERT_EQ(h264.height(), 240);
  expect_quadrants(h264, 0, 0, 320, 240);

  // A still screen gives nothing; a key frame comes at once when asked; a change comes as a delta.
  EXPECT_TRUE(helper.during(600ms).empty());
  helper.send(R"({"cmd":"keyframe"})");
  const auto forced = helper.next(5s);
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->header["type"], "nal");
  EXPECT_EQ(forced->header["key"], true);
  EXPECT_GT(forced->header["duration_ns"].get<std::int64_t>(), 0);
  EXPECT_EQ(h264.decode(forced->payload), 1);
  fill(full, kYellow, 0, 0, 160, 120);
  const auto changed = helper.next(5s);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->header["type"], "nal");
  EXPECT_EQ(changed->header["key"], false);
  ASSERT_EQ(h264.decode(changed->payload), 1);
  expect_quadrants(h264, 0, 0, 320, 240, kYellow);
  // The pointer is drawn where it is.
  XWarpPointer(x().display(), None, DefaultRootWindow(x().display()), 0, 0, 0, 0, 240, 180);
  fill(full, kGreen, 300, 10, 10, 10);
  const auto pointer = helper.next(5s);
  ASSERT_TRUE(pointer);
  ASSERT_EQ(h264.decode(pointer->payload), 1);
  EXPECT_FALSE(near_colour(h264.rgb(241, 181), kWhite));
  EXPECT_TRUE(near_colour(h264.rgb(280, 220), kWhite));
  XWarpPointer(x().display(), None, DefaultRootWindow(x().display()), 0, 0, 0, 0, 318, 238);
  fill(full, kGreen, 300, 20, 10, 10);  // moving the pointer alone changes nothing on screen
  ASSERT_TRUE(helper.next(5s));

  // The switch's key frame is written before its reply.
  helper.send(R"({"cmd":"switch_codec","codec":"h265"})");
  std::vector<Message> before;
  const auto switched = helper.next_of("cast_started", 10s, &before);
  ASSERT_TRUE(switched);
  EXPECT_EQ(switched->header,
            (json{{"type", "cast_started"}, {"codec", "h265"}, {"w", 320}, {"h", 240}, {"encoder_only", true}}));
  ASSERT_FALSE(before.empty());
  const auto& hevc_key = before.back();
  EXPECT_EQ(hevc_key.header["key"], true);
  EXPECT_EQ(start_of(hevc_key), "0000000140");  // the video parameter set
  VideoDecoder hevc(true);
  ASSERT_EQ(hevc.decode(hevc_key.payload), 1);
  EXPECT_EQ(hevc.width(), 320);
  expect_quadrants(hevc, 0, 0, 320, 240, kYellow);

  helper.send(R"({"cmd":"stop_cast"})");
  std::vector<Message> tail;
  ASSERT_TRUE(helper.next_of("cast_stopped", 10s, &tail));
  fill(full, kBlue, 0, 0, 320, 240);
  EXPECT_TRUE(helper.during(500ms).empty()) << "nothing after cast_stopped";
  EXPECT_EQ(helper.errors(), "");
}

TEST_F(X11CastTest, WindowCastsShowTheWindowAloneAtEvenAndOddSizes) {
  for (const auto& [w, h] : {std::pair{200, 100}, std::pair{201, 101}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const Window window = x().create({.x = 30, .y = 40, .width = w, .height = h});
    x().paint_quadrants(window, w, h);
    HelperProcess helper;
    const auto [started, first] = start_cast(helper, {{"cmd", "start_cast"}, {"window", window}, {"max_px", 0}});
    ASSERT_TRUE(started);
    EXPECT_EQ(started->header,
              (json{{"type", "cast_started"}, {"window", window}, {"codec", "h264"}, {"w", w}, {"h", h}}));
    ASSERT_TRUE(first);
    VideoDecoder decoder(false);
    ASSERT_EQ(decoder.decode(first->payload), 1);
    // 4:2:0 pictures are even: an odd side is one pixel longer, its last column or row repeated.
    ASSERT_EQ(decoder.width(), w + (w & 1));
    ASSERT_EQ(decoder.height(), h + (h & 1));
    expect_quadrants(decoder, 0, 0, w, h);
    if (w & 1) {
      EXPECT_EQ(decoder.rgb(w, h / 4), decoder.rgb(w - 1, h / 4));
      EXPECT_EQ(decoder.rgb(3 * w / 4, h), decoder.rgb(3 * w / 4, h - 1));
    }
    // Drawing in the window sends its change.
    fill(window, kYellow, 0, 0, w / 2, h / 2);
    const auto changed = helper.next_of("nal", 5s);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->header["key"], false);
    ASSERT_EQ(decoder.decode(changed->payload), 1);
    expect_quadrants(decoder, 0, 0, w, h, kYellow);
    // A window over it does not show in its cast: a new picture, taken while covered, shows the
    // window alone.
    const Window cover = x().create({.x = 0, .y = 0, .width = 150, .height = 240});
    fill(cover, kBlack, 0, 0, 150, 240);
    fill(window, kWhite, 3 * w / 4 - 2, 3 * h / 4 - 2, 4, 4);
    const auto covered = helper.next_of("nal", 5s);
    ASSERT_TRUE(covered);
    ASSERT_EQ(decoder.decode(covered->payload), 1);
    expect_quadrants(decoder, 0, 0, w, h, kYellow);
    // After a resize the window's new picture is read, scaled to the cast's size.
    XResizeWindow(x().display(), window, static_cast<unsigned>(w + 60), static_cast<unsigned>(h + 40));
    x().paint_quadrants(window, w + 60, h + 40);
    fill(window, kYellow, 0, 0, (w + 60) / 2, (h + 40) / 2);
    const auto resized = helper.during(800ms);  // the resize and each drawing may each send a unit
    ASSERT_FALSE(resized.empty());
    for (const auto& m : resized) ASSERT_EQ(decoder.decode(m.payload), 1);
    EXPECT_EQ(decoder.width(), w + (w & 1));
    EXPECT_EQ(decoder.height(), h + (h & 1));
    expect_quadrants(decoder, 0, 0, w, h, kYellow);
    helper.send(R"({"cmd":"stop_cast"})");
    ASSERT_TRUE(helper.next_of("cast_stopped"));
    XDestroyWindow(x().display(), cover);
    XDestroyWindow(x().display(), window);
    XSync(x().display(), False);
  }
}

TEST_F(X11CastTest, DestroyingTheCastWindowGivesOneCastError) {
  const Window window = x().create({.x = 10, .y = 10, .width = 120, .height = 80});
  x().paint_quadrants(window, 120, 80);
  HelperProcess helper;
  helper.send(json{{"cmd", "start_cast"}, {"window", window}}.dump());
  ASSERT_TRUE(helper.next_of("nal"));
  XDestroyWindow(x().display(), window);
  XSync(x().display(), False);
  const auto error = helper.next_of("cast_error");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->header,
            (json{{"type", "cast_error"}, {"error", "window " + std::to_string(window) + " was closed"}}));
  for (const auto& m : helper.during(500ms)) EXPECT_NE(m.header["type"], "cast_error");
  helper.send(R"({"cmd":"stop_cast"})");
  const auto stopped = helper.next(5s);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->header, (json{{"type", "cast_stopped"}}));
}

// Under a window manager the cast shows the window's frame, decorations included, and still ends
// when the application closes the window inside it.
TEST_F(X11CastTest, AWindowInAFrameIsCastWithItsFrame) {
  use_session(true);
  const Window window = x().create({.x = 40, .y = 40, .width = 160, .height = 90, .title = std::string("framed")});
  x().paint_quadrants(window, 160, 90);
  XWindowAttributes frame{};
  XGetWindowAttributes(x().display(), x().top_level(window), &frame);
  const int w = frame.width + 2 * frame.border_width, h = frame.height + 2 * frame.border_width;
  ASSERT_GT(w, 160);
  HelperProcess helper;
  const auto [started, first] = start_cast(helper, {{"cmd", "start_cast"}, {"window", window}});
  ASSERT_TRUE(started);
  EXPECT_EQ(started->header,
            (json{{"type", "cast_started"}, {"window", window}, {"codec", "h264"}, {"w", w}, {"h", h}}));
  ASSERT_TRUE(first);
  VideoDecoder decoder(false);
  ASSERT_EQ(decoder.decode(first->payload), 1);
  EXPECT_EQ(decoder.width(), w + (w & 1));
  int left = 0, top = 0;
  Window child;
  XTranslateCoordinates(x().display(), window, x().top_level(window), 0, 0, &left, &top, &child);
  expect_quadrants(decoder, left, top, 160, 90);
  XDestroyWindow(x().display(), window);
  XSync(x().display(), False);
  const auto error = helper.next_of("cast_error");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->header["error"], "window " + std::to_string(window) + " was closed");
  for (const auto& m : helper.during(500ms)) EXPECT_NE(m.header["type"], "cast_error");
}

// Receives a stream's samples and keeps them (and so their pictures) until told to let go.
class Keeper : public platform::CaptureOutput {
 public:
  explicit Keeper(bool keep) : keep_(keep) {}
  void did_output_sample_buffer(platform::CaptureStream&, const platform::ScreenSample& sample,
                                platform::OutputType) override {
    std::lock_guard hold(mutex_);
    ++received_;
    if (keep_) kept_.push_back(sample);
  }
  int received() {
    std::lock_guard hold(mutex_);
    return received_;
  }
  void let_go() {
    std::lock_guard hold(mutex_);
    kept_.clear();
  }

 private:
  const bool keep_;
  std::mutex mutex_;
  int received_ = 0;
  std::vector<platform::ScreenSample> kept_;
};

// The X11 stream by itself, in this process, under a screen that changes all the time: pictures
// still held count against its queue depth, and it takes at most one per frame interval.
TEST_F(X11CastTest, AStreamKeepsItsQueueDepthAndItsInterval) {
  const Window full = x().create({.x = 0, .y = 0, .width = 320, .height = 240});
  platform::x11::Connection connection;
  const std::uint32_t display = platform::x11::X11WindowServer(connection).main_display();
  std::atomic<bool> painting = true;
  std::thread painter([&] {
    Display* d = XOpenDisplay(x().name().c_str());
    GC gc = XCreateGC(d, full, 0, nullptr);
    for (unsigned long colour = 0; painting; colour += 0x010203) {
      XSetForeground(d, gc, colour & 0xffffff);
      XFillRectangle(d, full, gc, 0, 0, 320, 240);
      XSync(d, False);
      std::this_thread::sleep_for(2ms);
    }
    XFreeGC(d, gc);
    XCloseDisplay(d);
  });
  const auto run = [&](std::int32_t fps, std::int64_t depth, bool keep, auto&& during) {
    auto keeper = std::make_shared<Keeper>(keep);
    auto queue = std::make_shared<platform::SerialQueue>("test-cast");
    const platform::StreamConfiguration config{
        .width = 320, .height = 240, .minimum_frame_interval = platform::MediaTime::make(1, fps), .queue_depth = depth};
    auto stream = platform::system_capture_streams().make_stream({platform::ContentFilter::Kind::Display, display},
                                                                 config, nullptr);
    ASSERT_TRUE(stream->add_stream_output(keeper, platform::OutputType::Screen, queue));
    ASSERT_TRUE(stream->start_capture());
    during(*keeper);
    EXPECT_TRUE(stream->stop_capture());
    queue->finish();
  };
  run(100, 3, true, [](Keeper& keeper) {
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(keeper.received(), 3) << "three pictures held, none more taken";
    keeper.let_go();
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (keeper.received() < 6 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(keeper.received(), 6) << "three more once they were let go";
  });
  run(5, 6, false, [](Keeper& keeper) {
    std::this_thread::sleep_for(1000ms);
    EXPECT_GE(keeper.received(), 2);
    EXPECT_LE(keeper.received(), 6) << "the first at once, then one every 200 ms";
  });
  painting = false;
  painter.join();
}

TEST_F(X11CastTest, LosingTheDisplayEndsTheCastButNotTheHelper) {
  HelperProcess helper;
  helper.send(R"({"cmd":"start_cast"})");
  ASSERT_TRUE(helper.next_of("nal"));
  x().lose_server();
  const auto error = helper.next_of("cast_error");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->header["error"], "the X display was lost");
  helper.send(R"({"cmd":"ping"})");
  const auto pong = helper.next_of("pong", 5s);
  EXPECT_TRUE(pong);
  helper.send(R"({"cmd":"stop_cast"})");
  EXPECT_TRUE(helper.next_of("cast_stopped", 5s));
  EXPECT_EQ(helper.errors(), "");
}

}  // namespace
