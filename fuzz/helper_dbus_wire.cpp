// What an application or the accessibility bus writes on a connection a snapshot reads over: the
// sign-in answer, then any bytes, read as messages until none is left. The reader must neither
// crash nor read past what came, and ends the connection on what is no D-Bus.
// Reader: helper/platform/x11/dbus_wire.cpp
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "helper/platform/x11/dbus_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!helper::platform::x11::gio()) return 0;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) return 0;
  // Written before the sign-in is read: the peer's whole side at once, within the socket's room.
  const std::string written = "OK 0123456789abcdef0123456789abcdef\r\n" +
                              std::string(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 65536));
  if (::write(pair[1], written.data(), written.size()) != static_cast<ssize_t>(written.size())) std::abort();
  ::shutdown(pair[1], SHUT_WR);
  auto wire = helper::platform::x11::Wire::open(pair[0], false, 1000);
  if (wire) {
    for (int i = 0; i < 10000 && !wire->closed(); ++i) {
      GDBusMessage* message = wire->receive(0);
      if (!message) break;
      helper::platform::x11::gio()->g_object_unref(message);
    }
  }
  ::close(pair[1]);
  return 0;
}
