#pragma once
// A running capture of one window or one display: pictures at the configured size, delivered one
// sample at a time on a serial queue of the caller's, until the capture is stopped or stops by
// itself with an error.
#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"
#include "common/seam.h"
#include "helper/platform/media.h"

namespace helper::platform {

class SerialQueue;

// What a stream shows: one window by itself (whatever covers it, wherever it is), or a whole
// display with no window left out.
struct ContentFilter {
  enum class Kind { Window, Display } kind = Kind::Display;
  std::uint32_t id = 0;
  bool operator==(const ContentFilter&) const = default;
};

// The 4-byte pixel format of screen pictures, blue first in memory.
inline constexpr std::uint32_t kPixelFormatBGRA = 0x42475241;  // 'BGRA'

struct StreamConfiguration {
  std::int64_t width = 0, height = 0;  // pixels of every picture
  MediaTime minimum_frame_interval;    // at most one picture per interval
  std::uint32_t pixel_format = kPixelFormatBGRA;
  std::int64_t queue_depth = 3;  // pictures that may be held at once
  bool shows_cursor = true;
  bool operator==(const StreamConfiguration&) const = default;
};

enum class OutputType { Screen, Audio, Microphone };

// One captured sample: a picture (none for a sample that only reports a state) and its capture time.
struct ScreenSample {
  ImageBuffer image;
  MediaTime pts;
};

class CaptureStream;

// Receives the samples of the output type it was added for, on the queue it was added with.
class CaptureOutput {
 public:
  virtual ~CaptureOutput() = default;
  virtual void did_output_sample_buffer(CaptureStream& stream, const ScreenSample& sample, OutputType type) = 0;
};

// Told when a stream stops by itself; may be called on any thread.
class CaptureDelegate {
 public:
  virtual ~CaptureDelegate() = default;
  virtual void did_stop_with_error(CaptureStream& stream, const std::string& error) = 0;
};

class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  virtual Status add_stream_output(std::shared_ptr<CaptureOutput> output, OutputType type,
                                   std::shared_ptr<SerialQueue> queue) = 0;
  // Returns once the capture runs, or with the reason it could not start.
  virtual Status start_capture() = 0;
  // Returns once the capture has stopped: no sample is queued after that.
  virtual Status stop_capture() = 0;
};

class CaptureStreams {
 public:
  virtual ~CaptureStreams() = default;
  virtual std::shared_ptr<CaptureStream> make_stream(const ContentFilter& filter, const StreamConfiguration& config,
                                                     std::shared_ptr<CaptureDelegate> delegate) = 0;
};

// The system's streams, and the streams in force: the system's unless a test installed others.
CaptureStreams& system_capture_streams();
CaptureStreams& capture_streams();
class ScopedCaptureStreams : seam::Scoped<CaptureStreams*> {
 public:
  explicit ScopedCaptureStreams(CaptureStreams& streams);
};

}  // namespace helper::platform
