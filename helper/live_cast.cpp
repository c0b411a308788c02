/*
 * Runs the one live cast, from a start_cast request to the end of its encoder. A start finds the
 * window or display, works out the encoded size and calls startCastFiltered, which stops the old
 * cast, builds encoder, stream and queue, and puts the new cast in state().g_activeCast. Captured
 * samples then reach StreamOutput on the cast's serial queue and go to the encoder. A stop takes
 * the cast out of that slot, stops the capture and ends the encoder on the same queue, so that
 * encoder work and its end never overlap.
 */
#include "helper/live_cast.h"

#include <fmt/format.h>

#include <algorithm>
#include <future>

#include "common/clock.h"
#include "common/files.h"
#include "helper/cast_objects.h"
#include "helper/listing.h"
#include "helper/output.h"
#include "helper/request.h"
#include "helper/screenshots.h"
#include "helper/state.h"

namespace helper {
namespace {

using ojson = nlohmann::ordered_json;
using platform::MediaTime;

constexpr std::int64_t kDefaultCastMaxPx = 1280;
constexpr std::int64_t kMinimumCastSide = 16;
constexpr std::int64_t kQueueDepth = 6;

// Before anything of a cast exists, the shareable content; a failure is the platform's text.
std::expected<platform::ShareableContent, CastError> content(platform::Desktop& desktop,
                                                             platform::WindowServer::Parts parts) {
  auto fetched = desktop.window_server.shareable_content(parts);
  if (!fetched) return std::unexpected(CastError{0, fetched.error()});
  return std::move(*fetched);
}

}  // namespace

// For 1440 × 900 points at scale 2 and maxPx 1280, the 2880 × 1800 pixels shrink by 1280/2880 to
// 1280 × 800. The minimum is applied last and may break the ratio: 2000 × 10 at scale 1 shrinks to
// 1280 × 6.4, and its height becomes 16. A maxPx below 1 sets no limit.
CastSize castSize(double width, double height, double scale, std::int64_t maxPx) {
  double w = scale * width, h = scale * height;
  const double longer = std::max(w, h);
  if (maxPx >= 1 && longer > static_cast<double>(maxPx)) {
    const double factor = static_cast<double>(maxPx) / longer;
    w *= factor;
    h *= factor;
  }
  return {std::max(nearest(w), kMinimumCastSide), std::max(nearest(h), kMinimumCastSide)};
}

void StreamOutput::did_output_sample_buffer(platform::CaptureStream&, const platform::ScreenSample& sample,
                                            platform::OutputType type) {
  // Samples without an image leave everything as it was, including the last picture and its times.
  if (type != platform::OutputType::Screen || !sample.image) return;
  // Recorded before encoding, so the newest picture and its times are kept even when the encoder
  // refuses the frame.
  lastPx = sample.image;
  lastPts = sample.pts;
  lastRealAt = clocks::unix_seconds();
  // A refused frame returns before the flag below is set, so the next frame still gets the early
  // flush.
  if (session->encode_frame(sample.image, sample.pts, MediaTime::invalid(), false) != platform::kStatusOk) return;
  if (submittedFirstFrame) return;
  // Set before the flush, so a flush that fails is reported once and not tried again with the next
  // frame.
  submittedFirstFrame = true;
  // The first frame of a session goes out at once instead of waiting for the next one.
  if (const std::int32_t status = session->complete_frames(sample.pts); status != platform::kStatusOk) {
    (void)files::write_all(state().errorFd, fmt::format("initial frame flush failed: {}\n", status),
                           files::WhenFull::Wait);
  }
}

// Only reports the error. The cast stays in g_activeCast, so a later stop still ends its encoder
// and queue.
void StreamDelegate::did_stop_with_error(platform::CaptureStream& stream, const std::string& error) {
  const auto cast = state().g_activeCast.get();
  if (!cast || cast->stream.get() != &stream) return;  // a stream of an earlier cast
  emit_line(ojson{{"type", "cast_error"}, {"error", error}});
}

void stopDisplayCast() {
  // Taken rather than read, so the slot is already empty while the rest is torn down; the local
  // pointer keeps the cast alive until the end.
  const auto cast = state().g_activeCast.take();
  if (!cast) return;
  (void)cast->stream->stop_capture();
  // The queue may still hold samples and key-frame work queued before the stop. The encoder is
  // finished and ended after them, on the queue itself, so nothing uses it once it is gone.
  const auto finish = [&cast] {
    cast->session->complete_frames(MediaTime::invalid());
    cast->session->invalidate();
  };
  // When the queue does not take the work, it is done on this thread, so the encoder is ended
  // either way. The lambda holds a reference to a local, which is why this must be sync and not
  // async.
  if (!cast->queue->sync(finish)) finish();
  cast->queue->finish();
}

std::expected<void, CastError> startCastFiltered(const platform::ContentFilter& filter, CastCodec codec, std::int64_t W,
                                                 std::int64_t H, std::int64_t fps, std::int64_t bitrate,
                                                 const std::function<void()>& announce) {
  // Comes before anything that can fail below, so a start that fails from here on leaves no cast
  // running.
  stopDisplayCast();
  const std::int64_t rate = clampedFrameRate(fps);
  auto session = makeEncodeSession(codec, W, H, fps, bitrate);
  if (!session) return std::unexpected(session.error());
  // The interval is the shortest time between two frames: a rate of 30 gives 1/30 of a second.
  const platform::StreamConfiguration config{
      .width = W,
      .height = H,
      .minimum_frame_interval = MediaTime::make(1, static_cast<std::int32_t>(rate)),
      .pixel_format = platform::kPixelFormatBGRA,
      .queue_depth = kQueueDepth,
      .shows_cursor = true};
  // The output and the DisplayCast made below hold the same encoder session, so ending it through
  // the cast ends it for the samples too.
  auto output = std::make_shared<StreamOutput>(*session);
  auto delegate = std::make_shared<StreamDelegate>();
  auto stream = platform::capture_streams().make_stream(filter, config, delegate);
  auto queue = std::make_shared<platform::SerialQueue>("glassport.cast");
  if (!stream) return std::unexpected(CastError{0, "the capture stream could not be made"});
  if (auto added = stream->add_stream_output(output, platform::OutputType::Screen, queue); !added) {
    return std::unexpected(CastError{0, added.error()});
  }
  auto cast = std::make_shared<DisplayCast>(*session, codec, stream, output, delegate, queue, 2 * rate, W, H);
  // The host must read "cast_started" before the cast's first unit, and units are written from the
  // queue: its samples wait behind this until the cast has been announced (or failed to start).
  std::promise<void> announced;
  queue->async([held = announced.get_future().share()] { held.wait(); });
  state().g_activeCast.set(cast);  // before the capture starts: its first frames find their cast
  if (auto started = stream->start_capture(); !started) {
    // The slot is emptied first, so that the failed cast is no longer found as the active one.
    state().g_activeCast.set(nullptr);
    // Must come before the sync below, which would otherwise wait for ever behind the task that
    // holds the queue.
    announced.set_value();
    // Unlike a stop, this ends the encoder without finishing frames, as the capture did not start.
    const auto end = [&cast] { cast->session->invalidate(); };
    if (!queue->sync(end)) end();
    queue->finish();
    return std::unexpected(CastError{0, started.error()});
  }
  // The reply is written while the queue is still held. Swapping these two lines would let a unit
  // of the cast go out before it.
  announce();
  announced.set_value();
  return {};
}

std::expected<CastSize, CastError> startGlassport(platform::Desktop& desktop, std::uint32_t id, CastCodec codec,
                                                  std::int64_t maxPx, std::int64_t fps, std::int64_t bitrate,
                                                  const CastAnnouncement& announce) {
  auto found = content(desktop, platform::WindowServer::Parts::WindowsAndDisplays);
  if (!found) return std::unexpected(found.error());
  const auto window = std::ranges::find_if(found->windows, [&](const auto& w) { return w.id == id; });
  if (window == found->windows.end()) return std::unexpected(CastError{7, fmt::format("window {} not found", id)});
  double scale = 2.0;  // a window on no display
  for (const auto& display : found->displays) {
    // The first listed display that touches the window sets the scale, even when most of the
    // window lies on another.
    if (display.frame.intersects(window->frame)) {
      scale = display_scale(desktop.window_server, display);
      break;
    }
  }
  const CastSize size = castSize(window->frame.width, window->frame.height, scale, maxPx);
  const platform::ContentFilter filter{platform::ContentFilter::Kind::Window, id};
  // The size is bound here, since startCastFiltered takes an announcement without arguments.
  if (auto started = startCastFiltered(filter, codec, size.width, size.height, fps, bitrate, [&] { announce(size); });
      !started) {
    return std::unexpected(started.error());
  }
  return size;
}

std::expected<CastSize, CastError> startDisplayCast(platform::Desktop& desktop, std::uint32_t id, CastCodec codec,
                                                    std::int64_t maxPx, std::int64_t fps, std::int64_t bitrate,
                                                    const CastAnnouncement& announce) {
  auto found = content(desktop, platform::WindowServer::Parts::DisplaysOnly);
  if (!found) return std::unexpected(found.error());
  // Must precede the fallback below, which takes the first display and needs one to exist.
  if (found->displays.empty()) return std::unexpected(CastError{5, fmt::format("no display {}", id)});
  auto display = std::ranges::find_if(found->displays, [&](const auto& d) { return d.id == id; });
  if (display == found->displays.end()) display = found->displays.begin();
  const double scale = display_scale(desktop.window_server, *display);
  const CastSize size =
      castSize(static_cast<double>(display->width), static_cast<double>(display->height), scale, maxPx);
  // Uses the id of the display found, which differs from the requested id after the fallback.
  const platform::ContentFilter filter{platform::ContentFilter::Kind::Display, display->id};
  if (auto started = startCastFiltered(filter, codec, size.width, size.height, fps, bitrate, [&] { announce(size); });
      !started) {
    return std::unexpected(started.error());
  }
  return size;
}

// The start_cast handler keeps a pointer to the desktop, so the desktop must outlive the returned
// handlers.
Handlers cast_handlers(platform::Desktop& desktop, Handlers h) {
  platform::Desktop* d = &desktop;
  h.on("start_cast", [d](const Request& r) -> Status {
    const std::int64_t maxPx = int_member(r.body(), "max_px").value_or(kDefaultCastMaxPx);
    const std::int64_t fps = int_member(r.body(), "fps").value_or(30);
    const std::int64_t bitrate = int_member(r.body(), "bitrate").value_or(4000000);
    const auto member = r.body().find("codec");
    // A missing codec member is passed as null, leaving the choice for that case to parse.
    const auto codec = CastCodec::parse(member == r.body().end() ? nullptr : &*member);
    if (!codec) return fail(codec.error().description);
    // Filled in two steps: window or id before the start, codec and size by announce. The written
    // line thus has the order type, window or id, codec, w, h.
    ojson reply{{"type", "cast_started"}};
    // Captures locals by reference, which holds because startCastFiltered calls it before
    // returning and does not keep it.
    const auto announce = [&reply, &codec](const CastSize& size) {
      reply["codec"] = std::string(codec->rawValue());
      reply["w"] = size.width;
      reply["h"] = size.height;
      emit_line(reply);
    };
    std::expected<CastSize, CastError> started;
    // A window takes precedence over a display. When there is no usable window number, the request
    // is for a display, with id 0 if none is given.
    if (const auto window = has_number(r.body(), "window") ? id_member(r.body(), "window") : std::nullopt) {
      reply["window"] = *window;
      started = startGlassport(*d, *window, *codec, maxPx, fps, bitrate, announce);
    } else {
      const std::uint32_t id = id_member(r.body(), "id").value_or(0);
      // The reply repeats the requested id, even when startDisplayCast falls back to the first
      // display.
      reply["id"] = id;
      started = startDisplayCast(*d, id, *codec, maxPx, fps, bitrate, announce);
    }
    // announce runs only after the capture has started, so a failed request has written no
    // cast_started.
    if (!started) return fail(started.error().description);
    return {};
  });
  h.on("stop_cast", [](const Request&) -> Status {
    // Returns once the encoder has ended, so cast_stopped follows that. The reply is the same when
    // no cast was running.
    stopDisplayCast();
    emit_line(ojson{{"type", "cast_stopped"}});
    return {};
  });
  // This and the next handler act on the cast carried by the request instead of reading
  // g_activeCast here.
  h.on("switch_codec", [](const Request& r) { return handleSwitchCodec(r.cast, r); });
  h.on("keyframe", [](const Request& r) {
    handleKeyframe(r.cast);
    return Status{};
  });
  return h;
}

}  // namespace helper
