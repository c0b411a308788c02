// The supervisor thread's passes with the fake speech service as the child, and the probe.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "app/voice/voice_runtime.h"
#include "common/fd.h"
#include "tests/app/voice/voice_fixture.h"
#include "tests/support/fake_clock.h"
#include "tests/support/foreign_listener.h"
#include "tests/support/skip.h"
#include "tests/support/wait.h"

namespace {

using namespace voice_test;
namespace vr = voice_runtime;
using namespace std::chrono_literals;

// A listening loopback socket on a free port.
std::pair<fd::Owned, std::uint16_t> listener() {
  fd::Owned s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s.get(), reinterpret_cast<sockaddr*>(&at), sizeof at);
  ::listen(s.get(), 8);
  socklen_t len = sizeof at;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&at), &len);
  return {std::move(s), ntohs(at.sin_port)};
}

std::uint16_t free_port() { return listener().second; }

// Answers one connection with `reply`, sent in pieces `gap` apart, and records what it read.
std::thread answer_once(int listen_fd, std::string reply, std::string* request, std::chrono::milliseconds gap = 0ms,
                        std::size_t piece = 1 << 20) {
  return std::thread([=] {
    const int fd = ::accept(listen_fd, nullptr, nullptr);
    if (fd < 0) return;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (request && n > 0) request->assign(buf, static_cast<std::size_t>(n));
    for (std::size_t at = 0; at < reply.size(); at += piece) {
      if (::send(fd, reply.data() + at, std::min(piece, reply.size() - at), MSG_NOSIGNAL) < 0) break;
      if (gap.count() > 0) std::this_thread::sleep_for(gap);
    }
    ::close(fd);
  });
}

TEST(VoiceProbe, Replies) {
  auto [asr_socket, asr_port] = listener();
  auto [speech_socket, speech_port] = listener();
  vr::ScopedPorts at(vr::Ports{asr_port, speech_port});
  const std::string models = R"({"data":[{"id":"other"},{"id":"customer-asr"}]})";
  const struct {
    bool asr;
    std::string reply;
    std::string model;
    bool ready;
  } cases[] = {
      {true, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + models, "customer-asr", true},
      {true, "HTTP/1.0 200 OK\r\n\r\n" + models + "\n ", "customer-asr", true},
      {true, "HTTP/1.1 204 No Content\r\n\r\n" + models, "customer-asr", false},
      {true, "HTTP/1.1 200 OK\r\n\r\n" + models, "Speech_Model:en.2", false},
      {true, "HTTP/1.1 200 OK\r\n" + models, "customer-asr", false},
      {true, "HTTP/1.1 200 OK\r\n\r\n" + models + "x", "customer-asr", false},
      {false, "HTTP/1.1 200 OK\r\n\r\n{\"ready\":true,\"sample_rate\":24000}", "m", true},
      {false, "HTTP/1.1 200 OK\r\n\r\n{\"ready\":true,\"sample_rate\":24000.0}", "m", false},
      {false, "HTTP/1.1 200 OK\r\n\r\n{\"ready\":1,\"sample_rate\":24000}", "m", false},
  };
  for (const auto& c : cases) {
    // The probe waits half a second for each read: on a loaded machine the answering thread may
    // not run that soon, and the probe rightly says not ready. A good reply is asked for again, as
    // the supervisor's next pass would; a bad one must fail every time, so once is enough.
    bool ready = false;
    for (int attempt = 0; attempt < (c.ready ? 5 : 1) && !ready; ++attempt) {
      std::string request;
      auto server = answer_once(c.asr ? asr_socket.get() : speech_socket.get(), c.reply, &request);
      ready = vr::probe(c.asr ? asr_port : speech_port, c.asr ? "/v1/models" : "/health", "tok", c.model);
      server.join();
      EXPECT_EQ(request, std::string("GET ") + (c.asr ? "/v1/models" : "/health") +
                             " HTTP/1.0\r\nHost: localhost\r\nAuthorization: Bearer tok\r\nConnection: close\r\n\r\n");
    }
    EXPECT_EQ(ready, c.ready) << c.reply;
  }
  EXPECT_FALSE(vr::probe(free_port(), "/health", "tok", "m")) << "nobody listening";
}

// A healthy answer that arrives only long after the probe's few seconds: a probe that waited for
// it would say ready. Ahead of the body, spaces (which JSON allows) trickle one every 50 ms, each
// well within the probe's half a second per read, so only the probe's overall limit stops it.
TEST(VoiceProbe, TricklingPeerCannotHoldTheProbe) {
  auto [socket, port] = listener();
  vr::ScopedPorts at(vr::Ports{free_port(), port});
  const std::string healthy =
      "HTTP/1.1 200 OK\r\n\r\n" + std::string(300, ' ') + R"({"ready":true,"sample_rate":24000})";
  // The same answer at once is ready (asked again on a loaded machine, as in Replies above).
  bool ready = false;
  for (int attempt = 0; attempt < 5 && !ready; ++attempt) {
    auto server = answer_once(socket.get(), healthy, nullptr);
    ready = vr::probe(port, "/health", "tok", "m");
    server.join();
  }
  ASSERT_TRUE(ready) << "the answer is not a healthy one";
  // Trickled, it takes about 18 s in all.
  auto server = answer_once(socket.get(), healthy, nullptr, 50ms, 1);
  EXPECT_FALSE(vr::probe(port, "/health", "tok", "m")) << "the probe read past its limit";
  server.join();  // ends once the probe has gone
}

TEST(VoiceProbe, ListenerOfAnotherUserGetsNoToken) {
  VH_SKIP_UNLESS_ROOT();
  test_support::ForeignListener other;
  ASSERT_NE(other.port(), 0);
  EXPECT_FALSE(vr::probe(other.port(), "/health", "secret-token", "m"));
  EXPECT_EQ(other.received(), 0u) << "not one byte of the request reached the other user";
}

// ---- the supervisor with the fake speech service -------------------------------------------------

class VoiceSupervision : public VoiceTest {
 protected:
  VoiceSupervision() {
    status_ = CellStatus{true, "cell_alpha", 3};
    record_ = record(std::string(64, 'c'));
    const std::string binary = read_text(VH_FAKE_SPEECH_SERVICE);
    make_runtime(voice() / "runtimes" / record_.runtime, "2026.1", nullptr, {{"python/bin/python3", binary}});
    ports_.emplace(vr::Ports{free_port(), free_port()});
    EXPECT_TRUE(vr::save_installation(record_));
    EXPECT_TRUE(vr::write_configuration(config(), record_));
  }

  void scenario(std::string mode) {
    const auto at = vr::ports();
    write_file(voice() / "runtimes" / record_.runtime / "python/bin/speech-scenario.json",
               json{{"asr_port", at.asr}, {"speech_port", at.speech}, {"mode", mode}, {"log", log().string()}}.dump());
  }
  fs::path log() const { return home().parent_path() / "speech.log"; }
  int starts() {
    const std::string text = read_text(log());
    int n = 0;
    for (std::size_t at = 0; (at = text.find("START ", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  std::string state() { return json::parse(read_text(vr::status_path(config())))["state"]; }
  // Passes until the state is `wanted` (the child needs a moment to listen, longer on a loaded
  // machine); false when it never is.
  bool pass_until(vr::VoiceSupervisor& s, const std::string& wanted) {
    return test_support::wait_until(
        [&] {
          s.pass();
          return state() == wanted;
        },
        60s);
  }

  vr::Installation record_;
  std::optional<vr::ScopedPorts> ports_;
};

TEST_F(VoiceSupervision, StartsProbesAndStopsWhenTheCellMigrates) {
  scenario("ready");
  vr::VoiceSupervisor supervisor;
  ASSERT_TRUE(pass_until(supervisor, "ready"));
  ASSERT_TRUE(supervisor.child());
  const std::string started = read_text(log());
  EXPECT_NE(started.find("PATH=/usr/bin:/bin "), std::string::npos);
  EXPECT_NE(started.find("VANTOR_VOICE_CELL_URL=http://127.0.0.1:8787 "), std::string::npos);
  EXPECT_NE(started.find("VANTOR_VOICE_PARENT_PID=" + std::to_string(::getpid())), std::string::npos);
  auto c = config();
  c.migrationMode = "source";
  set_config(c);
  supervisor.pass();
  EXPECT_FALSE(supervisor.child());
  EXPECT_EQ(state(), "stopped");
}

TEST_F(VoiceSupervision, ThreeExitsThenAttentionUntilANewRevision) {
  scenario("exit");
  vr::VoiceSupervisor supervisor;
  // A pass sees an exit only once the child has ended, which load can delay: pass until the
  // supervisor gives up, then a few more passes must start nothing.
  ASSERT_TRUE(pass_until(supervisor, "needs_attention"));
  for (int i = 0; i < 3; ++i) {
    supervisor.pass();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(starts(), 3);
  EXPECT_EQ(state(), "needs_attention");
  record_.revision = "22222222-2222-4222-8222-222222222222";
  ASSERT_TRUE(vr::save_installation(record_));
  ASSERT_TRUE(vr::write_configuration(config(), record_));
  supervisor.pass();
  // The child writes its start line itself, which load can delay.
  test_support::wait_until([&] { return starts() >= 4; }, 60s);
  EXPECT_EQ(starts(), 4) << "a new revision starts it again";
}

TEST_F(VoiceSupervision, ChildIgnoringTermIsKilledAfterSevenSeconds) {
  scenario("ignore_term");
  vr::VoiceSupervisor supervisor;
  ASSERT_TRUE(pass_until(supervisor, "ready"));
  const pid_t pid = *supervisor.child();
  clocks::FakeClock clock;
  clocks::ScopedClock scoped(clock);
  supervisor.stop();
  std::chrono::nanoseconds waited{0};
  for (auto s : clock.sleeps()) waited += s;
  EXPECT_EQ(waited, 7s);
  EXPECT_FALSE(supervisor.child());
  EXPECT_NE(::kill(pid, 0), 0) << "killed and reaped";
}

TEST_F(VoiceSupervision, UnacceptedTokenOrRateIsNotReady) {
  const struct {
    const char* mode;
    std::string refused;  // the request whose answer the probe must not accept
  } cases[] = {{"unauthorized", "GET /v1/models "}, {"float_rate", "GET /health "}};
  for (const auto& c : cases) {
    scenario(c.mode);
    const std::size_t before = read_text(log()).size();
    vr::VoiceSupervisor supervisor;
    // Until the child has answered that request (it logs it first), then once more: a probe that
    // accepted the answer would have made it ready by now.
    EXPECT_TRUE(test_support::wait_until(
        [&] {
          supervisor.pass();
          return read_text(log()).find(c.refused, before) != std::string::npos;
        },
        60s))
        << c.mode;
    supervisor.pass();
    EXPECT_EQ(state(), "starting") << c.mode;
  }
}

}  // namespace
