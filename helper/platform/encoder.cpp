/*
 * Reads parameter sets and encoded bytes through status codes and optional out-pointers, and picks
 * the encoder in force from a slot, with the system's as fallback. Both codec readers share one
 * routine and differ only in the codec they demand. Pointers to non-empty data borrow from the
 * caller's description or buffer, so they last only while that stays alive and unchanged.
 */
#include "helper/platform/encoder.h"

#include <cerrno>

namespace helper::platform {
namespace {

// The failures of the description and buffer readers.
constexpr std::int32_t kInvalidArgument = -EINVAL;
constexpr std::int32_t kOutOfRange = -ERANGE;

// Where empty data points: an empty set or buffer is still data that is present.
constexpr std::uint8_t kNoBytes[1] = {0};

std::int32_t parameter_set_at(CodecType codec, const FormatDescription& description, std::size_t index,
                              const std::uint8_t** bytes, std::size_t* size, std::size_t* count) {
  if (description.codec != codec) return kInvalidArgument;
  if (count) *count = description.parameter_sets.size();
  // A count-only query ends before the index check, so index 0 works even when there are no sets.
  if (!bytes && !size) return kStatusOk;
  if (index >= description.parameter_sets.size()) return kOutOfRange;
  const auto& set = description.parameter_sets[index];
  if (!set) return kInvalidArgument;
  // data() of an empty vector may be null, which would look like a missing set.
  if (bytes) *bytes = set->empty() ? kNoBytes : set->data();
  if (size) *size = set->size();
  return kStatusOk;
}

seam::Slot<Encoder*>& encoder_slot() {
  static auto& slot = *new seam::Slot<Encoder*>(nullptr);
  return slot;
}

}  // namespace

std::string_view property_name(PropertyKey key) {
  switch (key) {
    case PropertyKey::RealTime: return "RealTime";
    case PropertyKey::AllowFrameReordering: return "AllowFrameReordering";
    case PropertyKey::ProfileLevel: return "ProfileLevel";
    case PropertyKey::MaxKeyFrameInterval: return "MaxKeyFrameInterval";
    case PropertyKey::AverageBitRate: return "AverageBitRate";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

std::int32_t h264_parameter_set_at(const FormatDescription& description, std::size_t index, const std::uint8_t** bytes,
                                   std::size_t* size, std::size_t* count) {
  return parameter_set_at(CodecType::H264, description, index, bytes, size, count);
}

std::int32_t hevc_parameter_set_at(const FormatDescription& description, std::size_t index, const std::uint8_t** bytes,
                                   std::size_t* size, std::size_t* count) {
  return parameter_set_at(CodecType::HEVC, description, index, bytes, size, count);
}

std::int32_t block_data_pointer(const BlockBuffer& buffer, std::size_t offset, std::size_t* length_at_offset,
                                std::size_t* total_length, const std::uint8_t** pointer) {
  if (!buffer.readable) return kInvalidArgument;
  // An offset equal to the size passes: with 10 bytes, offset 10 gives length 0 and a pointer one
  // past the end, not to be read; offset 11 fails.
  if (offset > buffer.bytes.size()) return kOutOfRange;
  if (length_at_offset) *length_at_offset = buffer.bytes.size() - offset;
  if (total_length) *total_length = buffer.bytes.size();
  // For an empty buffer only offset 0 gets this far, so kNoBytes needs no offset added.
  if (pointer) *pointer = buffer.bytes.empty() ? kNoBytes : buffer.bytes.data() + offset;
  return kStatusOk;
}

Encoder& video_encoder() {
  if (Encoder* installed = encoder_slot().get()) return *installed;
  return system_encoder();
}

ScopedVideoEncoder::ScopedVideoEncoder(Encoder& encoder) : seam::Scoped<Encoder*>(encoder_slot(), &encoder) {}

}  // namespace helper::platform
