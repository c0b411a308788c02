#pragma once
// A scripted encoder and scripted capture streams for tests: statuses per call, the frames an
// encode delivers (odd attachments, truncated length prefixes, zero-length units, invalid times),
// samples without a picture or of another type, failing add, start and stop, a stream that stops
// with an error. Every call is recorded in order. Safe to use from the cast's threads while a
// test reads the records.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helper/platform/capture_stream.h"
#include "helper/platform/encoder.h"
#include "helper/platform/serial_queue.h"

namespace helper::platform::fake {

// A picture that is only its size and a tag the fake encoder puts into its frames.
class FakePicture final : public Picture {
 public:
  FakePicture(std::int64_t width, std::int64_t height, int tag) : width_(width), height_(height), tag_(tag) {}
  std::int64_t width() const override { return width_; }
  std::int64_t height() const override { return height_; }
  int tag() const { return tag_; }

 private:
  std::int64_t width_, height_;
  int tag_;
};
ImageBuffer fake_picture(int tag, std::int64_t width = 64, std::int64_t height = 48);

struct EncodeCall {
  int session = 0;  // sessions are numbered from 1 in order of creation
  CodecType codec = CodecType::H264;
  int tag = -1;  // of a FakePicture; -1 for other pictures
  MediaTime pts;
  bool forced = false;
  bool first = false;  // the session's first frame
};

// The frame a session delivers for an encode by default: a key frame when forced or first, else
// a delta frame (NotSync true); parameter sets {0x67, s} and {0x68, s} (H.264) or {0x40, s},
// {0x42, s}, {0x44, s} (HEVC), s the session's number; one NAL unit {0x65 or 0x41, tag}
// (H.264) or {0x26 or 0x02, tag} (HEVC) behind its length; the encode's time.
EncodedSample default_frame(const EncodeCall& call);

class FakeEncoder final : public Encoder {
 public:
  // --- script (set before use, or under lock()) ---
  std::int32_t create_status = 0;
  bool create_without_session = false;
  std::map<PropertyKey, std::int32_t> property_statuses;  // absent: 0
  std::int32_t prepare_status = 0;
  std::deque<std::int32_t> encode_statuses;    // taken one per encode, any session; empty: 0
  std::deque<std::int32_t> complete_statuses;  // taken one per complete; empty: 0
  // What a successful encode delivers; default_frame when empty.
  std::function<std::vector<EncodedSample>(const EncodeCall&)> frames;
  // Frames come out at the next complete instead of during the encode, as from an encoder with
  // a delay; complete until a time delivers those up to it.
  bool delay_frames = false;

  // --- record ---
  // "create <n> <codec> <w>x<h>", "set <n> <Key> <value>", "prepare <n>",
  // "encode <n> tag=<t> pts=<value>/<timescale> key|delta" (key when forced), "complete <n> all|<v>/<ts>",
  // "invalidate <n>"; calls after invalidation get " (invalid)" appended and fail.
  std::vector<std::string> calls() const;
  std::vector<EncodeCall> encodes() const;
  void clear();

  CreatedSession create_session(std::int32_t width, std::int32_t height, CodecType codec,
                                OutputCallback callback) override;
  std::unique_lock<std::mutex> lock() const { return std::unique_lock(mutex_); }

 private:
  friend class FakeSession;
  mutable std::mutex mutex_;
  int sessions_ = 0;
  std::vector<std::string> calls_;
  std::vector<EncodeCall> encodes_;
};

class FakeCaptureStream final : public CaptureStream, public std::enable_shared_from_this<FakeCaptureStream> {
 public:
  FakeCaptureStream(const ContentFilter& filter, const StreamConfiguration& config,
                    std::shared_ptr<CaptureDelegate> delegate, std::optional<std::string> add_error,
                    std::optional<std::string> start_error, std::optional<std::string> stop_error,
                    std::function<ScreenSample(const StreamConfiguration&)> pump,
                    std::chrono::microseconds pump_interval);
  ~FakeCaptureStream() override;

  const ContentFilter filter;
  const StreamConfiguration config;
  const std::shared_ptr<CaptureDelegate> delegate;

  // "add screen|audio|microphone", "start", "stop" in order.
  std::vector<std::string> calls() const;
  bool running() const;
  // Queues a sample on every output's queue, with `type` as the type it is delivered as; false
  // (and nothing queued) while the stream is not running.
  bool deliver(const ScreenSample& sample, OutputType type = OutputType::Screen);
  // Stops the stream as if by itself and tells the delegate, on the calling thread.
  void fail(const std::string& error);
  // Waits until every output's queue has handled what was queued so far.
  void drain();

  Status add_stream_output(std::shared_ptr<CaptureOutput> output, OutputType type,
                           std::shared_ptr<SerialQueue> queue) override;
  Status start_capture() override;
  Status stop_capture() override;

 private:
  struct Output {
    std::shared_ptr<CaptureOutput> output;
    std::shared_ptr<SerialQueue> queue;
  };
  void stop_pump();

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<Output> outputs_;
  bool running_ = false;
  std::optional<std::string> add_error_, start_error_, stop_error_;
  std::function<ScreenSample(const StreamConfiguration&)> pump_;
  std::chrono::microseconds pump_interval_;
  std::thread pump_thread_;
  bool pump_stop_ = false;
  std::condition_variable pump_cv_;
};

class FakeCaptureStreams final : public CaptureStreams {
 public:
  // --- script ---
  std::optional<std::string> add_error, start_error, stop_error;
  // When set, a running stream delivers pump(its configuration) every pump_interval from a thread
  // of its own.
  std::function<ScreenSample(const StreamConfiguration&)> pump;
  std::chrono::microseconds pump_interval{1000};

  // --- record: every stream made, in order ---
  std::vector<std::shared_ptr<FakeCaptureStream>> streams() const;
  std::shared_ptr<FakeCaptureStream> last() const;
  void clear();

  std::shared_ptr<CaptureStream> make_stream(const ContentFilter& filter, const StreamConfiguration& config,
                                             std::shared_ptr<CaptureDelegate> delegate) override;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakeCaptureStream>> streams_;
};

}  // namespace helper::platform::fake
