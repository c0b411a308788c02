#pragma once
// The live cast's capture side and lifecycle: "start_cast" and "stop_cast", finding the window or
// display, the encoded size, the capture stream of each cast and its serial queue, and the order
// in which a cast starts and stops.
#include <cstdint>
#include <expected>
#include <functional>

#include "helper/cast_encoder.h"
#include "helper/platform/capture_stream.h"
#include "helper/platform/desktop.h"
#include "helper/serve.h"

namespace helper {

struct CastSize {
  std::int64_t width = 0, height = 0;
  bool operator==(const CastSize&) const = default;
};

// The encoded size of a frame of width × height points at `scale` pixels per point: the longer
// side held to maxPx (when at least 1) with the ratio kept, nearest integers, each at least 16.
CastSize castSize(double width, double height, double scale, std::int64_t maxPx);

// Writes the reply of a cast whose capture runs, given its encoded size.
using CastAnnouncement = std::function<void(const CastSize&)>;

// A cast of one window (code 7 when it is not on screen) or one display (the first one when the
// id names none; code 5 when there is none). Both fail before a running cast is touched, unless
// they reach startCastFiltered, which stops it first.
std::expected<CastSize, CastError> startGlassport(platform::Desktop& desktop, std::uint32_t id, CastCodec codec,
                                                  std::int64_t maxPx, std::int64_t fps, std::int64_t bitrate,
                                                  const CastAnnouncement& announce);
std::expected<CastSize, CastError> startDisplayCast(platform::Desktop& desktop, std::uint32_t id, CastCodec codec,
                                                    std::int64_t maxPx, std::int64_t fps, std::int64_t bitrate,
                                                    const CastAnnouncement& announce);

// Stops any running cast, then starts one of the filter at W × H and makes it the active cast.
// `announce` runs once the capture runs, before any sample of the cast is handled, so that no unit
// of the cast precedes its reply.
std::expected<void, CastError> startCastFiltered(const platform::ContentFilter& filter, CastCodec codec, std::int64_t W,
                                                 std::int64_t H, std::int64_t fps, std::int64_t bitrate,
                                                 const std::function<void()>& announce);
// Stops the active cast, if any: its capture first, then every frame still in its encoder is
// finished on its queue (and dropped: the cast is no longer active) before its encoder ends.
void stopDisplayCast();

// Fills the "start_cast", "stop_cast", "switch_codec" and "keyframe" handlers.
Handlers cast_handlers(platform::Desktop& desktop, Handlers handlers = {});

}  // namespace helper
