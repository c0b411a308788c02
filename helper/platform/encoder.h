#pragma once
// The video encoder as the live cast drives it: a session per codec and size that takes pictures
// with their times, and hands back each encoded frame through one callback with the frame's NAL
// units (each behind a 4-byte big-endian length), the parameter sets in the frame's format
// description, and whether the frame can be decoded on its own.
//
// Frames are delivered synchronously, on the thread that encodes or completes frames, before that
// call returns.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/seam.h"
#include "helper/platform/media.h"

namespace helper::platform {

enum class CodecType : std::uint32_t {
  H264 = 0x61766331,  // 'avc1'
  HEVC = 0x68766331,  // 'hvc1'
};

enum class ProfileLevel { H264HighAutoLevel, HEVCMainAutoLevel };

// The properties a session takes, with their names in failure texts.
enum class PropertyKey { RealTime, AllowFrameReordering, ProfileLevel, MaxKeyFrameInterval, AverageBitRate };
std::string_view property_name(PropertyKey key);
using PropertyValue = std::variant<bool, std::int64_t, ProfileLevel>;

// Statuses are 0 for success; a failure is a negative number of the encoder's own.
inline constexpr std::int32_t kStatusOk = 0;

// The attachment whose value true marks a frame that depends on earlier frames.
inline constexpr std::string_view kNotSync = "NotSync";
using AttachmentValue = std::variant<bool, std::int64_t, std::string>;
using Attachments = std::map<std::string, AttachmentValue, std::less<>>;

// The parameter sets of the stream a frame belongs to, in index order. An empty entry is one that
// cannot be read.
struct FormatDescription {
  CodecType codec = CodecType::H264;
  std::vector<std::optional<std::vector<std::uint8_t>>> parameter_sets;
};

// Reads one parameter set of an H.264 (or HEVC) description. With `bytes` null only the count is
// asked for. Fails for an index out of range, an unreadable set, or a description of the other
// codec; the count is set whenever the description is of this codec.
std::int32_t h264_parameter_set_at(const FormatDescription& description, std::size_t index, const std::uint8_t** bytes,
                                   std::size_t* size, std::size_t* count);
std::int32_t hevc_parameter_set_at(const FormatDescription& description, std::size_t index, const std::uint8_t** bytes,
                                   std::size_t* size, std::size_t* count);
using ParameterSetAccessor = decltype(&h264_parameter_set_at);

// Encoded bytes. `readable` false stands for a buffer whose data cannot be reached.
struct BlockBuffer {
  std::vector<std::uint8_t> bytes;
  bool readable = true;
};
// The data from `offset` on: its length there, the buffer's total length and the pointer.
std::int32_t block_data_pointer(const BlockBuffer& buffer, std::size_t offset, std::size_t* length_at_offset,
                                std::size_t* total_length, const std::uint8_t** pointer);

// One encoded frame.
struct EncodedSample {
  std::optional<std::vector<Attachments>> attachments;  // absent: the sample has none
  std::optional<FormatDescription> format;
  std::optional<BlockBuffer> data;
  MediaTime pts;
  bool data_ready = true;
};

// Called for every frame a session finishes, or fails to: a non-zero status or no sample means no
// frame. Flags are the encoder's information flags.
using OutputCallback = void (*)(std::int32_t status, std::uint32_t flags, const EncodedSample* sample);

class EncodeSession {
 public:
  virtual ~EncodeSession() = default;
  virtual std::int32_t set_property(PropertyKey key, const PropertyValue& value) = 0;
  virtual std::int32_t prepare_to_encode_frames() = 0;
  // Submits one picture; `duration` invalid when unknown. Finished frames go to the callback.
  virtual std::int32_t encode_frame(const ImageBuffer& image, MediaTime pts, MediaTime duration,
                                    bool force_key_frame) = 0;
  // Delivers every frame up to `until`, or every pending frame for an invalid time.
  virtual std::int32_t complete_frames(MediaTime until) = 0;
  // Ends the session: every later call fails, and nothing more is delivered.
  virtual void invalidate() = 0;
};

struct CreatedSession {
  std::int32_t status = kStatusOk;
  std::shared_ptr<EncodeSession> session;  // may be missing even on success
};

class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual CreatedSession create_session(std::int32_t width, std::int32_t height, CodecType codec,
                                        OutputCallback callback) = 0;
};

// Converts screen pixels (4 bytes each in memory order blue, green, red, unused) to the pictures
// this encoder takes, scaling to the encoded size in the same pass. Keeps what it can between
// calls, so one converter serves one stream of pictures. An odd size cannot be carried by 4:2:0
// pictures: they are made one pixel larger, the last column or row repeated.
class PictureConverter {
 public:
  virtual ~PictureConverter() = default;
  // Nothing when the sizes are unusable or memory runs out.
  virtual ImageBuffer convert(const std::uint8_t* pixels, int width, int height, std::ptrdiff_t stride,
                              std::int64_t out_width, std::int64_t out_height) = 0;
};

// The system's encoder (libavcodec with x264 and x265), and its converter.
Encoder& system_encoder();
std::unique_ptr<PictureConverter> make_picture_converter();

// The encoder in force: the system's unless a test installed another.
Encoder& video_encoder();
class ScopedVideoEncoder : seam::Scoped<Encoder*> {
 public:
  explicit ScopedVideoEncoder(Encoder& encoder);
};

}  // namespace helper::platform
