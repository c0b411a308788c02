#pragma once
// A D-Bus connection read and written on the calling thread: method calls out, their replies in,
// with the messages' own encoding done by GIO's message functions. A snapshot makes thousands of
// small calls; GIO's connections pass each one to a thread of their own and its reply back through
// a main context, which cost the helper more than the calls themselves. Not for use by two
// threads at once.
#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <string>

#include "helper/platform/x11/gio_functions.h"

namespace helper::platform::x11 {

class Wire {
 public:
  // Takes `fd`, a connected stream socket, and signs in as this user within `limit_ms`; on a
  // message bus (`bus`) it then says Hello. Null when that fails (the socket is closed then).
  static std::unique_ptr<Wire> open(int fd, bool bus, int limit_ms);
  ~Wire();
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  bool closed() const { return fd_ < 0; }
  // Sends a method call (`destination` null on a connection to the application itself) and
  // answers its serial; 0 when it could not be sent. Takes `params`, floating or not.
  std::uint32_t send(const char* destination, const char* path, const char* interface, const char* method,
                     GVariant* params);
  // The next reply or error reply to come, waiting up to `wait_ms` for it; null when none came in
  // that time or the connection ended. Signals and calls to us are dropped. The caller owns it.
  GDBusMessage* receive(int wait_ms);

 private:
  Wire(const Gio& gio, int fd) : gio_(gio), fd_(fd) {}
  // Reads what the socket holds, waiting up to `wait_ms` for something; false when nothing came.
  bool fill(int wait_ms);
  void end();

  const Gio& gio_;
  int fd_;
  std::uint32_t serial_ = 0;
  std::string in_;
  std::size_t start_ = 0;  // where the next message begins in `in_`
};

// A connected Unix stream socket for `address` (a D-Bus address of the unix kind); -1 when it
// cannot be had.
int connect_unix(const std::string& address);

}  // namespace helper::platform::x11
