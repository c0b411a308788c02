// The libavcodec encoder under the live cast, with its picture converter, checked by decoding what
// it makes.
#include <gtest/gtest.h>

#include <mutex>

#include "helper/cast_encoder.h"
#include "helper/platform/encoder.h"
#include "helper/platform/fake/fake_cast.h"
#include "helper/platform/libav/av_encoder.h"
#include "helper/platform/libav/libav.h"
#include "helper/platform/media.h"
#include "video_decode.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace {

namespace platform = helper::platform;
using platform::MediaTime;

// Collects what the encoder delivers: its callback is a plain function.
struct Delivered {
  // Held by both collect and take_delivered, so a sample that arrives on another thread can't be
  // pushed while the vectors are being emptied.
  std::mutex mutex;
  std::vector<platform::EncodedSample> samples;
  std::vector<std::int32_t> statuses;
};
// A function-local static, because the callback has no captures to carry state. It outlives each
// test, so samples left by one case would be counted in the next unless take_delivered clears them
// first.
Delivered& delivered() {
  static Delivered d;
  return d;
}
// The status is recorded even when no sample comes with it. A sample is copied, since the pointer
// is only relied on during the call.
void collect(std::int32_t status, std::uint32_t, const platform::EncodedSample* sample) {
  std::lock_guard hold(delivered().mutex);
  delivered().statuses.push_back(status);
  if (sample) delivered().samples.push_back(*sample);
}
// Empties the store as it reads it, so each call gives only what arrived since the last one. That
// is what lets the test count the samples of a single encode.
std::vector<platform::EncodedSample> take_delivered() {
  std::lock_guard hold(delivered().mutex);
  delivered().statuses.clear();
  return std::exchange(delivered().samples, {});
}

// Four quadrants: top-left red, top-right green, bottom-left blue, bottom-right white.
std::vector<std::uint8_t> quadrants(int width, int height) {
  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(width) * height * 4);
  const std::uint32_t colours[4] = {0xff0000, 0x00ff00, 0x0000ff, 0xffffff};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The lower half adds 2 and the right half adds 1. In a 64x48 picture, x=40, y=10 gives
      // index 1, green, and x=40, y=30 gives index 3, white.
      const std::uint32_t c = colours[(y >= height / 2) * 2 + (x >= width / 2)];
      auto* p = bgra.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      // Bytes go down in the order blue, green, red, alpha, so red, 0xff0000, is stored as 00 00
      // ff ff.
      p[0] = c & 0xff;
      p[1] = (c >> 8) & 0xff;
      p[2] = (c >> 16) & 0xff;
      p[3] = 0xff;
    }
  }
  return bgra;
}

// Turns a sample into a start-code stream the decoder can read. The parameter sets go in front of
// the picture units, because a decoder needs them before the first picture that refers to them.
std::string annex_b(helper::CastCodec codec, const platform::EncodedSample& sample, bool with_sets) {
  std::vector<std::uint8_t> bytes;
  if (with_sets && sample.format) helper::appendParamSets(*sample.format, codec, bytes);
  if (sample.data) helper::appendAnnexB(*sample.data, bytes);
  return std::string(bytes.begin(), bytes.end());
}

// A sample counts as a key frame unless its first attachment holds kNotSync. Missing or empty
// attachments therefore mean key, and only the presence of the entry is tested, not its value.
bool is_key(const platform::EncodedSample& s) {
  return !s.attachments || s.attachments->empty() || !s.attachments->front().contains(platform::kNotSync);
}

// H.264 keeps the unit type in the low five bits of the header byte, HEVC in the six bits below
// the top one. So 0x67 gives 7 in H.264, and 0x40 gives 32 in HEVC.
int nal_type(helper::CastCodec codec, std::uint8_t header) {
  return codec == helper::CastCodec::h264 ? header & 0x1f : (header >> 1) & 0x3f;
}

// Per codec: every picture comes back as one frame before the encode returns, in the cast's form
// (parameter sets in the description, the other units length-prefixed, forced key frames when
// asked), and decodes in its colours, an odd size one pixel larger with its edge repeated.
class AvEncoderTest : public ::testing::TestWithParam<helper::CastCodec::Value> {};

TEST_P(AvEncoderTest, FramesComeBackAtOnceInTheCastsFormAndDecode) {
  const helper::CastCodec codec(GetParam());
  const bool hevc = codec == helper::CastCodec::h265;
  // In HEVC 32, 33 and 34 are the video, sequence and picture parameter sets; in H.264 7 and 8 are
  // the sequence and picture sets. The order matters, as the list is compared whole below.
  const std::vector<int> set_types = hevc ? std::vector<int>{32, 33, 34} : std::vector<int>{7, 8};
  // One even size and one odd in both directions: 33x17 has to be coded as 34x18.
  for (const auto& [w, h] : {std::pair{64, 48}, std::pair{33, 17}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    take_delivered();
    auto converter = platform::make_picture_converter();
    const auto source = quadrants(2 * w, 2 * h);  // scaled down in the same pass
    auto picture = converter->convert(source.data(), 2 * w, 2 * h, 2 * w * 4, w, h);
    ASSERT_TRUE(picture);
    // The picture reports the size that was asked for, while the frame inside it carries the size
    // rounded up to even.
    EXPECT_EQ(picture->width(), w);
    const AVFrame* frame = dynamic_cast<const platform::libav::AvPicture&>(*picture).frame();
    EXPECT_EQ(frame->width, w + (w & 1));
    EXPECT_EQ(frame->height, h + (h & 1));

    auto created = platform::system_encoder().create_session(w, h, codec.codecType(), collect);
    ASSERT_EQ(created.status, 0);
    auto& session = *created.session;
    using platform::PropertyKey;
    EXPECT_EQ(session.set_property(PropertyKey::RealTime, true), 0);
    EXPECT_EQ(session.set_property(PropertyKey::AllowFrameReordering, false), 0);
    EXPECT_EQ(session.set_property(PropertyKey::ProfileLevel, codec.profileLevel()), 0);
    EXPECT_EQ(session.set_property(PropertyKey::MaxKeyFrameInterval, std::int64_t{60}), 0);
    EXPECT_EQ(session.set_property(PropertyKey::AverageBitRate, std::int64_t{1'000'000}), 0);
    ASSERT_EQ(session.prepare_to_encode_frames(), 0);

    helper_test::VideoDecoder decoder(hevc);
    // The times i/30 s in nanoseconds, rounded to the nearest: 2/30 s is 66,666,666.67 and becomes
    // 66,666,667.
    const std::int64_t times_ns[] = {0, 33'333'333, 66'666'667, 100'000'000};
    for (int i = 0; i < 4; ++i) {
      const bool force = i == 2;
      if (force) {
        // The interval changes after frames have been encoded and must be accepted. Frame 3, which
        // isn't forced, is still expected not to be a key frame.
        EXPECT_EQ(session.set_property(PropertyKey::MaxKeyFrameInterval, std::int64_t{1}), 0) << "a running encoder";
      }
      ASSERT_EQ(session.encode_frame(picture, MediaTime::make(i, 30), MediaTime::invalid(), force), 0);
      const auto got = take_delivered();
      ASSERT_EQ(got.size(), 1u) << "frame " << i << " is delivered before the encode returns";
      const auto& sample = got[0];
      EXPECT_EQ(is_key(sample), i == 0 || force) << i;
      EXPECT_EQ(sample.pts, MediaTime::make(times_ns[i], 1'000'000'000)) << i;
      ASSERT_TRUE(sample.format && sample.data);
      std::vector<int> types;
      // at(0) throws on an empty parameter set, which fails the test instead of reading past the
      // end.
      for (const auto& set : sample.format->parameter_sets) types.push_back(nal_type(codec, set->at(0)));
      EXPECT_EQ(types, set_types) << i;
      // The length prefixes cover the data exactly, and no parameter set is among the units.
      const auto& bytes = sample.data->bytes;
      std::size_t at = 0;
      while (at + 4 <= bytes.size()) {
        // Four bytes, highest first: 00 00 01 2c is a unit of 300 bytes, and the next prefix
        // starts 304 bytes further on.
        const std::size_t n =
            (std::size_t{bytes[at]} << 24) | (bytes[at + 1] << 16) | (bytes[at + 2] << 8) | bytes[at + 3];
        ASSERT_LE(at + 4 + n, bytes.size());
        EXPECT_EQ(std::ranges::count(set_types, nal_type(codec, bytes[at + 4])), 0) << i;
        at += 4 + n;
      }
      // The loop stops when fewer than four bytes remain, so one to three stray bytes at the end
      // show up here.
      EXPECT_EQ(at, bytes.size()) << i;
      // Parameter sets are put in only for key frames. The same decoder takes all four samples in
      // order, since the others depend on earlier pictures.
      ASSERT_EQ(decoder.decode(annex_b(codec, sample, is_key(sample))), 1) << i;
    }
    ASSERT_EQ(decoder.width(), w + (w & 1));
    ASSERT_EQ(decoder.height(), h + (h & 1));
    // Each colour is read at the middle of its quadrant, away from the borders where scaling and
    // shared chroma mix neighbours. The comparison is approximate because the coding is lossy.
    EXPECT_TRUE(helper_test::near_colour(decoder.rgb(w / 4, h / 4), 0xff0000));
    EXPECT_TRUE(helper_test::near_colour(decoder.rgb(3 * w / 4, h / 4), 0x00ff00));
    EXPECT_TRUE(helper_test::near_colour(decoder.rgb(w / 4, 3 * h / 4), 0x0000ff));
    EXPECT_TRUE(helper_test::near_colour(decoder.rgb(3 * w / 4, 3 * h / 4), 0xffffff));
    // For w=33 the added column is 33 and must equal column 32, the last real one.
    if (w & 1) {
      EXPECT_EQ(decoder.rgb(w, h / 4), decoder.rgb(w - 1, h / 4));
    }
    if (h & 1) {
      EXPECT_EQ(decoder.rgb(3 * w / 4, h), decoder.rgb(3 * w / 4, h - 1));
    }

    EXPECT_EQ(session.complete_frames(MediaTime::invalid()), 0);
    EXPECT_TRUE(take_delivered().empty()) << "nothing was held back";
    EXPECT_NE(session.encode_frame(platform::fake::fake_picture(1, w, h), MediaTime::make(5, 30), MediaTime::invalid(),
                                   false),
              0)
        << "a picture the encoder did not make";
    session.invalidate();
    // After invalidate even a picture that was accepted before is refused, and the callback must
    // not run for it.
    EXPECT_NE(session.encode_frame(picture, MediaTime::make(6, 30), MediaTime::invalid(), false), 0);
    EXPECT_TRUE(take_delivered().empty());
  }
}

TEST_P(AvEncoderTest, RefusesPropertiesItCannotHonour) {
  const helper::CastCodec codec(GetParam());
  const helper::CastCodec other(codec == helper::CastCodec::h264 ? helper::CastCodec::h265 : helper::CastCodec::h264);
  using platform::PropertyKey;
  auto created = platform::system_encoder().create_session(64, 48, codec.codecType(), collect);
  ASSERT_EQ(created.status, 0);
  auto& session = *created.session;
  EXPECT_NE(session.set_property(PropertyKey::ProfileLevel, other.profileLevel()), 0);
  EXPECT_NE(session.set_property(PropertyKey::AverageBitRate, std::int64_t{-1}), 0);
  EXPECT_NE(session.set_property(PropertyKey::MaxKeyFrameInterval, std::int64_t{0}), 0);
  // RealTime is set with a bool elsewhere; an integer 1 is the wrong type of value and must be
  // refused, not converted.
  EXPECT_NE(session.set_property(PropertyKey::RealTime, std::int64_t{1}), 0);
  EXPECT_EQ(platform::system_encoder().create_session(0, 48, codec.codecType(), collect).session, nullptr);
  EXPECT_NE(platform::system_encoder().create_session(INT32_MAX, 48, codec.codecType(), collect).status, 0);
}

// The system's functions, with the scalers the converter builds counted.
int scalers_built = 0;
SwsContext* counted_scaler(int w, int h, AVPixelFormat from, int out_w, int out_h, AVPixelFormat to, int flags,
                           SwsFilter* source_filter, SwsFilter* target_filter, const double* parameters) {
  // Counts the call, then passes it to the real function, so the conversions still give pictures.
  ++scalers_built;
  return platform::libav::libav()->sws_getContext(w, h, from, out_w, out_h, to, flags, source_filter, target_filter,
                                                  parameters);
}
const platform::libav::Libav* counting_libav() {
  static const auto* table = [] {
    // A copy, so the replaced entry doesn't affect the table other tests use. It is built once and
    // kept until the process ends.
    auto* counted = new platform::libav::Libav(*platform::libav::libav());
    counted->sws_getContext = &counted_scaler;
    return counted;
  }();
  return table;
}

// A cast converts every frame: the scaler is built for the first one and again only when the
// picture's or the output's size changes.
TEST(AvPictureConverter, BuildsItsScalerOnlyWhenASizeChanges) {
  // Checked first because counting_libav dereferences this table when it makes its copy.
  ASSERT_NE(platform::libav::libav(), nullptr);
  platform::libav::AvEncoder encoder(&counting_libav);
  const auto converter = encoder.make_converter();
  const auto big = quadrants(64, 48), small = quadrants(32, 24);
  const struct {
    const std::vector<std::uint8_t>* pixels;
    // built_after is the running total since the reset, not the number built for that row. The
    // last row returns to the first size and still goes from 3 to 4, so a scaler for an earlier
    // size isn't kept.
    int width, height, out_width, out_height, built_after;
  } frames[] = {{&big, 64, 48, 64, 48, 1},   {&big, 64, 48, 64, 48, 1}, {&big, 64, 48, 64, 48, 1},
                {&big, 64, 48, 32, 24, 2},   {&big, 64, 48, 32, 24, 2}, {&small, 32, 24, 32, 24, 3},
                {&small, 32, 24, 32, 24, 3}, {&big, 64, 48, 64, 48, 4}};
  scalers_built = 0;
  for (std::size_t i = 0; i < std::size(frames); ++i) {
    const auto& f = frames[i];
    EXPECT_NE(converter->convert(f.pixels->data(), f.width, f.height, f.width * 4, f.out_width, f.out_height), nullptr)
        << "frame " << i;
    EXPECT_EQ(scalers_built, f.built_after) << "frame " << i;
  }
}

// The libraries are opened at the first cast; without them a cast cannot start, and nothing
// else breaks.
TEST(AvEncoderLibraries, OpenedOnDemandAndAbsentOnesRefuseTheCastCleanly) {
  EXPECT_NE(platform::libav::open_libav(platform::libav::libav_sonames()), nullptr);
  EXPECT_EQ(platform::libav::open_libav({"libvh-absent.so.0"}), nullptr);
  EXPECT_EQ(platform::libav::open_libav({"libc.so.6"}), nullptr) << "a library without the functions";

  // Stands in for a system without the libraries: the encoder can be constructed, and the failure
  // appears only when a session or a picture is asked for.
  platform::libav::AvEncoder missing([]() -> const platform::libav::Libav* { return nullptr; });
  for (const auto codec : {helper::CastCodec(helper::CastCodec::h264), helper::CastCodec(helper::CastCodec::h265)}) {
    const auto created = missing.create_session(64, 48, codec.codecType(), collect);
    EXPECT_NE(created.status, 0) << codec.rawValue();
    EXPECT_EQ(created.session, nullptr) << codec.rawValue();
  }
  const auto pixels = quadrants(64, 48);
  EXPECT_EQ(missing.make_converter()->convert(pixels.data(), 64, 48, 64 * 4, 64, 48), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Codecs, AvEncoderTest, ::testing::Values(helper::CastCodec::h264, helper::CastCodec::h265),
                         [](const auto& info) { return info.param == helper::CastCodec::h264 ? "H264" : "HEVC"; });

}  // namespace
