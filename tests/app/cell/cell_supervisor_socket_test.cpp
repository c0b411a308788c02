// The supervisor's control socket as its clients meet it: raw requests and their replies, mode
// changes, and binding over what an earlier run left at the socket path.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <future>

#include "app/cell/cell_supervisor_internal.h"
#include "app/signals/signals.h"
#include "common/clock.h"
#include "common/fd.h"
#include "common/json.h"
#include "tests/app/cell/cell_fixture.h"
#include "tests/fakes/host_lifecycle.h"
#include "tests/support/round_trip.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cell_supervisor::detail::Supervisor;

// Gives back an empty handle when the connection fails, so callers test the result before using
// it. The address starts zeroed and at most `sizeof addr.sun_path - 1` bytes are copied, which
// keeps the path null-terminated; a longer path would be cut short.
fd::Owned connect_to(const fs::path& path) {
  fd::Owned sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return {};
  return sock;
}

// Sends `request`, then closes the sending side when asked.
bool send_all(int sock, const std::string& request, bool half_close) {
  // `send` may accept only part of the bytes, so each round continues from the offset reached. An
  // empty request skips the loop and goes straight to the half-close.
  for (std::size_t sent = 0; sent < request.size();) {
    // With MSG_NOSIGNAL a peer that has already closed shows up as an error return; otherwise
    // SIGPIPE would end the whole test process.
    const ssize_t n = ::send(sock, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  // Shutting only the write side gives the supervisor an end of input while the reply can still
  // come back on the same socket.
  if (half_close) ::shutdown(sock, SHUT_WR);
  return true;
}

// Collects bytes until the peer closes, so it relies on the supervisor ending the connection after
// its reply. A receive error ends the loop in the same way and leaves what had arrived by then.
std::string read_to_end(int sock) {
  std::string reply;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(sock, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  return reply;
}

// `status_line` has no line end, `headers` keeps the one after its last header, and `status` stays
// at its defaults when the body could not be parsed.
struct SupervisorReply {
  std::string status_line;
  std::string headers;
  cell_supervisor::CellSupervisorStatus status;
};

// Splits a reply and checks the parts every reply shares.
SupervisorReply read_reply(const std::string& raw) {
  SupervisorReply r;
  const auto line_end = raw.find("\r\n");
  const auto head_end = raw.find("\r\n\r\n");
  EXPECT_NE(head_end, std::string::npos) << raw;
  // Without this return `head_end + 4` would wrap round to 3 and the body would be cut from the
  // wrong place. The plain texts that `request` returns on failure end here too, shown in the
  // failure message.
  if (head_end == std::string::npos) return r;
  r.status_line = raw.substr(0, line_end);
  // The length reaches two bytes past `head_end`, which keeps the last header's line end. For
  // "A\r\nB: 1\r\n\r\n", `line_end` is 1 and `head_end` is 7, so 6 bytes from offset 3 give "B:
  // 1\r\n".
  r.headers = raw.substr(line_end + 2, head_end - line_end);
  const std::string body = raw.substr(head_end + 4);
  // The whole block is compared, so an extra, missing or reordered header fails. The length is
  // worked out from the bytes received, which also catches a body that was cut off.
  EXPECT_EQ(r.headers, "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n");
  auto status = cell_supervisor::status_from_json(body);
  EXPECT_TRUE(status) << body;
  if (status) r.status = *status;
  return r;
}

// Tests here drive the supervisor by calling `pass()` on their own thread. Between passes nothing
// serves the socket, so a client that waits for an answer must leave this thread free to run them.
class ControlSocket : public cell_test::CellTest {
 protected:
  // The supervisor's signals go out on a worker that ends before this fixture's files go.
  void TearDown() override { signals::reset_for_tests(); }

  // Without a runtime the supervisor still starts and serves its socket, but it has no Cell to
  // launch. That is enough for tests that look only at requests and replies.
  Supervisor start(const cell_supervisor::CellSupervisorConfig& c, bool with_runtime) {
    install(c);
    if (with_runtime) fakes::link_cell_runtime(cells(), "current", fakes::write_cell_runtime(cells(), "r1"));
    auto s = Supervisor::start(config_file());
    EXPECT_TRUE(s) << s.error();
    return std::move(*s);
  }

  // One request, sent from another thread while the loop runs its passes. The passes stop at the
  // one that answered, so the state a reply shows is still the supervisor's when it is compared:
  // one pass more would already carry out a restart it asked for.
  std::string request(Supervisor& s, const std::string& bytes, bool half_close = false) {
    // The connection succeeds before any pass runs, because the kernel queues it on the listening
    // socket until it is accepted.
    auto sock = connect_to(cells() / "supervisor.sock");
    if (!sock) return "no connection";
    // A large request can fill the socket buffer and block the sender until the supervisor reads,
    // and it reads only in `pass()` on this thread. The lambda borrows `sock` and `bytes`, so the
    // future must finish before this method returns.
    auto sent = std::async(std::launch::async, [&] { return send_all(sock.get(), bytes, half_close); });
    // The zero timeout makes this a check, not a wait: no answer yet means another pass. A
    // connection closed without a reply also makes the socket readable and ends the loop.
    for (pollfd answered{sock.get(), POLLIN, 0}; ::poll(&answered, 1, 0) <= 0;) {
      auto passed = s.pass();
      EXPECT_TRUE(passed) << passed.error();
      clocks::current().sleep_for(200ms);
    }
    if (!sent.get()) return "write failed";
    return read_to_end(sock.get());
  }

  // Checks `done` before the first pass, so a condition that already holds costs no pass. The
  // limit of 2000 passes with 200 ms pauses is 400 s on the current clock. A failed ASSERT leaves
  // only this helper; the calling test goes on.
  void run_until(Supervisor& s, const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) {
      ASSERT_TRUE(s.pass());
      clocks::current().sleep_for(200ms);
    }
    ASSERT_TRUE(done());
  }

  std::uint16_t port_ = fakes::free_loopback_port();
  fakes::QuickClock clock_;
  // Must be declared after `clock_`: members are built in order and destroyed in reverse, so the
  // clock exists before it is installed and outlives its use.
  clocks::ScopedClock scoped_clock_{clock_};
};

TEST(SupervisorStatusRecord, EveryMemberRoundTripsAndAChildNotRunningMayBeNullOrAbsent) {
  using cell_supervisor::CellSupervisorStatus;
  // The two lambdas pair the writer with the reader. `customerId` is negative because it is read
  // as a signed 64-bit number, while `childPid` is an unsigned 32-bit one.
  test_support::expect_every_member_round_trips(
      CellSupervisorStatus{.schema = 2,
                           .supervisorRevision = "sv",
                           .state = "ready",
                           .cellId = "cell_1",
                           .customerId = -7,
                           .generation = 3,
                           .runtimeRelease = "cell-1",
                           .coordinatorRevision = "rev",
                           .runtimePath = "/runtime",
                           .childPid = 42,
                           .ready = true,
                           .usingPreviousRuntime = true,
                           .consecutiveFailures = 4,
                           .detail = "d",
                           .updatedAt = 5},
      [](const CellSupervisorStatus& s) { return json_text::to_compact(cell_supervisor::status_to_json(s)); },
      [](const std::string& text) { return cell_supervisor::status_from_json(text); });

  // The steps below change this one object in turn, so each depends on what the step before it
  // left.
  auto object = cell_supervisor::status_to_json(CellSupervisorStatus{.childPid = 9});
  object["childPid"] = nullptr;
  EXPECT_EQ(cell_supervisor::status_from_json(object.dump())->childPid, std::nullopt);
  object.erase("childPid");
  EXPECT_EQ(cell_supervisor::status_from_json(object.dump())->childPid, std::nullopt);
  // 4294967296 is 2^32, one more than the largest u32.
  object["childPid"] = 4294967296ull;
  EXPECT_EQ(cell_supervisor::status_from_json(object.dump()).error(),
            "invalid value: integer `4294967296`, expected u32 for `childPid`");
  // Puts `childPid` back in range, so that `customerId` is the only bad member in the next check.
  // Its value, 2^63, is one more than the largest i64.
  object["childPid"] = 1;
  object["customerId"] = 9223372036854775808ull;
  EXPECT_EQ(cell_supervisor::status_from_json(object.dump()).error(),
            "invalid value: integer `9223372036854775808`, expected i64 for `customerId`");
  EXPECT_EQ(cell_supervisor::status_from_json("[]").error(),
            "invalid type: sequence, expected struct CellSupervisorStatus");
}

TEST_F(ControlSocket, RawRequestsGetTheirCodeAndTheStatusAsItIsAfterwards) {
  auto s = start(cell_test::valid_config(home(), port_), /*with_runtime=*/false);
  // Method and path must match exactly, while the end of input can stand in for the line end. The
  // padded request never sends its blank line and never closes, yet gets 200, so the answer does
  // not wait for the end of the headers. The restart comes last because it changes the state the
  // other cases share.
  const struct {
    const char* name;
    std::string bytes;
    bool half_close;
    std::string status_line;
    std::string state_after;  // empty: unchanged
  } cases[] = {
      {"status", "GET /status HTTP/1.0\r\nHost: x\r\n\r\n", false, "HTTP/1.0 200 OK", ""},
      {"lower-case method", "get /status HTTP/1.0\r\n\r\n", false, "HTTP/1.0 400 Bad Request", ""},
      {"trailing slash", "GET /status/ HTTP/1.0\r\n\r\n", false, "HTTP/1.0 400 Bad Request", ""},
      {"query", "GET /status?full=1 HTTP/1.0\r\n\r\n", false, "HTTP/1.0 400 Bad Request", ""},
      {"root", "GET / HTTP/1.0\r\n\r\n", false, "HTTP/1.0 400 Bad Request", ""},
      {"one word", "GET\r\n\r\n", false, "HTTP/1.0 400 Bad Request", ""},
      {"nothing, then closed", "", true, "HTTP/1.0 400 Bad Request", ""},
      {"no line end, then closed", "GET /status", true, "HTTP/1.0 200 OK", ""},
      {"bad UTF-8", "GET /status\xff HTTP/1.0\r\n\r\n", false, "HTTP/1.0 400 Bad Request", ""},
      {"over 16 KiB of headers", "GET /status HTTP/1.0\r\nX-Pad: " + std::string(20000, 'a'), false, "HTTP/1.0 200 OK",
       ""},
      {"health while not ready", "GET /healthz HTTP/1.0\r\n\r\n", false, "HTTP/1.0 503 Service Unavailable", ""},
      {"POST of status", "POST /status HTTP/1.0\r\n\r\n", false, "HTTP/1.0 400 Bad Request", ""},
      {"restart", "POST /restart HTTP/1.0\r\n\r\n", false, "HTTP/1.0 200 OK", "restarting"},
  };
  for (const auto& c : cases) {
    const auto reply = read_reply(request(s, c.bytes, c.half_close));
    EXPECT_EQ(reply.status_line, c.status_line) << c.name;
    // No runtime was installed, so no child can exist, whatever the request.
    EXPECT_FALSE(reply.status.childPid) << c.name;
    if (!c.state_after.empty()) {
      EXPECT_EQ(reply.status.state, c.state_after) << c.name;
      EXPECT_EQ(reply.status.detail, "") << c.name;
    }
    // Refused requests carry the full status too. The comparison holds because `request` runs no
    // further pass after the one that answered.
    EXPECT_EQ(reply.status, s.status()) << c.name;
  }
}

TEST_F(ControlSocket, SilentClientIsAnsweredBadRequestAfterTwoSeconds) {
  auto s = start(cell_test::valid_config(home(), port_), false);
  auto client = connect_to(cells() / "supervisor.sock");
  ASSERT_TRUE(client);
  // The real clock is used here, not the fixture's, because the supervisor waits on a real socket.
  const auto started = std::chrono::steady_clock::now();
  // One pass accepts the client, waits out its silence and replies, all before it returns. The
  // reply can therefore be read afterwards on this same thread.
  ASSERT_TRUE(s.pass());
  const auto waited = std::chrono::steady_clock::now() - started;
  // The bound sits 100 ms below the two seconds to allow for timer rounding.
  EXPECT_GE(waited, 1900ms);
  std::string reply;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(client.get(), buffer, sizeof buffer, 0)) > 0;)
    reply.append(buffer, static_cast<std::size_t>(n));
  EXPECT_EQ(read_reply(reply).status_line, "HTTP/1.0 400 Bad Request");
}

TEST_F(ControlSocket, ModeChangesRewriteTheConfigurationAndRestartTheCell) {
  auto s = start(cell_test::valid_config(home(), port_), true);
  run_until(s, [&] { return s.status().state == "ready"; });
  EXPECT_EQ(read_reply(request(s, "GET /healthz HTTP/1.0\r\n\r\n")).status_line, "HTTP/1.0 200 OK");

  const auto drained = read_reply(request(s, "POST /drain HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(drained.status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(drained.status.state, "restarting");
  // No pass has run since the reply, so the new configuration is already on disk when the client
  // hears of the change, before the Cell restarts.
  auto stored = cell_supervisor::read_config(config_file());
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->migrationMode, "source");
  EXPECT_FALSE(stored->acceptNewSessions);
  EXPECT_FALSE(stored->acceptAgentTunnels);
  run_until(s, [&] { return s.status().state == "ready"; });
  // The last recorded start is the one made after the drain; its environment shows that the
  // rewritten configuration reached the new Cell.
  auto env = fakes::cell_starts(home()).back().env;
  EXPECT_NE(std::find(env.begin(), env.end(), "CELL_MIGRATION_MODE=source"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "CELL_ACCEPT_NEW_SESSIONS=false"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "CELL_ACCEPT_AGENT_TUNNELS=false"), env.end());

  // The same mode again still rewrites the file and restarts the Cell.
  ASSERT_EQ(read_reply(request(s, "POST /activate HTTP/1.0\r\n\r\n")).status_line, "HTTP/1.0 200 OK");
  run_until(s, [&] { return s.status().state == "ready"; });
  // The first activation sets the text to compare with; the second must reproduce it byte for
  // byte.
  const std::string active = test_support::read_text(config_file());
  ASSERT_EQ(read_reply(request(s, "POST /activate HTTP/1.0\r\n\r\n")).status_line, "HTTP/1.0 200 OK");
  run_until(s, [&] { return s.status().state == "ready"; });
  EXPECT_EQ(test_support::read_text(config_file()), active);
  // The first start, the drain and the two activations make four.
  EXPECT_EQ(fakes::cell_starts(home()).size(), 4u);

  // A refused change: validation fails (the data folder is no longer under HOME's Cell root).
  const auto pid = s.child_pid();
  test_support::TempDir other;
  {
    // HOME points elsewhere for this one request only. It is restored at the end of the block,
    // before the file and the child are checked.
    env::ScopedHome moved(other.path());
    const auto refused = read_reply(request(s, "POST /target HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(refused.status_line, "HTTP/1.0 400 Bad Request");
    // The refusal is reported in `detail` while `state` stays "ready", since the running Cell was
    // not touched.
    EXPECT_EQ(refused.status.detail, "Customer Cell data directory is outside its private root");
    EXPECT_EQ(refused.status.state, "ready");
  }
  EXPECT_EQ(test_support::read_text(config_file()), active);
  EXPECT_EQ(s.child_pid(), pid);
}

TEST_F(ControlSocket, BindsOverAStaleSocketButNeverOverAnotherFile) {
  install(cell_test::valid_config(home(), port_));
  const fs::path path = cells() / "supervisor.sock";
  test_support::write_text(path, "not a socket");
  // Calls the supervisor's own `start`, not the fixture's, which expects success and would hide
  // the error wanted here.
  EXPECT_EQ(Supervisor::start(config_file()).error(), "refusing non-socket supervisor path " + path.string());
  EXPECT_EQ(test_support::read_text(path), "not a socket");

  fs::remove(path);
  {
    auto first = Supervisor::start(config_file());  // its socket file stays when it ends
    ASSERT_TRUE(first);
  }
  // Confirms that the first supervisor left its socket behind; without it the second start would
  // be an ordinary bind to a free path.
  ASSERT_TRUE(fs::is_socket(path));
  auto second = Supervisor::start(config_file());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(test_support::mode_of(path), 0600u);
  // A reply shows that the path now leads to the second supervisor's listener and not to the stale
  // one.
  EXPECT_EQ(read_reply(request(*second, "GET /status HTTP/1.0\r\n\r\n")).status_line, "HTTP/1.0 200 OK");
}

}  // namespace
