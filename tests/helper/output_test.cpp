// The output channel: wire form, dropped messages, binary payloads and concurrent writers.
#include "helper/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "helper_harness.h"

namespace {

using helper_test::OutputCapture;
using nlohmann::json;
using nlohmann::ordered_json;

// The span views the string and copies nothing, so the string must outlive it. A temporary, as in
// bytes_of("payload"), lasts until the end of the full expression, which covers the call it is
// passed to.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(OutputSerialize, CompactWithEscapedSolidusAndRawUnicode) {
  // ordered_json keeps keys in insertion order, so the wire text can be compared exactly. nullopt
  // stands for a message with no JSON form: NaN and infinity have none, and one nested deep inside
  // refuses the whole message.
  const struct {
    ordered_json message;
    std::optional<std::string> wire;
  } cases[] = {
      {{{"type", "error"}, {"error", "unknown cmd: a/b"}}, R"({"type":"error","error":"unknown cmd: a\/b"})"},
      {{{"path/x", "/"}}, R"({"path\/x":"\/"})"},
      {{{"u", "//a//"}}, R"({"u":"\/\/a\/\/"})"},
      {{{"t", "caf\xC3\xA9 \xF0\x9F\x98\x80"}}, "{\"t\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\"}"},
      {{{"t", "a\nb\"c\\d\x01"}}, R"({"t":"a\nb\"c\\d\u0001"})"},
      {{{"a", true}, {"b", nullptr}, {"c", -3}, {"d", {1, 2}}}, R"({"a":true,"b":null,"c":-3,"d":[1,2]})"},
      {{{"t", "bad \xFF utf8"}}, "{\"t\":\"bad \xEF\xBF\xBD utf8\"}"},
      {{{"caf\xE9", {"\xC3", "ok"}}}, "{\"caf\xEF\xBF\xBD\":[\"\xEF\xBF\xBD\",\"ok\"]}"},
      {{{"scale", std::numeric_limits<double>::quiet_NaN()}}, std::nullopt},
      {{{"nested", {{"x", std::numeric_limits<double>::infinity()}}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The failure text is dumped with replacement because the default handler throws on the rows
    // that hold invalid UTF-8.
    EXPECT_EQ(helper::serialize(c.message), c.wire) << c.message.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

TEST(OutputChannel, UnserialisableMessagesAreDroppedWhole) {
  OutputCapture capture;
  // The NaN scale spoils only the header, but the payload must go with it: without a header giving
  // its length, a reader would take those bytes for the next message.
  helper::emit_frame(bytes_of("payload"), 1, 1, std::numeric_limits<double>::quiet_NaN());
  helper::emit_line(ordered_json{{"type", "x"}, {"scale", std::numeric_limits<double>::infinity()}});
  helper::emit_line(ordered_json{{"type", "pong"}});
  EXPECT_EQ(capture.finish(), "{\"type\":\"pong\"}\n");
  EXPECT_EQ(capture.errors(), "");
}

// A window title or an accessibility text from another program that is not UTF-8 costs the host
// nothing but that text: the message goes out with U+FFFD in its place, and standard error says so.
TEST(OutputChannel, TextThatIsNotUtf8IsReplacedAndNoted) {
  OutputCapture capture;
  // Two bad strings in one message: the expected errors name "windows" once, so the note is per
  // message, not per string.
  helper::emit_line(ordered_json{{"type", "windows"},
                                 {"windows",
                                  {{{"app", "Caf\xE9"},
                                    {"title",
                                     "\xFF\xFE"
                                     "A"}}}}});
  // Only the header text is repaired; the payload passes through unchanged.
  helper::emit_payload(ordered_json{{"type", "nal"}, {"note", "\xC3"}}, bytes_of("xy"));
  helper::emit_line(ordered_json{{"type", "pong"}});
  const auto messages = helper_test::parse_stream(capture.finish());
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].header["windows"][0]["app"], "Caf\xEF\xBF\xBD");
  // FF and FE are each replaced by their own U+FFFD. The literal is split because A is a hex digit
  // and would otherwise be read as part of the escape before it.
  EXPECT_EQ(messages[0].header["windows"][0]["title"],
            "\xEF\xBF\xBD\xEF\xBF\xBD"
            "A");
  EXPECT_EQ(messages[1].payload, "xy");
  EXPECT_EQ(capture.errors(),
            "text that is not UTF-8 was replaced in a \"windows\" message\n"
            "text that is not UTF-8 was replaced in a \"nal\" message\n");
}

TEST(OutputChannel, PayloadsOfAnyContentKeepTheStreamParseable) {
  OutputCapture capture;
  const char raw[] = "\n{\"type\":\"pong\"}\n\r\n\0\xFF";
  // The size leaves out only the closing NUL, so the embedded NUL and the FF byte stay in. The
  // content imitates a complete pong line, which a reader gets past only by counting len bytes
  // instead of looking for newlines.
  const std::string tricky = std::string(raw, sizeof raw - 1) + std::string(70000, '\n');
  helper::emit_frame({}, 0, 0, 2.0);
  helper::emit_line(ordered_json{{"type", "pong"}});
  helper::emit_frame(bytes_of(tricky), 640, 480, 1.5, "RGBA");
  helper::emit_payload(ordered_json{{"type", "nal"}, {"key", true}}, bytes_of("\n\n"));
  helper::emit_error("done/ok");
  const std::string& wire = capture.finish();
  // With len 0 the next header follows the newline at once, so nothing separates a payload from
  // what comes after it. This text check also fixes the key order, which the json comparisons
  // below ignore.
  EXPECT_TRUE(wire.starts_with(
      "{\"type\":\"frame\",\"w\":0,\"h\":0,\"scale\":2.0,\"len\":0,\"format\":\"PNG\"}\n{\"type\":\"pong\"}\n"));
  const auto messages = helper_test::parse_stream(wire);
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[0].payload, "");
  EXPECT_EQ(messages[1].header, json({{"type", "pong"}}));
  EXPECT_EQ(
      messages[2].header,
      json({{"type", "frame"}, {"w", 640}, {"h", 480}, {"scale", 1.5}, {"len", tricky.size()}, {"format", "RGBA"}}));
  EXPECT_EQ(messages[2].payload, tricky);
  // The caller gave no len; emit_payload added it from the two bytes.
  EXPECT_EQ(messages[3].header, json({{"type", "nal"}, {"key", true}, {"len", 2}}));
  EXPECT_EQ(messages[3].payload, "\n\n");
  EXPECT_EQ(messages[4].header, json({{"type", "error"}, {"error", "done/ok"}}));
}

// Writers on several threads: every line and every payload arrives whole and in one piece.
TEST(OutputChannel, ConcurrentWritersNeverMixMessages) {
  OutputCapture capture;
  constexpr int kThreads = 4, kEach = 300;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      // Letter and length both depend on the thread: 3000 a's, 3517 b's, 4034 c's and 4551 d's, so
      // a piece of another thread's message shows up in the comparison.
      const std::string filler(3000 + t * 517, static_cast<char>('a' + t));
      for (int i = 0; i < kEach; ++i) {
        if (i % 3 == 0) {
          const std::string payload = std::to_string(t) + ":" + std::to_string(i) + "\n" + filler;
          // Width and height are borrowed to carry the thread and sequence numbers, which the
          // check below reads back.
          helper::emit_frame(bytes_of(payload), t, i, 1.0);
        } else {
          helper::emit_line(ordered_json{{"thread", t}, {"seq", i}, {"filler", filler}});
        }
      }
    });
  }
  // Every writer must be done before finish() collects the stream, or the count of 4 * 300 = 1200
  // would fall short.
  for (auto& w : writers) w.join();
  const auto messages = helper_test::parse_stream(capture.finish());
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const auto& m : messages) {
    const bool frame = m.header.contains("len");
    const int t = frame ? m.header["w"].get<int>() : m.header["thread"].get<int>();
    const int seq = frame ? m.header["h"].get<int>() : m.header["seq"].get<int>();
    const std::string filler(3000 + t * 517, static_cast<char>('a' + t));
    EXPECT_EQ(seq, next[t]++);  // each thread's messages stay in its own order
    if (frame)
      EXPECT_EQ(m.payload, std::to_string(t) + ":" + std::to_string(seq) + "\n" + filler);
    else
      EXPECT_EQ(m.header["filler"], filler);
  }
}

// A payload far larger than the pipe, to a reader that takes small pieces, on a non-blocking
// descriptor: every short write is resumed.
TEST(OutputChannel, LargePayloadsSurviveShortWritesAndAFullNonBlockingPipe) {
  OutputCapture capture(1000);
  // The existing flags are read first so that only O_NONBLOCK is added. A write to a full pipe
  // then fails at once with EAGAIN instead of waiting.
  ASSERT_EQ(::fcntl(capture.fd(), F_SETFL, ::fcntl(capture.fd(), F_GETFL) | O_NONBLOCK), 0);
  std::string payload(3 << 20, '\0');
  // The pattern repeats every 251 bytes, a prime, so losing or repeating a block of 1000 or 4096
  // bytes shifts all that follows and breaks the comparison.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 % 251);
  helper::emit_frame(bytes_of(payload), 1920, 1080, 2.0);
  helper::emit_line(ordered_json{{"type", "after"}});
  const auto messages = helper_test::parse_stream(capture.finish());
  ASSERT_EQ(messages.size(), 2u);
  // Compared inside EXPECT_TRUE so that a failure does not print 3 MiB of bytes.
  EXPECT_TRUE(messages[0].payload == payload);
  // The small line arrives intact only if exactly len payload bytes went out before it.
  EXPECT_EQ(messages[1].header, json({{"type", "after"}}));
}

}  // namespace
