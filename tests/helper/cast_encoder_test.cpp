// The encoder half of the live cast over the scripted encoder: codec names, the Annex B units and
// their times, session creation, key-frame requests and codec switches.
#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <thread>

#include "cast_fixture.h"
#include "common/clock.h"
#include "tests/support/fake_clock.h"

namespace {

namespace platform = helper::platform;
namespace fake = helper::platform::fake;
using helper::CastCodec;
using helper_test::at;
using helper_test::CastFakes;
using helper_test::hex;
using helper_test::Message;
using nlohmann::json;
using platform::EncodedSample;
using platform::MediaTime;

// CastCodec::parse takes a pointer to the JSON value, and a null pointer, meaning the member was
// not given, yields h264. The whole string is compared without regard to case, with no trimming
// and no partial match.
TEST(CastCodecParse, AcceptsTheCodecNamesInAnyCaseAndNothingElse) {
  const struct {
    std::optional<json> value;  // absent when empty
    // Empty marks a value that must be refused; `error` is then compared and is otherwise unused.
    std::optional<CastCodec::Value> codec;
    std::string error;
  } cases[] = {
      {std::nullopt, CastCodec::h264, ""},
      {json("h264"), CastCodec::h264, ""},
      {json("H.264"), CastCodec::h264, ""},
      {json("AVC"), CastCodec::h264, ""},
      {json("Video/H264"), CastCodec::h264, ""},
      {json("h265"), CastCodec::h265, ""},
      {json("HEVC"), CastCodec::h265, ""},
      {json("h.265"), CastCodec::h265, ""},
      {json("Video/HEVC"), CastCodec::h265, ""},
      {json("video/H265"), CastCodec::h265, ""},
      {json(" h264"), std::nullopt, "unsupported cast codec  h264"},  // not trimmed
      {json("h264 "), std::nullopt, "unsupported cast codec h264 "},
      {json("VP9"), std::nullopt, "unsupported cast codec VP9"},  // the value as received
      {json(""), std::nullopt, "unsupported cast codec "},
      {json("video/avc"), std::nullopt, "unsupported cast codec video/avc"},
      {json(264), std::nullopt, "cast codec must be a string"},
      {json(nullptr), std::nullopt, "cast codec must be a string"},
      {json(true), std::nullopt, "cast codec must be a string"},
      {json::array({"h264"}), std::nullopt, "cast codec must be a string"},
  };
  for (const auto& c : cases) {
    // Absent and JSON null are different inputs: the first row passes a null pointer and gets the
    // default, while json(nullptr) passes a pointer to a present value and is refused as not a
    // string.
    const auto parsed = CastCodec::parse(c.value ? &*c.value : nullptr);
    const std::string label = c.value ? c.value->dump() : "absent";
    if (c.codec) {
      // An ASSERT rather than an EXPECT, because the next line dereferences the result.
      ASSERT_TRUE(parsed) << label;
      EXPECT_EQ(parsed->value(), *c.codec) << label;
    } else {
      ASSERT_FALSE(parsed) << label;
      // Code 9 covers both kinds of refusal, a value that is not a string and a string that names
      // no known codec.
      EXPECT_EQ(parsed.error(), (helper::CastError{9, c.error})) << label;
    }
  }
  // fromRawValue is the strict counterpart of parse: it takes the canonical spelling only, so
  // "HEVC", which parse accepts, gives nothing here.
  EXPECT_EQ(CastCodec::fromRawValue("h265"), CastCodec(CastCodec::h265));
  EXPECT_EQ(CastCodec::fromRawValue("HEVC"), std::nullopt);
  EXPECT_EQ(CastCodec(CastCodec::h265).codecType(), platform::CodecType::HEVC);
  // The hash has to equal that of the canonical name, not that of the enum's number.
  EXPECT_EQ(std::hash<CastCodec>{}(CastCodec::h264), std::hash<std::string_view>{}("h264"));
}

// Builds the length-prefixed layout in which the encoder hands over its units: a four-byte
// big-endian length, then the bytes. {0x65, 9} becomes 00 00 00 02 65 09, and an empty unit
// becomes four zero bytes.
std::vector<std::uint8_t> prefixed(std::vector<std::vector<std::uint8_t>> units) {
  std::vector<std::uint8_t> out;
  for (const auto& u : units) {
    const auto n = static_cast<std::uint32_t>(u.size());
    // Each cast keeps the low eight bits of its shift, so the most significant byte comes first.
    out.insert(out.end(), {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// Makes a sample whose data is ready. Each of the three optional parts can be left out on its own,
// so that a case can show what the callback does without it.
EncodedSample frame(std::optional<std::vector<platform::Attachments>> attachments,
                    std::optional<platform::FormatDescription> format, std::optional<platform::BlockBuffer> data,
                    MediaTime pts = at(1)) {
  return EncodedSample{std::move(attachments), std::move(format), std::move(data), pts, true};
}

// One dictionary with no entries. A frame counts as a key frame unless its first dictionary holds
// NotSync as the boolean true, so the missing entry is what makes this a key frame.
const std::vector<platform::Attachments> kKey{{}};
const std::vector<platform::Attachments> kDelta{{{"NotSync", true}}};
// In H.264 the low five bits of a unit's first byte are its type: 0x67 gives 7, a sequence
// parameter set, and 0x68 gives 8, a picture parameter set. The second bytes only tell the sets
// apart in the expected output.
const platform::FormatDescription kH264Sets{platform::CodecType::H264,
                                            {std::vector<std::uint8_t>{0x67, 1}, std::vector<std::uint8_t>{0x68, 2}}};

// What a cast of `codec` writes for these frames, handed over as the encoder hands them over.
std::vector<Message> emitted(CastCodec codec, const std::vector<EncodedSample>& frames) {
  // The capture comes first because it owns the state that holds the active cast. The callback is
  // not passed a cast; it finds the one set there. All the frames of one call go through the same
  // cast, so the time of one frame is the reference for the duration of the next, and a new call
  // starts without a reference.
  helper_test::OutputCapture capture;
  capture.state().g_activeCast.set(
      std::make_shared<helper::DisplayCast>(nullptr, codec, nullptr, nullptr, nullptr, nullptr, 60, 64, 48));
  for (const auto& f : frames) helper::castOutputCallback(0, 0, &f);
  capture.state().g_activeCast.set(nullptr);
  return capture.messages();
}

// The payload is the parameter sets, for a key frame only, followed by the units of the data
// buffer, with each length prefix replaced by the start code 00000001. If nothing results from
// either source, no message is written. The sets are read for the codec of the cast, so a
// description of the other codec adds none, yet the picture is still written.
TEST(CastUnits, AnnexBPayloadsFromEncodedFrames) {
  const auto slice = platform::BlockBuffer{prefixed({{0x65, 9}})};
  const struct {
    const char* name;
    CastCodec codec;
    EncodedSample sample;
    std::optional<bool> key;  // nothing written when absent
    std::string payload;
  } cases[] = {
      {"key frame: parameter sets first", CastCodec::h264, frame(kKey, kH264Sets, slice), true,
       "000000016701"
       "000000016802"
       "000000016509"},
      {"delta frame: no parameter sets", CastCodec::h264,
       frame(kDelta, kH264Sets, platform::BlockBuffer{prefixed({{0x41, 9}, {0x41, 10}})}), false,
       "000000014109"
       "00000001410a"},
      {"no attachments", CastCodec::h264, frame(std::nullopt, kH264Sets, slice), true,
       "000000016701000000016802000000016509"},
      {"empty attachments", CastCodec::h264, frame(std::vector<platform::Attachments>{}, std::nullopt, slice), true,
       "000000016509"},
      {"NotSync not a boolean", CastCodec::h264,
       frame(std::vector<platform::Attachments>{{{"NotSync", std::int64_t{1}}}}, std::nullopt, slice), true,
       "000000016509"},
      {"NotSync false", CastCodec::h264,
       frame(std::vector<platform::Attachments>{{{"NotSync", false}}}, std::nullopt, slice), true, "000000016509"},
      {"NotSync only in a later dictionary", CastCodec::h264,
       frame(std::vector<platform::Attachments>{{}, {{"NotSync", true}}}, std::nullopt, slice), true, "000000016509"},
      {"a prefix past the end drops it and the rest", CastCodec::h264,
       frame(kDelta, std::nullopt, platform::BlockBuffer{[] {
               // After the first unit comes a prefix claiming 9 bytes with only 8 left: 41 02 03
               // and the five bytes of the next insert. It overruns by one byte, so reading stops
               // there and only 41 01 is written.
               auto b = prefixed({{0x41, 1}});
               b.insert(b.end(), {0, 0, 0, 9, 0x41, 2, 3});
               // Taken alone this is a well-formed unit of one byte. Its absence from the expected
               // payload shows that the reader does not look for another unit after a bad length.
               b.insert(b.end(), {0, 0, 0, 1, 0x41});
               return b;
             }()}),
       false, "000000014101"},
      {"fewer than four bytes left are ignored", CastCodec::h264, frame(kDelta, std::nullopt, platform::BlockBuffer{[] {
                                                                          auto b = prefixed({{0x41, 1}});
                                                                          // Three bytes cannot hold a length prefix, so they
                                                                          // end the walk without spoiling the unit before
                                                                          // them.
                                                                          b.insert(b.end(), {0, 0, 0});
                                                                          return b;
                                                                        }()}),
       false, "000000014101"},
      {"zero-length units keep their start codes", CastCodec::h264,
       frame(kKey,
             platform::FormatDescription{platform::CodecType::H264,
                                         {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0x68}}},
             platform::BlockBuffer{prefixed({{}, {0x65}})}),
       true,
       "00000001"
       "0000000168"
       "00000001"
       "0000000165"},
      {"an unreadable parameter set is skipped", CastCodec::h264,
       frame(kKey,
             platform::FormatDescription{platform::CodecType::H264, {std::nullopt, std::vector<std::uint8_t>{0x68, 3}}},
             slice),
       true, "000000016803000000016509"},
      {"a description of the other codec gives no sets", CastCodec::h265, frame(kKey, kH264Sets, slice), true,
       "000000016509"},
      {"HEVC sets with the HEVC accessor", CastCodec::h265,
       frame(kKey,
             platform::FormatDescription{platform::CodecType::HEVC,
                                         {std::vector<std::uint8_t>{0x40, 1}, std::vector<std::uint8_t>{0x42, 1},
                                          std::vector<std::uint8_t>{0x44, 1}}},
             platform::BlockBuffer{prefixed({{0x26, 1}})}),
       true,
       "000000014001"
       "000000014201"
       "000000014401"
       "000000012601"},
      {"an unreadable data buffer", CastCodec::h264,
       frame(kKey, kH264Sets, platform::BlockBuffer{prefixed({{0x65}}), false}), true, "000000016701000000016802"},
      {"a delta frame without bytes writes nothing", CastCodec::h264, frame(kDelta, kH264Sets, platform::BlockBuffer{}),
       std::nullopt, ""},
      {"a key frame without description or data writes nothing", CastCodec::h264,
       frame(kKey, std::nullopt, std::nullopt), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto messages = emitted(c.codec, {c.sample});
    if (!c.key) {
      // No message at all is wanted here, not one with an empty payload.
      EXPECT_TRUE(messages.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(messages.size(), 1u) << c.name;
    const auto& header = messages[0].header;
    EXPECT_EQ(header["type"], "nal") << c.name;
    EXPECT_EQ(header["key"], *c.key) << c.name;
    // A reader of the stream finds the end of the payload by this count, so it has to cover the
    // start codes and the parameter sets too.
    EXPECT_EQ(header["len"], messages[0].payload.size()) << c.name;
    EXPECT_EQ(hex(messages[0].payload), c.payload) << c.name;
    // The five members are type, key, len, pts_ns and duration_ns. The count makes the test fail
    // when a member is added without being considered here.
    EXPECT_EQ(header.size(), 5u) << c.name;
  }
}

// Every call uses the same frame or a copy with one change, so whatever is dropped is dropped for
// the one reason that call shows: an error status, no sample, data not ready, or no active cast.
TEST(CastUnits, FramesTheCallbackDropsAndFramesWithoutACast) {
  const auto good = frame(kKey, kH264Sets, platform::BlockBuffer{prefixed({{0x65}})});
  auto not_ready = good;
  not_ready.data_ready = false;
  helper_test::OutputCapture capture;
  capture.state().g_activeCast.set(
      std::make_shared<helper::DisplayCast>(nullptr, CastCodec::h264, nullptr, nullptr, nullptr, nullptr, 60, 64, 48));
  helper::castOutputCallback(-12, 0, &good);
  helper::castOutputCallback(0, 0, nullptr);
  helper::castOutputCallback(0, 0, &not_ready);
  helper::castOutputCallback(0, 1, &good);  // information flags are not consulted
  capture.state().g_activeCast.set(nullptr);
  helper::castOutputCallback(0, 0, &good);  // no active cast
  // Of the five calls only the one with information flags set gets through, which gives the single
  // unit.
  EXPECT_EQ(helper_test::types(capture.messages()), std::vector<std::string>{"nal"});
}

// A duration is the distance from the previous usable time, and is 0 for the first frame, for a
// step that is not forward and for one above 10 s. In the first row 11.5 s to 21.500000001 s is
// one nanosecond too long and gives 0, but it still moves the reference: measured from 11.5 s, the
// following 20 s would have given 8.5 s.
TEST(CastUnits, PresentationTimesAndDurations) {
  // Both this time and the indefinite one carry the valid flag, so checking that flag alone would
  // let them through as numbers.
  const auto infinite = MediaTime{0, 1, MediaTime::kValid | MediaTime::kPositiveInfinity};
  const auto indefinite = MediaTime{0, 1, MediaTime::kValid | MediaTime::kIndefinite};
  const struct {
    const char* name;
    std::vector<MediaTime> times;
    // Durations are differences of the rounded times. For 1/3 s and 2/3 s that is 666666667 -
    // 333333333 = 333333334, where rounding the exact third would end in 3. The last time of that
    // row is 3.5 ns, which becomes 4.
    std::vector<std::pair<std::int64_t, std::int64_t>> expected;  // pts_ns, duration_ns
  } cases[] = {
      {"first, later, exactly 10 s, above, backwards, the same",
       {at(1000), at(1500), at(11500), MediaTime::make(21'500'000'001, 1'000'000'000), at(20000), at(20000)},
       {{1'000'000'000, 0},
        {1'500'000'000, 500'000'000},
        {11'500'000'000, 10'000'000'000},
        {21'500'000'001, 0},
        {20'000'000'000, 0},
        {20'000'000'000, 0}}},
      {"an invalid time is 0 and leaves the reference",
       {at(1000), MediaTime::invalid(), at(2000)},
       {{1'000'000'000, 0}, {0, 0}, {2'000'000'000, 1'000'000'000}}},
      {"unusable times",
       {at(-1), infinite, indefinite, MediaTime::make(INT64_MAX, 1'000'000'000), at(0)},
       {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}},
      {"rounded to the nearest nanosecond, halves away from zero",
       {MediaTime::make(1, 3), MediaTime::make(2, 3), MediaTime::make(7, 2'000'000'000)},
       {{333'333'333, 0}, {666'666'667, 333'333'334}, {4, 0}}},
  };
  for (const auto& c : cases) {
    std::vector<EncodedSample> frames;
    for (const auto& t : c.times)
      frames.push_back(frame(kDelta, std::nullopt, platform::BlockBuffer{prefixed({{0x41}})}, t));
    // The whole row goes through one cast, because the durations depend on the frames that came
    // before.
    const auto messages = emitted(CastCodec::h264, frames);
    // Stops before the loop, which uses the message index to read `expected`.
    ASSERT_EQ(messages.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      EXPECT_EQ(messages[i].header["pts_ns"], c.expected[i].first) << c.name << " #" << i;
      EXPECT_EQ(messages[i].header["duration_ns"], c.expected[i].second) << c.name << " #" << i;
    }
  }
}

// The key-frame interval is two seconds' worth of frames, with the rate first held to 1 through
// 60: 30 gives 60, 0 gives 2 and 120 gives 120. The bit rate is passed on as it is, even when
// negative. The first failing step ends the setup, and a session that already exists is
// invalidated before the error is returned.
TEST(CastSession, CreationPropertiesAndFailures) {
  const struct {
    const char* name;
    std::function<void(fake::FakeEncoder&)> script;
    CastCodec codec;
    std::int64_t fps, bitrate;
    std::optional<helper::CastError> error;
    // The complete log in order, so a step that is added, left out or moved fails the case.
    std::vector<std::string> calls;
  } cases[] = {
      {"created and prepared",
       [](fake::FakeEncoder&) {},
       CastCodec::h264,
       30,
       4000000,
       std::nullopt,
       {"create 1 h264 320x240", "set 1 RealTime true", "set 1 AllowFrameReordering false",
        "set 1 ProfileLevel H264High", "set 1 MaxKeyFrameInterval 60", "set 1 AverageBitRate 4000000", "prepare 1"}},
      {"rate below 1, bit rate unchanged",
       [](fake::FakeEncoder&) {},
       CastCodec::h265,
       0,
       -5,
       std::nullopt,
       {"create 1 h265 320x240", "set 1 RealTime true", "set 1 AllowFrameReordering false",
        "set 1 ProfileLevel HEVCMain", "set 1 MaxKeyFrameInterval 2", "set 1 AverageBitRate -5", "prepare 1"}},
      {"rate above 60",
       [](fake::FakeEncoder&) {},
       CastCodec::h264,
       120,
       1,
       std::nullopt,
       {"create 1 h264 320x240", "set 1 RealTime true", "set 1 AllowFrameReordering false",
        "set 1 ProfileLevel H264High", "set 1 MaxKeyFrameInterval 120", "set 1 AverageBitRate 1", "prepare 1"}},
      {"creation fails",
       [](fake::FakeEncoder& e) { e.create_status = -12902; },
       CastCodec::h264,
       30,
       1,
       helper::CastError{6, "VTCompressionSessionCreate h264 -12902"},
       {"create 1 h264 320x240"}},
      {"creation gives no session",
       [](fake::FakeEncoder& e) { e.create_without_session = true; },
       CastCodec::h265,
       30,
       1,
       helper::CastError{6, "VTCompressionSessionCreate h265 0"},
       {"create 1 h265 320x240"}},
      {"a property fails",
       [](fake::FakeEncoder& e) { e.property_statuses[platform::PropertyKey::AllowFrameReordering] = -5; },
       CastCodec::h264,
       30,
       1,
       helper::CastError{10, "VTSessionSetProperty h264 AllowFrameReordering -5"},
       {"create 1 h264 320x240", "set 1 RealTime true", "set 1 AllowFrameReordering false", "invalidate 1"}},
      {"the last property fails",
       [](fake::FakeEncoder& e) { e.property_statuses[platform::PropertyKey::AverageBitRate] = -6; },
       CastCodec::h265,
       30,
       1,
       helper::CastError{10, "VTSessionSetProperty h265 AverageBitRate -6"},
       {"create 1 h265 320x240", "set 1 RealTime true", "set 1 AllowFrameReordering false",
        "set 1 ProfileLevel HEVCMain", "set 1 MaxKeyFrameInterval 60", "set 1 AverageBitRate 1", "invalidate 1"}},
      {"preparation fails",
       [](fake::FakeEncoder& e) { e.prepare_status = -7; },
       CastCodec::h264,
       30,
       1,
       helper::CastError{8, "VTCompressionSessionPrepareToEncodeFrames h264 -7"},
       {"create 1 h264 320x240", "set 1 RealTime true", "set 1 AllowFrameReordering false",
        "set 1 ProfileLevel H264High", "set 1 MaxKeyFrameInterval 60", "set 1 AverageBitRate 1", "prepare 1",
        "invalidate 1"}},
  };
  for (const auto& c : cases) {
    // A new fake for each case, so that sessions count from 1 again and no scripted failure
    // carries over.
    fake::FakeEncoder encoder;
    c.script(encoder);
    // makeEncodeSession is given no encoder; it uses the one in force, which is this fake until
    // the end of the iteration.
    platform::ScopedVideoEncoder scoped(encoder);
    const auto made = helper::makeEncodeSession(c.codec, 320, 240, c.fps, c.bitrate);
    if (c.error) {
      ASSERT_FALSE(made) << c.name;
      EXPECT_EQ(made.error(), *c.error) << c.name;
    } else {
      // Success needs both a result without an error and a session in it. The encoder can report
      // status 0 and still give no session, which is the "creation gives no session" case.
      EXPECT_TRUE(made && *made) << c.name;
    }
    EXPECT_EQ(encoder.calls(), c.calls) << c.name;
  }
}

// The calls made after the cast started, sample handling and all.
std::vector<std::string> calls_after(CastFakes& f, std::size_t skip) {
  auto calls = f.encoder.calls();
  // The skip is limited to the number of calls, so a cast that made too few calls gives an empty
  // list and a readable mismatch instead of erasing past the end.
  calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(std::min(skip, calls.size())));
  return calls;
}
constexpr std::size_t kStartCalls = 7;  // create, five properties, prepare

// A key-frame request encodes the last picture again without waiting for a new one. The interval
// is set to 1 around that encode and then put back. The new time is the picture's own plus the
// time since it arrived: 5000 ms + 250 ms = 5250000000 ns.
TEST(CastKeyframe, EncodesTheLastPictureAgainAtOnce) {
  clocks::FakeClock clock(true, helper_test::exact_start());
  // Declared before the fixture and so destroyed after it, which keeps the fake clock in force
  // until the fixture's destructor has stopped the cast.
  clocks::ScopedClock scoped(clock);
  CastFakes f;
  f.request(R"({"cmd":"start_cast","id":2})");
  f.request(R"({"cmd":"keyframe"})");  // no picture yet: nothing at all
  // Lets the first request finish while there is still no picture. Without this wait it could run
  // after the sample below and find one to encode.
  f.settle();
  f.sample(4, at(5000));
  clock.advance(std::chrono::milliseconds(250));
  f.request(R"({"cmd":"keyframe"})");
  f.settle();
  // Read before messages(), which sends stop_cast and so adds the calls that end the encoder to
  // the log. The first sample is completed at once, so its unit is out before the key-frame
  // request.
  EXPECT_EQ(calls_after(f, kStartCalls),
            (std::vector<std::string>{"encode 1 tag=4 pts=5000/1000 delta", "complete 1 5000/1000",
                                      "set 1 MaxKeyFrameInterval 1", "encode 1 tag=4 pts=5250000000/1000000000 key",
                                      "complete 1 5250000000/1000000000", "set 1 MaxKeyFrameInterval 60"}));
  const auto messages = f.messages();
  ASSERT_EQ(helper_test::types(messages), (std::vector<std::string>{"cast_started", "nal", "nal", "cast_stopped"}));
  EXPECT_EQ(messages[2].header["key"], true);
  EXPECT_EQ(messages[2].header["pts_ns"], 5'250'000'000);
  // The repeated picture is timed like any other frame: 5.25 s less 5 s.
  EXPECT_EQ(messages[2].header["duration_ns"], 250'000'000);
  EXPECT_EQ(f.capture.errors(), "");
}

// No step is given up because an earlier one failed. The line reports the status of all four, and
// the first and last are both -9 because setting and restoring the interval write the same
// property.
TEST(CastKeyframe, AFailedRequestWritesOneLineOnStandardError) {
  CastFakes f;
  f.request(R"({"cmd":"start_cast"})");
  f.sample(1, at(1000));
  {
    // The cast is already running and its queue may be using the fake, so its script is changed
    // under the lock.
    auto hold = f.encoder.lock();
    f.encoder.property_statuses[platform::PropertyKey::MaxKeyFrameInterval] = -9;
    f.encoder.encode_statuses = {-3};
    f.encoder.complete_statuses = {-4};
  }
  f.request(R"({"cmd":"keyframe"})");
  f.settle();
  // The one unit belongs to the sample; the failed request adds neither a unit nor an error
  // message to the output.
  EXPECT_EQ(helper_test::types(f.messages()), (std::vector<std::string>{"cast_started", "nal", "cast_stopped"}));
  EXPECT_EQ(f.capture.errors(), "keyframe request failed: set=-9 encode=-3 flush=-4 restore=-9\n");
}

// Work queued on the cast before a stop runs after the stop cleared the active cast: key-frame work
// then does nothing, samples are encoded but their units are not written, and the encoder is
// ended only after all of it, on the cast queue.
TEST(CastKeyframe, WorkQueuedBeforeAStopNeverReachesAnEndedEncoder) {
  CastFakes f;
  f.request(R"({"cmd":"start_cast"})");
  f.sample(1, at(1000));
  auto cast = f.active();
  std::promise<void> release;
  // Shared because a shared_future can be copied along with the queued closure, which a plain
  // future cannot.
  auto released = release.get_future().share();
  cast->queue->async([released] { released.wait(); });  // holds the queue
  // Delivered directly and not through sample(), which waits until the cast has handled the
  // picture and would not return while the queue is held.
  ASSERT_TRUE(f.stream()->deliver({fake::fake_picture(2), at(2000)}));
  f.request(R"({"cmd":"keyframe"})");
  // Runs on its own thread because the stop has to wait for the held queue, and this thread is the
  // one that releases it.
  std::thread stop([&] { f.request(R"({"cmd":"stop_cast"})"); });
  while (f.active()) std::this_thread::yield();
  // Released only once the active cast is seen to be cleared, so the sample and the key-frame
  // request both run after that point.
  release.set_value();
  stop.join();
  // Picture 2 is encoded, but the interval is never set to 1, which shows that the key-frame work
  // did nothing. The flush of everything comes before the invalidation.
  EXPECT_EQ(calls_after(f, kStartCalls),
            (std::vector<std::string>{"encode 1 tag=1 pts=1000/1000 delta", "complete 1 1000/1000",
                                      "encode 1 tag=2 pts=2000/1000 delta", "complete 1 all", "invalidate 1"}));
  // Read from the capture directly, since the stop has already been sent and messages() would send
  // another.
  EXPECT_EQ(helper_test::types(f.capture.messages()),
            (std::vector<std::string>{"cast_started", "nal", "cast_stopped"}));
  EXPECT_FALSE(f.stream()->running());
}

// The comparison is between parsed codecs, so "AVC" at the start and "h264" in the switch are the
// same one, and no second session is created.
TEST(CastSwitch, SameCodecIsAKeyFrameRequest) {
  clocks::FakeClock clock(true, helper_test::exact_start());
  clocks::ScopedClock scoped(clock);
  CastFakes f;
  f.request(R"({"cmd":"start_cast","id":2,"codec":"AVC"})");
  f.sample(1, at(1000));
  f.settle();
  // The key frame is queued work and the answer is the request loop's: hold the queue so that the
  // answer is written first, as it is whenever the queue is busy.
  std::promise<void> release;
  f.active()->queue->async([released = release.get_future().share()] { released.wait(); });
  f.request(R"({"cmd":"switch_codec","codec":"h264","fps":5,"bitrate":1})");
  release.set_value();
  f.settle();
  // Two more than the start calls: the encode and the completion of the first sample.
  const auto calls = calls_after(f, kStartCalls + 2);
  // The clock has not moved since the sample, so the key frame carries the same time, 1 s, now
  // written in nanoseconds.
  EXPECT_EQ(calls,
            (std::vector<std::string>{"set 1 MaxKeyFrameInterval 1", "encode 1 tag=1 pts=1000000000/1000000000 key",
                                      "complete 1 1000000000/1000000000", "set 1 MaxKeyFrameInterval 60"}))
      << "fps and bitrate are not applied";
  const auto messages = f.messages();
  ASSERT_EQ(helper_test::types(messages),
            (std::vector<std::string>{"cast_started", "nal", "cast_started", "nal", "cast_stopped"}));
  EXPECT_EQ(messages[2].header,
            (json{{"type", "cast_started"}, {"codec", "h264"}, {"w", 640}, {"h", 480}, {"encoder_only", true}}));
}

// The order protects the output. The new session is fully prepared before the old one is touched,
// the old one is then flushed so that its units come first, and it is invalidated only after the
// new one has encoded and completed its key frame.
TEST(CastSwitch, ReplacesTheEncoderAndWritesTheNewKeyFrameAtOnce) {
  clocks::FakeClock clock(true, helper_test::exact_start());
  clocks::ScopedClock scoped(clock);
  CastFakes f;
  f.request(R"({"cmd":"start_cast","id":2})");
  f.sample(1, at(1000));
  // Forgets the calls logged so far but not the session count, so the replacement is session 2.
  f.encoder.clear();
  f.request(R"({"cmd":"switch_codec","codec":"HEVC","fps":10,"bitrate":77})");
  f.sample(2, at(1100));
  EXPECT_EQ(f.encoder.calls(),
            (std::vector<std::string>{
                "create 2 h265 640x480", "set 2 RealTime true", "set 2 AllowFrameReordering false",
                "set 2 ProfileLevel HEVCMain", "set 2 MaxKeyFrameInterval 20", "set 2 AverageBitRate 77", "prepare 2",
                "complete 1 all", "encode 2 tag=1 pts=1000000000/1000000000 key", "complete 2 1000000000/1000000000",
                "invalidate 1", "encode 2 tag=2 pts=1100/1000 delta"}));
  // The cast has to take over the new interval, 2 × 10, because a later key-frame request restores
  // this value.
  EXPECT_EQ(f.active()->normalKeyframeInterval, 20);
  const auto messages = f.messages();
  // The new key frame comes before the cast_started that answers the switch, unlike a switch to
  // the same codec, where the key frame is queued.
  ASSERT_EQ(helper_test::types(messages),
            (std::vector<std::string>{"cast_started", "nal", "nal", "cast_started", "nal", "cast_stopped"}));
  EXPECT_EQ(hex(messages[2].payload),
            "000000014002"
            "000000014202"
            "000000014402"
            "000000012601");
  EXPECT_EQ(messages[2].header["duration_ns"], 0);  // the same time as the last unit of the old encoder
  EXPECT_EQ(messages[3].header,
            (json{{"type", "cast_started"}, {"codec", "h265"}, {"w", 640}, {"h", 480}, {"encoder_only", true}}));
  // 1100 ms less 1000 ms: the time reference belongs to the cast and survives the change of
  // encoder.
  EXPECT_EQ(messages[4].header["duration_ns"], 100'000'000);
}

// The cases fail at creation, at preparation and at the forced encode. After each of them the cast
// still has its old session, codec and interval, and the request is answered with one error
// message.
TEST(CastSwitch, FailuresLeaveTheCastAsItWas) {
  const struct {
    const char* name;
    std::function<void(fake::FakeEncoder&)> script;
    std::string error;
  } cases[] = {
      {"the replacement cannot be made", [](fake::FakeEncoder& e) { e.create_status = -4; },
       "VTCompressionSessionCreate h265 -4"},
      {"the replacement cannot be prepared", [](fake::FakeEncoder& e) { e.prepare_status = -8; },
       "VTCompressionSessionPrepareToEncodeFrames h265 -8"},
      {"the forced encode fails", [](fake::FakeEncoder& e) { e.encode_statuses = {-7}; },
       "replacement encode failed -7"},
  };
  for (const auto& c : cases) {
    CastFakes f;
    f.request(R"({"cmd":"start_cast","id":2})");
    f.sample(1, at(1000));
    {
      auto hold = f.encoder.lock();
      // Applied after the cast has started, so that only the replacement meets the failure.
      c.script(f.encoder);
    }
    f.request(R"({"cmd":"switch_codec","codec":"h265"})");
    {
      auto hold = f.encoder.lock();
      // The create and prepare statuses stay until they are reset. The encode status needs no
      // reset: it is a list used up by the forced encode, so the next sample succeeds.
      f.encoder.create_status = 0;
      f.encoder.prepare_status = 0;
    }
    f.sample(2, at(1100));
    const auto calls = f.encoder.calls();
    EXPECT_EQ(calls.back(), "encode 1 tag=2 pts=1100/1000 delta") << c.name << ": the old encoder goes on";
    // Has to be checked before messages(), whose stop ends session 1 properly.
    EXPECT_EQ(std::ranges::count(calls, std::string("invalidate 1")), 0) << c.name;
    EXPECT_EQ(f.active()->codec, CastCodec(CastCodec::h264)) << c.name;
    EXPECT_EQ(f.active()->normalKeyframeInterval, 60) << c.name;
    const auto messages = f.messages();
    ASSERT_EQ(helper_test::types(messages),
              (std::vector<std::string>{"cast_started", "nal", "error", "nal", "cast_stopped"}))
        << c.name;
    EXPECT_EQ(messages[2].header["error"], c.error) << c.name;
  }
}

// With no picture to repeat, the switch forces no encode, and the old session is flushed and
// invalidated straight away.
TEST(CastSwitch, WithoutAPictureTheNewEncoderStartsWithTheNextOne) {
  CastFakes f;
  f.request(R"({"cmd":"start_cast","id":2})");
  f.request(R"({"cmd":"switch_codec","codec":"hevc"})");
  // Refused when the codec is parsed, so it leaves no encoder calls and the h265 session stays in
  // use.
  f.request(R"({"cmd":"switch_codec","codec":"vp9"})");
  f.sample(1, at(1000));
  const auto calls = calls_after(f, kStartCalls);
  // Skips seven more calls, the creation, properties and preparation of session 2, to leave what
  // follows them.
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 7, calls.end()),
            (std::vector<std::string>{"complete 1 all", "invalidate 1", "encode 2 tag=1 pts=1000/1000 delta",
                                      "complete 2 1000/1000"}));
  const auto messages = f.messages();
  ASSERT_EQ(helper_test::types(messages),
            (std::vector<std::string>{"cast_started", "cast_started", "error", "nal", "cast_stopped"}));
  EXPECT_EQ(messages[2].header["error"], "unsupported cast codec vp9");
  // In the call log "delta" means only that no key frame was asked for; the first picture of a new
  // session comes out as one all the same.
  EXPECT_EQ(messages[3].header["key"], true);
}

}  // namespace
