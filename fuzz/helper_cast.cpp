// The live cast's requests with their real handlers over the scripted desktop, encoder and capture
// streams: the members "start_cast" and "switch_codec" read (ids, caps, rates, bit rates, codec
// names), the sizes they compute, and starting, switching and stopping casts in any order.
// Reader: helper/live_cast.cpp helper/cast_encoder.cpp
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "common/fd.h"
#include "common/files.h"
#include "fuzz/support.h"
#include "helper/live_cast.h"
#include "helper/platform/fake/fake_cast.h"
#include "helper/platform/fake/fake_desktop.h"
#include "helper/serve.h"
#include "helper/state.h"

namespace {

using namespace helper::platform;

// Two displays of scales 2 and 1.5, one window on each and one on none, fractional frames.
fake::FakeDesktop& desktop() {
  static auto* fake = [] {
    auto* d = new fake::FakeDesktop;
    d->content = ShareableContent{
        .windows = {ContentWindow{.id = 7, .frame = {10.5, 20.25, 64.75, 48.5}, .on_screen = true, .title = "w"},
                    ContentWindow{.id = 8, .frame = {70, 0, 3000, 2}, .on_screen = true, .title = "wide"},
                    ContentWindow{.id = 9, .frame = {-900, -900, 5, 5}, .on_screen = true, .title = "off"}},
        .displays = {ContentDisplay{.id = 1, .frame = {0, 0, 64, 40}, .width = 64, .height = 40},
                     ContentDisplay{.id = 2, .frame = {64, 0, 32, 20}, .width = 32, .height = 20}}};
    d->mode_pixel_widths = {{1, 128}, {2, 48}};
    return d;
  }();
  return *fake;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fd::Owned sink(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  static fake::FakeEncoder encoder;
  static fake::FakeCaptureStreams streams;
  static const ScopedVideoEncoder scoped_encoder(encoder);
  static const ScopedCaptureStreams scoped_streams(streams);
  static const helper::Handlers handlers = helper::cast_handlers(desktop().desktop());
  encoder.clear();
  {
    helper::ScopedState state({.output_fd = sink.get(), .error_fd = sink.get()});
    fd::Owned input(::memfd_create("request", MFD_CLOEXEC));
    if (files::write_all(input.get(), fuzz_support::as_text(data, size)) != 0) return 0;
    ::lseek(input.get(), 0, SEEK_SET);
    helper::serve(input.get(), handlers);
    // Every picture the casts asked for is at least 16 × 16, at 1 to 60 frames per second.
    for (const auto& stream : streams.streams()) {
      const auto& c = stream->config;
      if (c.width < 16 || c.height < 16 || c.minimum_frame_interval.value != 1 ||
          c.minimum_frame_interval.timescale < 1 || c.minimum_frame_interval.timescale > 60 || c.queue_depth != 6) {
        std::abort();
      }
    }
    helper::stopDisplayCast();
  }
  streams.clear();  // the streams made for this input go with it
  return 0;
}
