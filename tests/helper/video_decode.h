#pragma once
// Decodes the cast's access units with libavcodec and reads the pictures back as RGB, so tests
// can check what a viewer would see.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace helper_test {

class VideoDecoder {
 public:
  explicit VideoDecoder(bool hevc) {
    const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (!codec) throw std::runtime_error("no decoder");
    context_ = avcodec_alloc_context3(codec);
    context_->thread_count = 1;  // frames come out as their units go in
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(context_, codec, nullptr) < 0) throw std::runtime_error("cannot open the decoder");
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
  }
  ~VideoDecoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&context_);
  }
  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;

  // Decodes one access unit; the number of pictures that came out (the last one is kept).
  int decode(std::string_view unit) {
    std::vector<std::uint8_t> data(unit.begin(), unit.end());
    data.resize(data.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet_->data = data.data();
    packet_->size = static_cast<int>(unit.size());
    if (avcodec_send_packet(context_, packet_) < 0) return -1;
    int pictures = 0;
    while (avcodec_receive_frame(context_, frame_) == 0) {
      ++pictures;
      to_rgb();
    }
    return pictures;
  }
  int width() const { return width_; }
  int height() const { return height_; }
  std::array<int, 3> rgb(int x, int y) const {
    const auto* p = rgb_.data() + static_cast<std::size_t>(y) * stride_ + static_cast<std::size_t>(x) * 3;
    return {p[0], p[1], p[2]};
  }

 private:
  void to_rgb() {
    width_ = frame_->width;
    height_ = frame_->height;
    // Aligned rows and room after the last: the converter writes whole blocks of pixels.
    stride_ = (width_ * 3 + 63) / 64 * 64;
    rgb_.assign(static_cast<std::size_t>(stride_) * (height_ + 1), 0);
    SwsContext* sws = sws_getContext(width_, height_, static_cast<AVPixelFormat>(frame_->format), width_, height_,
                                     AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr);
    std::uint8_t* out[1] = {rgb_.data()};
    const int stride[1] = {stride_};
    sws_scale(sws, frame_->data, frame_->linesize, 0, height_, out, stride);
    sws_freeContext(sws);
  }

  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  int width_ = 0, height_ = 0, stride_ = 0;
  std::vector<std::uint8_t> rgb_;
};

// True when every channel is within `tolerance` of the expected colour (0xRRGGBB).
inline bool near_colour(const std::array<int, 3>& rgb, std::uint32_t expected, int tolerance = 48) {
  const int want[3] = {int(expected >> 16) & 0xff, int(expected >> 8) & 0xff, int(expected) & 0xff};
  for (int c = 0; c < 3; ++c) {
    if (rgb[c] < want[c] - tolerance || rgb[c] > want[c] + tolerance) return false;
  }
  return true;
}

}  // namespace helper_test
