// Screenshots over the scripted desktop: sizes, caps, scales, the pixel guard and the error codes.
#include "helper/screenshots.h"

#include <gtest/gtest.h>

#include <random>

#include "helper/desktop_handlers.h"
#include "helper/platform/fake/fake_desktop.h"
#include "helper_harness.h"
#include "png_decode.h"

namespace {

using helper::GrabError;
using helper::platform::CaptureConfig;
using helper::platform::ContentDisplay;
using helper::platform::ContentWindow;
using helper::platform::Image;
using helper::platform::Rect;
using helper::platform::WindowContent;
using helper::platform::fake::CaptureCall;
using helper::platform::fake::FakeDesktop;
using nlohmann::json;

// One 1440-point display whose mode is `pixels` wide (none: unreadable), and window 7 with `frame`.
void script(FakeDesktop& fake, Rect frame, std::optional<double> pixels = 2880) {
  // The displays share the edge at x = 1440. With the default mode, display 1 has 2880 / 1440 = 2
  // pixels per point.
  fake.content = helper::platform::ShareableContent{
      .windows = {ContentWindow{.id = 7, .frame = frame, .on_screen = true, .title = "w"}},
      .displays = {ContentDisplay{.id = 1, .frame = {0, 0, 1440, 900}, .width = 1440, .height = 900},
                   ContentDisplay{.id = 2, .frame = {1440, 0, 800, 600}, .width = 800, .height = 600}}};
  // An id with no entry in this map stands for a mode that cannot be read.
  if (pixels) fake.mode_pixel_widths[1] = *pixels;
  // 800 pixels over 800 points: scale 1.
  fake.mode_pixel_widths[2] = 800;
}

// A picture that only says its size, so large sizes cost nothing.
Image tiny(const CaptureCall& call) {
  // The buffer stays at one pixel while the size fields claim the requested size. Use this painter
  // only where the test looks at the capture call, not at the payload.
  Image image = helper::platform::fake::solid_image(1, 1);
  image.width = call.config.width;
  image.height = call.config.height;
  return image;
}

// The native scale is the display's mode width over its width in points, and the cap then shrinks
// the longer side. In the first row 1000 x 800 points at 2.0 make 2000 x 1600, and the cap of 1600
// brings that to 1600 x 1280. A cap of 0 or less means no cap.
TEST(Grab, WindowSizeFromScaleAndCap) {
  const struct {
    Rect frame;
    std::optional<double> mode_pixels;
    std::int64_t max_px;
    std::int64_t width, height;
    // Pixels per point of the picture as delivered, after cap and rounding: the 333-point window
    // reports 500 / 333, not the native 1.5. A window without width has nothing to divide by and
    // keeps the native scale.
    double scale;
  } cases[] = {
      {{100, 100, 1000, 800}, 2880, 1600, 1600, 1280, 1.6},
      {{100, 100, 1000, 800}, 2880, 0, 2000, 1600, 2.0},
      {{100, 100, 1000, 800}, 2880, -5, 2000, 1600, 2.0},
      {{100, 100, 800, 1000}, 2880, 500, 400, 500, 0.5},          // the longer side is capped, also the height
      {{100, 100, 333, 222}, 2160, 0, 500, 333, 500.0 / 333},     // scale 1.5: 499.5 rounds up
      {{100, 100, 1000, 800}, std::nullopt, 0, 2000, 1600, 2.0},  // mode unreadable: 2.0
      {{5000, 5000, 100, 50}, 1440, 0, 200, 100, 2.0},            // on no display: 2.0
      {{1400, 0, 100, 50}, 1440, 0, 100, 50, 1.0},                // the first display it touches counts
      {{100, 100, 0, 50}, 2880, 0, 1, 100, 2.0},                  // no width: at least 1 pixel; scale s
  };
  for (const auto& c : cases) {
    FakeDesktop fake;
    // A new desktop for each row, so the capture list below holds this row's call alone.
    script(fake, c.frame, c.mode_pixels);
    const auto grabbed = helper::grab(fake.desktop(), 7, c.max_px);
    ASSERT_TRUE(grabbed) << grabbed.error().text;
    ASSERT_EQ(fake.captures.size(), 1u);
    const auto& call = fake.captures[0];
    EXPECT_EQ(call.target, CaptureCall::Target::Window);
    EXPECT_EQ(call.id, 7u);
    EXPECT_EQ(call.config.width, c.width) << c.frame.width << " cap " << c.max_px;
    EXPECT_EQ(call.config.height, c.height) << c.frame.width << " cap " << c.max_px;
    // Window pictures leave the pointer out; display pictures, tested further down, show it.
    EXPECT_FALSE(call.config.shows_cursor);
    EXPECT_TRUE(call.config.ignores_shadow);
    EXPECT_DOUBLE_EQ(grabbed->scale, c.scale) << c.frame.width << " cap " << c.max_px;
  }
}

// The raw path takes its size from the window's content record, points times point_pixel_scale,
// and not from the frame. The limit applies to the rounded size: 8000.4 becomes 8000 and fits,
// while 8001 x 4000 is 32,004,000 and does not. A missing record, a zero width and sizes that are
// not finite get the same refusal.
TEST(Grab, RawPixelsAtNativeSizeWithinTheLimit) {
  const struct {
    std::optional<WindowContent> content;
    bool taken;
  } cases[] = {
      {WindowContent{1000, 800, 2}, true},
      {WindowContent{8000, 4000, 1}, true},    // exactly 32,000,000 pixels
      {WindowContent{8000.4, 4000, 1}, true},  // still rounds to it
      {WindowContent{8001, 4000, 1}, false},   // one column more
      {WindowContent{0, 800, 2}, false},
      {WindowContent{1000, 800, std::numeric_limits<double>::infinity()}, false},
      {WindowContent{std::nan(""), 800, 1}, false},
      {std::nullopt, false},  // no filter for the window
  };
  for (const auto& c : cases) {
    FakeDesktop fake;
    script(fake, {0, 0, 1000, 800});
    // Without an entry the desktop has no content record for window 7, which is the last row's
    // case.
    if (c.content) fake.window_contents[7] = *c.content;
    fake.painter = [](const CaptureCall& call) {
      return helper::platform::fake::solid_image(call.config.width, call.config.height);
    };
    // A real 8000 x 4000 picture would take 128,000,000 bytes.
    if (c.content && c.content->width > 2000) fake.painter = tiny;  // the size is what matters here
    const auto grabbed = helper::grab(fake.desktop(), 7, 0, true);
    if (!c.taken) {
      EXPECT_EQ(grabbed.error(), (GrabError{2, "capture exceeds pixel limit"}));
      EXPECT_TRUE(fake.captures.empty()) << "refused before anything is captured";
      continue;
    }
    ASSERT_EQ(fake.captures.size(), 1u);
    EXPECT_EQ(fake.captures[0].config.width, helper::nearest(c.content->width * c.content->point_pixel_scale));
    // Only this row gets a painter with real pixels, so only here can the payload be checked: 2000
    // x 1600 pixels of 4 bytes.
    if (c.content->width == 1000) {
      ASSERT_TRUE(grabbed);
      EXPECT_EQ(grabbed->payload.size(), 2000u * 1600u * 4u);
      EXPECT_DOUBLE_EQ(grabbed->scale, 2.0);
    }
  }
}

// Code 0 passes on the platform's own message, 1 is an unknown window, 2 a window picture that
// cannot be delivered, and 4 the same for a display. Code 3, an unknown display, has its own test
// below.
TEST(Grab, ErrorsAndTheirCodes) {
  FakeDesktop fake;
  script(fake, {0, 0, 100, 100});
  EXPECT_EQ(helper::grab(fake.desktop(), 42, 0).error(), (GrabError{1, "window 42 not found"}));

  fake.capture_error = "Failed to start stream due to audio/video capture failure";
  EXPECT_EQ(helper::grab(fake.desktop(), 7, 0).error(),
            (GrabError{0, "Failed to start stream due to audio/video capture failure"}));
  EXPECT_EQ(helper::grab_display(fake.desktop(), 1, 0).error(),
            (GrabError{0, "Failed to start stream due to audio/video capture failure"}));
  // Left set, this error would come back first and hide the picture failures tested next.
  fake.capture_error.reset();

  // A picture that cannot become the payload.
  fake.painter = [](const CaptureCall&) { return Image{0, 0, {}}; };
  EXPECT_EQ(helper::grab(fake.desktop(), 7, 0).error(), (GrabError{2, "PNG encode failed"}));
  EXPECT_EQ(helper::grab_display(fake.desktop(), 1, 0).error(), (GrabError{4, "PNG encode failed"}));
  // The raw path checks the actual picture against the limit again.
  fake.window_contents[7] = WindowContent{100, 100, 1};
  // The size asked for, 100 x 100, passes the check made before capturing, so this refusal can
  // only come from the picture that was returned. It carries the encoding message, not the pixel
  // limit one.
  fake.painter = [](const CaptureCall&) { return Image{8001, 4000, {}}; };
  EXPECT_EQ(helper::grab(fake.desktop(), 7, 0, true).error(), (GrabError{2, "PNG encode failed"}));
  EXPECT_EQ(helper::grab_display(fake.desktop(), 1, 0, true, true).error(), (GrabError{4, "PNG encode failed"}));

  // Without the list of windows the lookup cannot start, so the reply is code 0 with the
  // platform's text rather than "window 7 not found".
  fake.content = std::unexpected("no content");
  EXPECT_EQ(helper::grab(fake.desktop(), 7, 0).error(), (GrabError{0, "no content"}));
}

// Unless exact is set, an id that matches no display means the first one listed. With exact set, 0
// is an id like any other and is refused too. Asking for raw pixels does not change the choice.
TEST(GrabDisplay, FallsBackToTheFirstDisplayUnlessExact) {
  const struct {
    std::uint32_t id;
    bool exact, raw;
    std::optional<std::uint32_t> captured;  // none: code 3
  } cases[] = {
      {0, false, false, 1u},           {2, false, false, 2u},          {99, false, false, 1u},
      {99, true, false, std::nullopt}, {0, true, false, std::nullopt}, {2, true, false, 2u},
      {99, true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeDesktop fake;
    script(fake, {0, 0, 100, 100});
    fake.painter = tiny;
    const auto grabbed = helper::grab_display(fake.desktop(), c.id, 1600, c.exact, c.raw);
    if (!c.captured) {
      // The message names the id that was asked for.
      EXPECT_EQ(grabbed.error(), (GrabError{3, "no display " + std::to_string(c.id)}));
      continue;
    }
    // The result itself is not checked, because tiny's picture has no pixels to match its size;
    // the capture call shows which display was chosen.
    ASSERT_EQ(fake.captures.size(), 1u) << c.id;
    EXPECT_EQ(fake.captures[0].id, *c.captured);
    EXPECT_TRUE(fake.captures[0].config.shows_cursor);
  }
  // With no display at all there is nothing to fall back to, so code 3 comes back even without
  // exact.
  FakeDesktop none;
  none.content = helper::platform::ShareableContent{};
  EXPECT_EQ(helper::grab_display(none.desktop(), 0, 0).error(), (GrabError{3, "no display 0"}));
}

TEST(GrabDisplay, SizeScaleAndPixelGuard) {
  FakeDesktop fake;
  script(fake, {0, 0, 100, 100});
  // 1440 x 900 points at 2.0 are 2880 x 1800 pixels, and the cap of 1600 makes them 1600 x 1000.
  auto grabbed = helper::grab_display(fake.desktop(), 1, 1600);
  ASSERT_TRUE(grabbed);
  EXPECT_EQ(fake.captures.back().config.width, 1600);
  EXPECT_EQ(fake.captures.back().config.height, 1000);
  EXPECT_DOUBLE_EQ(grabbed->scale, 1600.0 / 1440);
  grabbed = helper::grab_display(fake.desktop(), 1, 0, false, true);
  EXPECT_EQ(fake.captures.back().config.width, 2880);
  EXPECT_EQ(fake.captures.back().config.height, 1800);

  fake.content->displays[0].width = 8001;
  fake.content->displays[0].height = 4000;
  // Changed together with the width so that the scale is 8001 / 8001 = 1 and the size asked for is
  // 8001 x 4000, just over 32,000,000 pixels.
  fake.mode_pixel_widths[1] = 8001;
  const auto before = fake.captures.size();
  EXPECT_EQ(helper::grab_display(fake.desktop(), 1, 0, true, true).error(),
            (GrabError{4, "capture exceeds pixel limit"}));
  // An unchanged count shows that the refusal came before any capture.
  EXPECT_EQ(fake.captures.size(), before);
  fake.content->displays[0].width = 0;  // no width: its scale is 2.0 and the reply says so
  grabbed = helper::grab_display(fake.desktop(), 1, 0);
  ASSERT_TRUE(grabbed);
  EXPECT_DOUBLE_EQ(grabbed->scale, 2.0);
}

// The wire: members read by their rules, the frame header and its payload.
TEST(GrabRequests, FramesCarryThePictureInTheirFormat) {
  FakeDesktop fake;
  // A mode of 1440 pixels gives scale 1, so the 4 x 2 point window comes out as 4 x 2 pixels.
  script(fake, {0, 0, 4, 2}, 1440);
  fake.window_contents[7] = WindowContent{4, 2, 1};
  fake.mode_pixel_widths[1] = 1440;
  // Left half opaque red; right half half-transparent green (premultiplied).
  fake.painter = [](const CaptureCall& call) {
    Image image = helper::platform::fake::solid_image(call.config.width, call.config.height, {255, 0, 0, 255});
    for (std::int64_t y = 0; y < image.height; ++y) {
      for (std::int64_t x = image.width / 2; x < image.width; ++x) {
        // Rows follow each other without padding, 4 bytes a pixel.
        auto* p = image.rgba.data() + (y * image.width + x) * 4;
        p[0] = 0, p[1] = 100, p[2] = 0, p[3] = 128;
      }
    }
    return image;
  };
  // Replies come back in the order of the requests, so messages[i] below answers line i of this
  // input, counted from 0.
  const auto messages = helper_test::serve_input(
      "{\"cmd\":\"grab\",\"id\":7}\n"
      "{\"cmd\":\"grab_pixels\",\"id\":7,\"max_px\":1}\n"
      "{\"cmd\":\"grab\",\"id\":7,\"max_px\":\"2\"}\n"
      "{\"cmd\":\"grab_display\",\"id\":99,\"exact\":\"true\",\"max_px\":0}\n"
      "{\"cmd\":\"grab_display\",\"id\":99,\"exact\":1}\n"
      "{\"cmd\":\"grab_display_pixels\",\"id\":99}\n"
      "{\"cmd\":\"grab\",\"id\":42}\n",
      helper::desktop_handlers(fake.desktop()));
  ASSERT_EQ(messages.size(), 7u);
  // The whole header is compared, so an extra or missing member fails too. "len" has to equal the
  // bytes that follow, since a reader uses it to find the end of the payload.
  EXPECT_EQ(messages[0].header, (json{{"type", "frame"},
                                      {"w", 4},
                                      {"h", 2},
                                      {"scale", 1.0},
                                      {"len", messages[0].payload.size()},
                                      {"format", "PNG"}}));
  const auto png = helper_test::decode_png(messages[0].payload);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->at(0, 0), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
  // The painter's green of 100 at alpha 128 is divided by its alpha on the way into the PNG: 100 *
  // 255 / 128 is 199.2, stored as 199.
  EXPECT_EQ(png->at(3, 1), (std::array<std::uint8_t, 4>{0, 199, 0, 128}));  // colours stored unassociated

  EXPECT_EQ(messages[1].header["format"], "RGBA");
  EXPECT_EQ(messages[1].header["w"], 4);  // "max_px" is not read
  ASSERT_EQ(messages[1].payload.size(), 4u * 2 * 4);
  // The length is given because the text contains NUL bytes, at which a plain C string would end.
  EXPECT_EQ(messages[1].payload.substr(0, 4), std::string("\xff\x00\x00\xff", 4));
  // Byte 12 starts the fourth pixel of the first row. Raw pixels stay premultiplied: 0x64 is the
  // painter's 100, not the PNG's 199.
  EXPECT_EQ(messages[1].payload.substr(12, 4), std::string("\x00\x64\x00\x80", 4));
  // Had the cap of 2 been read, the picture would be 2 pixels wide.
  EXPECT_EQ(messages[2].header["w"], 4);           // a string cap counts as absent: the default
  EXPECT_EQ(messages[3].header["type"], "frame");  // "exact" as a string counts as absent
  // With exact ignored, the unknown id 99 falls back to display 1.
  EXPECT_EQ(messages[3].header["w"], 1440);
  // The number 1 does count as true for "exact", so here the unknown id is refused.
  EXPECT_EQ(messages[4].header, helper_test::error_reply("no display 99"));
  // This request carries no "exact" and is still refused: raw display pictures do not fall back to
  // another display.
  EXPECT_EQ(messages[5].header, helper_test::error_reply("no display 99"));
  EXPECT_EQ(messages[6].header, helper_test::error_reply("window 42 not found"));
}

// Pictures large enough to be compressed in several strips side by side come back with every
// pixel as it was: flat runs, gradients and noise, strip sizes that do not divide the rows.
TEST(PngData, LargePicturesKeepEveryPixel) {
  // The two sizes differ in shape as well: 997 and 1103 are both odd, so rows are unlikely to
  // split evenly among strips.
  const struct {
    std::int64_t width, height;
    bool translucent;  // some pixels fully transparent: the picture keeps its alpha channel
  } cases[] = {{1200, 1000, false}, {997, 1103, true}};
  for (const auto& c : cases) {
    Image image{c.width, c.height, std::vector<std::uint8_t>(static_cast<std::size_t>(c.width * c.height) * 4)};
    // Seeded from the width, so a failing picture is the same on the next run.
    std::mt19937 random(static_cast<unsigned>(c.width));
    for (std::int64_t y = 0; y < c.height; ++y) {
      for (std::int64_t x = 0; x < c.width; ++x) {
        auto* p = image.rgba.data() + (y * c.width + x) * 4;
        const auto noise = static_cast<std::uint8_t>(random());
        // The top third is one flat colour. Below it red and green follow x and y, wrapping at
        // 256, and in the bottom third blue is noise, which hardly compresses.
        p[0] = y < c.height / 3 ? 0x2b : static_cast<std::uint8_t>(x);
        p[1] = y < c.height / 3 ? 0x2b : static_cast<std::uint8_t>(y);
        p[2] = y > 2 * c.height / 3 ? noise : 0x80;
        p[3] = 255;
        // The colour is cleared along with the alpha, because a premultiplied pixel with alpha 0
        // has no colour to bring back. With the other pixels at alpha 255, the round trip can be
        // compared byte for byte.
        if (c.translucent && (x + y) % 7 == 0) p[0] = p[1] = p[2] = p[3] = 0;
      }
    }
    const auto png = helper::png_data(image);
    ASSERT_TRUE(png) << c.width;
    const auto decoded = helper_test::decode_png({reinterpret_cast<const char*>(png->data()), png->size()});
    ASSERT_TRUE(decoded) << c.width;
    EXPECT_EQ(decoded->width, c.width);
    EXPECT_EQ(decoded->height, c.height);
    // Compared inside EXPECT_TRUE so that a failure prints the width and not millions of bytes.
    EXPECT_TRUE(decoded->rgba == image.rgba) << c.width;
  }
}

// The picture sizes above rest on this rounding, as with 333 points at 1.5 giving 500 pixels.
// Values too large for 64 bits stop at the end of the range and NaN gives 0; converting either
// directly to an integer is undefined in C++.
TEST(Nearest, HalvesAwayFromZero) {
  EXPECT_EQ(helper::nearest(499.5), 500);
  EXPECT_EQ(helper::nearest(-499.5), -500);
  EXPECT_EQ(helper::nearest(499.49), 499);
  EXPECT_EQ(helper::nearest(1e300), INT64_MAX);
  EXPECT_EQ(helper::nearest(std::nan("")), 0);
}

}  // namespace
