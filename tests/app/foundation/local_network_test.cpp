#include "app/foundation/local_network.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "tests/fakes/tool_scenario.h"
#include "tests/support/temp_dir.h"

namespace {

namespace ln = local_network;

TEST(LocalNetworkProbe, SendsOneMulticastQueryWithTtlOne) {
  std::vector<std::uint8_t> sent;
  std::string destination;
  int ttl = -1, calls = 0;
  sockaddr_in bound{};
  ln::ScopedSender seam([&](int fd, std::span<const std::uint8_t> datagram, const sockaddr_in& to) {
    ++calls;
    // The span only borrows the probe's bytes, so they are copied here for the comparison made
    // after the probe has returned.
    sent.assign(datagram.begin(), datagram.end());
    char address[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &to.sin_addr, address, sizeof address);
    destination = std::string(address) + ":" + std::to_string(ntohs(to.sin_port));
    unsigned char value = 0;
    socklen_t len = sizeof value;
    // The socket is queried while the probe is still inside its send step. A failed query leaves
    // `ttl` at -1, which fails the later check for 1.
    if (::getsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &value, &len) == 0) ttl = value;
    socklen_t bound_len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
    return 0;
  });
  EXPECT_EQ(ln::probe(), ln::LocalNetworkAccess::Allowed);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(destination, "224.0.0.251:5353");
  EXPECT_EQ(ttl, 1);
  EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_ANY));
  EXPECT_NE(bound.sin_port, 0) << "bound to an ephemeral port";
  // DNS wire format: a 12-byte header with a question count of 1, then length-prefixed labels (12,
  // 4 and 5 bytes) closed by a zero, then type 12 (PTR) and class 1 (IN).
  const std::vector<std::uint8_t> expected = {0,  0,   0,   0,   0,   1,   0,   0,   0,   0,   0,   0,         //
                                              12, '_', 'v', 'a', 'n', 't', 'o', 'r', '-', 'h', 'o', 's', 't',  //
                                              4,  '_', 't', 'c', 'p', 5,   'l', 'o', 'c', 'a', 'l', 0,         //
                                              0,  12,  0,   1};
  EXPECT_EQ(sent, expected);
}

TEST(LocalNetworkProbe, SendErrorsMapToTheAnswer) {
  const struct {
    int send_errno;
    const char* answer;
  } cases[] = {
      {0, "allowed"}, {EHOSTUNREACH, "blocked"}, {ENETUNREACH, "unknown"}, {EACCES, "unknown"}, {EPERM, "unknown"},
  };
  for (const auto& c : cases) {
    ln::ScopedSender seam([&](int, std::span<const std::uint8_t>, const sockaddr_in&) { return c.send_errno; });
    EXPECT_EQ(ln::to_string(ln::probe()), c.answer) << c.send_errno;
    EXPECT_EQ(ln::commands::local_network_access(), c.answer);
  }
  // An exception thrown while sending must not escape the command; it comes out as "unknown".
  ln::ScopedSender broken(
      [](int, std::span<const std::uint8_t>, const sockaddr_in&) -> int { throw std::runtime_error("probe broke"); });
  EXPECT_EQ(ln::commands::local_network_access(), "unknown");
}

class PrivacyPanes : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  fakes::ToolScenario tools{dir.path()};
};

TEST_F(PrivacyPanes, OpensTheNamedPaneThroughOpen) {
  const struct {
    const char* pane;
    const char* url;
  } cases[] = {
      {"screen_recording", "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"},
      {"local_network", "x-apple.systempreferences:com.apple.preference.security?Privacy_LocalNetwork"},
      {"accessibility", "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"},
  };
  tools.answer("open", "");
  for (const auto& c : cases) {
    auto opened = ln::commands::open_privacy_settings(c.pane);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(tools.calls("open").back(), std::vector<std::string>{c.url});
  }
}

TEST_F(PrivacyPanes, FailuresAreNamed) {
  tools.answer("open", "");
  // Pane names match exactly, including case, and the empty name gives a message that ends in a
  // space.
  for (const char* pane : {"Accessibility", "LOCAL_NETWORK", "camera", ""})
    EXPECT_EQ(ln::open_privacy_settings(pane).error(), std::string("unknown settings pane ") + pane);
  EXPECT_TRUE(tools.calls("open").empty()) << "nothing is opened for an unknown pane";

  tools.answer("open", "", 1);
  EXPECT_EQ(ln::commands::open_privacy_settings("accessibility").error(), "System Settings did not open");
  // Calls add up over the test, so a count of one also shows that the rejected names above never
  // reached the tool.
  EXPECT_EQ(tools.calls("open").size(), 1u) << "no retry";

  tools.missing("open");
  EXPECT_EQ(ln::open_privacy_settings("local_network").error(), "open System Settings: No such file or directory");
}

}  // namespace
