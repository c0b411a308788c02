// Requests to the local Cell's management endpoints: they reach a listener of this user, and a
// listener of another user gets nothing at all, not even the request line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/cell/cell_management.h"
#include "app/cell/cell_supervisor_lifecycle.h"
#include "app/cell/supervisor_port.h"
#include "common/fd.h"
#include "common/process.h"
#include "tests/app/cell/cell_fixture.h"
#include "tests/support/foreign_listener.h"
#include "tests/support/skip.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

// A loopback listener on a free port; answers one request with `reply` and keeps what it read.
class OneShotServer {
 public:
  // Binds to port 0, so the kernel picks a free port, and reads it back with getsockname. listen
  // runs before the thread starts, so a client may connect at once and wait in the backlog. The
  // thread uses this, so the object must stay where it is and outlive the thread; the destructor
  // joins for that reason.
  explicit OneShotServer(std::string reply) : reply_(std::move(reply)) {
    listener_ = fd::Owned(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
    thread_ = std::thread([this] {
      fd::Owned conn(::accept(listener_.get(), nullptr, nullptr));
      // accept fails once the listener is shut down with no client waiting, which is the way out
      // for a server that got no request.
      if (!conn) return;
      char buffer[4096];
      // Reads on until the headers have ended and the body is complete. With the blank line found
      // at 120 and a Content-Length of 30 it needs 120 + 4 + 30 = 154 bytes. The first condition
      // guards the second, which would otherwise compute with npos.
      while (received_.find("\r\n\r\n") == std::string::npos ||
             received_.size() < received_.find("\r\n\r\n") + 4 + body_length()) {
        const ssize_t n = ::read(conn.get(), buffer, sizeof(buffer));
        if (n <= 0) break;
        received_.append(buffer, static_cast<std::size_t>(n));
      }
      (void)!::write(conn.get(), reply_.data(), reply_.size());
    });
  }
  // The shutdown wakes a thread still blocked in accept, and the join must come before the members
  // that thread uses are destroyed. received() may have joined already, hence joinable().
  ~OneShotServer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // Ends the server, so call it after the request has finished. The join makes the thread's writes
  // to received_ visible here, which is why the string needs no lock.
  std::string received() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  std::size_t body_length() const {
    const auto at = received_.find("Content-Length: ");
    // 16 is the length of the searched text, and stoul stops at the carriage return. Without the
    // header the body counts as empty. The caller has seen the end of the headers by then, so the
    // number is complete.
    return at == std::string::npos ? 0 : std::stoul(received_.substr(at + 16));
  }
  std::string reply_, received_;
  fd::Owned listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

std::string http_reply(int status, const std::string& reason, const std::string& body) {
  // The reason is a parameter because the proofs repeat it in their error text, as in 503 Service
  // Unavailable.
  return "HTTP/1.0 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

class ReadyProof : public cell_test::CellTest {
 protected:
  // Writes the configuration, the secrets and a status that agrees with the configuration in Cell
  // id, generation, runtime release and coordinator revision. The token is the 64 t characters of
  // valid_secrets. Calling it again replaces the files, so one test can move on to another port.
  void prepare(std::uint16_t port) {
    auto c = cell_test::valid_config(home(), port);
    install(c);
    cell_supervisor::CellSupervisorStatus s;
    s.supervisorRevision = "0000000";  // neither the revision nor freshness counts here
    s.state = "ready";
    s.cellId = c.cellId;
    s.generation = c.generation;
    s.runtimeRelease = c.runtimeRelease;
    s.coordinatorRevision = c.coordinatorRevision;
    s.ready = true;
    cell_supervisor::write_status(s);
  }
};

TEST_F(ReadyProof, SendsTheTokenAndReturnsTheCellsDocument) {
  OneShotServer cell(http_reply(200, "OK", R"({"proof":"signed","n":1})"));
  prepare(cell.port());
  // The quote in the nonce shows that the value is JSON-escaped in the body and not pasted in.
  auto proof = cell_supervisor::ready_proof("mig-1", "nonce\"2");
  ASSERT_TRUE(proof) << proof.error();
  EXPECT_EQ(proof->dump(), R"({"proof":"signed","n":1})");
  const std::string request = cell.received();
  EXPECT_TRUE(request.starts_with("POST /v1/cell/management/host-ready-proof HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("X-Cell-Management-Token: " + std::string(64, 't') + "\r\n"), std::string::npos) << request;
  EXPECT_TRUE(request.ends_with(R"({"migration_id":"mig-1","readiness_nonce":"nonce\"2"})")) << request;
}

TEST_F(ReadyProof, RefusalsAndBadBodies) {
  {
    // A server answers one request, so each refusal gets its own, in a scope that ends before the
    // next.
    OneShotServer cell(http_reply(503, "Service Unavailable", "{}"));
    prepare(cell.port());
    EXPECT_EQ(cell_supervisor::ready_proof("m", "n").error(),
              "Customer Cell readiness proof returned 503 Service Unavailable");
  }
  {
    OneShotServer cell(http_reply(200, "OK", "not json"));
    prepare(cell.port());
    EXPECT_TRUE(cell_supervisor::ready_proof("m", "n").error().starts_with("parse Customer Cell readiness proof: "));
  }
  // Nothing listens on this port, so the connection itself fails and the message says request, not
  // parse.
  prepare(fakes::free_loopback_port());
  EXPECT_TRUE(cell_supervisor::ready_proof("m", "n").error().starts_with("request Customer Cell readiness proof: "));
}

// Brings the files to the state drain_proof asks for: ready, no new sessions or tunnels, migration
// mode source. valid_config starts out accepting both with migration off. The generation stays 3,
// so a target of 4 is the next one.
class DrainProof : public ReadyProof {
 protected:
  // A source behind its drain fence, with `change` applied to its configuration.
  void drained(std::uint16_t port, bool ready = true,
               const std::function<void(cell_supervisor::CellSupervisorConfig&)>& change = {}) {
    auto c = cell_test::valid_config(home(), port);
    c.acceptNewSessions = false;
    c.acceptAgentTunnels = false;
    c.migrationMode = "source";
    // Runs after the fence is set so that a test can undo one part of it, and before install and
    // the status so that both are made from the changed configuration.
    if (change) change(c);
    install(c);
    cell_supervisor::CellSupervisorStatus s;
    s.supervisorRevision = "0000000";
    s.state = ready ? "ready" : "starting";
    s.cellId = c.cellId;
    s.generation = c.generation;
    s.runtimeRelease = c.runtimeRelease;
    s.coordinatorRevision = c.coordinatorRevision;
    s.ready = ready;
    cell_supervisor::write_status(s);
  }
};

TEST_F(DrainProof, SendsTheMigrationAndKeepsTheCellsDocumentAsWritten) {
  // z comes before a, so the order survives only if the reply isn't read into a type that sorts
  // its keys.
  OneShotServer cell(http_reply(200, "OK", R"({"z":"signed","a":1})"));
  drained(cell.port());
  auto proof = cell_supervisor::drain_proof("mig-1", 4, "thumb");
  ASSERT_TRUE(proof) << proof.error();
  EXPECT_EQ(proof->dump(), R"({"z":"signed","a":1})");
  const std::string request = cell.received();
  EXPECT_TRUE(request.starts_with("POST /v1/cell/management/host-drain-proof HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("X-Cell-Management-Token: " + std::string(64, 't') + "\r\n"), std::string::npos) << request;
  EXPECT_TRUE(
      request.ends_with(R"({"migration_id":"mig-1","target_generation":4,"target_public_key_thumbprint":"thumb"})"))
      << request;
}

TEST_F(DrainProof, OutsideTheFenceNothingIsSent) {
  using Config = cell_supervisor::CellSupervisorConfig;
  // Each row breaks one condition and leaves the others met. The target has to be exactly the
  // source's generation plus one: 3 + 1 = 4 passes, while 3 and 5 are refused.
  const struct {
    const char* name;
    bool ready;
    std::uint64_t target_generation;
    std::function<void(Config&)> change;
  } cases[] = {
      {"not ready", false, 4, {}},
      {"still accepting sessions", true, 4, [](Config& c) { c.acceptNewSessions = true; }},
      {"still accepting tunnels", true, 4, [](Config& c) { c.acceptAgentTunnels = true; }},
      {"not a source", true, 4, [](Config& c) { c.migrationMode = "off"; }},
      {"a target", true, 4, [](Config& c) { c.migrationMode = "target"; }},
      {"same generation", true, 3, {}},
      {"generation skipped", true, 5, {}},
  };
  for (const auto& c : cases) {
    // Nothing listens: a request would fail with the transport message instead.
    drained(fakes::free_loopback_port(), c.ready, c.change);
    const auto proof = cell_supervisor::drain_proof("m", c.target_generation, "t");
    ASSERT_FALSE(proof) << c.name;
    EXPECT_EQ(proof.error(), "Customer Cell source has not converged on its drain fence") << c.name;
  }
  // The last row left a valid fence in place, so with the target back at 4 the missing status file
  // is the sole obstacle; it has its own message.
  std::filesystem::remove(cells() / "supervisor-status.json");
  EXPECT_EQ(cell_supervisor::drain_proof("m", 4, "t").error(), "Customer Cell supervisor status is unavailable");
}

TEST_F(DrainProof, RefusalsAndBadBodies) {
  {
    OneShotServer cell(http_reply(409, "Conflict", "{}"));
    drained(cell.port());
    EXPECT_EQ(cell_supervisor::drain_proof("m", 4, "t").error(), "Customer Cell drain proof returned 409 Conflict");
  }
  {
    OneShotServer cell(http_reply(200, "OK", "{"));
    drained(cell.port());
    EXPECT_TRUE(cell_supervisor::drain_proof("m", 4, "t").error().starts_with("parse Customer Cell drain proof: "));
  }
  drained(fakes::free_loopback_port());
  EXPECT_TRUE(cell_supervisor::drain_proof("m", 4, "t").error().starts_with("request Customer Cell drain proof: "));
}

// The hosting flows' management requests carry the token: the port sends them to the configured
// Cell address only.
TEST_F(ReadyProof, PortSendsManagementRequestsOnlyToTheConfiguredCell) {
  OneShotServer cell(http_reply(200, "OK", "exported"));
  prepare(cell.port());
  supervisor_port::Live live;
  // Near misses of the configured address: another loopback address, the port with a 0 added,
  // which a prefix comparison would let through, the address as user information in front of the
  // host evil, and no port. The server answers one connection, so the send after the loop would
  // fail had one of these used it up.
  for (const std::string& url :
       {fmt::format("http://127.0.0.2:{}/v1/x", cell.port()), fmt::format("http://127.0.0.1:{}0/v1/x", cell.port()),
        fmt::format("http://127.0.0.1:{}@evil/v1/x", cell.port()), std::string("http://127.0.0.1/v1/x")}) {
    http::Request request;
    request.url = url;
    const auto refused = live.management_send(request);
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error(), "request is not addressed to the local Customer Cell") << url;
  }
  http::Request request;
  request.method = "POST";
  request.url = fmt::format("http://127.0.0.1:{}/v1/cell/management/backups/export", cell.port());
  request.body = "{}";
  const auto sent = live.management_send(request);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->body, "exported");
  EXPECT_TRUE(cell.received().starts_with("POST /v1/cell/management/backups/export HTTP/1.1\r\n"));
}

// Another user's listener on the Cell's port while the Cell is down: none of the requests that
// carry the token or the Cell's data sends it a single byte.
TEST_F(DrainProof, ListenerOfAnotherUserGetsNothing) {
  VH_SKIP_UNLESS_ROOT();
  supervisor_port::Live live;
  const auto backup = [&](const char* path, std::uint16_t port) {
    http::Request request;
    request.method = "POST";
    request.url = fmt::format("http://127.0.0.1:{}{}", port, path);
    request.headers.add("Authorization", "Bearer " + std::string(64, 't'));
    request.body = "backup bytes";
    auto sent = live.management_send(request);
    return sent ? Status{} : Status(fail(sent.error()));
  };
  const struct {
    const char* name;
    // The backup calls get the port as an argument. The two proofs ignore it and take it from the
    // configuration that drained writes, which is why drained runs before send.
    std::function<Status(std::uint16_t)> send;
    const char* error;
  } cases[] = {
      {"readiness proof",
       [](std::uint16_t) -> Status {
         auto p = cell_supervisor::ready_proof("m", "n");
         return p ? Status{} : Status(fail(p.error()));
       },
       "request Customer Cell readiness proof: the listening end belongs to another user"},
      {"drain proof",
       [](std::uint16_t) -> Status {
         auto p = cell_supervisor::drain_proof("m", 4, "t");
         return p ? Status{} : Status(fail(p.error()));
       },
       "request Customer Cell drain proof: the listening end belongs to another user"},
      {"export", [&](std::uint16_t port) { return backup("/v1/cell/management/backups/export", port); },
       "the listening end belongs to another user"},
      {"restore", [&](std::uint16_t port) { return backup("/v1/cell/management/backups/restore", port); },
       "the listening end belongs to another user"},
  };
  for (const auto& c : cases) {
    // A new listener for each row, so the byte count below belongs to that row alone.
    test_support::ForeignListener other;
    ASSERT_NE(other.port(), 0) << c.name;
    drained(other.port());
    const auto sent = c.send(other.port());
    ASSERT_FALSE(sent) << c.name;
    EXPECT_EQ(sent.error(), c.error) << c.name;
    EXPECT_EQ(other.received(), 0u) << c.name;
  }
}

// A Cell that takes every management request and never answers holds no caller, nor the locks it
// holds, for good: the proofs end at the client's default limit, the backup streams once nothing
// has moved for their idle limit. Both are short here.
TEST_F(DrainProof, AStalledCellEndsEveryManagementCall) {
  const std::uint16_t port = fakes::free_loopback_port();
  test_support::write_text(home() / "fake-cell" / "scenario", "stall_management 1\n");
  auto cell = process::start({VH_FAKE_CELL_BIN}, {.env = {"HOME=" + home().string(), "COORDINATOR_HOST=127.0.0.1",
                                                          "COORDINATOR_PORT=" + std::to_string(port),
                                                          "CELL_MANAGEMENT_TOKEN=" + std::string(64, 't')}});
  ASSERT_TRUE(cell) << cell.error();
  // Without this wait a proof could fail because nothing listens yet, which gives the same error
  // prefix as the time limit.
  ASSERT_TRUE(test_support::wait_until([&] {
    http::Request probe;
    probe.url = fmt::format("http://127.0.0.1:{}/healthz", port);
    return http::perform(probe).has_value();
  }));
  // Shortened after the start-up probes, so those still run under the normal limit. Both objects
  // must stay in scope while the table runs.
  http::ScopedDefaultTimeLimit short_limit(std::chrono::seconds(1));
  cell_management::ScopedStreamIdleLimit short_idle(std::chrono::seconds(1));
  supervisor_port::Live live;
  const auto backup = [&](const char* path, bool restore) {
    drained(port);
    http::Request request;
    request.method = "POST";
    request.url = fmt::format("http://127.0.0.1:{}{}", port, path);
    request.headers.add("Authorization", "Bearer " + std::string(64, 't'));
    if (restore) {
      // Delivers a single byte, then returns 0 for the end of the body. The flag lives in the
      // lambda, hence mutable, and the size test avoids writing into an empty buffer.
      request.body_source = [sent = false](char* buffer, std::size_t size) mutable -> Result<std::size_t> {
        if (sent || size == 0) return std::size_t{0};
        sent = true;
        buffer[0] = 'b';
        return std::size_t{1};
      };
    } else {
      request.body = R"({"backup_key":"k"})";
      request.on_body = [](const http::Response&, std::string_view) { return true; };
    }
    auto sent = live.management_send(request);
    return sent ? Status{} : Status(fail(sent.error()));
  };
  const struct {
    const char* name;
    std::function<Status()> call;
    const char* logged;
    const char* error_prefix;
  } cases[] = {
      {"readiness proof",
       [&]() -> Status {
         prepare(port);
         auto p = cell_supervisor::ready_proof("m", "n");
         return p ? Status{} : Status(fail(p.error()));
       },
       "POST /v1/cell/management/host-ready-proof stalled", "request Customer Cell readiness proof: "},
      {"drain proof",
       [&]() -> Status {
         drained(port);
         auto p = cell_supervisor::drain_proof("m", 4, "t");
         return p ? Status{} : Status(fail(p.error()));
       },
       "POST /v1/cell/management/host-drain-proof stalled", "request Customer Cell drain proof: "},
      {"export", [&] { return backup("/v1/cell/management/backups/export", false); },
       "POST /v1/cell/management/backups/export stalled", ""},
      {"restore", [&] { return backup("/v1/cell/management/backups/restore", true); },
       "POST /v1/cell/management/backups/restore stalled", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ended = c.call();
    ASSERT_FALSE(ended);
    EXPECT_TRUE(ended.error().starts_with(c.error_prefix)) << ended.error();
    // It reached the Cell, which never answered: the limit ended it.
    EXPECT_TRUE(test_support::wait_until([&] {
      // Another process writes this file, so the line may appear after the call has ended. Finding
      // it rules out a failure before the request arrived.
      return test_support::read_text(home() / "fake-cell" / "management").find(c.logged) != std::string::npos;
    }));
  }
}

TEST(CellManagement, OwnerOfOurOwnListenerIsUs) {
  OneShotServer cell(http_reply(200, "OK", "{}"));
  http::Request request;
  // send takes host, port and path directly, so the request's url stays unset and no installed
  // configuration is needed. A reply shows that the owner check lets our own user through.
  auto response = cell_management::send("127.0.0.1", cell.port(), "/x", request);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);
}

}  // namespace
