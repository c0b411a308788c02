// The snapshot's own D-Bus connection: each method call it writes, whether it encodes the call
// itself or leaves it to GIO, is one whole message that GIO's own reader reads as the same call,
// header and arguments, as the message GIO builds for it.
#include "helper/platform/x11/dbus_wire.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

namespace x11 = helper::platform::x11;

// A connection signed in to a peer played by the test, whose end of the socket the test reads.
struct SignedIn {
  SignedIn() {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair), 0);
    peer = pair[1];
    const std::string ok = "OK 0123456789abcdef0123456789abcdef\r\n";
    EXPECT_EQ(::write(peer, ok.data(), ok.size()), static_cast<ssize_t>(ok.size()));
    wire = x11::Wire::open(pair[0], false, 5000);
    EXPECT_NE(wire, nullptr);
    const std::string signed_in = available();
    EXPECT_TRUE(signed_in.find("AUTH EXTERNAL") != std::string::npos && signed_in.ends_with("BEGIN\r\n")) << signed_in;
  }
  ~SignedIn() { ::close(peer); }

  // What the wire has written to the peer so far.
  std::string available() const {
    std::string out;
    char chunk[4096];
    for (;;) {
      pollfd p{peer, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) return out;
      const ssize_t n = ::read(peer, chunk, sizeof chunk);
      if (n <= 0) return out;
      out.append(chunk, static_cast<std::size_t>(n));
    }
  }

  std::unique_ptr<x11::Wire> wire;
  int peer = -1;
};

// GIO's own message for the call, as GIO prints a message: every header field, the flags, the
// serial and the arguments.
std::string gio_call(const char* destination, const char* path, const char* interface, const char* method,
                     GVariant* params, std::uint32_t serial) {
  GDBusMessage* message = g_dbus_message_new_method_call(destination, path, interface, method);
  if (params) g_dbus_message_set_body(message, params);
  g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_AUTO_START);
  g_dbus_message_set_serial(message, serial);
  gchar* printed = g_dbus_message_print(message, 0);
  g_object_unref(message);
  std::string out = printed;
  g_free(printed);
  return out;
}

// The message in `bytes` as GIO reads and prints it; empty when the bytes are not one whole
// message.
std::string read_back(const std::string& bytes) {
  auto* blob = reinterpret_cast<guchar*>(const_cast<char*>(bytes.data()));
  if (bytes.size() < 16 || g_dbus_message_bytes_needed(blob, 16, nullptr) != static_cast<gssize>(bytes.size())) {
    return "";
  }
  GDBusMessage* message = g_dbus_message_new_from_blob(blob, bytes.size(), G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
  if (!message) return "";
  gchar* printed = g_dbus_message_print(message, 0);
  g_object_unref(message);
  std::string out = printed;
  g_free(printed);
  return out;
}

TEST(DbusWire, WritesEachMethodCallAsTheCallGioBuilds) {
  SignedIn connection;
  ASSERT_TRUE(connection.wire);
  const struct {
    const char* destination;
    const char* path;
    const char* interface;
    const char* method;
    const char* format;  // null: no arguments
  } calls[] = {
      {":1.42", "/org/a11y/atspi/accessible/root", "org.a11y.atspi.Accessible", "GetChildren", nullptr},
      {nullptr, "/org/a11y/atspi/accessible/1", "org.a11y.atspi.Accessible", "GetRole", nullptr},
      {":1.42", "/a", "org.freedesktop.DBus.Properties", "GetAll", "(s)"},
      {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID", "(s)"},
      {nullptr, "/org/a11y/atspi/accessible/2", "org.freedesktop.DBus.Properties", "Get", "(ss)"},
      {":1.7", "/org/a11y/atspi/accessible/33", "org.a11y.atspi.Accessible", "GetChildAtIndex", "(i)"},
      {":1.7", "/org/a11y/atspi/accessible/33", "org.a11y.atspi.Component", "GetExtents", "(u)"},
      {":1.7", "/org/a11y/atspi/accessible/3", "org.a11y.atspi.Text", "GetText", "(ii)"},
      {":1.7", "/org/a11y/atspi/accessible/3", "org.a11y.atspi.Component", "GetAccessibleAtPoint", "(iiu)"},
      {":1.7", "/org/a11y/atspi/accessible/3", "org.example.Paths", "Take", "(os)"},
      // Left to GIO: a variant among the arguments, and an empty list of them.
      {":1.7", "/org/a11y/atspi/accessible/3", "org.freedesktop.DBus.Properties", "Set", "(ssv)"},
      {":1.7", "/org/a11y/atspi/accessible/3", "org.a11y.atspi.Accessible", "GetRole", "()"},
  };
  std::uint32_t serial = 0;
  for (const auto& c : calls) {
    SCOPED_TRACE(std::string(c.method) + " " + (c.format ? c.format : "()"));
    const auto make = [&]() -> GVariant* {
      if (!c.format) return nullptr;
      const std::string format = c.format;
      if (format == "(s)") return g_variant_new(c.format, "org.a11y.atspi.Accessible");
      if (format == "(ss)") return g_variant_new(c.format, "org.a11y.atspi.Valüe", "");
      if (format == "(i)") return g_variant_new(c.format, -7);
      if (format == "(u)") return g_variant_new(c.format, 4000000000u);
      if (format == "(ii)") return g_variant_new(c.format, 0, -1);
      if (format == "(iiu)") return g_variant_new(c.format, 640, 480, 0u);
      if (format == "(os)") return g_variant_new(c.format, "/org/a11y/atspi/accessible/9", "seventeen chars!!");
      if (format == "()") return g_variant_new_tuple(nullptr, 0);
      return g_variant_new(c.format, "org.a11y.atspi.Value", "CurrentValue", g_variant_new_double(2.5));
    };
    GVariant* expected_params = make();
    if (expected_params) g_variant_ref_sink(expected_params);
    ++serial;
    const std::string expected = gio_call(c.destination, c.path, c.interface, c.method, expected_params, serial);
    if (expected_params) g_variant_unref(expected_params);
    ASSERT_EQ(connection.wire->send(c.destination, c.path, c.interface, c.method, make()), serial);
    EXPECT_EQ(read_back(connection.available()), expected);
  }
}

}  // namespace
