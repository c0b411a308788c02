#pragma once
// The encoder layer on libavcodec: x264 (High profile) for H.264, x265 (Main) for HEVC, both set
// for low latency (no frame reordering, no look-ahead), so every submitted picture comes back as
// one finished frame before the submitting call returns. Pictures are planar 4:2:0 at an even
// size; the converter makes them from screen pixels in one libswscale pass.
//
// The libraries are opened when the first session or converter is made (see libav.h).
#include <functional>
#include <memory>

#include "helper/platform/encoder.h"

struct AVFrame;

namespace helper::platform::libav {

struct Libav;
const Libav* libav();

// A picture the encoder takes: `frame` is 4:2:0 at the coded size, the visible size rounded up to
// even; an odd visible size has its last column or row repeated.
class AvPicture final : public Picture {
 public:
  // Takes the frame; `release` receives it when the picture is gone.
  AvPicture(AVFrame* frame, std::int64_t width, std::int64_t height, std::function<void(AVFrame*)> release);
  ~AvPicture() override;
  AvPicture(const AvPicture&) = delete;
  AvPicture& operator=(const AvPicture&) = delete;

  std::int64_t width() const override { return width_; }
  std::int64_t height() const override { return height_; }
  const AVFrame* frame() const { return frame_; }

 private:
  AVFrame* frame_;
  std::int64_t width_, height_;
  std::function<void(AVFrame*)> release_;
};

// The size 4:2:0 pictures are coded at for a visible size.
inline std::int64_t coded_side(std::int64_t side) { return side + (side & 1); }

class AvEncoder final : public Encoder {
 public:
  // `open` gives the libraries' functions, or null when they are missing.
  explicit AvEncoder(const Libav* (*open)() = libav);

  // Fails with "encoder not found" when the libraries cannot be opened.
  CreatedSession create_session(std::int32_t width, std::int32_t height, CodecType codec,
                                OutputCallback callback) override;
  // Converts nothing when the libraries cannot be opened.
  std::unique_ptr<PictureConverter> make_converter();

 private:
  const Libav* (*open_)();
};

}  // namespace helper::platform::libav
