// Requests to the local Cell's management endpoints: they reach a listener of this user, and a
// listener of another user gets nothing at all, not even the request line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "app/cell/cell_management.h"
#include "app/cell/cell_supervisor_lifecycle.h"
#include "common/fd.h"
#include "tests/app/cell/cell_fixture.h"

namespace {

// A loopback listener on a free port; answers one request with `reply` and keeps what it read.
class OneShotServer {
 public:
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
      if (!conn) return;
      char buffer[4096];
      while (received_.find("\r\n\r\n") == std::string::npos ||
             received_.size() < received_.find("\r\n\r\n") + 4 + body_length()) {
        const ssize_t n = ::read(conn.get(), buffer, sizeof(buffer));
        if (n <= 0) break;
        received_.append(buffer, static_cast<std::size_t>(n));
      }
      (void)!::write(conn.get(), reply_.data(), reply_.size());
    });
  }
  ~OneShotServer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::string received() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  std::size_t body_length() const {
    const auto at = received_.find("Content-Length: ");
    return at == std::string::npos ? 0 : std::stoul(received_.substr(at + 16));
  }
  std::string reply_, received_;
  fd::Owned listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

std::string json_reply(int status, const std::string& reason, const std::string& body) {
  return "HTTP/1.0 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

class ReadyProof : public cell_test::CellTest {
 protected:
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
  OneShotServer cell(json_reply(200, "OK", R"({"proof":"signed","n":1})"));
  prepare(cell.port());
  auto proof = cell_supervisor::ready_proof("mig-1", "nonce\"2");
  ASSERT_TRUE(proof) << proof.error();
  EXPECT_EQ(*proof, (nlohmann::json{{"proof", "signed"}, {"n", 1}}));
  const std::string request = cell.received();
  EXPECT_TRUE(request.starts_with("POST /v1/cell/management/host-ready-proof HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("X-Cell-Management-Token: " + std::string(64, 't') + "\r\n"), std::string::npos) << request;
  EXPECT_TRUE(request.ends_with(R"({"migration_id":"mig-1","readiness_nonce":"nonce\"2"})")) << request;
}

TEST_F(ReadyProof, RefusalsAndBadBodies) {
  {
    OneShotServer cell(json_reply(503, "Service Unavailable", "{}"));
    prepare(cell.port());
    EXPECT_EQ(cell_supervisor::ready_proof("m", "n").error(),
              "Customer Cell readiness proof returned 503 Service Unavailable");
  }
  {
    OneShotServer cell(json_reply(200, "OK", "not json"));
    prepare(cell.port());
    EXPECT_TRUE(cell_supervisor::ready_proof("m", "n").error().starts_with("parse Customer Cell readiness proof: "));
  }
  prepare(fakes::free_loopback_port());
  EXPECT_TRUE(cell_supervisor::ready_proof("m", "n").error().starts_with("request Customer Cell readiness proof: "));
}

TEST_F(ReadyProof, ListenerOfAnotherUserGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  int ready[2], seen[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(seen), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another user's listener on a port the Cell would use; it reports how many bytes arrived.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener, 4) != 0)
      ::_exit(3);
    socklen_t len = sizeof(addr);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::uint16_t port = ntohs(addr.sin_port);
    (void)!::write(ready[1], &port, sizeof(port));
    const int conn = ::accept(listener, nullptr, nullptr);
    char buffer[4096];
    std::size_t total = 0;
    for (ssize_t n; (n = ::read(conn, buffer, sizeof(buffer))) > 0;) total += static_cast<std::size_t>(n);
    (void)!::write(seen[1], &total, sizeof(total));
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(seen[1]);
  std::uint16_t port = 0;
  ASSERT_EQ(::read(ready[0], &port, sizeof(port)), static_cast<ssize_t>(sizeof(port)));
  prepare(port);
  const auto proof = cell_supervisor::ready_proof("m", "n");
  ASSERT_FALSE(proof);
  EXPECT_EQ(proof.error(), "request Customer Cell readiness proof: the listening end belongs to another user");
  std::size_t received = 99;
  ASSERT_EQ(::read(seen[0], &received, sizeof(received)), static_cast<ssize_t>(sizeof(received)));
  EXPECT_EQ(received, 0u);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ::close(seen[0]);
}

TEST(CellManagement, OwnerOfOurOwnListenerIsUs) {
  OneShotServer cell(json_reply(200, "OK", "{}"));
  http::Request request;
  auto response = cell_management::send("127.0.0.1", cell.port(), "/x", request);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);
}

}  // namespace
