// The live cast's capture side and lifecycle over the scripted layers: the encoded size, what
// "start_cast" casts and answers, the failures and what survives them, the sample handler, the
// stream's own stop, and the order in which casts are stopped and started.
#include <gtest/gtest.h>

#include "cast_fixture.h"

namespace {

namespace platform = helper::platform;
namespace fake = helper::platform::fake;
using helper_test::at;
using helper_test::CastFakes;
using helper_test::types;
using nlohmann::json;
using platform::ContentFilter;
using platform::MediaTime;

TEST(CastSize, ScaleCapNearestAndMinimum) {
  const struct {
    double width, height, scale;
    std::int64_t max_px;
    helper::CastSize expected;
  } cases[] = {
      {800, 600, 2.0, 1280, {1280, 960}},
      // 1280 × 2.56 → 3 → the minimum for that side alone
      {2000, 4, 2.0, 1280, {1280, 16}},
      {800, 600, 2.0, 0, {1600, 1200}},
      {800, 600, 2.0, -1, {1600, 1200}},
      {640, 480, 1.0, 1280, {640, 480}},
      // odd sizes stay odd
      {1001, 501, 1.0, 0, {1001, 501}},
      {3000, 2000, 1.5, 1000, {1000, 667}},
      {0.25, 7.25, 2.0, 1280, {16, 16}},
      {300.25, 200.25, 1.0, 0, {300, 200}},
      // halves away from zero
      {300.5, 200.5, 1.0, 0, {301, 201}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(helper::castSize(c.width, c.height, c.scale, c.max_px), c.expected)
        << c.width << "x" << c.height << " @" << c.scale << " max " << c.max_px;
  }
}

// The reply echoes the id that was asked for, even when another display is cast: id 99 matches
// none and falls back to display 1, yet the reply says 99. A window number wins over an id, while
// a window given as a string is ignored. Numbers are cut, not rounded: max_px 100.9 caps at 100.
// The window -4294967289 is 7 - 2^32, so its low 32 bits are 7.
TEST(StartCast, WhatIsCastAndTheReply) {
  const struct {
    const char* request;
    json reply;
    ContentFilter filter;
  } cases[] = {
      {R"({"cmd":"start_cast","window":7,"id":2})",
       {{"type", "cast_started"}, {"window", 7}, {"codec", "h264"}, {"w", 1280}, {"h", 960}},
       {ContentFilter::Kind::Window, 7}},
      {R"({"cmd":"start_cast","window":"7"})",
       {{"type", "cast_started"}, {"id", 0}, {"codec", "h264"}, {"w", 1280}, {"h", 1024}},
       {ContentFilter::Kind::Display, 1}},
      {R"({"cmd":"start_cast","id":2,"max_px":0,"codec":"Video/HEVC"})",
       {{"type", "cast_started"}, {"id", 2}, {"codec", "h265"}, {"w", 640}, {"h", 480}},
       {ContentFilter::Kind::Display, 2}},
      {R"({"cmd":"start_cast","id":99,"max_px":500})",
       {{"type", "cast_started"}, {"id", 99}, {"codec", "h264"}, {"w", 500}, {"h", 400}},
       {ContentFilter::Kind::Display, 1}},
      {R"({"cmd":"start_cast","window":9})",  // on no display: scale 2
       {{"type", "cast_started"}, {"window", 9}, {"codec", "h264"}, {"w", 200}, {"h", 100}},
       {ContentFilter::Kind::Window, 9}},
      {R"({"cmd":"start_cast","window":8,"max_px":100.9})",
       {{"type", "cast_started"}, {"window", 8}, {"codec", "h264"}, {"w", 100}, {"h", 67}},
       {ContentFilter::Kind::Window, 8}},
      {R"({"cmd":"start_cast","window":-4294967289})",  // the low 32 bits
       {{"type", "cast_started"}, {"window", 7}, {"codec", "h264"}, {"w", 1280}, {"h", 960}},
       {ContentFilter::Kind::Window, 7}},
  };
  for (const auto& c : cases) {
    // A new fixture for each row, so no cast or message carries over from the row before.
    CastFakes f;
    f.request(c.request);
    ASSERT_TRUE(f.stream()) << c.request;
    EXPECT_EQ(f.stream()->filter, c.filter) << c.request;
    const auto& config = f.stream()->config;
    // The capture must be set to the very size the host is told, or the pictures would not match
    // the announced cast.
    EXPECT_EQ(config.width, c.reply["w"]) << c.request;
    EXPECT_EQ(config.height, c.reply["h"]) << c.request;
    EXPECT_EQ(config.pixel_format, platform::kPixelFormatBGRA);
    EXPECT_EQ(config.queue_depth, 6);
    EXPECT_TRUE(config.shows_cursor);
    // The output has to be attached before the capture starts.
    EXPECT_EQ(f.stream()->calls(), (std::vector<std::string>{"add screen", "start"})) << c.request;
    const auto messages = f.messages();
    // One reply and one closing "cast_stopped". No request here asks for the latter: f.messages()
    // ends its list with it, so tests using it read the cast's state and calls beforehand.
    ASSERT_EQ(messages.size(), 2u) << c.request;
    EXPECT_EQ(messages[0].header, c.reply) << c.request;
  }
}

// The rate is held between 1 and 60 and is 30 when missing or a string; true counts as 1. The key
// frame interval is two seconds of frames: fps 240 becomes 60, so an interval of 1/60 and a key
// frame every 120 frames.
TEST(StartCast, FrameRateSetsTheIntervalAndTheKeyFrameInterval) {
  const struct {
    const char* request;
    MediaTime interval;
    std::int64_t keyframe_interval;
  } cases[] = {
      {R"({"cmd":"start_cast"})", MediaTime::make(1, 30), 60},
      {R"({"cmd":"start_cast","fps":0})", MediaTime::make(1, 1), 2},
      {R"({"cmd":"start_cast","fps":-7})", MediaTime::make(1, 1), 2},
      {R"({"cmd":"start_cast","fps":240})", MediaTime::make(1, 60), 120},
      {R"({"cmd":"start_cast","fps":"240"})", MediaTime::make(1, 30), 60},
      {R"({"cmd":"start_cast","fps":true})", MediaTime::make(1, 1), 2},
  };
  for (const auto& c : cases) {
    CastFakes f;
    f.request(c.request);
    ASSERT_TRUE(f.active()) << c.request;
    EXPECT_EQ(f.stream()->config.minimum_frame_interval, c.interval) << c.request;
    EXPECT_EQ(f.active()->normalKeyframeInterval, c.keyframe_interval) << c.request;
    // The cast's own field is not enough: the value must also have been set on encoder session 1.
    const auto calls = f.encoder.calls();
    EXPECT_NE(std::ranges::find(calls, "set 1 MaxKeyFrameInterval " + std::to_string(c.keyframe_interval)), calls.end())
        << c.request;
  }
}

// What each failure writes and what it leaves running, with a cast of display 2 already running.
TEST(StartCast, FailuresAndWhatSurvivesThem) {
  // Whether the failure comes before or after the old cast is stopped. Codec, content, window and
  // display are settled first, so failing there leaves the old cast running. The encoder, output
  // and capture come after the stop, so failing there leaves no cast at all.
  enum class After { OldCast, NoCast };
  const struct {
    const char* name;
    std::function<void(CastFakes&)> script;
    const char* request;
    std::string error;
    After after;
  } cases[] = {
      {"codec not accepted", [](CastFakes&) {}, R"({"cmd":"start_cast","codec":5})", "cast codec must be a string",
       After::OldCast},
      {"content cannot be fetched",
       [](CastFakes& f) { f.desktop.content = std::unexpected("screen recording is not allowed"); },
       R"({"cmd":"start_cast","window":7})", "screen recording is not allowed", After::OldCast},
      {"window not found", [](CastFakes&) {}, R"({"cmd":"start_cast","window":5})", "window 5 not found",
       After::OldCast},
      {"display list empty", [](CastFakes& f) { f.desktop.content = platform::ShareableContent{}; },
       R"({"cmd":"start_cast","id":3})", "no display 3", After::OldCast},
      {"encoder cannot be made", [](CastFakes& f) { f.encoder.create_status = -3; }, R"({"cmd":"start_cast","id":1})",
       "VTCompressionSessionCreate h264 -3", After::NoCast},
      {"output cannot be added", [](CastFakes& f) { f.streams.add_error = "cannot add the output"; },
       R"({"cmd":"start_cast","id":1})", "cannot add the output", After::NoCast},
      {"capture cannot start", [](CastFakes& f) { f.streams.start_error = "capture refused"; },
       R"({"cmd":"start_cast","id":1})", "capture refused", After::NoCast},
  };
  for (const auto& c : cases) {
    CastFakes f;
    f.request(R"({"cmd":"start_cast","id":2})");
    // Held from before the second request, because f.stream() gives the newest stream once another
    // has been made.
    const auto old = f.active();
    const auto old_stream = f.stream();
    {
      // The script changes fields of the fake encoder under its lock. The braces let it go before
      // the next request puts the encoder to use.
      auto hold = f.encoder.lock();
      c.script(f);
    }
    f.request(c.request);
    // Probes what is left: a surviving cast answers with an encoder_only reply, even for the codec
    // it already has; without a cast the answer is an error.
    f.request(R"({"cmd":"switch_codec","codec":"h264"})");
    const auto calls = f.encoder.calls();
    if (c.after == After::OldCast) {
      EXPECT_EQ(f.active(), old) << c.name;
      EXPECT_TRUE(old_stream->running()) << c.name;
      // Still one stream, so the failed request did not get as far as making its own.
      EXPECT_EQ(f.streams.streams().size(), 1u) << c.name;
    } else {
      EXPECT_EQ(f.active(), nullptr) << c.name;
      EXPECT_EQ(old_stream->calls().back(), "stop") << c.name;
      EXPECT_NE(std::ranges::find(calls, "invalidate 1"), calls.end()) << c.name;
    }
    // The name is a plain character pointer; making a std::string compares the text and not the
    // addresses.
    if (c.name == std::string("capture cannot start")) {
      EXPECT_EQ(calls.back(), "invalidate 2") << "the new encoder is ended";
    }
    const auto messages = f.messages();
    std::vector<json> expected = {{{"type", "cast_started"}, {"id", 2}, {"codec", "h264"}, {"w", 640}, {"h", 480}},
                                  {{"type", "error"}, {"error", c.error}}};
    if (c.after == After::OldCast) {
      expected.push_back({{"type", "cast_started"}, {"codec", "h264"}, {"w", 640}, {"h", 480}, {"encoder_only", true}});
    } else {
      expected.push_back({{"type", "error"}, {"error", "switch_codec: no active cast"}});
    }
    // Comes in both cases, as a stop is answered even when no cast is left.
    expected.push_back({{"type", "cast_stopped"}});
    EXPECT_EQ(helper_test::headers(messages), expected) << c.name;
  }
}

TEST(StartCast, ANewCastStopsTheOldOneCompletelyFirst) {
  CastFakes f;
  f.request(R"({"cmd":"start_cast","id":2})");
  f.sample(1, at(1000));
  const auto first = f.stream();
  // Empties the record, so calls[0] is the first thing the second start does to an encoder.
  // Session numbers go on counting, which is why the new one is 2.
  f.encoder.clear();
  f.request(R"({"cmd":"start_cast","window":7,"codec":"h265"})");
  const auto calls = f.encoder.calls();
  ASSERT_GE(calls.size(), 3u);
  // The old encoder is drained and ended before the new one is made, so no unit of the old cast
  // can follow the new cast's reply.
  EXPECT_EQ(calls[0], "complete 1 all");
  EXPECT_EQ(calls[1], "invalidate 1");
  EXPECT_EQ(calls[2], "create 2 h265 1280x960");
  EXPECT_EQ(first->calls(), (std::vector<std::string>{"add screen", "start", "stop"}));
  EXPECT_FALSE(first->deliver({fake::fake_picture(9), at(9000)})) << "the old stream delivers nothing more";
  f.sample(2, at(2000));
  // Replacing a cast writes no "cast_stopped" of its own; the single one here is the closing one.
  // Picture 9, refused by the old stream, leaves no unit.
  EXPECT_EQ(helper_test::types(f.messages()),
            (std::vector<std::string>{"cast_started", "nal", "cast_started", "nal", "cast_stopped"}));
}

TEST(StopCast, AlwaysAnswersAndWritesNothingAfter) {
  CastFakes f;
  f.request(R"({"cmd":"stop_cast"})");
  f.request(R"({"cmd":"stop_cast"})");
  f.request(R"({"cmd":"start_cast"})");
  // The lock is a temporary that lives to the end of the whole expression, so the comma keeps it
  // held while the flag is set.
  f.encoder.lock(), f.encoder.delay_frames = true;  // frames come out only when completed
  f.sample(1, at(1000));                            // the first one is completed at once
  f.sample(2, at(1100));                            // held in the encoder
  f.request(R"({"cmd":"stop_cast"})");
  f.request(R"({"cmd":"stop_cast"})");
  f.request(R"({"cmd":"keyframe"})");
  // Only one "stop", though two were requested after the start: the second found no cast and was
  // merely answered.
  EXPECT_EQ(f.stream()->calls(), (std::vector<std::string>{"add screen", "start", "stop"}));
  EXPECT_EQ(f.encoder.calls().back(), "invalidate 1");
  // Read from the capture directly, since f.messages() would add a further "cast_stopped". The
  // single "nal" is picture 1: picture 2, still in the encoder at the stop, is not written, and
  // the late key frame request writes nothing, not even an error.
  EXPECT_EQ(helper_test::types(f.capture.messages()),
            (std::vector<std::string>{"cast_stopped", "cast_stopped", "cast_started", "nal", "cast_stopped",
                                      "cast_stopped"}));
}

// The stream's error does not reach the host, and the cast is let go all the same, so a new one
// can be started.
TEST(StopCast, AFailedStopStillAnswers) {
  CastFakes f;
  f.streams.stop_error = "the stream would not stop";
  f.request(R"({"cmd":"start_cast"})");
  f.request(R"({"cmd":"stop_cast"})");
  EXPECT_EQ(f.active(), nullptr);
  EXPECT_EQ(helper_test::types(f.capture.messages()), (std::vector<std::string>{"cast_started", "cast_stopped"}));
}

TEST(CastSamples, OnlyScreenPicturesAreRecordedAndEncoded) {
  CastFakes f;
  f.request(R"({"cmd":"start_cast"})");
  auto s = f.stream();
  // A true result says only that the running stream passed the sample on, not that it was used.
  ASSERT_TRUE(s->deliver({nullptr, at(1000)}));  // no picture
  ASSERT_TRUE(s->deliver({fake::fake_picture(1), at(1100)}, platform::OutputType::Audio));
  // Waits for the handler to be done with both samples; otherwise the checks below could pass
  // merely because it had not run yet.
  s->drain();
  f.request(R"({"cmd":"keyframe"})");  // nothing was recorded: nothing to encode again
  f.settle();
  const auto& output = *f.active()->output;
  EXPECT_EQ(output.lastPx, nullptr);
  EXPECT_FALSE(output.lastPts.valid());
  EXPECT_EQ(output.lastRealAt, 0);
  EXPECT_EQ(f.encoder.encodes().size(), 0u);
  // A real screen picture then goes through, which shows that the samples above were turned away
  // for what they were.
  f.sample(2, at(1200));
  EXPECT_EQ(f.active()->output->lastPts, at(1200));
  EXPECT_EQ(helper_test::types(f.messages()), (std::vector<std::string>{"cast_started", "nal", "cast_stopped"}));
}

TEST(CastSamples, FailedSubmissionsAreDroppedAndTheFirstFlushIsReported) {
  CastFakes f;
  f.request(R"({"cmd":"start_cast"})");
  {
    auto hold = f.encoder.lock();
    // Only the first submission fails; the later ones go through.
    f.encoder.encode_statuses = {-2};
    f.encoder.complete_statuses = {-6};
  }
  f.sample(1, at(1000));  // dropped
  f.sample(2, at(1100));  // the first submitted: flushed, and the flush fails
  f.sample(3, at(1200));  // no flush: the flag stays set
  std::vector<std::string> calls = f.encoder.calls();
  // Drops the seven calls that set up the encoder, so the list begins at the first encode. The
  // number has to follow any change in that setup.
  calls.erase(calls.begin(), calls.begin() + 7);
  // The flush belongs to the first submission that succeeds: nothing follows the failed tag 1,
  // "complete" follows tag 2, and tag 3 has none, although that flush failed.
  EXPECT_EQ(calls, (std::vector<std::string>{"encode 1 tag=1 pts=1000/1000 delta", "encode 1 tag=2 pts=1100/1000 delta",
                                             "complete 1 1100/1000", "encode 1 tag=3 pts=1200/1000 delta"}));
  EXPECT_EQ(f.active()->output->lastPts, at(1200));
  // Two units for three pictures: only the refused one is lost, and the failed flush costs none.
  // Neither failure is sent to the host as a message.
  EXPECT_EQ(helper_test::types(f.messages()), (std::vector<std::string>{"cast_started", "nal", "nal", "cast_stopped"}));
  EXPECT_EQ(f.capture.errors(), "initial frame flush failed: -6\n");
}

TEST(CastError, TheActiveStreamStoppingWritesOneErrorAndTheCastStays) {
  CastFakes f;
  f.request(R"({"cmd":"start_cast","id":1})");
  const auto earlier = f.stream();
  f.request(R"({"cmd":"start_cast","id":2})");
  // The stream of a replaced cast can still report a failure; the host must not take it for one of
  // the running cast.
  earlier->fail("an earlier stream");  // not the active cast's: nothing
  const auto cast = f.active();
  f.stream()->fail("window 7 was closed");
  // The error only informs the host. The cast remains the active one until a stop or another
  // start.
  EXPECT_EQ(f.active(), cast);
  f.request(R"({"cmd":"switch_codec","codec":"h264"})");  // still addressed
  f.request(R"({"cmd":"stop_cast"})");
  f.request(R"({"cmd":"start_cast","id":2})");
  f.stream()->fail("\xff not text");  // written with the byte that is not UTF-8 replaced
  EXPECT_EQ(
      helper_test::headers(f.messages()),
      (std::vector<json>{{{"type", "cast_started"}, {"id", 1}, {"codec", "h264"}, {"w", 1280}, {"h", 1024}},
                         {{"type", "cast_started"}, {"id", 2}, {"codec", "h264"}, {"w", 640}, {"h", 480}},
                         {{"type", "cast_error"}, {"error", "window 7 was closed"}},
                         {{"type", "cast_started"}, {"codec", "h264"}, {"w", 640}, {"h", 480}, {"encoder_only", true}},
                         {{"type", "cast_stopped"}},
                         {{"type", "cast_started"}, {"id", 2}, {"codec", "h264"}, {"w", 640}, {"h", 480}},
                         {{"type", "cast_error"}, {"error", "\xEF\xBF\xBD not text"}},
                         {{"type", "cast_stopped"}}}));
}

TEST(CastObjects, LettingGoOfACastStopsNothing) {
  CastFakes f;
  f.request(R"({"cmd":"start_cast"})");
  auto cast = f.capture.state().g_activeCast.take();
  // The weak pointer shows that the state held the only lasting reference: if a stream or encoder
  // owned the cast too, it would not expire here.
  std::weak_ptr<helper::DisplayCast> gone = cast;
  cast.reset();
  EXPECT_TRUE(gone.expired());
  // Destroying a cast neither stops its stream nor ends its encoder, whose last call is still the
  // "prepare" of the start. Whoever takes a cast out of the state has to stop it explicitly.
  EXPECT_TRUE(f.stream()->running());
  EXPECT_EQ(f.stream()->calls(), (std::vector<std::string>{"add screen", "start"}));
  EXPECT_EQ(f.encoder.calls().back(), "prepare 1");
}

}  // namespace
