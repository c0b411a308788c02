/*
 * Simulates a video encoder and screen capture streams, with results scripted by the test. An
 * encode passes from a session through the encoder's shared script and records to the output
 * callback, either at once or at a later complete. A capture stream puts samples on the queue of
 * each registered output, fed by direct `deliver` calls or by an optional pump thread. Locks guard
 * the records and are released before callbacks and the delegate run, so those can call back into
 * the fakes.
 */
#include "helper/platform/fake/fake_cast.h"

#include <cerrno>

#include "common/thread.h"

namespace helper::platform::fake {
namespace {

std::string codec_name(CodecType codec) { return codec == CodecType::H264 ? "h264" : "h265"; }

std::string time_text(const MediaTime& t) {
  if (!t.valid()) return "invalid";
  return std::to_string(t.value) + "/" + std::to_string(t.timescale);
}

std::string value_text(const PropertyValue& value) {
  if (const auto* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
  if (const auto* n = std::get_if<std::int64_t>(&value)) return std::to_string(*n);
  return std::get<ProfileLevel>(value) == ProfileLevel::H264HighAutoLevel ? "H264High" : "HEVCMain";
}

// Puts the unit's size in front as four bytes, highest first: the unit {0x65, 7} becomes 0, 0, 0,
// 2, 0x65, 7.
std::vector<std::uint8_t> length_prefixed(std::initializer_list<std::uint8_t> unit) {
  const auto n = static_cast<std::uint32_t>(unit.size());
  std::vector<std::uint8_t> out;
  out.reserve(4 + unit.size());
  for (const int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(n >> shift));
  for (const auto byte : unit) out.push_back(byte);
  return out;
}

// Non-zero, so a call on an invalidated session reads as a failure, whatever status the script
// holds.
constexpr std::int32_t kInvalidSession = -EINVAL;

}  // namespace

ImageBuffer fake_picture(int tag, std::int64_t width, std::int64_t height) {
  return std::make_shared<FakePicture>(width, height, tag);
}

// Session and tag are cut to their low 8 bits, so tag -1 appears as 0xFF and session 257 as 1.
// Tests that tell frames apart by these bytes need values from 0 to 255.
EncodedSample default_frame(const EncodeCall& call) {
  const bool key = call.forced || call.first;
  const auto s = static_cast<std::uint8_t>(call.session);
  const auto tag = static_cast<std::uint8_t>(call.tag);
  EncodedSample sample;
  // Both kinds of frame carry exactly one attachments entry; for a key frame it is empty, because
  // the absence of the not-sync mark is what makes it a key frame.
  sample.attachments = std::vector<Attachments>{key ? Attachments{} : Attachments{{std::string(kNotSync), true}}};
  FormatDescription format{call.codec, {}};
  if (call.codec == CodecType::H264) {
    format.parameter_sets = {std::vector<std::uint8_t>{0x67, s}, std::vector<std::uint8_t>{0x68, s}};
    sample.data = BlockBuffer{length_prefixed({static_cast<std::uint8_t>(key ? 0x65 : 0x41), tag})};
  } else {
    format.parameter_sets = {std::vector<std::uint8_t>{0x40, s}, std::vector<std::uint8_t>{0x42, s},
                             std::vector<std::uint8_t>{0x44, s}};
    sample.data = BlockBuffer{length_prefixed({static_cast<std::uint8_t>(key ? 0x26 : 0x02), tag})};
  }
  sample.format = std::move(format);
  sample.pts = call.pts;
  return sample;
}

// One session of a FakeEncoder. It holds a plain reference, so the encoder must outlive its
// sessions, and it guards its own state with the encoder's mutex too, which keeps the record in
// one order across sessions.
class FakeSession final : public EncodeSession {
 public:
  FakeSession(FakeEncoder& encoder, int number, CodecType codec, OutputCallback callback)
      : encoder_(encoder), number_(number), codec_(codec), callback_(callback) {}

  std::int32_t set_property(PropertyKey key, const PropertyValue& value) override {
    std::lock_guard hold(encoder_.mutex_);
    if (record("set " + std::to_string(number_) + " " + std::string(property_name(key)) + " " + value_text(value))) {
      return kInvalidSession;
    }
    const auto it = encoder_.property_statuses.find(key);
    return it == encoder_.property_statuses.end() ? 0 : it->second;
  }

  std::int32_t prepare_to_encode_frames() override {
    std::lock_guard hold(encoder_.mutex_);
    if (record("prepare " + std::to_string(number_))) return kInvalidSession;
    return encoder_.prepare_status;
  }

  // Records the attempt, takes one scripted status and, on success, builds the frames under the
  // lock. They are then delivered on the calling thread before returning, unless the script delays
  // them.
  std::int32_t encode_frame(const ImageBuffer& image, MediaTime pts, MediaTime, bool force_key_frame) override {
    std::vector<EncodedSample> out;
    {
      std::lock_guard hold(encoder_.mutex_);
      const auto* picture = dynamic_cast<const FakePicture*>(image.get());
      // `first` stays true until an encode succeeds, so after a failed first attempt the next one
      // still yields a key frame by default.
      EncodeCall call{number_, codec_, picture ? picture->tag() : -1, pts, force_key_frame, !encoded_};
      if (record("encode " + std::to_string(number_) + " tag=" + std::to_string(call.tag) + " pts=" + time_text(pts) +
                 (force_key_frame ? " key" : " delta"))) {
        return kInvalidSession;
      }
      std::int32_t status = 0;
      // Checked after the invalid-session return, so calls on a dead session use up no status.
      // With {0, -1} queued, the first encode succeeds, the second fails and later ones succeed.
      if (!encoder_.encode_statuses.empty()) {
        status = encoder_.encode_statuses.front();
        encoder_.encode_statuses.pop_front();
      }
      if (status != 0) return status;
      encoded_ = true;
      encoder_.encodes_.push_back(call);
      // `frames` runs with the encoder's mutex held, so it must not call `calls`, `encodes`,
      // `clear` or `lock` on this encoder: the mutex is not recursive.
      out = encoder_.frames ? encoder_.frames(call) : std::vector<EncodedSample>{default_frame(call)};
      if (encoder_.delay_frames) {
        for (auto& frame : out) held_.push_back(std::move(frame));
        return 0;
      }
    }
    // The lock is released by now, so the callback may read the encoder's records. The pointer it
    // gets refers to a local vector and is valid only during the call.
    for (const auto& frame : out) callback_(0, 0, &frame);
    return 0;
  }

  // Frames are delivered even when the scripted status is a failure. With frames held at 1/30,
  // 2/30 and 3/30, completing until 2/30 delivers the first two. The scan stops at the first later
  // frame, so an earlier time queued behind it stays held.
  std::int32_t complete_frames(MediaTime until) override {
    std::vector<EncodedSample> out;
    std::int32_t status = 0;
    {
      std::lock_guard hold(encoder_.mutex_);
      if (record("complete " + std::to_string(number_) + " " + (until.valid() ? time_text(until) : "all"))) {
        return kInvalidSession;
      }
      if (!encoder_.complete_statuses.empty()) {
        status = encoder_.complete_statuses.front();
        encoder_.complete_statuses.pop_front();
      }
      // Frames up to the time come out (all of them for an invalid time), in order.
      while (!held_.empty() &&
             (!until.valid() || !held_.front().pts.valid() || held_.front().pts.seconds() <= until.seconds())) {
        out.push_back(std::move(held_.front()));
        held_.pop_front();
      }
    }
    for (const auto& frame : out) callback_(0, 0, &frame);
    return status;
  }

  // Held frames are dropped without reaching the callback. The flag is set after recording, so
  // only a repeated invalidate is marked " (invalid)".
  void invalidate() override {
    std::lock_guard hold(encoder_.mutex_);
    record("invalidate " + std::to_string(number_));
    invalid_ = true;
    held_.clear();
  }

 private:
  // Records the call; true when the session was invalidated before it.
  bool record(std::string call) {
    // The caller must hold the encoder's mutex, since the call list is shared by all sessions.
    if (invalid_) call += " (invalid)";
    encoder_.calls_.push_back(std::move(call));
    return invalid_;
  }

  FakeEncoder& encoder_;
  const int number_;
  const CodecType codec_;
  const OutputCallback callback_;
  bool invalid_ = false;
  bool encoded_ = false;
  std::deque<EncodedSample> held_;
};

std::vector<std::string> FakeEncoder::calls() const {
  std::lock_guard hold(mutex_);
  return calls_;
}

std::vector<EncodeCall> FakeEncoder::encodes() const {
  std::lock_guard hold(mutex_);
  return encodes_;
}

// The session counter and the script are kept, so numbering goes on from where it was.
void FakeEncoder::clear() {
  std::lock_guard hold(mutex_);
  calls_.clear();
  encodes_.clear();
}

CreatedSession FakeEncoder::create_session(std::int32_t width, std::int32_t height, CodecType codec,
                                           OutputCallback callback) {
  std::lock_guard hold(mutex_);
  // A number is used up even when creation fails: if the first attempt is refused, the next
  // session is number 2.
  const int number = ++sessions_;
  calls_.push_back("create " + std::to_string(number) + " " + codec_name(codec) + " " + std::to_string(width) + "x" +
                   std::to_string(height));
  // `create_without_session` gives a null session even with status 0, so a caller has to check
  // both.
  if (create_status != 0 || create_without_session) return {create_status, nullptr};
  return {0, std::make_shared<FakeSession>(*this, number, codec, callback)};
}

FakeCaptureStream::FakeCaptureStream(const ContentFilter& filter, const StreamConfiguration& config,
                                     std::shared_ptr<CaptureDelegate> delegate, std::optional<std::string> add_error,
                                     std::optional<std::string> start_error, std::optional<std::string> stop_error,
                                     std::function<ScreenSample(const StreamConfiguration&)> pump,
                                     std::chrono::microseconds pump_interval)
    : filter(filter),
      config(config),
      delegate(std::move(delegate)),
      add_error_(std::move(add_error)),
      start_error_(std::move(start_error)),
      stop_error_(std::move(stop_error)),
      pump_(std::move(pump)),
      pump_interval_(pump_interval) {}

// The pump thread uses this object, and destroying a joinable std::thread would end the program,
// so it is joined first.
FakeCaptureStream::~FakeCaptureStream() { stop_pump(); }

std::vector<std::string> FakeCaptureStream::calls() const {
  std::lock_guard hold(mutex_);
  return calls_;
}

bool FakeCaptureStream::running() const {
  std::lock_guard hold(mutex_);
  return running_;
}

Status FakeCaptureStream::add_stream_output(std::shared_ptr<CaptureOutput> output, OutputType type,
                                            std::shared_ptr<SerialQueue> queue) {
  std::lock_guard hold(mutex_);
  calls_.push_back(type == OutputType::Screen  ? "add screen"
                   : type == OutputType::Audio ? "add audio"
                                               : "add microphone");
  // A refused output is recorded as a call but not registered, so it gets no samples.
  if (add_error_) return ::fail(*add_error_);
  outputs_.push_back({std::move(output), std::move(queue)});
  return {};
}

Status FakeCaptureStream::start_capture() {
  std::lock_guard hold(mutex_);
  calls_.push_back("start");
  if (start_error_) return ::fail(*start_error_);
  running_ = true;
  // Starting again needs a stop in between when a pump is set: assigning over a thread that is
  // still joinable ends the program.
  if (pump_) {
    pump_stop_ = false;
    pump_thread_ = threads::spawn("fake-capture", [this] {
      std::unique_lock hold(mutex_);
      // The wait gives false when the interval runs out and true once a stop is asked for. The
      // first sample therefore comes one interval after the start, and a stop cuts the wait short.
      while (!pump_cv_.wait_for(hold, pump_interval_, [this] { return pump_stop_; })) {
        // `deliver` takes the same mutex, so holding it here would deadlock.
        hold.unlock();
        deliver(pump_(config));
        hold.lock();
      }
    });
  }
  return {};
}

// Sets the flag under the mutex so that the waiting thread cannot miss it, then joins without the
// mutex, which the thread needs to finish. Does nothing harmful without a pump or when repeated,
// but must not run on the pump thread, which cannot join itself.
void FakeCaptureStream::stop_pump() {
  {
    std::lock_guard hold(mutex_);
    pump_stop_ = true;
  }
  pump_cv_.notify_all();
  if (pump_thread_.joinable()) pump_thread_.join();
}

Status FakeCaptureStream::stop_capture() {
  // Must come before the lock below, since the pump thread may need the mutex before it can end.
  stop_pump();
  std::lock_guard hold(mutex_);
  calls_.push_back("stop");
  // The stream counts as stopped even when the scripted stop error is returned.
  running_ = false;
  if (stop_error_) return ::fail(*stop_error_);
  return {};
}

bool FakeCaptureStream::deliver(const ScreenSample& sample, OutputType type) {
  std::lock_guard hold(mutex_);
  if (!running_) return false;
  for (const auto& o : outputs_) {
    // The task holds the output strongly but the stream weakly, so queued samples don't keep a
    // stream alive and are skipped once it is gone. `running_` is not checked again, so a sample
    // queued before a stop can still arrive after it.
    o.queue->async([stream = weak_from_this(), output = o.output, sample, type] {
      if (auto self = stream.lock()) output->did_output_sample_buffer(*self, sample, type);
    });
  }
  return true;
}

// The pump is joined before the delegate hears of the error, so no pumped sample is queued after
// that. The delegate is called without the mutex and may query or stop the stream.
void FakeCaptureStream::fail(const std::string& error) {
  stop_pump();
  {
    std::lock_guard hold(mutex_);
    running_ = false;
  }
  if (delegate) delegate->did_stop_with_error(*this, error);
}

void FakeCaptureStream::drain() {
  std::vector<Output> outputs;
  {
    std::lock_guard hold(mutex_);
    // Works on a copy so the mutex is free while waiting; a queued task that calls into the stream
    // would otherwise block the queue for good.
    outputs = outputs_;
  }
  for (const auto& o : outputs) o.queue->sync([] {});
}

std::vector<std::shared_ptr<FakeCaptureStream>> FakeCaptureStreams::streams() const {
  std::lock_guard hold(mutex_);
  return streams_;
}

std::shared_ptr<FakeCaptureStream> FakeCaptureStreams::last() const {
  std::lock_guard hold(mutex_);
  return streams_.empty() ? nullptr : streams_.back();
}

void FakeCaptureStreams::clear() {
  std::lock_guard hold(mutex_);
  // Drops only this list's references; a stream that is still held elsewhere lives on.
  streams_.clear();
}

std::shared_ptr<CaptureStream> FakeCaptureStreams::make_stream(const ContentFilter& filter,
                                                               const StreamConfiguration& config,
                                                               std::shared_ptr<CaptureDelegate> delegate) {
  // Each stream gets copies of the script, so changing an error or the pump later affects only
  // streams made afterwards.
  auto stream = std::make_shared<FakeCaptureStream>(filter, config, std::move(delegate), add_error, start_error,
                                                    stop_error, pump, pump_interval);
  std::lock_guard hold(mutex_);
  streams_.push_back(stream);
  return stream;
}

}  // namespace helper::platform::fake
