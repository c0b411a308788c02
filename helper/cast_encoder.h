#pragma once
// The encoder half of the live cast: the codecs, encoder sessions, the "nal" messages that carry
// each encoded frame as one Annex B access unit, and the "keyframe" and "switch_codec" requests.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "helper/platform/encoder.h"

namespace helper {

class DisplayCast;
class Request;

// A failure of capture and cast. Only the description reaches the host.
struct CastError {
  static constexpr std::string_view domain = "glassport";
  int code = 0;  // 0 for the platform's own failures, whose text is passed on unchanged
  std::string description;
  bool operator==(const CastError&) const = default;
};

class CastCodec {
 public:
  enum Value { h264, h265 };
  constexpr CastCodec(Value value) : value_(value) {}

  // Exactly "h264" or "h265".
  static std::optional<CastCodec> fromRawValue(std::string_view raw);
  // A request's "codec" member (null when absent): absent gives h264; the accepted names in any
  // mix of capitals; anything else fails with code 9.
  static std::expected<CastCodec, CastError> parse(const nlohmann::json* value);

  std::string_view rawValue() const { return value_ == h264 ? "h264" : "h265"; }
  platform::CodecType codecType() const {
    return value_ == h264 ? platform::CodecType::H264 : platform::CodecType::HEVC;
  }
  platform::ProfileLevel profileLevel() const {
    return value_ == h264 ? platform::ProfileLevel::H264HighAutoLevel : platform::ProfileLevel::HEVCMainAutoLevel;
  }
  Value value() const { return value_; }
  bool operator==(const CastCodec&) const = default;

 private:
  Value value_;
};

inline constexpr std::array<std::uint8_t, 4> ANNEX_B_START{0, 0, 0, 1};

// The frame rate a cast runs at: 1 to 60.
std::int64_t clampedFrameRate(std::int64_t fps);

// A session ready to encode, with real time on, no frame reordering, the codec's profile, a key
// frame at least every 2 × the clamped rate, and the average bit rate as given. Fails with code 6
// (creation), 10 (a property) or 8 (preparation); a session that fails after creation is invalidated.
std::expected<std::shared_ptr<platform::EncodeSession>, CastError> makeEncodeSession(CastCodec codec, std::int64_t W,
                                                                                     std::int64_t H, std::int64_t fps,
                                                                                     std::int64_t bitrate);
std::expected<void, CastError> setEncoderProperty(platform::EncodeSession& session, CastCodec codec,
                                                  platform::PropertyKey key, const platform::PropertyValue& value);

// Given to every session: hands each finished frame to the active cast, or drops it when none is.
void castOutputCallback(std::int32_t status, std::uint32_t flags, const platform::EncodedSample* sample);

// The NAL units of a length-prefixed buffer, each after a start code, up to the first length that
// runs past the end.
void appendAnnexB(const platform::BlockBuffer& buffer, std::vector<std::uint8_t>& into);
// The description's parameter sets in index order, each after a start code; unreadable ones skipped.
void appendParamSets(const platform::FormatDescription& description, CastCodec codec, std::vector<std::uint8_t>& into);
void appendH264ParamSets(const platform::FormatDescription& description, std::vector<std::uint8_t>& into);
void appendHEVCParamSets(const platform::FormatDescription& description, std::vector<std::uint8_t>& into);

// The "keyframe" and "switch_codec" requests on the active cast.
void handleKeyframe(const std::shared_ptr<DisplayCast>& cast);
Status handleSwitchCodec(const std::shared_ptr<DisplayCast>& cast, const Request& request);

}  // namespace helper

template <>
struct std::hash<helper::CastCodec> {
  std::size_t operator()(const helper::CastCodec& codec) const noexcept {
    return std::hash<std::string_view>{}(codec.rawValue());
  }
};
