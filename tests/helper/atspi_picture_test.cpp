// The socket an application's own address names: only a Unix socket, of one address, with the
// address escaping undone, and only a name that fits a socket address.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "helper/platform/x11/atspi_picture.h"

namespace {

using helper::platform::x11::unix_socket_name;

TEST(AtspiPeerAddress, OnlyAUnixSocketOfOneAddressIsJoined) {
  using namespace std::string_literals;
  const std::string longest_path = "/" + std::string(106, 'a');  // 107 bytes and the NUL: 108
  const std::string longest_abstract(107, 'b');                  // the leading NUL makes 108
  const struct {
    std::string address;
    std::optional<std::string> name;
  } cases[] = {
      {"unix:path=/run/user/1000/at-spi/socket42", "/run/user/1000/at-spi/socket42"},
      {"unix:path=/tmp/s,guid=0123456789abcdef0123456789abcdef", "/tmp/s"},
      {"unix:guid=01,path=/tmp/s", "/tmp/s"},
      {"unix:abstract=/tmp/dbus-Xq", "\0/tmp/dbus-Xq"s},
      {"unix:path=/tmp/a%20b%2cc", "/tmp/a b,c"},
      {"unix:path=" + longest_path, longest_path},
      {"unix:abstract=" + longest_abstract, "\0"s + longest_abstract},
      // Not joined: another transport, several addresses, a relative path, two names, unknown
      // keys, broken escapes, a NUL inside a path, a name too long, nothing at all.
      {"tcp:host=localhost,port=4000", std::nullopt},
      {"unixexec:path=/bin/sh", std::nullopt},
      {"unix:path=/a;unix:path=/b", std::nullopt},
      {"unix:path=relative", std::nullopt},
      {"unix:path=/a,abstract=b", std::nullopt},
      {"unix:path=/a,path=/b", std::nullopt},
      {"unix:dir=/tmp", std::nullopt},
      {"unix:tmpdir=/tmp", std::nullopt},
      {"unix:path=/a%2", std::nullopt},
      {"unix:path=/a%zz", std::nullopt},
      {"unix:path=/a b", std::nullopt},
      {"unix:path=/a%00b", std::nullopt},
      {"unix:path=", std::nullopt},
      {"unix:path", std::nullopt},
      {"unix:", std::nullopt},
      {"", std::nullopt},
      {"unix:path=" + longest_path + "a", std::nullopt},
      {"unix:abstract=" + longest_abstract + "b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(unix_socket_name(c.address), c.name) << c.address;
}

}  // namespace
