#include "common/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/fakes/coordinator.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace {

using fakes::FakeCoordinator;
using fakes::Reply;
using namespace std::chrono_literals;

// Tests that fork while the fake servers' threads run skip under the sanitizers that cannot follow
// it. GCC 12's address sanitizer takes no lock around fork, so the child may find its allocator
// locked for good. The thread sanitizer ends a child that starts a thread after such a fork (as
// libcurl's resolver does for a name), so a child that only calls on an address still runs there.
#if defined(__SANITIZE_ADDRESS__)
#define VH_SKIP_FORK_UNDER_ASAN() GTEST_SKIP() << "fork beside running threads can hang in the address sanitizer"
#define VH_SKIP_FORK_WITH_CHILD_THREADS_UNDER_SANITIZERS() VH_SKIP_FORK_UNDER_ASAN()
#elif defined(__SANITIZE_THREAD__)
#define VH_SKIP_FORK_UNDER_ASAN() static_cast<void>(0)
#define VH_SKIP_FORK_WITH_CHILD_THREADS_UNDER_SANITIZERS() \
  GTEST_SKIP() << "the thread sanitizer ends a child that starts threads after a fork beside running threads"
#else
#define VH_SKIP_FORK_UNDER_ASAN() static_cast<void>(0)
#define VH_SKIP_FORK_WITH_CHILD_THREADS_UNDER_SANITIZERS() static_cast<void>(0)
#endif

class HttpTest : public ::testing::Test {
 protected:
  FakeCoordinator server;
  http::ScopedTrustedCa trust{server.ca_file()};

  http::Request request(std::string method, std::string path) {
    http::Request r;
    r.method = std::move(method);
    r.url = server.base_url() + path;
    r.time_limit = 20s;
    return r;
  }
};

TEST_F(HttpTest, SendsMethodTargetHeadersAndBodyAndReadsTheAnswer) {
  const struct {
    const char* method;
    std::string body;
  } cases[] = {{"GET", ""}, {"POST", R"({"a":1})"}, {"POST", ""}, {"PUT", "bytes"}, {"PATCH", "x"}, {"DELETE", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    server.clear_requests();
    server.on(c.method, "/v1/thing",
              Reply{.status = 201,
                    .headers = {{"X-Answer", "42"}, {"Set-Cookie", "a"}, {"set-cookie", "b"}},
                    .body = "answer"});
    auto r = request(c.method, "/v1/thing?x=1&y=%20");
    r.headers.add("X-Host-Key", "vhk1_abc.def");
    if (!c.body.empty()) r.headers.add("Content-Type", "application/json");
    r.body = c.body;
    auto response = http::perform(r);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body, "answer");
    EXPECT_EQ(response->headers.get("x-answer"), "42");
    EXPECT_EQ(response->headers.get_all("SET-COOKIE"), (std::vector<std::string>{"a", "b"}));

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].path, "/v1/thing");
    EXPECT_EQ(seen[0].query, "x=1&y=%20");
    EXPECT_EQ(seen[0].body, c.body);
    EXPECT_EQ(seen[0].headers.get("x-host-key"), "vhk1_abc.def");
    EXPECT_FALSE(seen[0].headers.contains("Expect"));
    // No form content type that the caller did not ask for.
    if (c.body.empty()) {
      EXPECT_FALSE(seen[0].headers.contains("Content-Type"));
    }
  }
}

TEST_F(HttpTest, AnyStatusIsAResponseAndHeadHasNoBody) {
  server.on("GET", "/boom", Reply{.status = 500, .body = "down"});
  auto failed = http::perform(request("GET", "/boom"));
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "down");

  server.on("GET", "/turns", {Reply{.status = 503}, Reply{.status = 429, .headers = {{"Retry-After", "7"}}}, Reply{}});
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) statuses.push_back(http::perform(request("GET", "/turns")).value().status);
  EXPECT_EQ(statuses, (std::vector<int>{503, 429, 200, 200}));  // the last reply repeats

  auto missing = http::perform(request("GET", "/nowhere"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  server.serve_bytes("/file", "0123456789");
  auto head = http::perform(request("HEAD", "/file"));
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers.get("Content-Length"), "10");
  EXPECT_EQ(head->body, "");
}

TEST_F(HttpTest, TransportFailuresAreErrors) {
  // A port nobody listens on: bind one, note it, close it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  http::Request refused;
  refused.url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
  auto r = http::perform(refused);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("onnect"), std::string::npos) << r.error();

  server.on("GET", "/slow", Reply{.body = "late", .delay = 10s});
  auto slow = request("GET", "/slow");
  slow.time_limit = 300ms;
  auto timed_out = http::perform(slow);
  ASSERT_FALSE(timed_out);
  EXPECT_NE(timed_out.error().find("timed out"), std::string::npos) << timed_out.error();

  auto other_scheme = request("GET", "/x");
  other_scheme.url = "file:///etc/passwd";
  EXPECT_FALSE(http::perform(other_scheme));

  server.on("GET", "/drop", Reply{.drop = true});
  EXPECT_FALSE(http::perform(request("GET", "/drop")));

  server.serve_bytes("/cut", std::string(1000, 'z'), Reply{.cut_after = 100});
  EXPECT_FALSE(http::perform(request("GET", "/cut")));
}

// The status is read from the peer's first line: a line out of shape must fail the call, not
// hand a made-up number to the caller or to a body sink on the way.
TEST_F(HttpTest, ReadsTheStatusLineStrictly) {
  const struct {
    std::string first_line;
    int status;  // 0: the call fails
  } cases[] = {
      {"HTTP/1.1 200 OK", 200},  {"HTTP/1.0 404", 404},          {"HTTP/1.1 503 Service Unavailable", 503},
      {"HTTP/G 20111111111", 0}, {"HTTP/1.1 20111111111 OK", 0}, {"HTTP/1.1 2000 OK", 0},
      {"HTTP/1.1 20 OK", 0},     {"HTTP/1.1 099 Low", 0},        {"HTTP/1.1 -200 OK", 0},
      {"HTTP/1.1", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_line);
    server.on("GET", "/line", Reply{.raw = c.first_line + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"});
    std::vector<int> seen_by_sink;
    auto r = request("GET", "/line");
    r.on_body = [&](const http::Response& head, std::string_view) {
      seen_by_sink.push_back(head.status);
      return true;
    };
    auto response = http::perform(r);
    if (c.status == 0) {
      EXPECT_FALSE(response);
      EXPECT_TRUE(seen_by_sink.empty());
      continue;
    }
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(seen_by_sink, std::vector<int>{c.status});
  }
}

TEST_F(HttpTest, KeepsNoMoreBodyThanTheCallAllows) {
  server.on("GET", "/ten", Reply{.body = std::string(10, 'a')});
  auto exact = request("GET", "/ten");
  exact.max_body = 10;
  auto fits = http::perform(exact);
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits->body.size(), 10u);
  exact.max_body = 9;
  EXPECT_FALSE(http::perform(exact));

  // The default holds with or without a length announced in advance.
  const std::string huge(http::kDefaultBodyLimit + 1, 'b');
  for (bool unsized : {false, true}) {
    SCOPED_TRACE(unsized);
    server.on("GET", "/huge", Reply{.body = huge, .unsized = unsized});
    auto r = http::perform(request("GET", "/huge"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("larger than"), std::string::npos) << r.error();
  }
  // A sink sees every byte: the cap is only for what the call keeps.
  std::size_t streamed = 0;
  auto sunk = request("GET", "/huge");
  sunk.on_body = [&](const http::Response&, std::string_view piece) {
    streamed += piece.size();
    return true;
  };
  ASSERT_TRUE(http::perform(sunk));
  EXPECT_EQ(streamed, huge.size());
}

// Long downloads have no overall limit: a connection that never completes, or an answer that
// stalls, must still end.
TEST_F(HttpTest, ConnectAndIdleLimitsEndStalledCallsWithoutAnOverallLimit) {
  // Listens but never accepts: TCP completes in the backlog, the TLS handshake never does.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  http::Request silent;
  silent.url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
  silent.time_limit = 0s;
  silent.connect_limit = 300ms;
  auto never_connected = http::perform(silent);
  ::close(fd);
  ASSERT_FALSE(never_connected);
  // libcurl words it by the phase it stopped in: "Connection timed out …", "SSL connection timeout".
  EXPECT_NE(never_connected.error().find("time"), std::string::npos) << never_connected.error();

  server.on("GET", "/stalls", Reply{.body = "late", .delay = 10s});
  auto stalls = request("GET", "/stalls");
  stalls.time_limit = 0s;
  stalls.idle_limit = 1s;
  auto stalled = http::perform(stalls);
  ASSERT_FALSE(stalled);
  EXPECT_NE(stalled.error().find("too slow"), std::string::npos) << stalled.error();

  server.serve_bytes("/quick", std::string(100000, 'q'));
  auto quick = request("GET", "/quick");
  quick.time_limit = 0s;
  quick.connect_limit = 20s;
  quick.idle_limit = 1s;
  auto done = http::perform(quick);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->body.size(), 100000u);
}

// The words of a failure name what the peer did, not a fault of this machine.
TEST_F(HttpTest, FailuresNameWhatThePeerDid) {
  server.on("GET", "/long-header",
            Reply{.raw = "HTTP/1.1 200 OK\r\nX-Long: " + std::string(std::size_t{10} << 20, 'a') +
                         "\r\nContent-Length: 2\r\n\r\nok"});
  auto long_header = http::perform(request("GET", "/long-header"));
  ASSERT_FALSE(long_header);
  EXPECT_EQ(long_header.error(), "the response has a header line longer than 102400 bytes");

  server.serve_bytes("/short", std::string(1000, 'z'), Reply{.cut_after = 100});
  auto short_read = http::perform(request("GET", "/short"));
  ASSERT_FALSE(short_read);
  EXPECT_NE(short_read.error().find("900 bytes remaining"), std::string::npos) << short_read.error();
}

// One deadline bounds every call of an operation, on the clock in force: a call in flight ends when
// it passes, a call begun after it fails without being sent, a later deadline inside cannot extend
// it, and a thread that takes it over for part of the work is held to it too.
TEST_F(HttpTest, ADeadlineEndsEveryCallOfTheOperationOnTheClock) {
  server.on("GET", "/never", Reply{.delay = std::chrono::hours(1)});
  clocks::FakeClock clock(/*auto_advance=*/false);
  const clocks::ScopedClock scoped_clock(clock);
  auto never = request("GET", "/never");
  never.time_limit = std::chrono::minutes(10);
  EXPECT_EQ(http::time_left(), std::nullopt);

  auto operation = std::async(std::launch::async, [&] {
    const http::ScopedDeadline whole(5s);
    auto in_flight = http::perform(never);
    auto begun_after = http::perform(never);
    const http::ScopedDeadline later(std::chrono::hours(1));
    auto inside_later = http::perform(never);
    Result<http::Response> taken_over = fail("not run");
    std::thread([&, deadline = http::current_deadline()] {
      const http::ScopedDeadline same(deadline);
      taken_over = http::perform(never);
    }).join();
    return std::vector<Result<http::Response>>{in_flight, begun_after, inside_later, taken_over};
  });
  ASSERT_TRUE(server.wait_for_requests(1));
  clock.advance(5s);
  ASSERT_EQ(operation.wait_for(60s), std::future_status::ready);
  for (const auto& call : operation.get()) {
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error(), "timed out after 5 s");
  }
  EXPECT_EQ(server.requests().size(), 1u);

  // Nested deadlines: the earlier holds, and what is left is read on the clock.
  const http::ScopedDeadline outer(10s);
  {
    const http::ScopedDeadline sooner(2500ms);
    EXPECT_EQ(http::time_left(), 2500ms);
    clock.advance(1s);
    EXPECT_EQ(http::time_left(), 1500ms);
  }
  const http::ScopedDeadline later(20s);
  EXPECT_EQ(http::time_left(), 9s);
}

// A call made over HTTPS never goes on in the clear, whatever the peer sends it to; it may still
// move to another HTTPS address, and plain HTTP may move within plain HTTP.
TEST_F(HttpTest, RedirectsFromHttpsNeverLeadToPlainHttp) {
  FakeCoordinator plain(FakeCoordinator::Options{.tls = false});
  plain.on("GET", "/doc", Reply{.body = "in the clear"});
  plain.on("GET", "/hop", Reply{.status = 302, .headers = {{"Location", "/doc"}}});
  server.on("GET", "/doc", Reply{.body = "kept private"});
  server.on("GET", "/to-plain", Reply{.status = 302, .headers = {{"Location", plain.base_url() + "/doc"}}});
  server.on("GET", "/to-tls", Reply{.status = 301, .headers = {{"Location", "/doc"}}});

  for (bool with_key : {true, false}) {
    auto downgrade = request("GET", "/to-plain");
    downgrade.follow_redirects = true;
    if (with_key) downgrade.headers.add("Authorization", "Bearer session-key");
    // Said in our words, and told apart from a failure that trying again could mend.
    auto refused = http::call(downgrade);
    ASSERT_FALSE(refused) << with_key;
    EXPECT_EQ(refused.error().kind, http::CallFailure::Kind::RedirectToPlainHttp);
    EXPECT_EQ(refused.error().message, "the server redirected to an unencrypted (http) address, which is refused");
    EXPECT_EQ(http::perform(downgrade).error(), refused.error().message);
  }
  EXPECT_TRUE(plain.requests().empty());

  auto within_tls = request("GET", "/to-tls");
  within_tls.follow_redirects = true;
  auto followed = http::perform(within_tls);
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(followed->body, "kept private");

  http::Request within_plain;
  within_plain.url = plain.base_url() + "/hop";
  within_plain.follow_redirects = true;
  auto hopped = http::perform(within_plain);
  ASSERT_TRUE(hopped) << hopped.error();
  EXPECT_EQ(hopped->body, "in the clear");
}

TEST_F(HttpTest, RefusesHeaderTextThatCouldSplitTheRequest) {
  server.on("GET", "/x", Reply{});
  const struct {
    std::string name;
    std::string value;
  } cases[] = {{"X-Host-Key", "vhk1_a\r\nX-Evil: 1"},
               {"X-Host-Key", "a\nb"},
               {"X-Key", std::string("a\0b", 3)},
               {"Bad Name", "v"},
               {"", "v"},
               {"X-Del", "a\x7f"}};
  for (const auto& c : cases) {
    auto r = request("GET", "/x");
    r.headers.add(c.name, c.value);
    auto response = http::perform(r);
    EXPECT_FALSE(response) << c.name;
    if (!response) {
      EXPECT_EQ(response.error().find("vhk1_"), std::string::npos) << "value leaked into the error";
    }
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpTest, VerifiesTheServerCertificate) {
  test_support::TempDir other;
  auto foreign = fakes::make_test_certificates(other.path());
  ASSERT_TRUE(foreign) << foreign.error();
  server.on("GET", "/x", Reply{});
  {
    http::ScopedTrustedCa wrong(foreign->ca_cert);
    auto r = http::perform(request("GET", "/x"));
    EXPECT_FALSE(r);
  }
  EXPECT_TRUE(http::perform(request("GET", "/x")));  // the right CA again once the override ends
  auto by_name = request("GET", "/x");
  by_name.url = "https://localhost:" + std::to_string(server.port()) + "/x";
  auto named = http::perform(by_name);
  // localhost may resolve to ::1 first; the certificate names both, and the fallback reaches us.
  EXPECT_TRUE(named) << named.error();
}

TEST_F(HttpTest, StreamsBodiesBothWays) {
  const std::string big(300000, 'q');
  server.serve_bytes("/big", big);
  std::string got;
  int status_seen = 0;
  auto r = request("GET", "/big");
  r.on_body = [&](const http::Response& head, std::string_view piece) {
    status_seen = head.status;
    got.append(piece);
    return true;
  };
  auto response = http::perform(r);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(got, big);
  EXPECT_EQ(status_seen, 200);
  EXPECT_TRUE(response->body.empty());

  r.on_body = [](const http::Response&, std::string_view) { return false; };
  auto stopped = http::perform(r);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "stopped by the receiver");

  server.on("POST", "/up", Reply{.status = 204});
  for (bool sized : {false, true}) {
    SCOPED_TRACE(sized);
    server.clear_requests();
    std::size_t offset = 0;
    auto up = request("POST", "/up");
    up.body_source = [&](char* buffer, std::size_t size) -> Result<std::size_t> {
      const std::size_t n = std::min(size, big.size() - offset);
      std::copy_n(big.data() + offset, n, buffer);
      offset += n;
      return n;
    };
    if (sized) up.body_size = big.size();
    auto sent = http::perform(up);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->status, 204);
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, big);
    EXPECT_EQ(seen[0].headers.contains("Transfer-Encoding"), !sized);
  }

  auto failing = request("POST", "/up");
  failing.body_source = [](char*, std::size_t) -> Result<std::size_t> { return fail("read part: disk gone"); };
  auto aborted = http::perform(failing);
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error(), "read part: disk gone");
}

// A writer judges the answer by its status and headers before any body, even one that never
// comes; a redirect that is followed is not shown to it.
TEST_F(HttpTest, TheHeadIsJudgedOnceBeforeItsBody) {
  server.on("GET", "/moved", Reply{.status = 302, .headers = {{"Location", "/refused"}}});
  server.on("GET", "/refused",
            Reply{.status = 416, .headers = {{"Content-Length", "100"}, {"X-Why", "range"}}, .stall = 60s});
  std::vector<std::pair<int, std::optional<std::string>>> heads;
  bool body_seen = false;
  auto r = request("GET", "/moved");
  r.time_limit = 0s;
  r.follow_redirects = true;
  r.on_head = [&](const http::Response& head) {
    heads.emplace_back(head.status, head.headers.get("X-Why"));
    return head.status < 400;
  };
  r.on_body = [&](const http::Response&, std::string_view) { return body_seen = true; };
  auto refused = http::perform(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "stopped by the receiver");
  EXPECT_EQ(heads, (std::vector<std::pair<int, std::optional<std::string>>>{{416, "range"}}));
  EXPECT_FALSE(body_seen);
  EXPECT_EQ(server.stalls_ended_by_client(), 1u) << "the call did not wait for the body";

  server.serve_bytes("/whole", std::string(5000, 'w'));
  heads.clear();
  std::string got;
  auto whole = request("GET", "/whole");
  whole.on_head = r.on_head;
  whole.on_body = [&](const http::Response&, std::string_view piece) {
    EXPECT_EQ(heads.size(), 1u) << "the head comes first";
    got.append(piece);
    return true;
  };
  ASSERT_TRUE(http::perform(whole));
  EXPECT_EQ(heads.size(), 1u);
  EXPECT_EQ(got.size(), 5000u);
}

// A caller who gives up ends the call also while nothing arrives.
TEST_F(HttpTest, GivingUpEndsAStalledCall) {
  server.serve_bytes("/stalls", std::string(4000, 's'), Reply{.cut_after = 1000, .stall = 60s});
  std::atomic<std::size_t> got{0};
  auto r = request("GET", "/stalls");
  r.time_limit = 0s;
  r.on_body = [&](const http::Response&, std::string_view piece) {
    got += piece.size();
    return true;
  };
  r.cancelled = [&] { return got.load() == 1000; };
  auto stopped = http::perform(r);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "stopped by the receiver");
  EXPECT_EQ(server.stalls_ended_by_client(), 1u);
}

TEST_F(HttpTest, RangeRequestsResumeADownload) {
  server.serve_bytes("/pack", "0123456789", Reply{.headers = {{"ETag", "\"v1\""}}});
  const struct {
    const char* range;
    int status;
    const char* body;
    const char* content_range;
  } cases[] = {{"bytes=4-", 206, "456789", "bytes 4-9/10"},
               {"bytes=2-3", 206, "23", "bytes 2-3/10"},
               {"bytes=-3", 206, "789", "bytes 7-9/10"},
               {"bytes=10-", 416, "", "bytes */10"},
               {"bytes=0-0,5-6", 200, "0123456789", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto r = request("GET", "/pack");
    r.headers.add("Range", c.range);
    auto response = http::perform(r);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
    EXPECT_EQ(response->headers.get("Content-Range").value_or(""), c.content_range);
    EXPECT_EQ(response->headers.get("ETag"), "\"v1\"");
  }
}

// Calls to one server in a row share one connection and its TLS handshake; a call made at the
// same time opens its own.
TEST_F(HttpTest, CallsInARowShareOneConnection) {
  server.on("GET", "/a", Reply{.body = "first"});
  server.on("HEAD", "/b", Reply{});
  auto first = http::perform(request("GET", "/a"));
  ASSERT_TRUE(first) << first.error();
  auto second = http::perform(request("HEAD", "/b"));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(first->body, "first");
  EXPECT_EQ(server.connections_accepted(), 1u);

  // A call that may change something goes out on a connection of its own, and is sent once even
  // when its connection closes without an answer: the server may have acted on it.
  server.clear_requests();
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
    server.on(method, "/c", Reply{.drop = true});
    auto changing = request(method, "/c");
    changing.body = "x";
    EXPECT_FALSE(http::perform(changing)) << method;
    ASSERT_TRUE(http::perform(request("GET", "/a"))) << method;
  }
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 8u);
  for (std::size_t i = 0; i < sent.size(); i += 2) EXPECT_EQ(sent[i].path, "/c") << sent[i].method;
  // One new connection for each: the GETs between them ride the first one again.
  EXPECT_EQ(server.connections_accepted(), 1u + 4u);
  server.clear_requests();

  // While one call waits for its answer, another goes out on a connection of its own.
  server.on("GET", "/slow", Reply{.body = "slow", .delay = 1s});
  auto slow = std::async(std::launch::async, [&] { return http::perform(request("GET", "/slow")); });
  ASSERT_TRUE(server.wait_for_requests(1));
  auto meanwhile = http::perform(request("GET", "/a"));
  ASSERT_TRUE(meanwhile) << meanwhile.error();
  EXPECT_EQ(meanwhile->body, "first");
  const auto waited = slow.get();
  ASSERT_TRUE(waited) << waited.error();
  EXPECT_EQ(waited->body, "slow");
  EXPECT_EQ(server.connections_accepted(), 1u + 4u + 1u);
}

// Every limit and check of a call holds on a connection an earlier call left open, and a call that
// ended early leaves nothing of its answer for the next: that one gets its own answer whole.
TEST_F(HttpTest, EveryLimitHoldsOnAKeptConnection) {
  const struct {
    const char* name;
    const char* path;
    std::function<void(http::Request&)> limit;
    std::chrono::milliseconds deadline;  // zero: none
    const char* message;                 // what the failure says
    bool reaches_server;                 // the call went out on the kept connection
  } cases[] = {
      {"body cap", "/big", [](http::Request& r) { r.max_body = 1000; }, 0ms, "larger than 1000 bytes", true},
      {"time limit", "/slow", [](http::Request& r) { r.time_limit = 300ms; }, 0ms, "timed out", true},
      {"idle limit", "/stalls", [](http::Request& r) { r.time_limit = 0s, r.idle_limit = 1s; }, 0ms, "too slow", true},
      {"deadline", "/slow", [](http::Request& r) { r.time_limit = 0s; }, 300ms, "timed out after 300 ms", true},
      {"giving up", "/stalls",
       [](http::Request& r) {
         r.time_limit = 0s;
         r.cancelled = [started = std::chrono::steady_clock::now()] {
           return std::chrono::steady_clock::now() - started > 300ms;
         };
       },
       0ms, "stopped by the receiver", true},
      {"refused head", "/refused",
       [](http::Request& r) { r.on_head = [](const http::Response& head) { return head.status < 400; }; }, 0ms,
       "stopped by the receiver", true},
      {"peer check", "/ok",
       [](http::Request& r) {
         r.before_send = [](const http::Connection&) -> Status { return fail("not the expected peer"); };
       },
       0ms, "not the expected peer", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCoordinator peer;
    http::ScopedTrustedCa trusted(peer.ca_file());
    peer.on("GET", "/ok", Reply{.body = "ok"});
    peer.on("GET", "/big", Reply{.body = std::string(100000, 'b')});
    peer.on("GET", "/slow", Reply{.body = "late", .delay = 10s});
    peer.serve_bytes("/stalls", std::string(4000, 's'), Reply{.cut_after = 1000, .stall = 60s});
    peer.on("GET", "/refused", Reply{.status = 416, .body = std::string(5000, 'r')});
    const auto call = [&](const char* path) {
      http::Request r;
      r.url = peer.base_url() + path;
      r.time_limit = 20s;
      return r;
    };
    auto opened = http::perform(call("/ok"));
    ASSERT_TRUE(opened) << opened.error();
    auto limited_call = call(c.path);
    c.limit(limited_call);
    Result<http::Response> limited = fail("not made");
    {
      std::optional<http::ScopedDeadline> deadline;
      if (c.deadline.count() > 0) deadline.emplace(c.deadline);
      limited = http::perform(limited_call);
    }
    ASSERT_FALSE(limited);
    EXPECT_NE(limited.error().find(c.message), std::string::npos) << limited.error();
    EXPECT_EQ(peer.requests().size(), c.reaches_server ? 2u : 1u);
    EXPECT_EQ(peer.connections_accepted(), 1u) << "the limited call did not go out on the kept connection";
    auto after = http::perform(call("/ok"));
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->status, 200);
    EXPECT_EQ(after->body, "ok");
  }

  // A connection to a server checked against one CA is not taken by a call that trusts another.
  server.on("GET", "/ok", Reply{.body = "ok"});
  auto opened = http::perform(request("GET", "/ok"));
  ASSERT_TRUE(opened) << opened.error();
  test_support::TempDir other;
  auto foreign = fakes::make_test_certificates(other.path());
  ASSERT_TRUE(foreign) << foreign.error();
  http::ScopedTrustedCa wrong(foreign->ca_cert);
  EXPECT_FALSE(http::perform(request("GET", "/ok"))) << "a kept connection skipped the certificate check";
}

// A child made by fork() shares its parent's sockets: it opens connections of its own and leaves
// the parent's kept connection whole.
TEST_F(HttpTest, AForkedChildOpensItsOwnConnection) {
  VH_SKIP_FORK_UNDER_ASAN();
  server.on("GET", "/x", Reply{.body = "x"});
  ASSERT_TRUE(http::perform(request("GET", "/x")));
  const auto call = request("GET", "/x");
  const pid_t child = ::fork();
  if (child == 0) {
    auto got = http::perform(call);
    ::_exit(got && got->body == "x" ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(server.connections_accepted(), 2u);
  auto again = http::perform(request("GET", "/x"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->body, "x");
  EXPECT_EQ(server.connections_accepted(), 2u) << "the parent lost its kept connection";
}

// A server may write on a kept connection without being asked: its farewell at its keep-alive
// timeout (a 408, then it closes), or a stray status line after a whole answer. None of it is ever
// taken for the answer to the next call, over TLS, plain TCP or a Unix socket, for GET or HEAD, and
// the call after that goes on normally.
TEST(HttpKeptConnection, BytesNobodyAskedForNeverAnswerTheNextCall) {
  const std::string timed_out = "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  const std::string refused =
      "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 43\r\n\r\n"
      R"({"detail":"invalid or missing credentials"})";
  const std::string unavailable = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\n\r\nbusy";
  const struct {
    const char* name;
    bool at_idle_timeout;  // else right after a whole answer
    const std::string& bytes;
  } cases[] = {
      {"408 at the idle timeout", true, timed_out},
      {"stray 401", false, refused},
      {"stray 503", false, unavailable},
  };
  test_support::TempDir dir;
  for (const std::string transport : {"https", "http", "unix"}) {
    for (const std::string method : {"GET", "HEAD"}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} {}", transport, method, c.name));
        std::optional<std::filesystem::path> socket;
        if (transport == "unix") socket = dir.path() / "peer.sock";
        FakeCoordinator server(FakeCoordinator::Options{.tls = transport == "https",
                                                        .unix_socket = socket,
                                                        .idle_timeout = c.at_idle_timeout ? 300ms : 0ms,
                                                        .idle_farewell = c.at_idle_timeout ? c.bytes : ""});
        std::optional<http::ScopedTrustedCa> trusted;
        if (transport == "https") trusted.emplace(server.ca_file());
        server.on(method, "/first", Reply{.body = "first", .stray = c.at_idle_timeout ? "" : c.bytes});
        server.on(method, "/next", Reply{.body = "next"});
        const auto call = [&](const char* path) {
          http::Request r;
          r.method = method;
          r.url = server.base_url() + path;
          r.unix_socket = socket;
          r.time_limit = 20s;
          return http::perform(r);
        };
        auto first = call("/first");
        ASSERT_TRUE(first) << first.error();
        ASSERT_TRUE(server.wait_for_unasked_writes(1));
        for (int i = 0; i < 2; ++i) {
          auto next = call("/next");
          ASSERT_TRUE(next) << next.error();
          EXPECT_EQ(next->status, 200) << "call " << i;
          EXPECT_EQ(next->body, method == "GET" ? "next" : "");
        }
        EXPECT_EQ(server.requests(method, "/next").size(), 2u) << "every call reached the server once";
      }
    }
  }
}

// A server may also write on a kept connection after the call took it, just as the request goes out:
// looked at right before the request is written, the connection is left, and the request goes out
// once, on a new connection, whose answer is the answer.
TEST(HttpKeptConnection, BytesWrittenAsTheRequestGoesOutNeverAnswerIt) {
  const std::string done =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 29\r\n\r\n"
      R"({"decommission_state":"done"})";
  test_support::TempDir dir;
  for (const std::string transport : {"https", "http", "unix"}) {
    for (const std::string method : {"GET", "HEAD"}) {
      SCOPED_TRACE(transport + " " + method);
      std::optional<std::filesystem::path> socket;
      if (transport == "unix") socket = dir.path() / "peer.sock";
      FakeCoordinator server(FakeCoordinator::Options{.tls = transport == "https", .unix_socket = socket});
      std::optional<http::ScopedTrustedCa> trusted;
      if (transport == "https") trusted.emplace(server.ca_file());
      server.on(method, "/first", Reply{.body = "first"});
      server.on(method, "/next", Reply{.body = "draining"});
      http::Request first;
      first.method = method;
      first.url = server.base_url() + "/first";
      first.unix_socket = socket;
      ASSERT_TRUE(http::perform(first));
      http::Request next = first;
      next.url = server.base_url() + "/next";
      int checks = 0;
      next.before_send = [&](const http::Connection&) -> Status {
        if (checks++ == 0 && !server.write_unasked(done)) return fail("the stray was not written");
        return {};
      };
      auto got = http::perform(next);
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->status, 200);
      EXPECT_EQ(got->body, method == "GET" ? "draining" : "");
      EXPECT_EQ(checks, 2) << "the request did not go out again on a new connection";
      EXPECT_EQ(server.requests(method, "/next").size(), 1u) << "the left connection carried the request";
      EXPECT_EQ(server.connections_accepted(), 2u);
    }
  }
}

// An answer can cross the request on the way: a server closing a kept connection at its idle
// timeout writes its 408 just as the next request goes out. That 408 answers nothing, so the
// request is made again on a new connection, and neither the caller nor its head and body
// callbacks see it. A caller that acts for good on a status (erasing a registration on a 401) has
// that status confirmed the same way when it came on a kept connection; other statuses, and any
// answer on a new connection, are the answer.
TEST_F(HttpTest, AnAnswerThatMayHaveCrossedTheRequestIsAskedAgainOnANewConnection) {
  const std::string crossed_408 = "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  const struct {
    const char* name;
    const char* method;
    bool kept;  // the call goes out on a kept connection
    std::vector<Reply> replies;
    std::vector<int> confirm;
    int status;            // what the caller gets
    std::size_t requests;  // how often the server was asked
    bool new_connection = false;
  } cases[] = {
      {"408 on a kept connection", "GET", true, {Reply{.raw = crossed_408}, Reply{.body = "real"}}, {}, 200, 2},
      {"408 on a kept connection, HEAD", "HEAD", true, {Reply{.raw = crossed_408}, Reply{}}, {}, 200, 2},
      {"408 on a new connection", "GET", false, {Reply{.status = 408}, Reply{.body = "real"}}, {}, 408, 1},
      {"401 to confirm, kept", "GET", true, {Reply{.status = 401}, Reply{.body = "real"}}, {401}, 200, 2},
      {"401 to confirm, and again", "GET", true, {Reply{.status = 401}, Reply{.status = 401}}, {401}, 401, 2},
      {"401 to confirm, new connection", "GET", false, {Reply{.status = 401}, Reply{.body = "real"}}, {401}, 401, 1},
      {"401 not to confirm", "GET", true, {Reply{.status = 401}, Reply{.body = "real"}}, {}, 401, 1},
      {"404 to confirm, kept", "GET", true, {Reply{.status = 404}, Reply{.body = "real"}}, {404}, 200, 2},
      // Asked on a connection of its own from the start, whatever it answers is the answer.
      {"404 on a new connection asked for",
       "GET",
       true,
       {Reply{.status = 404}, Reply{.body = "real"}},
       {404},
       404,
       1,
       true},
      {"408 on a new connection asked for",
       "GET",
       true,
       {Reply{.status = 408}, Reply{.body = "real"}},
       {},
       408,
       1,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCoordinator peer;
    http::ScopedTrustedCa trusted(peer.ca_file());
    peer.on("GET", "/open", Reply{.body = "open"});
    peer.on(c.method, "/x", c.replies);
    const auto call = [&](const char* method, const char* path) {
      http::Request r;
      r.method = method;
      r.url = peer.base_url() + path;
      r.time_limit = 20s;
      return r;
    };
    if (c.kept) {
      ASSERT_TRUE(http::perform(call("GET", "/open")));
    }
    auto asked = call(c.method, "/x");
    asked.confirm_on_new_connection = c.confirm;
    asked.new_connection = c.new_connection;
    std::vector<int> heads;
    asked.on_head = [&heads](const http::Response& head) {
      heads.push_back(head.status);
      return true;
    };
    auto got = http::perform(asked);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->status, c.status);
    if (c.status == 200 && std::string_view(c.method) == "GET") {
      EXPECT_EQ(got->body, "real");
    }
    EXPECT_EQ(heads, std::vector<int>{c.status}) << "a head nobody should see reached the caller";
    EXPECT_EQ(peer.requests(c.method, "/x").size(), c.requests);
    EXPECT_EQ(peer.connections_accepted(), c.requests == 2 || c.new_connection ? 2u : 1u);
  }
}

// A slow but honest server answers the confirmation as slowly as the first ask: the confirmation
// has the call's whole limit again, never what the first ask left of it. Only the deadline of the
// whole operation bounds both; a confirmation it cuts short says which status it could not confirm.
TEST_F(HttpTest, AConfirmationHasTheCallsWholeLimit) {
  const auto slow = [](Reply reply) {
    reply.delay = 1200ms;
    return reply;
  };
  server.on("GET", "/open", Reply{.body = "open"});
  const auto asked = [&] {
    auto r = request("GET", "/x");
    r.time_limit = 2s;
    r.confirm_on_new_connection = {401};
    return r;
  };
  server.on("GET", "/x", std::vector<Reply>{slow(Reply{.status = 401}), slow(Reply{.body = "real"})});
  ASSERT_TRUE(http::perform(request("GET", "/open")));
  auto confirmed = http::call(asked());
  ASSERT_TRUE(confirmed) << confirmed.error().message;
  EXPECT_EQ(confirmed->status, 200);
  EXPECT_EQ(confirmed->body, "real");

  server.on("GET", "/x", slow(Reply{.status = 401}));
  ASSERT_TRUE(http::perform(request("GET", "/open")));
  {
    const http::ScopedDeadline operation(2s);
    auto cut = http::call(asked());
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message, "timed out after 2 s");
    EXPECT_EQ(cut.error().unconfirmed, 401);
  }
  ASSERT_TRUE(http::perform(request("GET", "/open")));
  auto other = request("GET", "/missing");
  other.time_limit = 300ms;
  server.on("GET", "/missing", Reply{.drop = true});
  auto failed = http::call(other);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().unconfirmed, std::nullopt) << "nothing to confirm was seen";
}

// The connections kept between calls are closed on exec: a restart in place must not carry them.
TEST_F(HttpTest, KeptConnectionsAreClosedOnExec) {
  const auto open_fds = [] {
    std::set<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      fds.insert(std::stoi(entry.path().filename().string()));
    }
    return fds;
  };
  server.on("GET", "/a", Reply{.body = "a"});
  const auto before = open_fds();
  ASSERT_TRUE(http::perform(request("GET", "/a")));
  std::size_t kept_sockets = 0;
  for (const int fd : open_fds()) {
    if (before.contains(fd)) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // the listing's own descriptor
    EXPECT_NE(flags & FD_CLOEXEC, 0) << std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", fd));
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == server.port())
      ++kept_sockets;
  }
  EXPECT_EQ(kept_sockets, 1u) << "the connection was not kept";
}

TEST(HttpUnixSocket, SpeaksHttpOverAUnixSocket) {
  test_support::TempDir dir;
  FakeCoordinator server(FakeCoordinator::Options{.unix_socket = dir.path() / "s.sock"});
  server.on("GET", "/status", Reply{.body = "ok"});
  http::Request r;
  r.url = "http://localhost/status";
  r.unix_socket = dir.path() / "s.sock";
  auto response = http::perform(r);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->body, "ok");
  ASSERT_EQ(server.requests().size(), 1u);
}

// The fake's own connection handling, which every later coordinator test leans on.
// This machine's own services get tokens and keys in their requests: a proxy named in the
// environment sees none of them, while other hosts still go through it.
TEST(HttpProxy, LocalPeersAreNeverReachedThroughAProxy) {
  VH_SKIP_FORK_WITH_CHILD_THREADS_UNDER_SANITIZERS();
  FakeCoordinator peer(FakeCoordinator::Options{.tls = false});
  FakeCoordinator proxy(FakeCoordinator::Options{.tls = false});
  test_support::TempDir dir;
  FakeCoordinator socket_peer(FakeCoordinator::Options{.tls = false, .unix_socket = dir.path() / "peer.sock"});
  for (auto* server : {&peer, &socket_peer}) server->on("GET", "/x", Reply{.body = "ok"});
  const std::string peer_port = std::to_string(peer.port());
  const std::string proxy_url = proxy.base_url();

  // libcurl reads the proxy variables from the process environment itself: the calls run in a
  // child whose environment may change without touching this process.
  const pid_t child = ::fork();
  if (child == 0) {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
      ::setenv(name, proxy_url.c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    int failures = 0;
    for (const std::string& url : {"http://127.0.0.1:" + peer_port + "/x", "http://localhost:" + peer_port + "/x",
                                   "http://peer.localhost:" + peer_port + "/x"}) {
      http::Request r;
      r.url = url;
      r.headers.add("Authorization", "Bearer management-token");
      auto got = http::perform(r);
      if (!got || got->status != 200 || got->body != "ok") ++failures;
    }
    // Loopback names as the resolver reads them, in any case and with a final dot: whether this
    // machine's resolver finds them or not, the proxy never sees them.
    for (const std::string& url : {"http://localhost.:" + peer_port + "/x", "http://LocalHost.:" + peer_port + "/x"}) {
      http::Request r;
      r.url = url;
      r.headers.add("Authorization", "Bearer management-token");
      r.time_limit = 10s;
      (void)http::perform(r);
    }
    http::Request over_socket;
    over_socket.url = "http://localhost/x";
    over_socket.unix_socket = dir.path() / "peer.sock";
    auto got = http::perform(over_socket);
    if (!got || got->status != 200) ++failures;
    // Another host still goes through the proxy, which proves the variables were in force.
    http::Request elsewhere;
    elsewhere.url = "http://peer.example/x";
    elsewhere.time_limit = 10s;
    (void)http::perform(elsewhere);
    ::_exit(failures);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "local calls failed: " << status;
  EXPECT_EQ(peer.requests().size(), 3u);
  EXPECT_EQ(socket_peer.requests().size(), 1u);
  const auto proxied = proxy.requests();
  ASSERT_EQ(proxied.size(), 1u);
  EXPECT_EQ(proxied[0].target, "http://peer.example/x");
}

TEST(FakeCoordinatorConnections, KeepsAliveUntilAskedToCloseAndDecodesChunks) {
  FakeCoordinator server(FakeCoordinator::Options{.tls = false});
  server.on("POST", "/a", Reply{.body = "one"});
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(server.port()));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string two_requests =
      "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "POST /a?q HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "2\r\nde\r\n1;ext=1\r\nf\r\n0\r\nTrailer: t\r\n\r\n";
  ASSERT_EQ(::write(fd, two_requests.data(), two_requests.size()), static_cast<ssize_t>(two_requests.size()));
  std::string reply;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);  // reaching here at all means the server closed after the second reply
  EXPECT_EQ(reply.find("HTTP/1.1 200 OK"), 0u);
  EXPECT_NE(reply.find("HTTP/1.1 200 OK", 5), std::string::npos);
  EXPECT_NE(reply.find("Connection: close"), std::string::npos);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, "abc");
  EXPECT_EQ(seen[1].body, "def");
  EXPECT_EQ(seen[1].query, "q");
  EXPECT_EQ(server.connections_accepted(), 1u);
}

// Soaks and the end-to-end tools open connection after connection: the fake keeps a thread only
// for those still open.
TEST(FakeCoordinatorConnections, KeepsNoThreadForAConnectionThatEnded) {
  FakeCoordinator server(FakeCoordinator::Options{.tls = false});
  server.on("GET", "/x", Reply{.body = "ok"});
  for (int i = 0; i < 300; ++i) {
    http::Request r;
    r.url = server.base_url() + "/x";
    r.headers.add("Connection", "close");  // else the client keeps one connection for all of them
    ASSERT_TRUE(http::perform(r));
  }
  EXPECT_EQ(server.connections_accepted(), 300u);
  EXPECT_LT(server.connection_threads(), 10u);
}

TEST(FakeCoordinatorConnections, ShutsDownWithIdleAndDelayedConnectionsOpen) {
  auto server = std::make_unique<FakeCoordinator>(FakeCoordinator::Options{.tls = false});
  server->on("GET", "/slow", Reply{.delay = 60s});
  const int idle = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(server->port()));
  ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::thread waiting([&] {
    http::Request r;
    r.url = server->base_url() + "/slow";
    (void)http::perform(r);
  });
  ASSERT_TRUE(server->wait_for_requests(1));
  server.reset();  // must return promptly, not after the minute of delay or with the idle socket open
  waiting.join();
  ::close(idle);
}

}  // namespace
