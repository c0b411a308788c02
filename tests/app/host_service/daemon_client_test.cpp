#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/host_service/daemon.h"
#include "app/host_service/daemon_install.h"
#include "common/fd.h"
#include "common/files.h"
#include "common/http.h"
#include "common/seam.h"
#include "tests/fakes/host_service.h"
#include "tests/support/skip.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using fakes::FakeHostService;
using fakes::HostServiceReply;
using test_support::TempHomeTest;
namespace fs = std::filesystem;

const std::string kNotRunningEnd = ") \u2014 is it running?";

class DaemonClientTest : public TempHomeTest {};

TEST_F(DaemonClientTest, WritesTheFixedRequestTemplate) {
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"GET", "/healthz", std::nullopt,
       "GET /healthz HTTP/1.0\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n"},
      // An absent and an empty body put the same bytes on the wire.
      {"POST", "/unenrollment", std::nullopt,
       "POST /unenrollment HTTP/1.0\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n"},
      {"POST", "/unenrollment", "",
       "POST /unenrollment HTTP/1.0\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n"},
      // The length counts bytes: one two-byte character is 2.
      {"POST", "/x", "\xC3\xA9",
       "POST /x HTTP/1.0\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
       "Connection: close\r\n\r\n\xC3\xA9"},
      {"GET", "/vms?all=1&x=%20", std::nullopt,
       "GET /vms?all=1&x=%20 HTTP/1.0\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n"},
  };
  FakeHostService service;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    service.on(c.method, c.path, HostServiceReply::json(200, "{}"));
    auto reply = host_daemon::request(c.method, c.path, c.body);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200);
    ASSERT_TRUE(service.last_request());
    EXPECT_EQ(service.last_request()->raw, c.expected);
  }
  // A body larger than any socket buffer is written whole.
  const std::string big(1 << 20, 'a');
  service.on("POST", "/big", HostServiceReply::json(200, big));
  auto reply = host_daemon::request("POST", "/big", big);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(service.last_request()->body, big);
  EXPECT_EQ(reply->body, big);
}

TEST(DaemonReplyParse, StatusAndBodyFromRawReply) {
  struct Case {
    std::string raw;
    std::uint16_t status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n{}", 404, "{}"},
      {"HTTP/1.0 200\r\n\r\nok", 200, "ok"},
      {"HTTP/1.0\r\n\r\nbody", 0, "body"},
      {"HTTP/1.0 +200 OK\r\n\r\n", 200, ""},
      {"HTTP/1.0 -200 OK\r\n\r\n", 0, ""},
      {"HTTP/1.0 65535 OK\r\n\r\n", 65535, ""},
      {"HTTP/1.0 65536 OK\r\n\r\n", 0, ""},
      {"HTTP/1.0 20a OK\r\n\r\n", 0, ""},
      {"HTTP/1.0 + OK\r\n\r\n", 0, ""},
      {"HTTP/1.0 0200 OK\r\n\r\n", 200, ""},
      {"HTTP/1.0 \t 201   Created\r\n\r\n", 201, ""},
      {"HTTP/1.0 201 Created\nX-A: b\r\n\r\nz", 201, "z"},
      // The body is kept as sent: a second separator, leading and trailing space stay.
      {"HTTP/1.0 200 OK\r\n\r\n a\r\n\r\nb \n", 200, " a\r\n\r\nb \n"},
      // Without a separator the whole reply is the body and the status is 0.
      {"HTTP/1.0 200 OK\r\n{\"a\":1}", 0, "HTTP/1.0 200 OK\r\n{\"a\":1}"},
      {"", 0, ""},
      // Invalid bytes become U+FFFD, also in the head.
      {"HTTP/1.0 200 \xFF\r\n\r\na\xFF\xFE"
       "b",
       200,
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const auto reply = host_daemon::parse_reply(c.raw);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
}

TEST_F(DaemonClientTest, ReplyShapesOverTheSocket) {
  FakeHostService service;
  service.on("GET", "/chunked", HostServiceReply::chunked(200, {"{\"a\":", "1}"}));
  service.on("GET", "/closed", HostServiceReply::close_without_reply());
  service.on("GET", "/bytes", HostServiceReply::json(500, "x\xC3("));
  service.on("GET", "/slow", HostServiceReply::json(200, "late").after(std::chrono::milliseconds(50)));
  // It closes in the middle of the head: no separator, so status 0 and everything is the body.
  service.on("GET", "/cut-head", HostServiceReply::raw_bytes("HTTP/1.0 200 OK\r\nContent-Le"));

  const struct {
    const char* path;
    int status;
    std::string body;
  } cases[] = {
      {"/chunked", 200, "5\r\n{\"a\":\r\n2\r\n1}\r\n0\r\n\r\n"},  // kept exactly as sent
      {"/closed", 0, ""},
      {"/bytes", 500, "x\xEF\xBF\xBD("},
      {"/slow", 200, "late"},
      {"/cut-head", 0, "HTTP/1.0 200 OK\r\nContent-Le"},
  };
  for (const auto& c : cases) {
    auto reply = host_daemon::request("GET", c.path);
    ASSERT_TRUE(reply) << c.path << ": " << reply.error();
    EXPECT_EQ(reply->status, c.status) << c.path;
    EXPECT_EQ(reply->body, c.body) << c.path;
  }
}

// A service that closes before the body it announced is complete sent part of a reply: taking it
// as the whole would read a cut (often empty) document as the answer.
TEST_F(DaemonClientTest, AReplyCutShortOfItsAnnouncedBodyIsAShortRead) {
  FakeHostService service;
  const struct {
    const char* path;
    std::string raw;
    std::string outcome;  // the error, or the body of a successful call
  } cases[] = {
      {"/empty", "HTTP/1.0 200 OK\r\nContent-Length: 40\r\n\r\n",
       "error: the reply ended after 0 of the 40 body bytes it announced"},
      {"/cut", "HTTP/1.0 200 OK\r\ncontent-length:  100 \r\n\r\n{\"a\"",
       "error: the reply ended after 4 of the 100 body bytes it announced"},
      // Counted in bytes as sent, not in the characters the lossy decoding makes of them.
      {"/bytes", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\n\xC3\xA9",
       "error: the reply ended after 2 of the 3 body bytes it announced"},
      {"/whole", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}", "body: {}"},
      {"/longer", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n{}", "body: {}"},
      {"/unsized", "HTTP/1.0 200 OK\r\n\r\n{}", "body: {}"},
      {"/not-a-length", "HTTP/1.0 200 OK\r\nContent-Length: -5\r\n\r\n{}", "body: {}"},
  };
  for (const auto& c : cases) service.on("GET", c.path, HostServiceReply::raw_bytes(c.raw));
  for (const auto& c : cases) {
    const auto reply = host_daemon::request("GET", c.path);
    EXPECT_EQ(reply ? "body: " + reply->body : "error: " + reply.error(), c.outcome) << c.path;
  }
}

TEST_F(DaemonClientTest, PeerThatHangsUpBeforeReadingGivesTheIoErrorAlone) {
  // A listener that takes the connection and closes it without reading: the client is still
  // writing a request larger than the socket buffer, so the failure comes from the write (or from
  // the read right after it), and it must be the system's text alone, without the not-reachable
  // wording and without the process dying of SIGPIPE.
  fs::create_directories(data_dir());
  ::chmod(data_dir().c_str(), 0700);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = host_daemon::socket_path().string();
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  std::thread hang_up([listener] {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd >= 0) ::close(fd);
  });
  auto reply = host_daemon::request("POST", "/big", std::string(4 << 20, 'a'));
  hang_up.join();
  ::close(listener);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error() == "Broken pipe" || reply.error() == "Connection reset by peer") << reply.error();
}

TEST_F(DaemonClientTest, UnreachableServiceIsWorded) {
  // No socket file at all.
  auto missing = host_daemon::request("GET", "/healthz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "host daemon not reachable (No such file or directory" + kNotRunningEnd);

  // A socket file nobody listens on.
  fs::create_directories(data_dir());
  ::chmod(data_dir().c_str(), 0700);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = host_daemon::socket_path().string();
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  auto refused = host_daemon::request("GET", "/healthz");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "host daemon not reachable (Connection refused" + kNotRunningEnd);
  EXPECT_FALSE(host_daemon::reachable());

  // A path too long for a socket address.
  env::ScopedHome long_home(home() / std::string(120, 'h'));
  auto too_long = host_daemon::request("GET", "/healthz");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "host daemon not reachable (File name too long" + kNotRunningEnd);
}

TEST_F(DaemonClientTest, ReachableOnlyOnStatus200) {
  EXPECT_FALSE(host_daemon::reachable());
  FakeHostService service;
  service.on_sequence("GET", "/healthz",
                      {HostServiceReply::json(200, "{}"), HostServiceReply::json(503, "{}"),
                       HostServiceReply::close_without_reply(), HostServiceReply::raw_bytes("garbage")});
  EXPECT_TRUE(host_daemon::reachable());
  EXPECT_FALSE(host_daemon::reachable());
  EXPECT_FALSE(host_daemon::reachable());
  EXPECT_FALSE(host_daemon::reachable());
  EXPECT_TRUE(test_support::wait_until([&] { return service.request_count() == 4; })) << service.request_count();
}

TEST_F(DaemonClientTest, RefusesPathsAndMethodsThatWouldBreakTheRequestLine) {
  FakeHostService service;
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"GET", "/vms/a b/adopt"},
      {"GET", "/vms\r\nX-Injected: 1"},
      {"GET", "/vms\n"},
      {"GET", "/vms\t"},
      {"GET", std::string("/vms\0x", 6)},
      {"GET", "/vms\x7F"},
      {"GET /x", "/vms"},
      {"", "/vms"},
  };
  for (const auto& [method, path] : bad) {
    SCOPED_TRACE(path);
    auto reply = host_daemon::request(method, path);
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.error().find("invalid host-service request"), std::string::npos) << reply.error();
  }
  EXPECT_EQ(service.request_count(), 0u);
}

TEST_F(DaemonClientTest, RefusesASocketAnotherUserCouldHavePlaced) {
  VH_SKIP_UNLESS_ROOT();
  FakeHostService service;
  service.on("GET", "/healthz", HostServiceReply::json(200, "{}"));
  ASSERT_TRUE(host_daemon::reachable());

  const fs::path sock = host_daemon::socket_path();
  ASSERT_EQ(::chown(sock.c_str(), 4242, static_cast<gid_t>(-1)), 0);
  auto foreign = host_daemon::request("GET", "/healthz");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "host daemon socket " + sock.string() + " is not owned by this user; refusing to connect");
  ASSERT_EQ(::chown(sock.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);

  ASSERT_EQ(::chmod(data_dir().c_str(), 0777), 0);
  auto open_folder = host_daemon::request("GET", "/healthz");
  ASSERT_FALSE(open_folder);
  EXPECT_EQ(open_folder.error(),
            "host daemon socket folder " + data_dir().string() + " is writable by other users; refusing to connect");
  ASSERT_EQ(::chmod(data_dir().c_str(), 0700), 0);

  ASSERT_EQ(::chown(data_dir().c_str(), 4242, static_cast<gid_t>(-1)), 0);
  auto foreign_folder = host_daemon::request("GET", "/healthz");
  ASSERT_FALSE(foreign_folder);
  EXPECT_NE(foreign_folder.error().find("is not owned by this user"), std::string::npos);
  ASSERT_EQ(::chown(data_dir().c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);

  // A link in place of the socket, even to the real one.
  const fs::path elsewhere = home() / "real.sock";
  fs::rename(sock, elsewhere);
  fs::create_symlink(elsewhere, sock);
  auto linked = host_daemon::request("GET", "/healthz");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "host daemon socket " + sock.string() + " is a symbolic link; refusing to connect");

  EXPECT_EQ(service.request_count(), 1u);
}

TEST_F(DaemonClientTest, TimeLimitClosesAnUnansweredCall) {
  FakeHostService service;
  service.on("GET", "/apprentice/run", HostServiceReply::hold());
  auto reply = host_daemon::request("GET", "/apprentice/run", std::nullopt, std::chrono::milliseconds(100));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "host daemon did not answer within 100 ms");
  // The service may read a call only after its caller gave up, on a loaded machine.
  EXPECT_TRUE(test_support::wait_until([&] { return service.request_count() == 1; }));

  // Without a limit of the caller's the default one ends the call, also for the typed calls.
  host_daemon::ScopedDefaultTimeLimit limit(std::chrono::milliseconds(150));
  auto unlimited = host_daemon::request("GET", "/apprentice/run");
  ASSERT_FALSE(unlimited);
  EXPECT_EQ(unlimited.error(), "host daemon did not answer within 150 ms");
  service.on("GET", "/vms", HostServiceReply::hold());
  auto vms = host_daemon::vms();
  ASSERT_FALSE(vms);
  EXPECT_EQ(vms.error(), "host daemon did not answer within 150 ms");
  service.on("GET", "/healthz", HostServiceReply::hold());
  EXPECT_FALSE(host_daemon::reachable());
  EXPECT_TRUE(test_support::wait_until([&] { return service.request_count() == 4; })) << service.request_count();
}

TEST_F(DaemonClientTest, AReplyLargerThanTheLimitFailsTheCall) {
  FakeHostService service;
  const std::string head = "HTTP/1.0 200 OK\r\n\r\n";
  service.on("GET", "/fits",
             HostServiceReply::raw_bytes(head + std::string(http::kDefaultBodyLimit - head.size(), 'a')));
  service.on("GET", "/huge", HostServiceReply::raw_bytes(head + std::string(http::kDefaultBodyLimit, 'a')));
  auto fits = host_daemon::request("GET", "/fits");
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits->body.size(), http::kDefaultBodyLimit - head.size());
  auto huge = host_daemon::request("GET", "/huge");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), fmt::format("the reply is larger than {} bytes", http::kDefaultBodyLimit));
}

// A service whose backlog is full is busy, not gone: a call waits for room within its limit.
TEST_F(DaemonClientTest, ABusyServiceIsWaitedForWithinTheCallsLimit) {
  fs::create_directories(data_dir());
  ::chmod(data_dir().c_str(), 0700);
  fd::Owned listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = host_daemon::socket_path().string();
  std::memcpy(addr.sun_path, path.data(), path.size());
  const auto* address = reinterpret_cast<const sockaddr*>(&addr);
  ASSERT_EQ(::bind(listener.get(), address, sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  std::vector<fd::Owned> queued;
  for (;;) {
    fd::Owned filler(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(filler.get(), address, sizeof addr) != 0) {
      ASSERT_EQ(errno, EAGAIN) << "the backlog should be full now";
      break;
    }
    queued.push_back(std::move(filler));
  }

  auto busy = host_daemon::request("GET", "/healthz", std::nullopt, std::chrono::milliseconds(100));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "host daemon did not answer within 100 ms");

  // Eight callers meet the full backlog; a service that takes one connection at a time serves
  // the queued ones (closed by now), then each caller in turn.
  queued.clear();
  constexpr int kCallers = 8;
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < kCallers; ++i)
    calls.push_back(std::async(std::launch::async, [] {
      auto r = host_daemon::request("GET", "/healthz", std::nullopt, std::chrono::seconds(60));
      return r ? r->body : r.error();
    }));
  std::thread service([&listener] {
    for (int answered = 0; answered < kCallers;) {
      pollfd p{listener.get(), POLLIN, 0};
      if (::poll(&p, 1, 60'000) != 1) return;
      fd::Owned conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      std::string request;
      char buffer[1024];
      ssize_t n = 0;
      while (request.find("\r\n\r\n") == std::string::npos && (n = ::recv(conn.get(), buffer, sizeof buffer, 0)) > 0)
        request.append(buffer, static_cast<std::size_t>(n));
      if (request.empty()) continue;
      const std::string reply = "HTTP/1.0 200 OK\r\n\r\nok";
      (void)!::send(conn.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
      ++answered;
    }
  });
  for (auto& call : calls) EXPECT_EQ(call.get(), "ok");
  service.join();
}

// Lines of /proc/self/maps: each thread stack the process still holds is one of them.
std::size_t mappings() {
  auto text = files::read_file("/proc/self/maps", files::Links::Follow, files::kAnySize);
  return text ? static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n')) : 0;
}

// A fake that kept the thread of every connection until it stopped held a stack per call, and
// died after some 32,000 calls when the process ran out of mappings: a long soak must find the
// threads of finished connections gone.
TEST_F(DaemonClientTest, ALongSoakLeavesNoThreadOfAFinishedConnectionBehind) {
  FakeHostService service;
  service.on("GET", "/healthz", HostServiceReply::json(200, "{}"));
  ASSERT_TRUE(host_daemon::reachable());
  const std::size_t before = mappings();
  constexpr int kCalls = 1'000;
  int answered = 0;
  for (int i = 0; i < kCalls; ++i) answered += host_daemon::reachable(std::chrono::seconds(60));
  EXPECT_EQ(answered, kCalls);
  EXPECT_LT(mappings(), before + kCalls / 4) << "mappings before the soak: " << before;
}

TEST_F(DaemonClientTest, ConcurrentCallsEachGetTheirOwnReply) {
  FakeHostService service;
  for (int i = 0; i < 8; ++i)
    service.on("GET", "/item/" + std::to_string(i),
               HostServiceReply::json(200, std::to_string(i)).after(std::chrono::milliseconds(8 - i)));
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 8; ++i)
    calls.push_back(std::async(std::launch::async, [i] {
      auto r = host_daemon::request("GET", "/item/" + std::to_string(i));
      return r ? r->body : r.error();
    }));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(calls[i].get(), std::to_string(i));
}

TEST_F(DaemonClientTest, PresenceTests) {
  EXPECT_EQ(host_daemon::socket_path(), home() / ".quorl" / "host_daemon.sock");
  EXPECT_FALSE(host_daemon::socket_present());
  EXPECT_FALSE(host_daemon::service_installed());

  // Any kind of entry counts as present, and makes the service count as installed.
  fs::create_directories(host_daemon::socket_path());
  EXPECT_TRUE(host_daemon::socket_present());
  EXPECT_TRUE(host_daemon::service_installed());
  fs::remove(host_daemon::socket_path());

  test_support::write_text(home() / "Library/LaunchAgents/ai.vantorhq.quorl-host-daemon.plist", "<plist/>");
  EXPECT_FALSE(host_daemon::socket_present());
  EXPECT_TRUE(host_daemon::service_installed());

  env::ScopedHome no_home(std::nullopt);
  EXPECT_EQ(host_daemon::socket_path(), fs::path(".quorl/host_daemon.sock"));
  // Without HOME there is no LaunchAgent, whatever the working folder holds under the same name.
  struct InFolder {
    explicit InFolder(const fs::path& folder) : before(fs::current_path()) { fs::current_path(folder); }
    ~InFolder() { fs::current_path(before); }
    fs::path before;
  } in_home(home());
  EXPECT_FALSE(host_daemon::service_installed());
  EXPECT_FALSE(daemon_launch_agent_path());
}

}  // namespace
