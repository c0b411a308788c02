// The procedure-learning commands against the fake host service, and narration clips transcribed
// by a loopback recognition service.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "app/voice/apprentice.h"
#include "app/voice/voice_runtime.h"
#include "common/fd.h"
#include "tests/app/voice/voice_fixture.h"
#include "tests/fakes/host_service.h"
#include "tests/support/foreign_listener.h"
#include "tests/support/skip.h"

#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace voice_test;
namespace vr = voice_runtime;
namespace ap = apprentice;
using fakes::HostServiceReply;
using namespace std::chrono_literals;

// Standard base64 with padding.
std::string base64(std::string_view bytes) {
  // Each group of three bytes becomes four characters of six bits: "RIF" is 0x524946, which splits
  // into 20, 36, 37 and 6 and gives "UklG".
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size so that inputs shorter than three bytes skip the loop without an
  // unsigned subtraction wrapping.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], abc[v & 63]};
  }
  // One byte left over fills two characters: 0x01 gives "AQ==".
  if (bytes.size() - i == 1) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {abc[v >> 18], abc[(v >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    // Two bytes left over fill three characters: 0x01 0x01 gives "AQE=".
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], '='};
  }
  return out;
}

// A recognition service on a free loopback port that answers each request with the next reply and
// keeps the requests it read.
class AsrService {
 public:
  // Port 0 is bound, so the kernel chooses the port and getsockname reads it back. The thread
  // starts last, when the socket and port_ are set. It serves one connection at a time and sends
  // the same reply_ to each.
  explicit AsrService(std::string reply) : reply_(std::move(reply)) {
    socket_ = fd::Owned(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::listen(socket_.get(), 8);
    socklen_t len = sizeof at;
    ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&at), &len);
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept(socket_.get(), nullptr, nullptr);
        // accept fails once the destructor shuts the listener down, which is how the thread ends.
        if (fd < 0) return;
        std::string in;
        char buf[65536];
        // npos means that the end of the headers has not been seen yet, so the total length is
        // still unknown.
        std::size_t want = std::string::npos;
        while (want == std::string::npos || in.size() < want) {
          const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          in.append(buf, static_cast<std::size_t>(n));
          const auto head = in.find("\r\n\r\n");
          if (head != std::string::npos && want == std::string::npos) {
            const auto cl = in.find("Content-Length: ");
            // The total is the headers, the four bytes of the blank line and the declared body:
            // headers of 100 bytes with Content-Length 50 make 154. The 16 skipped characters are
            // the header's name, colon and space. Without that header the body counts as empty.
            want = head + 4 + (cl != std::string::npos ? std::stoul(in.substr(cl + 16)) : 0);
          }
        }
        {
          // The request is stored before the reply goes out, so a client that has its answer can
          // rely on requests() holding it.
          std::lock_guard lock(mutex_);
          requests_.push_back(in);
        }
        (void)!::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        ::close(fd);
      }
    });
  }
  // The shutdown wakes a thread blocked in accept; without it the join would wait forever. The
  // socket itself is closed later, when the members are destroyed.
  ~AsrService() {
    ::shutdown(socket_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::string reply_;
  fd::Owned socket_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// The length is computed from the body, so a client can tell where the reply ends, and
// "Connection: close" matches the service closing after one answer.
std::string http_json(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Fixture for the tests below. The constructor lets every narration post succeed, and a test that
// needs a refusal registers the same route again with another reply.
class Apprentice : public VoiceTest {
 protected:
  Apprentice() { service.on("POST", "/apprentice/narration", HostServiceReply::json(200, "{}")); }
  // An enabled voice installation for the cell, with its configuration.
  void voice_installed() {
    ASSERT_TRUE(vr::save_installation(record()));
    ASSERT_TRUE(vr::write_configuration(config(), record()));
  }
  // Picks the narration posts out of all recorded requests, so a test can compare just their
  // bodies, in the order the service lists them.
  std::vector<std::string> narration_bodies() {
    std::vector<std::string> out;
    for (const auto& r : service.requests())
      if (r.path == "/apprentice/narration") out.push_back(r.body);
    return out;
  }
  // Returns exactly `size` bytes: the RIFF mark and then filler, with no real audio. `size` must
  // be at least 4, or the unsigned subtraction wraps around.
  std::string clip(std::size_t size = 96044) {
    std::string wav = "RIFF" + std::string(size - 4, '\x01');
    return wav;
  }

  fakes::FakeHostService service;
};

// Actions are matched exactly, so "Start" fails. "transcript" is refused here too, although
// apprentice_narration_clip posts that very action itself.
TEST_F(Apprentice, NarrationActions) {
  for (const char* action : {"Start", "", "transcript"}) {
    auto sent = ap::apprentice_narration("l", action);
    ASSERT_FALSE(sent) << action;
    EXPECT_EQ(sent.error(), "Invalid narration action");
  }
  // The count of zero shows that the action is checked before the service is contacted.
  EXPECT_EQ(service.request_count(), 0u);
  // An empty lesson is no error at this level: it is passed on as it is, together with an empty
  // text.
  ASSERT_TRUE(ap::apprentice_narration("", "stop"));
  EXPECT_EQ(narration_bodies(), std::vector<std::string>{R"({"action":"stop","lesson":"","text":""})"});
  service.on("POST", "/apprentice/narration", HostServiceReply::json(409, "{}"));
  EXPECT_EQ(ap::apprentice_narration("l", "start").error(), "Narration consent or active lesson unavailable");
}

TEST_F(Apprentice, ForwardersAndTheirReplies) {
  // A JSON null is a valid answer and must come back as a value, not as a failure.
  service.on("GET", "/apprentice/run", HostServiceReply::json(200, "null"));
  auto run = ap::apprentice_run_status();
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->is_null());
  service.on("GET", "/apprentice/run", HostServiceReply::json(500, "{}"));
  EXPECT_EQ(ap::apprentice_run_status().error(), "Procedure controls unavailable");

  service.on("POST", "/apprentice/run", HostServiceReply::json(200, R"({"ok":true})"));
  ASSERT_TRUE(ap::apprentice_run_action("r", "1", "approve"));
  // The caller passes only the run, revision and action; the command adds implementations_reviewed
  // itself.
  EXPECT_EQ(service.last_request()->body,
            R"({"action":"approve","implementations_reviewed":true,"revision":"1","run":"r"})");
  // A 200 whose body is not JSON gets a different message from a refusal by status, as the 409
  // below shows with a body that does parse.
  service.on("POST", "/apprentice/run", HostServiceReply::json(200, "nope"));
  EXPECT_EQ(ap::apprentice_run_action("r", "1", "approve").error(), "Invalid procedure response");
  service.on("POST", "/apprentice/run", HostServiceReply::json(409, "{}"));
  EXPECT_EQ(ap::apprentice_run_action("r", "1", "approve").error(), "Procedure changed or consent expired");

  // A 404 and a 503 are answers here, not errors: the first becomes "unsupported", the second
  // "connected": false. The 503 keeps the service's error only when it is a string, so both "down"
  // and {"error":5} fall back to agent_not_connected. A 500 fails with the status and body in its
  // message.
  const struct {
    int status;
    std::string body;
    std::string reply;  // empty: fails
    std::string error;
  } lessons[] = {
      {200, R"({"ok":true,"lessons":[]})", R"({"lessons":[],"ok":true})", ""},
      {404, "", R"({"ok":false,"unsupported":true})", ""},
      {503, R"({"error":"agent_busy"})", R"({"connected":false,"error":"agent_busy","ok":false})", ""},
      {503, "down", R"({"connected":false,"error":"agent_not_connected","ok":false})", ""},
      {503, R"({"error":5})", R"({"connected":false,"error":"agent_not_connected","ok":false})", ""},
      {500, "boom", "", "daemon /apprentice/lessons -> 500: boom"},
  };
  for (const auto& c : lessons) {
    service.on("GET", "/apprentice/lessons", HostServiceReply::json(static_cast<std::uint16_t>(c.status), c.body));
    auto got = ap::apprentice_lessons();
    if (c.reply.empty()) {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error(), c.error);
    } else {
      ASSERT_TRUE(got) << c.body;
      // The comparison is of text, and dump writes the keys sorted, so "lessons" precedes "ok"
      // although the service sent them the other way round.
      EXPECT_EQ(got->dump(), c.reply);
    }
  }

  service.on("POST", "/apprentice/forget", HostServiceReply::json(200, ""));
  auto forgot = ap::apprentice_forget();
  ASSERT_FALSE(forgot) << "an empty body is no JSON";
  EXPECT_FALSE(forgot.error().empty());
}

// Covers both sides of the length limit, 80 and 81 characters, and the empty id. The id becomes
// part of the request path, where a slash would address another route.
TEST_F(Apprentice, LessonIdsAreCheckedBeforeAnythingIsSent) {
  const std::string longest(80, 'a');
  service.on("POST", "/apprentice/lessons/" + longest + "/discard", HostServiceReply::json(200, R"({"ok":true})"));
  EXPECT_TRUE(ap::apprentice_discard_lesson(longest));
  // Taken after the accepted call, so an equal count at the end means that no refused id caused a
  // request.
  const std::size_t sent = service.request_count();
  // The last id holds a two-byte UTF-8 letter, which shows that only ASCII letters count as
  // letters.
  for (const std::string& bad : {std::string(81, 'a'), std::string(), std::string("a b"), std::string("a/b"),
                                 std::string("a.b"), std::string("le\xc3\xa7on")}) {
    auto refused = ap::apprentice_discard_lesson(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), "lesson id must be 1 to 80 letters, digits, ':', '_' or '-'");
  }
  EXPECT_EQ(service.request_count(), sent);
  // A colon is allowed and appears unescaped in the path, both in the route registered here and in
  // the error message.
  service.on("POST", "/apprentice/lessons/x:1/discard", HostServiceReply::json(410, "gone"));
  EXPECT_EQ(ap::apprentice_discard_lesson("x:1").error(), "daemon /apprentice/lessons/x:1/discard -> 410: gone");
}

// With the service stopped, all three commands must return the same text, so the first error is
// kept and the others are compared with it.
TEST_F(Apprentice, StoppedHostServiceGivesTheClientsMessage) {
  service.stop();
  const std::string unreachable = ap::apprentice_run_status().error();
  EXPECT_NE(unreachable.find("host daemon not reachable"), std::string::npos) << unreachable;
  EXPECT_EQ(ap::apprentice_lessons().error(), unreachable);
  EXPECT_EQ(ap::apprentice_forget().error(), unreachable);
}

// The reply is held back, so the call can end only by its own time limit. If it had none, the test
// would hang instead of failing.
TEST_F(Apprentice, HungHostServiceEndsAfterTheLimit) {
  service.on("GET", "/apprentice/lessons", HostServiceReply::hold());
  auto lessons = ap::apprentice_lessons();
  ASSERT_FALSE(lessons) << "a hung service does not keep the poll forever";
}

TEST_F(Apprentice, NarrationClipIsTranscribedLocally) {
  voice_installed();
  // Three things at once: a 201 counts as success, the extra "other" key is ignored, and the
  // transcript is longer than what may be passed on.
  AsrService asr(http_json(201, R"({"text":")" + std::string(2500, 'x') + "\u00e9" + R"(","other":1})"));
  vr::ScopedPorts at(vr::Ports{asr.port(), 1});
  // The default clip is larger than the 65536-byte buffer of AsrService, so the request takes more
  // than one read.
  const std::string wav = clip();
  ASSERT_TRUE(ap::apprentice_narration_clip("lesson-1", base64(wav)));
  const auto bodies = narration_bodies();
  // One clip leads to two posts: the first, with empty text, asks whether narration is allowed,
  // and the second carries the transcript.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], R"({"action":"transcript","lesson":"lesson-1","text":""})");
  // Of the 2501 characters recognised, the first 2000 are forwarded and the rest is dropped
  // without an error.
  EXPECT_EQ(bodies[1], R"({"action":"transcript","lesson":"lesson-1","text":")" + std::string(2000, 'x') + R"("})");
  const auto requests = asr.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& r = requests[0];
  // The token is read from the written configuration, so the test follows whatever value is stored
  // there.
  const auto token = json::parse(read_text(vr::config_path(config())))["credentials"]["VANTOR_LOCAL_ASR_TOKEN"];
  EXPECT_TRUE(r.starts_with("POST /v1/audio/transcriptions HTTP/1.1\r\n"));
  EXPECT_NE(r.find("\r\nAuthorization: Bearer " + token.get<std::string>() + "\r\n"), std::string::npos);
  EXPECT_NE(r.find("\r\nContent-Type: multipart/form-data; boundary=vantor-apprentice-local-audio\r\n"),
            std::string::npos);
  const std::string body = r.substr(r.find("\r\n\r\n") + 4);
  // The whole body is compared, so part order, line ends and the closing boundary with its two
  // extra dashes all matter. The file part holds the decoded bytes, not the base64 text.
  EXPECT_EQ(
      body,
      "--vantor-apprentice-local-audio\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\ncustomer-asr\r\n"
      "--vantor-apprentice-local-audio\r\nContent-Disposition: form-data; name=\"response_format\"\r\n\r\njson\r\n"
      "--vantor-apprentice-local-audio\r\nContent-Disposition: form-data; name=\"file\"; "
      "filename=\"lesson.wav\"\r\nContent-Type: audio/wav\r\n\r\n" +
          wav + "\r\n--vantor-apprentice-local-audio--\r\n");
}

TEST_F(Apprentice, NarrationClipRefusals) {
  voice_installed();
  AsrService asr(http_json(200, R"({"text":"hi"})"));
  vr::ScopedPorts at(vr::Ports{asr.port(), 1});
  // Each clip breaks one rule. 44 bytes encode to 60 characters, so the cut to 58 is no multiple
  // of four. 43 bytes are one too few. 600001 bytes encode to 800004 characters, where 600000
  // would make 800000. "RIFX" is long enough but has the wrong mark. 45 bytes encode without
  // padding, so the last case differs only in '-' and '_', which standard base64 does not have.
  const struct {
    std::string clip;
    std::string error;
  } cases[] = {
      {std::string(800001, 'A'), "Narration clip too large"},
      {base64(clip(44)).substr(0, 58), "Invalid narration audio"},  // padding left off
      {base64(clip(43)), "Invalid narration audio"},
      {base64(clip(600001)), "Narration clip too large"},
      {base64("RIFX" + std::string(60, 'a')), "Invalid narration audio"},
      {"-_" + base64(clip(45)).substr(2), "Invalid narration audio"},
  };
  for (const auto& c : cases) {
    auto sent = ap::apprentice_narration_clip("l", c.clip);
    ASSERT_FALSE(sent) << c.clip.substr(0, 20);
    EXPECT_EQ(sent.error(), c.error) << c.clip.size();
  }
  // None of the refused clips reached the speech service; the next call, with a valid clip, shows
  // that the setup itself works.
  EXPECT_TRUE(asr.requests().empty());
  EXPECT_TRUE(ap::apprentice_narration_clip("l", base64(clip(44)))) << "44 bytes are enough";

  // The configuration decides where the audio may go.
  json c = json::parse(read_text(vr::config_path(config())));
  // This address is loopback as well, yet it is refused: being on this computer is not enough.
  c["asr"]["url"] = "http://127.0.0.1:8798/";
  write_file(vr::config_path(config()), c.dump());
  EXPECT_EQ(ap::apprentice_narration_clip("l", base64(clip(44))).error(),
            "Narration requires this computer's local speech service");

  // Both the consent and the configuration are now missing. The consent error wins, which shows
  // that the narration post comes before the configuration is read.
  service.on("POST", "/apprentice/narration", HostServiceReply::json(403, "{}"));
  fs::remove(vr::config_path(config()));
  EXPECT_EQ(ap::apprentice_narration_clip("l", base64(clip(44))).error(),
            "Narration consent or active lesson unavailable");
}

// Calls the transcription directly, without the narration posts. The 401 carries a usable
// transcript, so its failure comes from the status alone.
TEST_F(Apprentice, TranscriptionFailures) {
  voice_installed();
  const struct {
    std::string reply;
    std::string error;
  } cases[] = {
      {http_json(401, R"({"text":"hi"})"), "Local transcription failed"},
      {http_json(200, "not json"), "Invalid transcript"},
      {http_json(200, R"({"text":5})"), "Invalid transcript"},
      {http_json(200, R"({"text":")" + std::string(63990, 'x') + R"("})"), "Transcript too large"},
  };
  for (const auto& c : cases) {
    // Each case gets its own service. `at` is declared after it and so goes first, before the port
    // it names is closed.
    AsrService asr(c.reply);
    vr::ScopedPorts at(vr::Ports{asr.port(), 1});
    EXPECT_EQ(vr::apprentice_transcribe(base64(clip(44))).error(), c.error);
  }
  // The limit covers the whole body: the JSON around the text takes 11 bytes, so 63989 characters
  // make exactly 64000, and the 63990 above make 64001.
  AsrService exact(http_json(200, R"({"text":")" + std::string(63989, 'x') + R"("})"));
  vr::ScopedPorts at(vr::Ports{exact.port(), 1});
  EXPECT_TRUE(vr::apprentice_transcribe(base64(clip(44)))) << "64,000 bytes are read";
}

TEST_F(Apprentice, AudioGoesOnlyToAServiceOfThisUser) {
  VH_SKIP_UNLESS_ROOT();
  voice_installed();
  test_support::ForeignListener other;
  ASSERT_NE(other.port(), 0);
  vr::ScopedPorts at(vr::Ports{other.port(), 1});
  EXPECT_EQ(vr::apprentice_transcribe(base64(clip(44))).error(), "Local transcription failed");
  // The error text is the same as for a 401, so only this count shows that the call stopped before
  // sending.
  EXPECT_EQ(other.received(), 0u) << "neither the token nor the audio went out";
}

}  // namespace
