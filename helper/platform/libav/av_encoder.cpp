#include "helper/platform/libav/av_encoder.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "helper/platform/libav/libav.h"

namespace helper::platform::libav {
namespace {

__extension__ using Wide = __int128;  // exact products of two 64-bit numbers

constexpr std::int32_t kNanosPerSecond = 1'000'000'000;
// Larger pictures are refused before anything is allocated.
constexpr std::int64_t kMaxSide = 16384;

// The time in nanoseconds, rounded half away from zero; nothing outside the 64-bit range.
std::optional<std::int64_t> nanoseconds(const MediaTime& t) {
  if (!t.numeric()) return std::nullopt;
  const Wide scaled = static_cast<Wide>(t.value) * kNanosPerSecond;
  Wide q = scaled / t.timescale;
  const Wide r = scaled % t.timescale;
  if (2 * (r < 0 ? -r : r) >= t.timescale) q += scaled < 0 ? -1 : 1;
  if (q > INT64_MAX || q < INT64_MIN) return std::nullopt;
  return static_cast<std::int64_t>(q);
}

bool is_parameter_set(CodecType codec, std::uint8_t header) {
  if (codec == CodecType::H264) {
    const int type = header & 0x1f;
    return type == 7 || type == 8;  // sequence and picture parameter sets
  }
  const int type = (header >> 1) & 0x3f;
  return type >= 32 && type <= 34;  // video, sequence and picture parameter sets
}

struct NalUnit {
  const std::uint8_t* data;
  std::size_t size;
};

// The NAL units of an Annex B byte stream: each follows a 3- or 4-byte start code (x264 uses
// both in one frame) and ends before the next; zero bytes before a start code belong to it.
std::vector<NalUnit> split_annex_b(const std::uint8_t* data, std::size_t size) {
  std::vector<NalUnit> units;
  const auto next_start = [&](std::size_t from) {
    for (std::size_t i = from; i + 3 <= size; ++i) {
      if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i;
    }
    return size;
  };
  std::size_t start = next_start(0);
  while (start < size) {
    const std::size_t begin = start + 3;
    const std::size_t following = next_start(begin);
    std::size_t end = following;
    while (end > begin && data[end - 1] == 0) --end;
    units.push_back({data + begin, end - begin});
    start = following;
  }
  return units;
}

class AvEncodeSession final : public EncodeSession {
 public:
  AvEncodeSession(const Libav& av, AVCodecContext* context, CodecType codec, OutputCallback callback)
      : av_(av), context_(context), codec_(codec), callback_(callback) {}
  ~AvEncodeSession() override { av_.avcodec_free_context(&context_); }

  std::int32_t set_property(PropertyKey key, const PropertyValue& value) override {
    if (state_ == State::Invalid) return AVERROR(EINVAL);
    if (state_ != State::Configuring) {
      // The interval of a running encoder stays as it was opened with: a forced key frame does
      // not need it, and nothing else of the encoder changes.
      return key == PropertyKey::MaxKeyFrameInterval && std::holds_alternative<std::int64_t>(value) ? kStatusOk
                                                                                                    : AVERROR(ENOSYS);
    }
    switch (key) {
      case PropertyKey::RealTime:
        if (!std::holds_alternative<bool>(value)) return AVERROR(EINVAL);
        real_time_ = std::get<bool>(value);
        return kStatusOk;
      case PropertyKey::AllowFrameReordering:
        if (!std::holds_alternative<bool>(value)) return AVERROR(EINVAL);
        context_->max_b_frames = std::get<bool>(value) ? -1 : 0;  // -1: as the preset decides
        return kStatusOk;
      case PropertyKey::ProfileLevel: {
        if (!std::holds_alternative<ProfileLevel>(value)) return AVERROR(EINVAL);
        const auto level = std::get<ProfileLevel>(value);
        if ((level == ProfileLevel::H264HighAutoLevel) != (codec_ == CodecType::H264)) return AVERROR(EINVAL);
        profile_ = codec_ == CodecType::H264 ? "high" : "main";
        return kStatusOk;
      }
      case PropertyKey::MaxKeyFrameInterval: {
        if (!std::holds_alternative<std::int64_t>(value)) return AVERROR(EINVAL);
        const auto frames = std::get<std::int64_t>(value);
        if (frames < 1 || frames > INT_MAX) return AVERROR(EINVAL);
        context_->gop_size = static_cast<int>(frames);
        return kStatusOk;
      }
      case PropertyKey::AverageBitRate: {
        if (!std::holds_alternative<std::int64_t>(value)) return AVERROR(EINVAL);
        const auto rate = std::get<std::int64_t>(value);
        // The encoders count kbit/s in an int.
        if (rate < 0 || rate / 1000 > INT_MAX) return AVERROR(EINVAL);
        context_->bit_rate = rate;
        return kStatusOk;
      }
    }
    return AVERROR(EINVAL);
  }

  std::int32_t prepare_to_encode_frames() override {
    if (state_ != State::Configuring) return AVERROR(EINVAL);
    // The encoders plan their bit budget for a frame rate. The key-frame interval is two seconds
    // of frames, so half of it is the rate the cast captures at.
    const int rate = context_->gop_size > 1 ? std::clamp(context_->gop_size / 2, 1, 60) : 30;
    context_->framerate = AVRational{rate, 1};
    context_->time_base = AVRational{1, kNanosPerSecond};
    AVDictionary* options = nullptr;
    if (real_time_) {
      av_.av_dict_set(&options, "preset", "ultrafast", 0);
      av_.av_dict_set(&options, "tune", "zerolatency", 0);
    }
    if (profile_) av_.av_dict_set(&options, "profile", profile_, 0);
    av_.av_dict_set(&options, "forced-idr", "1", 0);
    if (codec_ == CodecType::H264) {
      // x264 names the lowest profile the stream needs; the 8×8 transform makes it High, which
      // the fastest preset would otherwise leave at Baseline.
      av_.av_dict_set(&options, "x264-params",
                      profile_ ? "repeat-headers=1:annexb=1:8x8dct=1" : "repeat-headers=1:annexb=1", 0);
    } else {
      av_.av_dict_set(&options, "x265-params", "repeat-headers=1:open-gop=0:log-level=none", 0);
    }
    const int opened = av_.avcodec_open2(context_, nullptr, &options);
    av_.av_dict_free(&options);
    if (opened < 0) return opened;
    state_ = State::Prepared;
    return kStatusOk;
  }

  std::int32_t encode_frame(const ImageBuffer& image, MediaTime pts, MediaTime, bool force_key_frame) override {
    if (state_ == State::Ended) return AVERROR_EOF;
    if (state_ != State::Prepared) return AVERROR(EINVAL);
    const auto* picture = dynamic_cast<const AvPicture*>(image.get());
    const auto time = nanoseconds(pts);
    if (!picture || !time) return AVERROR(EINVAL);
    const AVFrame* source = picture->frame();
    if (source->width != context_->width || source->height != context_->height || source->format != context_->pix_fmt) {
      return AVERROR(EINVAL);
    }
    // A reference of our own: the shared picture itself is never changed.
    AVFrame* frame = av_.av_frame_alloc();
    if (!frame) return AVERROR(ENOMEM);
    int status = av_.av_frame_ref(frame, source);
    if (status >= 0) {
      frame->pts = *time;
      frame->pict_type = force_key_frame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
      status = av_.avcodec_send_frame(context_, frame);
    }
    av_.av_frame_free(&frame);
    if (status < 0) return status;
    ++pending_;
    return deliver_available();
  }

  std::int32_t complete_frames(MediaTime until) override {
    if (state_ == State::Ended) return kStatusOk;
    if (state_ != State::Prepared) return AVERROR(EINVAL);
    if (const int status = deliver_available(); status < 0) return status;
    if (until.valid() || pending_ == 0) return kStatusOk;
    // Frames the encoder still holds come out only at the end of the stream.
    if (const int status = av_.avcodec_send_frame(context_, nullptr); status < 0) return status;
    state_ = State::Ended;
    return deliver_available();
  }

  void invalidate() override {
    state_ = State::Invalid;
    av_.avcodec_free_context(&context_);
  }

 private:
  enum class State { Configuring, Prepared, Ended, Invalid };

  int deliver_available() {
    AVPacket* packet = av_.av_packet_alloc();
    if (!packet) return AVERROR(ENOMEM);
    int status = 0;
    for (;;) {
      status = av_.avcodec_receive_packet(context_, packet);
      if (status < 0) break;
      --pending_;
      deliver(*packet);
      av_.av_packet_unref(packet);
    }
    av_.av_packet_free(&packet);
    if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return kStatusOk;
    return status;
  }

  // Hands one encoded frame to the callback in the form the cast reads: parameter sets in the
  // description (the latest ones stay there for later frames), the other NAL units each behind
  // its 4-byte big-endian length.
  void deliver(const AVPacket& packet) {
    EncodedSample sample;
    BlockBuffer block;
    std::vector<std::optional<std::vector<std::uint8_t>>> sets;
    for (const auto& unit : split_annex_b(packet.data, static_cast<std::size_t>(packet.size))) {
      if (unit.size > 0 && is_parameter_set(codec_, unit.data[0])) {
        sets.emplace_back(std::vector<std::uint8_t>(unit.data, unit.data + unit.size));
        continue;
      }
      const auto n = static_cast<std::uint32_t>(unit.size);
      const std::uint8_t length[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                      static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
      block.bytes.insert(block.bytes.end(), length, length + 4);
      block.bytes.insert(block.bytes.end(), unit.data, unit.data + unit.size);
    }
    if (!sets.empty()) parameter_sets_ = std::move(sets);
    sample.format = FormatDescription{codec_, parameter_sets_};
    sample.data = std::move(block);
    sample.attachments = std::vector<Attachments>{
        (packet.flags & AV_PKT_FLAG_KEY) ? Attachments{} : Attachments{{std::string(kNotSync), true}}};
    sample.pts = packet.pts == AV_NOPTS_VALUE ? MediaTime::invalid() : MediaTime::make(packet.pts, kNanosPerSecond);
    callback_(kStatusOk, 0, &sample);
  }

  const Libav& av_;
  AVCodecContext* context_;
  CodecType codec_;
  OutputCallback callback_;
  State state_ = State::Configuring;
  bool real_time_ = false;
  const char* profile_ = nullptr;
  std::int64_t pending_ = 0;  // frames submitted and not yet delivered
  std::vector<std::optional<std::vector<std::uint8_t>>> parameter_sets_;
};

// Frames of one size handed back by pictures that are gone, for the next conversions.
struct FramePool {
  explicit FramePool(const Libav& av) : av_(av) {}
  const Libav& av_;
  std::mutex mutex;
  std::vector<AVFrame*> free;
  int width = 0, height = 0;

  ~FramePool() {
    for (AVFrame* f : free) av_.av_frame_free(&f);
  }
  AVFrame* take(int w, int h) {
    {
      std::lock_guard hold(mutex);
      if (w != width || h != height) {
        for (AVFrame* f : free) av_.av_frame_free(&f);
        free.clear();
        width = w;
        height = h;
      }
      while (!free.empty()) {
        AVFrame* f = free.back();
        free.pop_back();
        if (av_.av_frame_is_writable(f)) return f;
        av_.av_frame_free(&f);  // someone still reads it
      }
    }
    AVFrame* f = av_.av_frame_alloc();
    if (!f) return nullptr;
    f->format = AV_PIX_FMT_YUV420P;
    f->width = w;
    f->height = h;
    if (av_.av_frame_get_buffer(f, 0) < 0) av_.av_frame_free(&f);
    return f;
  }
  void give_back(AVFrame* f) {
    std::lock_guard hold(mutex);
    if (f->width == width && f->height == height && free.size() < 8) {
      free.push_back(f);
    } else {
      av_.av_frame_free(&f);
    }
  }
};

class AvPictureConverter final : public PictureConverter {
 public:
  explicit AvPictureConverter(const Libav& av) : av_(av), pool_(std::make_shared<FramePool>(av)) {}
  ~AvPictureConverter() override { av_.sws_freeContext(scaler_); }

  ImageBuffer convert(const std::uint8_t* pixels, int width, int height, std::ptrdiff_t stride, std::int64_t out_width,
                      std::int64_t out_height) override {
    if (!pixels || width < 1 || height < 1 || stride < std::ptrdiff_t{width} * 4 || stride > INT_MAX || out_width < 1 ||
        out_height < 1 || out_width > kMaxSide || out_height > kMaxSide || width > kMaxSide || height > kMaxSide) {
      return nullptr;
    }
    const int w = static_cast<int>(out_width), h = static_cast<int>(out_height);
    // Built again only when a size changes. The library's own cache never matched here: it keeps
    // BGR0 as BGRA and then compares that with the BGR0 asked for, so it rebuilt every frame.
    const Sizes sizes{width, height, w, h};
    if (!scaler_ || sizes != scaler_sizes_) {
      av_.sws_freeContext(std::exchange(scaler_, nullptr));
      // Chroma read at full resolution before it is halved: the more exact conversion, and the
      // faster one here (about 3 ms instead of 5 for 1920 × 1080).
      scaler_ = av_.sws_getContext(width, height, AV_PIX_FMT_BGR0, w, h, AV_PIX_FMT_YUV420P,
                                   SWS_BILINEAR | SWS_FULL_CHR_H_INP, nullptr, nullptr, nullptr);
      if (!scaler_) return nullptr;
      scaler_sizes_ = sizes;
    }
    const int coded_w = static_cast<int>(coded_side(w)), coded_h = static_cast<int>(coded_side(h));
    AVFrame* frame = pool_->take(coded_w, coded_h);
    if (!frame) return nullptr;
    const std::uint8_t* source[4] = {pixels, nullptr, nullptr, nullptr};
    const int source_stride[4] = {static_cast<int>(stride), 0, 0, 0};
    av_.sws_scale(scaler_, source, source_stride, 0, height, frame->data, frame->linesize);
    // 4:2:0 chroma already covers the odd column and row; luma repeats its edge into them.
    std::uint8_t* luma = frame->data[0];
    const int pitch = frame->linesize[0];
    if (coded_w != w) {
      for (int y = 0; y < h; ++y) luma[y * pitch + w] = luma[y * pitch + w - 1];
    }
    if (coded_h != h) std::memcpy(luma + h * pitch, luma + (h - 1) * pitch, static_cast<std::size_t>(coded_w));
    return std::make_shared<AvPicture>(frame, out_width, out_height,
                                       [pool = pool_](AVFrame* f) { pool->give_back(f); });
  }

 private:
  struct Sizes {
    int width, height, out_width, out_height;
    bool operator==(const Sizes&) const = default;
  };

  const Libav& av_;
  SwsContext* scaler_ = nullptr;
  Sizes scaler_sizes_{};
  std::shared_ptr<FramePool> pool_;
};

// What the encoder converts with when its libraries are missing.
class NoConverter final : public PictureConverter {
 public:
  ImageBuffer convert(const std::uint8_t*, int, int, std::ptrdiff_t, std::int64_t, std::int64_t) override {
    return nullptr;
  }
};

}  // namespace

AvPicture::AvPicture(AVFrame* frame, std::int64_t width, std::int64_t height, std::function<void(AVFrame*)> release)
    : frame_(frame), width_(width), height_(height), release_(std::move(release)) {}

AvPicture::~AvPicture() { release_(frame_); }

AvEncoder::AvEncoder(const Libav* (*open)()) : open_(open) {}

std::unique_ptr<PictureConverter> AvEncoder::make_converter() {
  if (const Libav* av = open_()) return std::make_unique<AvPictureConverter>(*av);
  return std::make_unique<NoConverter>();
}

CreatedSession AvEncoder::create_session(std::int32_t width, std::int32_t height, CodecType codec,
                                         OutputCallback callback) {
  const Libav* av = open_();
  if (!av) return {AVERROR_ENCODER_NOT_FOUND, nullptr};
  if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide || !callback) return {AVERROR(EINVAL), nullptr};
  const AVCodec* encoder = av->avcodec_find_encoder_by_name(codec == CodecType::H264 ? "libx264" : "libx265");
  if (!encoder) return {AVERROR_ENCODER_NOT_FOUND, nullptr};
  AVCodecContext* context = av->avcodec_alloc_context3(encoder);
  if (!context) return {AVERROR(ENOMEM), nullptr};
  context->width = static_cast<int>(coded_side(width));
  context->height = static_cast<int>(coded_side(height));
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  return {kStatusOk, std::make_shared<AvEncodeSession>(*av, context, codec, callback)};
}

}  // namespace helper::platform::libav

namespace helper::platform {

namespace {
libav::AvEncoder& system_av_encoder() {
  static auto* encoder = new libav::AvEncoder;  // threads may still use it at exit
  return *encoder;
}
}  // namespace

Encoder& system_encoder() { return system_av_encoder(); }

std::unique_ptr<PictureConverter> make_picture_converter() { return system_av_encoder().make_converter(); }

}  // namespace helper::platform
