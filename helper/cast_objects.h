#pragma once
// The objects that hold a live cast together: the cast itself, the receiver of its capture
// stream's samples and the stream's delegate. The one active cast is `g_activeCast` in the
// helper's state.
//
// Threads: the request loop creates, starts and stops a cast; the cast's serial queue runs the
// sample handler, key-frame requests and codec switches, and the encoder delivers its frames on
// that queue too; the delegate may be called on any thread.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "helper/cast_encoder.h"
#include "helper/platform/capture_stream.h"
#include "helper/platform/encoder.h"
#include "helper/platform/serial_queue.h"

namespace helper {

// Receives the capture stream's samples. Its members are touched on the cast queue only.
class StreamOutput final : public platform::CaptureOutput {
 public:
  explicit StreamOutput(std::shared_ptr<platform::EncodeSession> session) : session(std::move(session)) {}

  // Encodes every screen sample that has a picture, and flushes the first one of each session.
  void did_output_sample_buffer(platform::CaptureStream& stream, const platform::ScreenSample& sample,
                                platform::OutputType type) override;

  std::shared_ptr<platform::EncodeSession> session;  // replaced together with the cast's by a switch
  platform::ImageBuffer lastPx;                      // the last picture, by reference; null before one
  platform::MediaTime lastPts = platform::MediaTime::invalid();
  double lastRealAt = 0;  // wall-clock seconds at which the last picture was handled
  bool submittedFirstFrame = false;
};

// Told when the capture stream stops by itself: writes "cast_error" for the active cast's stream.
class StreamDelegate final : public platform::CaptureDelegate {
 public:
  StreamDelegate() = default;
  void did_stop_with_error(platform::CaptureStream& stream, const std::string& error) override;
};

// One running cast, shared by the request loop, work on its queue and the encoder's deliveries.
// Destroying it stops nothing: stopping is the loop's explicit work.
class DisplayCast : public std::enable_shared_from_this<DisplayCast> {
 public:
  DisplayCast(std::shared_ptr<platform::EncodeSession> session, CastCodec codec,
              std::shared_ptr<platform::CaptureStream> stream, std::shared_ptr<StreamOutput> output,
              std::shared_ptr<StreamDelegate> delegate, std::shared_ptr<platform::SerialQueue> queue,
              std::int64_t normalKeyframeInterval, std::int64_t width, std::int64_t height)
      : session(std::move(session)),
        codec(codec),
        stream(std::move(stream)),
        output(std::move(output)),
        delegate(std::move(delegate)),
        queue(std::move(queue)),
        normalKeyframeInterval(normalKeyframeInterval),
        width(width),
        height(height) {}
  DisplayCast(const DisplayCast&) = delete;
  DisplayCast& operator=(const DisplayCast&) = delete;

  // Writes one "nal" message for an encoded frame (nothing when it carries no bytes).
  void emit(const platform::EncodedSample& sample);
  // Encodes the last picture again as a key frame, later, on the cast queue.
  void requestKeyframe();
  // Replaces the encoder by one of another codec (on the cast queue) and waits for it; only a
  // key frame when the codec stays. Fails with code 12.
  std::expected<void, CastError> switchCodec(CastCodec to, std::int64_t fps, std::int64_t bitrate);

  // `session`, `codec` and `normalKeyframeInterval` change only on the cast queue, by a switch.
  std::shared_ptr<platform::EncodeSession> session;
  CastCodec codec;
  const std::shared_ptr<platform::CaptureStream> stream;
  const std::shared_ptr<StreamOutput> output;
  const std::shared_ptr<StreamDelegate> delegate;
  const std::shared_ptr<platform::SerialQueue> queue;
  std::int64_t normalKeyframeInterval;
  const std::int64_t width;
  const std::int64_t height;
  std::mutex timingLock;                         // this cast's own
  std::optional<std::int64_t> lastEncodedPtsNs;  // under timingLock
};

}  // namespace helper
