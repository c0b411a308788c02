// The request loop: line handling, malformed requests, member checks before dispatch, the
// inline commands, the failure replies and the watch slot.
#include "helper/serve.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakes.h"
#include "helper/cast_objects.h"
#include "helper_harness.h"

namespace {

using helper_test::error_reply;
using helper_test::headers;
using helper_test::serve_input;
using nlohmann::json;

// Compared as parsed JSON, so it fixes the member and its value but not the bytes written; the
// byte comparison is made in a test of its own further down.
const json kPong = {{"type", "pong"}};

// Each row is served as a whole input with no handlers set. A command lacking a member it needs
// still answers "missing ..." and not "not available yet", which shows that the members are
// checked before the handler is looked up. A keyframe with no active cast is dropped in silence,
// so only the ping after it is answered.
TEST(ServeLines, BlankLinesLineEndingsAndMalformedRequests) {
  const struct {
    const char* input;
    // One entry for each reply, in the order written; an empty list means the input must draw no
    // reply at all.
    std::vector<json> replies;
  } cases[] = {
      {"\n", {}},
      {" \t  \t\n", {}},
      {"\xE3\x80\x80 \xC2\xA0\n", {}},  // ideographic and no-break spaces are blanks too
      {"{\"cmd\":\"ping\"}\r\n", {kPong}},
      {" \t{\"cmd\":\"ping\"}\t \n", {kPong}},
      {"\r{\"cmd\":\"ping\"}\n", {kPong}},  // a carriage return is left to the JSON reader
      {"{\"cmd\":\"ping\"}", {kPong}},      // a last line without its line feed
      {"{\"cmd\": \"ping\", \"x\": 1}\n", {kPong}},
      {"[1]\n", {error_reply("bad request")}},
      {"[]\n", {error_reply("bad request")}},
      {"\"ping\"\n", {error_reply("bad request")}},
      {"42\n", {error_reply("bad request")}},
      {"{}\n", {error_reply("bad request")}},
      {"{\"cmd\":5}\n", {error_reply("bad request")}},
      {"{\"cmd\":null}\n", {error_reply("bad request")}},
      {"{\"cmd\":[\"ping\"]}\n", {error_reply("bad request")}},
      {"{\"cmd\":\"ping\"\n", {error_reply("bad request")}},
      {"{\"cmd\":\"ping\"} x\n", {error_reply("bad request")}},
      {"ping\n", {error_reply("bad request")}},
      {"{\"cmd\":\"nope\",\"cmd\":\"ping\"}\n", {kPong}},  // of repeated members the last counts
      {"{\"cmd\":\"ping\",\"cmd\":5}\n", {error_reply("bad request")}},
      {"{\"cmd\":\"ping\",\"cmd\":{\"cmd\":\"ping\"}}\n", {error_reply("bad request")}},
      {"{\"x\":{\"cmd\":\"ping\"}}\n", {error_reply("bad request")}},
      {"[{\"cmd\":\"ping\"}]\n", {error_reply("bad request")}},
      {"{\"cmd\":\"ping\",\"x\":\"\\ud800\"}\n", {error_reply("bad request")}},  // a lone surrogate is no text
      {"{\"cmd\":\"\"}\n", {error_reply("unknown cmd: ")}},
      {"{\"cmd\":\"PING\"}\n", {error_reply("unknown cmd: PING")}},
      {"{\"cmd\":\" ping\"}\n", {error_reply("unknown cmd:  ping")}},
      {"{\"cmd\":\"p\xFFng\"}\n", {error_reply("unknown cmd: p\xEF\xBF\xBDng")}},  // invalid UTF-8 decoded lossily
      {"{\"cmd\":\"ping\",\"x\":\"\xC3\"}\n", {kPong}},                            // in any member
      {"{\"cmd\":\"grab\"}\n", {error_reply("grab: missing id")}},
      {"{\"cmd\":\"grab\",\"id\":\"5\"}\n", {error_reply("grab: missing id")}},
      {"{\"cmd\":\"grab_pixels\",\"id\":null}\n", {error_reply("grab: missing id")}},
      {"{\"cmd\":\"input\",\"id\":3}\n", {error_reply("input: missing id/event")}},
      {"{\"cmd\":\"input\",\"event\":{}}\n", {error_reply("input: missing id/event")}},
      {"{\"cmd\":\"input\",\"id\":3,\"event\":[]}\n", {error_reply("input: missing id/event")}},
      {"{\"cmd\":\"input_display\",\"event\":\"{}\"}\n", {error_reply("input_display: missing event")}},
      {"{\"cmd\":\"activate\",\"id\":[1]}\n", {error_reply("activate: missing id")}},
      {"{\"cmd\":\"switch_codec\",\"codec\":\"h265\"}\n", {error_reply("switch_codec: no active cast")}},
      {"{\"cmd\":\"keyframe\"}\n{\"cmd\":\"ping\"}\n", {kPong}},
      {"{\"cmd\":\"stop_watch\"}\n{\"cmd\":\"stop_watch\"}\n",
       {{{"type", "watch_stopped"}, {"reason", "not_running"}},
        {{"type", "watch_stopped"}, {"reason", "not_running"}}}},
      {"{\"cmd\":\"capabilities\"}\n",
       {{{"type", "capabilities"},
         {"observation_during_cast", true},
         {"bounded_control", 1},
         {"original_pixels", 1},
         {"watch", 1},
         {"files", 1}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(headers(serve_input(c.input)), c.replies) << c.input;
  }
}

// The command is found without the tree reader, yet a line counts as a request exactly when that
// reader (which later reads the members) takes it: escapes, numbers, texts and what may surround
// the object.
TEST(ServeLines, RequestsAreReadAsTheMembersAreRead) {
  // The reply shared by the refused rows of both tables below.
  const auto bad = error_reply("bad request");
  const struct {
    // Spliced in right after the command, so the row ,"x":01 is sent as {"cmd":"ping","x":01}. The
    // ping itself is well formed, which leaves the extra member as what decides between a pong and
    // a refusal.
    std::string members;  // after "cmd":"ping"
    json reply;
  } members[] = {
      {R"(,"x":[1,-0,0.5,-1.5e-3,2E+2,1e308,17976931348623157e292,123456789012345678901234567890])", kPong},
      {R"(,"x":1e-400,"y":0.000001e-320)", kPong},  // too small is zero
      {R"(,"x":1.8e308)", bad},                     // too large is refused, not infinity
      {R"(,"x":-1e309)", bad},
      {R"(,"x":1)" + std::string(400, '0') + "}", bad},
      {R"(,"x":01)", bad},
      {R"(,"x":1.)", bad},
      {R"(,"x":.5)", bad},
      {R"(,"x":-)", bad},
      {R"(,"x":1e)", bad},
      {R"(,"x":+1)", bad},
      {R"(,"x":tru)", bad},
      {R"(,"x":nul)", bad},
      {R"(,"x":[1,])", bad},
      {R"(,"x":{"a"})", bad},
      {R"(,"x":"a\"b\\c\/d\b\f\n\r\t\u00e9\uD83D\uDE00")", kPong},
      {R"(,"x":"\x")", bad},
      {R"(,"x":"\u12")", bad},
      {R"(,"x":"\uDE00\uD83D")", bad},
      {R"(,"x":"\uD83Dx")", bad},
      {",\"x\":\"a\tb\"", bad},  // a raw tab inside a text
      {",\"x\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F\"", kPong},
      {",\"x\":1,}", bad},
  };
  for (const auto& c : members) {
    std::string line = R"({"cmd":"ping")" + c.members;
    // The row of 400 zeros brings its own closing brace and must not get a second one, which would
    // make it malformed for another reason than the size of its number.
    if (!line.ends_with('}')) line += '}';
    EXPECT_EQ(headers(serve_input(line + "\n")), std::vector<json>{c.reply}) << line;
  }
  const struct {
    // A std::string built with an explicit length, because a plain C string would end at the NUL
    // byte under test: {"cmd":"ping"} is 14 bytes, and the space, NUL, space and x after it make
    // 18.
    std::string line;
    json reply;
  } lines[] = {
      {R"({"c\u006Dd":"p\u0069ng"})", kPong},  // names and values are compared decoded
      {R"({"cmd":"p\u0000ng"})", error_reply(std::string("unknown cmd: p\0ng", 17))},
      {"\xEF\xBB\xBF{\"cmd\":\"ping\"}", kPong},  // a byte order mark before the object
      {"\xEF\xBB{\"cmd\":\"ping\"}", bad},
      {"{\"cmd\" :\r\"ping\"\t}\r", kPong},
      {std::string("{\"cmd\":\"ping\"} \0 x", 18), kPong},  // that reader ends at a NUL byte
      {std::string("{\"cmd\":\"ping\"}\0\xFF", 16), kPong},
      {std::string("{\"cmd\":\"ping\"\0}", 16), bad},
  };
  for (const auto& c : lines) {
    EXPECT_EQ(headers(serve_input(c.line + "\n")), std::vector<json>{c.reply}) << c.line;
  }
}

// Requests nest as deep as the JSON reader allows everywhere, and no deeper.
TEST(ServeLines, NestingUpToTheReadersLimit) {
  // The request object is itself the first level, so only levels - 1 arrays go inside it:
  // nested(256) is one object around 255 arrays.
  const auto nested = [](int levels) {
    return "{\"cmd\":\"ping\",\"x\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}\n";
  };
  // The two neighbouring depths pin the limit from both sides: 256 levels are answered, 257 are
  // refused like any malformed line.
  EXPECT_EQ(headers(serve_input(nested(256))), std::vector<json>{kPong});
  EXPECT_EQ(headers(serve_input(nested(257))), std::vector<json>{error_reply("bad request")});
}

// The replies are compared as one list, so a line that is lost, split, joined to its neighbour or
// answered out of turn makes the test fail.
TEST(ServeLines, AnswersEveryRequestInOrderAcrossLongAndManyLines) {
  std::string input;
  std::vector<json> expected;
  const std::string long_cmd(200000, 'x');  // no length limit on a line
  for (int i = 0; i < 300; ++i) {
    input += "{\"cmd\":\"ping\"}\n";
    expected.push_back(kPong);
    // True for i = 0, 100 and 200, which puts three 200,000-letter commands among the 300 pings:
    // 303 requests and as many replies. The unknown command comes back in full in its error, so
    // the reply is as long as the request.
    if (i % 100 == 0) {
      input += "{\"cmd\":\"" + long_cmd + "\"}\n";
      expected.push_back(error_reply("unknown cmd: " + long_cmd));
    }
  }
  EXPECT_EQ(headers(serve_input(input)), expected);
}

// The host's own ping line is answered without the reader; what goes out must be the very bytes
// the reader's path writes for any other spelling of the same request, and nothing else.
TEST(ServeLines, ThePingAsTheHostWritesItGetsTheSameBytesAsAnyOtherSpelling) {
  // Exact output: no spaces between the tokens and a single line feed, also when the request ended
  // in CR LF or had no line end.
  const std::string pong = "{\"type\":\"pong\"}\n";
  const struct {
    const char* input;
    std::string output;
  } cases[] = {
      {"{\"cmd\":\"ping\"}\n", pong},
      {"{\"cmd\":\"ping\"}\r\n", pong},
      {"{\"cmd\":\"ping\"}", pong},
      {"{\"cmd\": \"ping\"}\n", pong},
      {"{\"cmd\":\"p\\u0069ng\"}\n", pong},
      {"{\"cmd\":\"ping\",\"request_id\":\"r1\"}\n", pong},  // a ping echoes no id
      {"{\"cmd\":\"ping\"}\n{\"cmd\":\"ping\" }\n{\"cmd\":\"ping\"}\n", pong + pong + pong},
      {"{\"cmd\":\"stop_watch\"}\n{\"cmd\":\"ping\"}\n",
       "{\"type\":\"watch_stopped\",\"reason\":\"not_running\"}\n" + pong},
      // Lines that only begin or end as the host's ping are read as what they are.
      {"{\"cmd\":\"ping\"}}\n", "{\"type\":\"error\",\"error\":\"bad request\"}\n"},
      {"{\"cmd\":\"ping\"\n", "{\"type\":\"error\",\"error\":\"bad request\"}\n"},
      {"x{\"cmd\":\"ping\"}\n", "{\"type\":\"error\",\"error\":\"bad request\"}\n"},
      {"{\"cmd\":\"pings\"}\n", "{\"type\":\"error\",\"error\":\"unknown cmd: pings\"}\n"},
  };
  for (const auto& c : cases) {
    // A capture of the test's own, new for each row, gives access to the raw text; headers() would
    // hand back parsed objects, in which spacing and member order no longer show.
    helper_test::OutputCapture capture;
    serve_input(capture, c.input);
    EXPECT_EQ(capture.finish(), c.output) << c.input;
    // Refused requests are answered in the output only; nothing may be reported on the side for
    // them either.
    EXPECT_EQ(capture.errors(), "") << c.input;
  }
}

// The system call thread `tid` of this process is blocked in, as the kernel shows it; -1 while
// it runs or when the kernel does not say.
long blocked_syscall(pid_t tid) {
  // The first field of this file is the number of the system call the thread is blocked in. For a
  // thread that is running, the kernel writes the word "running" instead, which does not parse as
  // a number.
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  // The result hangs on the state of the stream, not on number: a failed parse stores 0 there, and
  // 0 is a real system call on some machines (read on x86-64).
  return file >> number ? number : -1;
}

// Some architectures, arm64 among them, have no poll system call and their C library goes through
// ppoll, hence the guard around SYS_poll and the second comparison.
bool is_poll(long number) {
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

// Input left in non-blocking mode has not ended while it has nothing to read yet.
TEST(ServeLines, NonBlockingInputIsWaitedFor) {
  // Without this file blocked_syscall() could only return -1, and the test would spend its 30
  // seconds waiting and then fail for a reason that has nothing to do with the loop.
  if (!std::ifstream("/proc/self/syscall")) GTEST_SKIP() << "the kernel does not show a thread's system call";
  helper_test::OutputCapture capture;
  helper_test::Pipe in;
  // F_SETFL replaces the status flags, so the present ones are read first and kept. From here on a
  // read of the empty pipe fails with EAGAIN, while a read after the writer has closed returns 0;
  // the loop must take only the second for the end of input.
  ASSERT_EQ(::fcntl(in.read, F_SETFL, ::fcntl(in.read, F_GETFL) | O_NONBLOCK), 0);
  // Written before the loop starts, so that its first request runs the handler below, which in
  // turn starts the thread that supplies the rest of the input.
  helper_test::write_all(in.write, "{\"cmd\":\"list\"}\n");
  std::thread late;
  // A plain bool is enough here: the late thread writes it and this one reads it only after the
  // join. The flag below is atomic because both threads use it while they run.
  bool waited = false;
  std::atomic<bool> returned = false;
  helper::Handlers handlers;
  // The next line comes only once the loop, having found the input empty, waits in poll for more.
  handlers.on("list", [&](const helper::Request&) -> Status {
    // Taken inside the handler, which runs on the loop's own thread, so this is the id of the
    // thread to be watched.
    const pid_t server = ::gettid();
    // The server id is copied because it is a local of the handler, which returns while the thread
    // still runs. The rest is captured by reference and belongs to the test, which joins the
    // thread before it ends.
    late = std::thread([&, server] {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      // Ends in one of three ways: the loop is seen in poll, serve() has already returned, or 30
      // seconds are over. Only the first leaves waited true, as it is assigned anew on each pass.
      while (!(waited = is_poll(blocked_syscall(server))) && !returned && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::yield();
      }
      // Sent however the wait ended, and followed by closing the pipe. A loop that waits in some
      // other way then still reaches the end of its input, and the test fails on waited instead of
      // hanging.
      helper_test::write_all(in.write, "{\"cmd\":\"ping\"}\n");
      in.close_write();
    });
    return {};
  });
  helper::serve(in.read, handlers);
  // Set before the join: if the loop took the empty pipe for the end of input, this releases the
  // late thread at once instead of after 30 seconds.
  returned = true;
  // Had the list request never reached its handler, no thread would have been started, and joining
  // an empty std::thread throws.
  if (late.joinable()) late.join();
  EXPECT_TRUE(waited) << "the loop never waited for input";
  // The list handler succeeds without writing anything, so the pong is the one reply, and it
  // proves that the line sent late was read.
  EXPECT_EQ(headers(capture.messages()), std::vector<json>{kPong});
}

// Every command whose handler is not there answers a failure naming the command, never success.
TEST(ServeDispatch, CommandsWithoutHandlersFailByName) {
  // Each row carries the members its command is checked for, such as id for grab or id and event
  // for input. Without them the answer would be the "missing ..." error, and the absent handler
  // would never be reached.
  const char* plain[] = {
      R"({"cmd":"list"})",
      R"({"cmd":"grab","id":1})",
      R"({"cmd":"grab_pixels","id":1})",
      R"({"cmd":"list_displays"})",
      R"({"cmd":"grab_display"})",
      R"({"cmd":"grab_display_pixels"})",
      R"({"cmd":"start_cast"})",
      R"({"cmd":"stop_cast"})",
      R"({"cmd":"input","id":1,"event":{}})",
      R"({"cmd":"input_display","event":{}})",
      R"({"cmd":"activate","id":1})",
      R"({"cmd":"guarded_semantic_action"})",
      R"({"cmd":"control"})",
      R"({"cmd":"control_context"})",
      R"({"cmd":"start_watch"})",
      R"({"cmd":"file_drop"})",
      R"({"cmd":"drag_probe"})",
  };
  for (const char* line : plain) {
    const auto cmd = json::parse(line)["cmd"].get<std::string>();
    EXPECT_EQ(headers(serve_input(std::string(line) + "\n")),
              std::vector<json>{error_reply(cmd + ": not available yet")})
        << line;
  }
  // These two answer a failure with a semantic_status object that names the request_id and says
  // granted false, where the commands above get a plain error.
  for (const char* cmd : {"semantic_snapshot", "semantic_action"}) {
    const auto replies = headers(serve_input(std::string("{\"cmd\":\"") + cmd + "\",\"request_id\":\"r1\"}\n"));
    const std::vector<json> expected = {{{"type", "semantic_status"},
                                         {"protocol", 1},
                                         {"request_id", "r1"},
                                         {"granted", false},
                                         {"reason", std::string(cmd) + ": not available yet"}}};
    EXPECT_EQ(replies, expected) << cmd;
  }
}

// An id may be any JSON number or a boolean. Fractions are cut off, then the low 32 bits are kept:
// 2.9 gives 2, -1 gives 4294967295, and 4294967297, which is 2^32 + 1, gives 1. -1e300 saturates
// to -2^63, whose low 32 bits are all zero.
TEST(ServeDispatch, IdsFollowTheNumberRule) {
  const struct {
    const char* id;
    std::uint32_t expected;
  } cases[] = {
      {"7", 7},
      {"true", 1},
      {"false", 0},
      {"2.9", 2},
      {"-1", 4294967295},
      {"4294967297", 1},
      {"18446744073709551615", 4294967295},
      {"1e300", 4294967295},  // saturated to the 64-bit range, then its low 32 bits
      {"-1e300", 0},
  };
  for (const auto& c : cases) {
    std::vector<std::uint32_t> seen;
    helper::Handlers handlers;
    // One handler serves all three commands, so seen collects the id each of them was given, in
    // request order.
    const auto note = [&](const helper::Request& r) -> Status {
      seen.push_back(r.id);
      return {};
    };
    handlers.on("grab", note).on("activate", note).on("input", note);
    const std::string id = c.id;
    serve_input("{\"cmd\":\"grab\",\"id\":" + id + "}\n{\"cmd\":\"activate\",\"id\":" + id +
                    "}\n{\"cmd\":\"input\",\"event\":{},\"id\":" + id + "}\n",
                handlers);
    // Round brackets make this three copies of the expected id, one for each command; with braces
    // it would be a list of the two numbers.
    EXPECT_EQ(seen, std::vector<std::uint32_t>(3, c.expected)) << c.id;
  }
}

TEST(ServeDispatch, HandlersGetTheirMembersAndTheirFailuresAreAnswered) {
  helper::Handlers handlers;
  json event_seen;
  handlers.on("input_display", [&](const helper::Request& r) -> Status {
    // Dereferenced without a check because an input_display request whose event is not an object
    // is refused before dispatch. The value is copied so that it can be compared after the loop
    // has ended.
    event_seen = *r.event;
    return {};
  });
  // The quotes and the slash in the message must survive being written as JSON: the parsed reply
  // has to hold the very same text.
  handlers.on("list", [](const helper::Request&) -> Status { return fail("capture failed: no/such \"window\""); });
  // This handler writes its reply itself and returns success, to which the loop must add nothing.
  handlers.on("grab_display", [](const helper::Request&) -> Status {
    helper::emit_line(nlohmann::ordered_json{{"type", "frame-ish"}});
    return {};
  });
  const auto replies = headers(serve_input(
      "{\"cmd\":\"input_display\",\"event\":{\"kind\":\"move\"}}\n{\"cmd\":\"list\"}\n{\"cmd\":\"grab_display\"}\n",
      handlers));
  EXPECT_EQ(event_seen, json({{"kind", "move"}}));
  // Three requests but two replies: input_display succeeded, and success alone is not answered.
  EXPECT_EQ(replies, (std::vector<json>{error_reply("capture failed: no/such \"window\""), {{"type", "frame-ish"}}}));
}

// The id is turned into text once, and both the handler and the failure reply get that text: 42
// becomes "42", NUL characters are dropped so that a\0b\0 becomes "ab", a missing id becomes the
// empty text, and a long one is cut to 256 characters.
TEST(ServeDispatch, SemanticFailuresCarryTheNormalisedRequestId) {
  const std::string id300(300, 'a');
  const struct {
    const char* member;  // the request_id member as written in the request, or "" for none
    std::string expected;
  } cases[] = {
      {"42", "42"}, {"4.5", "4.5"}, {"\"abc\"", "abc"}, {"\"a\\u0000b\\u0000\"", "ab"}, {"", ""},
  };
  std::vector<std::string> passed;
  helper::Handlers handlers;
  handlers.on("semantic_snapshot", [&](const helper::Request& r) -> Status {
    passed.push_back(r.request_id);
    // The length of 7 keeps the NUL inside the message, where a C string would stop at "win". The
    // reply must drop it and read "window", so reasons are stripped of NULs as ids are.
    return fail(std::string("win\0dow", 7));
  });
  for (const auto& c : cases) {
    passed.clear();
    // The first character decides: for the "" row it is the terminator, so the request is sent
    // without any request_id.
    const std::string member = *c.member ? std::string(",\"request_id\":") + c.member : "";
    const auto replies = headers(serve_input("{\"cmd\":\"semantic_snapshot\"" + member + "}\n", handlers));
    ASSERT_EQ(replies.size(), 1u) << c.member;
    EXPECT_EQ(replies[0]["request_id"], c.expected) << c.member;
    EXPECT_EQ(replies[0]["reason"], "window") << c.member;
    EXPECT_EQ(passed, std::vector<std::string>{c.expected}) << c.member;
  }
  passed.clear();
  const auto replies =
      headers(serve_input("{\"cmd\":\"semantic_snapshot\",\"request_id\":\"" + id300 + "\"}\n", handlers));
  // 300 characters go in and 256 come out, in the reply and, as the next check shows, in what the
  // handler is passed.
  EXPECT_EQ(replies.at(0)["request_id"], std::string(256, 'a'));
  EXPECT_EQ(passed, std::vector<std::string>{std::string(256, 'a')});

  // A request nested far deeper than any stack is refused before it is built, and the loop goes on.
  const std::size_t depth = 1000000;
  const auto deep = headers(serve_input("{\"cmd\":\"semantic_action\",\"request_id\":" + std::string(depth, '[') +
                                        std::string(depth, ']') + "}\n{\"cmd\":\"ping\"}\n"));
  ASSERT_EQ(deep.size(), 2u);
  // A plain error and not a semantic_status, although the line names semantic_action: a line the
  // reader refuses is no request, so its command does not count.
  EXPECT_EQ(deep[0]["type"], "error");
  EXPECT_EQ(deep[0]["error"], "bad request");
  EXPECT_EQ(deep[1], kPong);
}

// True and any number other than zero ask the user; false, zero, null, a text (even "true"), an
// array or no member at all only look up the present state.
TEST(ServePermissions, RequestOnlyWhenTheFlagRuleSaysSo) {
  const struct {
    const char* request;  // the "request" member, or "" for none
    bool asks;
  } cases[] = {
      {"true", true}, {"1", true},         {"2.5", true},   {"-1", true},   {"false", false},
      {"0", false},   {"\"true\"", false}, {"null", false}, {"[1]", false}, {"", false},
  };
  for (const auto& c : cases) {
    // Accessibility is the odd one out, so the replies true, false, true also show that each
    // command reports its own permission and not a neighbour's.
    helper_test::FakePermissions fake;
    fake.screen = true;
    fake.accessibility = false;
    fake.input_monitoring = true;
    helper::Handlers handlers;
    // A plain pointer to a local; the fake is declared before the handlers and so outlives them.
    handlers.permissions = &fake;
    const std::string member = *c.request ? std::string(",\"request\":") + c.request : "";
    const auto replies = headers(serve_input("{\"cmd\":\"permission\"" + member + "}\n{\"cmd\":\"axpermission\"" +
                                                 member + "}\n{\"cmd\":\"watch_permission\"" + member + "}\n",
                                             handlers));
    // The whole call list is compared, so each command has to make exactly one call: a request
    // must not be preceded by a lookup, and a lookup must never turn into a request.
    const std::vector<std::string> expected_calls =
        c.asks
            ? std::vector<std::string>{"request_screen_capture", "request_accessibility_trust",
                                       "request_input_monitoring"}
            : std::vector<std::string>{"screen_capture_granted", "accessibility_trusted", "input_monitoring_granted"};
    EXPECT_EQ(fake.calls, expected_calls) << c.request;
    EXPECT_EQ(replies, (std::vector<json>{{{"type", "permission"}, {"granted", true}},
                                          {{"type", "permission"}, {"granted", false}},
                                          {{"type", "permission"}, {"granted", true}}}))
        << c.request;
  }
}

TEST(ServeWatch, OneWatchAtATimeStoppedByRequestOrEndOfInput) {
  // Holds on to the watches after the loop has let go of them, so that their recorded events can
  // be read at the end.
  std::vector<std::shared_ptr<helper_test::FakeWatch>> made;
  helper::Handlers handlers;
  handlers.make_watch = [&]() -> Result<std::shared_ptr<helper::ActivityWatch>> {
    made.push_back(std::make_shared<helper_test::FakeWatch>());
    return made.back();
  };
  const auto replies = headers(serve_input(
      "{\"cmd\":\"start_watch\"}\n{\"cmd\":\"start_watch\"}\n{\"cmd\":\"stop_watch\"}\n{\"cmd\":\"stop_watch\"}\n"
      "{\"cmd\":\"start_watch\"}\n",
      handlers));
  // Three start_watch requests but two watches: the second request is refused while the first
  // watch runs, before make_watch is called. Stopping frees the slot for the third.
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0]->events, (std::vector<std::string>{"start", "stop:stop_watch"}));
  EXPECT_EQ(made[1]->events, (std::vector<std::string>{"start", "stop:stdin_closed"}));
  // Six replies to five requests: the last has no request behind it but comes from the end of
  // input, which stops the watch still running and gives stdin_closed as the reason.
  EXPECT_EQ(replies, (std::vector<json>{{{"type", "watch_started"}},
                                        error_reply("start_watch: watch already running"),
                                        {{"type", "watch_stopped"}, {"reason", "stop_watch"}},
                                        {{"type", "watch_stopped"}, {"reason", "not_running"}},
                                        {{"type", "watch_started"}},
                                        {{"type", "watch_stopped"}, {"reason", "stdin_closed"}}}));
}

TEST(ServeCast, KeyframeAndCodecSwitchAddressTheActiveCast) {
  helper_test::OutputCapture capture;
  // Serves only as an identity here: the handlers store the pointer and never call the cast, so it
  // can be built with null parts.
  auto cast = std::make_shared<helper::DisplayCast>(nullptr, helper::CastCodec::h264, nullptr, nullptr, nullptr,
                                                    nullptr, 60, 64, 48);
  // The slot belongs to the capture's state, so it has to be filled before serving, and the input
  // must be served with this same capture for the loop to find the cast.
  capture.state().g_activeCast.set(cast);
  std::vector<std::shared_ptr<helper::DisplayCast>> keyframes;
  std::shared_ptr<helper::DisplayCast> switched;
  helper::Handlers handlers;
  handlers.on("keyframe", [&](const helper::Request& r) -> Status {
    keyframes.push_back(r.cast);
    // A failed keyframe is dropped, just like one without a cast; this text must not turn up among
    // the replies.
    return fail("never answered");
  });
  handlers.on("switch_codec", [&](const helper::Request& r) -> Status {
    switched = r.cast;
    return fail("unsupported codec: vp9");
  });
  const auto replies = headers(helper_test::serve_input(
      capture, "{\"cmd\":\"keyframe\"}\n{\"cmd\":\"keyframe\"}\n{\"cmd\":\"switch_codec\",\"codec\":\"vp9\"}\n",
      handlers));
  EXPECT_EQ(keyframes, (std::vector<std::shared_ptr<helper::DisplayCast>>{cast, cast}));
  EXPECT_EQ(switched, cast);
  // One reply to three requests: the codec switch reports its failure, the two keyframes do not.
  EXPECT_EQ(replies, std::vector<json>{error_reply("unsupported codec: vp9")});
  EXPECT_EQ(capture.state().g_activeCast.get(), cast);  // end of input leaves a cast running
  // Empties the slot, so that the cast goes with the test's own references, which are destroyed
  // before the capture.
  capture.state().g_activeCast.set(nullptr);
}

// An object reply is written whole, or its failure is answered as an error, also for a command
// whose name begins like a semantic one.
TEST(ServeDispatch, ObjectRepliesAreWrittenWholeOrAnsweredAsErrors) {
  helper::Handlers handlers;
  // object_reply turns a function that returns an object into a handler. Here ok is false and yet
  // the call succeeded: a refusal is an ordinary reply, written as it is and not made into an
  // error.
  handlers.on("control", helper::object_reply([](const helper::Request&) -> Result<nlohmann::ordered_json> {
                return nlohmann::ordered_json{{"type", "control"}, {"ok", false}, {"refused", true}};
              }));
  // Makes the same handler return an object on its first call and fail on its second, so both
  // outcomes pass through one registration.
  int guarded = 0;
  handlers.on("guarded_semantic_action",
              helper::object_reply([&](const helper::Request&) -> Result<nlohmann::ordered_json> {
                if (guarded++ == 0) return nlohmann::ordered_json{{"type", "guarded_semantic_result"}, {"ok", true}};
                return fail("no desktop");
              }));
  const auto replies = headers(serve_input(
      "{\"cmd\":\"control\"}\n{\"cmd\":\"guarded_semantic_action\"}\n{\"cmd\":\"guarded_semantic_action\"}\n",
      handlers));
  // The last entry is a plain error: guarded_semantic_action does not get the semantic_status form
  // that semantic_action has, so the form cannot be chosen by looking for "semantic" in the name.
  EXPECT_EQ(replies, (std::vector<json>{{{"type", "control"}, {"ok", false}, {"refused", true}},
                                        {{"type", "guarded_semantic_result"}, {"ok", true}},
                                        error_reply("no desktop")}));
}

}  // namespace
