/*
 * Builds the video encoder sessions of a cast and turns their finished frames into messages on the
 * output. makeEncodeSession gives each session the same callback, which looks up the active cast
 * in the shared state and calls its emit. There the length-prefixed units become Annex B,
 * parameter sets go in front of key frames, and a JSON header line is written with the bytes.
 * Key-frame requests and codec switches run as jobs on the cast's queue, because they change the
 * session, codec and interval that other work there reads. Both encode the last picture again, so
 * a still screen also yields a frame.
 */
#include "helper/cast_encoder.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cmath>
#include <future>

#include "common/clock.h"
#include "common/files.h"
#include "common/text.h"
#include "helper/cast_objects.h"
#include "helper/output.h"
#include "helper/request.h"
#include "helper/serve.h"
#include "helper/state.h"

namespace helper {
namespace {

using ojson = nlohmann::ordered_json;
using platform::MediaTime;

constexpr std::int32_t kNanoTimescale = 1'000'000'000;
constexpr std::int64_t kMaxDurationNs = 10'000'000'000;  // a longer gap is not reported

// One line on standard error, written without the output lock.
void diagnostic(const std::string& line) {
  (void)files::write_all(state().errorFd, line + "\n", files::WhenFull::Wait);
}

// The time to give a picture encoded again: its capture time plus the time since it was captured.
MediaTime repeatTime(const StreamOutput& output) {
  // The base stays the captured picture, not the previous repeat: with lastPts at 100 s, requests
  // 1 s and 2.5 s after capture give 101 s and 102.5 s. A wall clock that was set back would give
  // a negative span, which counts as 0 so the result never precedes lastPts.
  double elapsed = clocks::unix_seconds() - output.lastRealAt;
  if (elapsed < 0) elapsed = 0;
  return platform::add(output.lastPts, platform::from_seconds(elapsed, kNanoTimescale));
}

// Presentation time in whole nanoseconds; 0 when the time stamp cannot be used.
std::int64_t ptsNs(const MediaTime& pts) {
  if (!pts.valid()) return 0;
  const double seconds = pts.seconds();
  // `!(seconds >= 0)` turns away negative times. The upper bound is 2^63 nanoseconds written in
  // seconds, the end of the signed 64-bit range.
  if (!std::isfinite(seconds) || !(seconds >= 0) || seconds > 9223372036.854776) return 0;
  const double rounded = std::round(seconds * 1e9);
  // The product can still round up to exactly 2^63, and converting that to int64_t would be
  // undefined. An ordinary 1.5 s gives 1500000000.
  if (rounded >= 9223372036854775808.0) return 0;
  return static_cast<std::int64_t>(rounded);
}

void appendParamSetsWith(const platform::FormatDescription& description, platform::ParameterSetAccessor accessor,
                         std::vector<std::uint8_t>& into) {
  // Starts at 0, so a count query that fails without writing a count leaves the loop with nothing
  // to do.
  std::size_t count = 0;
  (void)accessor(description, 0, nullptr, nullptr, &count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
    if (accessor(description, i, &bytes, &size, nullptr) != platform::kStatusOk || !bytes) continue;
    into.insert(into.end(), ANNEX_B_START.begin(), ANNEX_B_START.end());
    into.insert(into.end(), bytes, bytes + size);
  }
}

bool isKeyFrame(const platform::EncodedSample& sample) {
  // A frame is a key frame unless its first attachment map says otherwise. Missing attachments, a
  // missing entry or an entry that is not a bool all count as key; only a true kNotSync makes it a
  // dependent frame.
  if (!sample.attachments || sample.attachments->empty()) return true;
  const auto& first = sample.attachments->front();
  const auto found = first.find(platform::kNotSync);
  if (found == first.end()) return true;
  const auto* value = std::get_if<bool>(&found->second);
  return !(value && *value);
}

}  // namespace

std::optional<CastCodec> CastCodec::fromRawValue(std::string_view raw) {
  if (raw == "h264") return CastCodec(h264);
  if (raw == "h265") return CastCodec(h265);
  return std::nullopt;
}

std::expected<CastCodec, CastError> CastCodec::parse(const nlohmann::json* value) {
  if (!value) return CastCodec(h264);
  if (!value->is_string()) return std::unexpected(CastError{9, "cast codec must be a string"});
  const auto& text = value->get_ref<const std::string&>();
  // Only ASCII letters occur in the accepted names, and nothing else lowercases to one of them.
  const std::string lower = text::ascii_lower(text);
  if (lower == "h264" || lower == "h.264" || lower == "avc" || lower == "video/h264") return CastCodec(h264);
  if (lower == "h265" || lower == "h.265" || lower == "hevc" || lower == "video/h265" || lower == "video/hevc") {
    return CastCodec(h265);
  }
  // Repeats the text as the request spelled it, not the lowercased copy.
  return std::unexpected(CastError{9, "unsupported cast codec " + text});
}

std::int64_t clampedFrameRate(std::int64_t fps) { return std::clamp<std::int64_t>(fps, 1, 60); }

std::expected<void, CastError> setEncoderProperty(platform::EncodeSession& session, CastCodec codec,
                                                  platform::PropertyKey key, const platform::PropertyValue& value) {
  const std::int32_t status = session.set_property(key, value);
  if (status == platform::kStatusOk) return {};
  return std::unexpected(CastError{
      10, fmt::format("VTSessionSetProperty {} {} {}", codec.rawValue(), platform::property_name(key), status)});
}

std::expected<std::shared_ptr<platform::EncodeSession>, CastError> makeEncodeSession(CastCodec codec, std::int64_t W,
                                                                                     std::int64_t H, std::int64_t fps,
                                                                                     std::int64_t bitrate) {
  using platform::PropertyKey;
  // Used only for the key-frame interval: 30 gives 60 frames, while 0 counts as 1 and gives 2, and
  // 240 counts as 60 and gives 120.
  const std::int64_t rate = clampedFrameRate(fps);
  // Sizes beyond 32 bits are passed as the largest, which no encoder takes.
  const auto side = [](std::int64_t v) { return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, 0, INT32_MAX)); };
  auto created = platform::video_encoder().create_session(side(W), side(H), codec.codecType(), castOutputCallback);
  if (created.status != platform::kStatusOk || !created.session) {
    return std::unexpected(
        CastError{6, fmt::format("VTCompressionSessionCreate {} {}", codec.rawValue(), created.status)});
  }
  auto& session = *created.session;
  // With reordering off, frames leave the encoder in presentation order, which emit needs to take
  // a duration as the distance from the frame before.
  const std::pair<PropertyKey, platform::PropertyValue> properties[] = {
      {PropertyKey::RealTime, true},
      {PropertyKey::AllowFrameReordering, false},
      {PropertyKey::ProfileLevel, codec.profileLevel()},
      {PropertyKey::MaxKeyFrameInterval, 2 * rate},
      {PropertyKey::AverageBitRate, bitrate},
  };
  for (const auto& [key, value] : properties) {
    if (auto set = setEncoderProperty(session, codec, key, value); !set) {
      session.invalidate();
      return std::unexpected(set.error());
    }
  }
  if (const std::int32_t status = session.prepare_to_encode_frames(); status != platform::kStatusOk) {
    session.invalidate();
    return std::unexpected(
        CastError{8, fmt::format("VTCompressionSessionPrepareToEncodeFrames {} {}", codec.rawValue(), status)});
  }
  return std::move(created.session);
}

void castOutputCallback(std::int32_t status, std::uint32_t, const platform::EncodedSample* sample) {
  // The status comes first because a failed encode may bring no sample at all.
  if (status != platform::kStatusOk || !sample || !sample->data_ready) return;
  // Through the active cast only: frames a session finishes after its cast was cleared are dropped.
  if (const auto cast = state().g_activeCast.get()) cast->emit(*sample);
}

void appendAnnexB(const platform::BlockBuffer& buffer, std::vector<std::uint8_t>& into) {
  std::size_t contiguous = 0, total = 0;
  const std::uint8_t* data = nullptr;
  if (platform::block_data_pointer(buffer, 0, &contiguous, &total, &data) != platform::kStatusOk || !data) return;
  const std::size_t end = std::min(contiguous, total);  // never past what the pointer covers
  std::size_t at = 0;
  // `at` never exceeds `end`, so the unsigned subtraction cannot wrap. Fewer than four bytes left
  // cannot hold a length and are ignored.
  while (end - at >= 4) {
    // The length is big-endian: 00 00 00 05 means five bytes follow, so a start code and those
    // five are copied and `at` moves on by 9.
    const std::size_t length = (std::size_t{data[at]} << 24) | (std::size_t{data[at + 1]} << 16) |
                               (std::size_t{data[at + 2]} << 8) | std::size_t{data[at + 3]};
    // Compared by subtraction, since adding a huge length to `at` could overflow where size_t is
    // 32 bits.
    if (length > end - at - 4) break;  // this unit and the rest are dropped
    into.insert(into.end(), ANNEX_B_START.begin(), ANNEX_B_START.end());
    into.insert(into.end(), data + at + 4, data + at + 4 + length);
    at += 4 + length;
  }
}

void appendParamSets(const platform::FormatDescription& description, CastCodec codec, std::vector<std::uint8_t>& into) {
  appendParamSetsWith(
      description, codec == CastCodec::h264 ? platform::h264_parameter_set_at : platform::hevc_parameter_set_at, into);
}

void appendH264ParamSets(const platform::FormatDescription& description, std::vector<std::uint8_t>& into) {
  appendParamSetsWith(description, platform::h264_parameter_set_at, into);
}

void appendHEVCParamSets(const platform::FormatDescription& description, std::vector<std::uint8_t>& into) {
  appendParamSetsWith(description, platform::hevc_parameter_set_at, into);
}

void DisplayCast::emit(const platform::EncodedSample& sample) {
  const bool key = isKeyFrame(sample);
  std::vector<std::uint8_t> payload;
  // Parameter sets come before the picture data, so a decoder can start at any key frame. `codec`
  // must still be the one that made this sample, which is why a switch drains the old session
  // before changing it.
  if (key && sample.format) appendParamSets(*sample.format, codec, payload);
  if (sample.data) appendAnnexB(*sample.data, payload);
  // Returning before the timing step means a frame without bytes does not become the base of the
  // next duration.
  if (payload.empty()) return;

  const std::int64_t pts_ns = ptsNs(sample.pts);
  std::int64_t duration_ns = 0;
  // A time of 0 also stands for an unusable stamp, so it neither gets a duration nor replaces the
  // remembered one.
  if (pts_ns >= 1) {
    std::lock_guard hold(timingLock);
    // From 1000000000 to 1033333333 the duration is 33333333. The first frame, a step back, a
    // repeated time and a gap above ten seconds all report 0.
    if (lastEncodedPtsNs && *lastEncodedPtsNs < pts_ns && pts_ns - *lastEncodedPtsNs <= kMaxDurationNs) {
      duration_ns = pts_ns - *lastEncodedPtsNs;
    }
    lastEncodedPtsNs = pts_ns;  // also when time stood still or went back
  }
  const ojson header{
      {"type", "nal"}, {"key", key}, {"len", payload.size()}, {"pts_ns", pts_ns}, {"duration_ns", duration_ns}};
  auto line = serialize(header);
  if (!line) return;
  *line += '\n';
  state().out.write(*line, payload);
}

void DisplayCast::requestKeyframe() {
  // The job holds the cast weakly, so a waiting request does not keep it alive.
  queue->async([weak = weak_from_this()] {
    const auto cast = weak.lock();
    // Checked when the job runs, as the cast may have been replaced while it waited. The encoder
    // callback hands frames to whichever cast is active, so encoding here for an old one would put
    // its picture into the new cast's stream.
    if (!cast || state().g_activeCast.get() != cast) return;
    auto& out = *cast->output;
    if (!out.lastPx || !out.lastPts.valid()) return;
    const MediaTime pts = repeatTime(out);
    auto& session = *cast->session;
    const std::int32_t set = session.set_property(platform::PropertyKey::MaxKeyFrameInterval, std::int64_t{1});
    const std::int32_t encode = session.encode_frame(out.lastPx, pts, MediaTime::invalid(), true);
    const std::int32_t flush = session.complete_frames(pts);  // the forced frame is written before this returns
    // Restored whatever the earlier calls returned; an interval left at 1 would make every later
    // frame a key frame.
    const std::int32_t restore =
        session.set_property(platform::PropertyKey::MaxKeyFrameInterval, cast->normalKeyframeInterval);
    if (set != 0 || encode != 0 || flush != 0 || restore != 0) {
      diagnostic(
          fmt::format("keyframe request failed: set={} encode={} flush={} restore={}", set, encode, flush, restore));
    }
  });
}

// Must not be called from the cast queue: it blocks until a job on that serial queue has run, and
// would wait for itself. When the codec stays the same, `fps` and `bitrate` are not applied.
std::expected<void, CastError> DisplayCast::switchCodec(CastCodec to, std::int64_t fps, std::int64_t bitrate) {
  if (to == codec) {
    requestKeyframe();
    return {};
  }
  // Resumed exactly once, with the failure text or nothing.
  std::promise<std::optional<std::string>> continuation;
  auto resumed = continuation.get_future();
  const bool queued = queue->async([weak = weak_from_this(), to, fps, bitrate, &continuation] {
    const auto cast = weak.lock();
    if (!cast) return continuation.set_value("switch_codec: no active cast");
    // Created before anything of the running cast is touched, so a failure here leaves the old
    // encoder in use.
    auto created = makeEncodeSession(to, cast->width, cast->height, fps, bitrate);
    if (!created) return continuation.set_value(created.error().description);
    const auto replacement = *created;
    auto& out = *cast->output;
    // Kept for the way back if the replacement refuses its first frame.
    const auto old_session = cast->session;
    const auto old_codec = cast->codec;
    const auto old_interval = cast->normalKeyframeInterval;
    const auto old_output_session = out.session;
    const bool old_submitted = out.submittedFirstFrame;
    // Frames still in the old encoder come out now, with the old codec's parameter sets.
    old_session->complete_frames(MediaTime::invalid());
    // These change together and only after the drain, because emit picks the parameter-set reader
    // from the cast's codec.
    cast->session = replacement;
    cast->codec = to;
    cast->normalKeyframeInterval = 2 * clampedFrameRate(fps);
    out.session = replacement;
    // If no picture exists yet, this stays false and the sample handler flushes the new session's
    // first frame instead.
    out.submittedFirstFrame = false;
    if (out.lastPx && out.lastPts.valid()) {
      const MediaTime pts = repeatTime(out);
      const std::int32_t status = replacement->encode_frame(out.lastPx, pts, MediaTime::invalid(), true);
      if (status != platform::kStatusOk) {
        // The old session was drained but not invalidated, so putting the saved values back lets
        // the cast go on with it.
        replacement->invalidate();
        cast->session = old_session;
        cast->codec = old_codec;
        cast->normalKeyframeInterval = old_interval;
        out.session = old_output_session;
        out.submittedFirstFrame = old_submitted;
        return continuation.set_value(fmt::format("replacement encode failed {}", status));
      }
      replacement->complete_frames(pts);  // the replacement's first unit, a key frame, is written now
      out.submittedFirstFrame = true;
    }
    // Only now is there no way back: the replacement has accepted a frame or had none to encode.
    old_session->invalidate();
    continuation.set_value(std::nullopt);
  });
  // A job that was not queued never answers, so this check must come before get(), which would
  // block forever.
  if (!queued) return std::unexpected(CastError{12, "switch_codec: no active cast"});
  if (auto failure = resumed.get()) return std::unexpected(CastError{12, std::move(*failure)});
  return {};
}

void handleKeyframe(const std::shared_ptr<DisplayCast>& cast) { cast->requestKeyframe(); }

Status handleSwitchCodec(const std::shared_ptr<DisplayCast>& cast, const Request& request) {
  const std::int64_t fps = int_member(request.body(), "fps").value_or(30);
  const std::int64_t bitrate = int_member(request.body(), "bitrate").value_or(4000000);
  const auto member = request.body().find("codec");
  // An absent member is passed as null and means h264, so a request without a codec moves an h265
  // cast to h264.
  const auto codec = CastCodec::parse(member == request.body().end() ? nullptr : &*member);
  if (!codec) return fail(codec.error().description);
  if (auto switched = cast->switchCodec(*codec, fps, bitrate); !switched) return fail(switched.error().description);
  // Sent once the switch has finished. The codec comes from the request because the cast's own
  // field belongs to its queue; width and height are const and can be read here.
  emit_line(ojson{{"type", "cast_started"},
                  {"codec", std::string(codec->rawValue())},
                  {"w", cast->width},
                  {"h", cast->height},
                  {"encoder_only", true}});
  return {};
}

}  // namespace helper
