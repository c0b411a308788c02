/*
 * Speaks D-Bus over a non-blocking Unix socket on the calling thread. connect_unix gives the
 * socket and Wire::open signs in on it with text lines, after which the stream carries binary
 * messages. send numbers a call, encodes it with CallBytes or, for arguments that class refuses,
 * with GIO, and writes it out; receive cuts the next whole message from the buffer that fill
 * extends. Callers pair replies with calls by serial. A failed write, a broken stream or an
 * unreadable message closes the socket, and from then on send gives 0 and receive null.
 */
#include "helper/platform/x11/dbus_wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>

#include "helper/platform/x11/atspi_picture.h"

namespace helper::platform::x11 {
namespace {

using Clock = std::chrono::steady_clock;

// A message larger than this is no reply the helper asks for (D-Bus allows 128 MiB).
constexpr gssize kMaxMessage = 128 << 20;

// Gives 0 once the deadline has passed, which makes poll look once without blocking.
int left_ms(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Polls just when the socket's buffer is full, so the deadline counts only while the peer is not
// reading. On false a part of the bytes may already be out, which leaves the peer in the middle of
// a message: the connection cannot be used further.
bool write_all(int fd, const char* data, std::size_t size, Clock::time_point end) {
  while (size > 0) {
    // Without MSG_NOSIGNAL, a peer that has closed would raise SIGPIPE, which by default ends the
    // process.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, left_ms(end)) <= 0) return false;
    } else {
      return false;
    }
  }
  return true;
}

// One line of the sign-in exchange, without its "\r\n".
std::optional<std::string> read_line(int fd, std::string& held, Clock::time_point end) {
  for (;;) {
    if (const auto at = held.find("\r\n"); at != std::string::npos) {
      std::string line = held.substr(0, at);
      held.erase(0, at + 2);
      return line;
    }
    // Tested before each read, so a peer that never ends its line is given up after at most 4096 +
    // 512 bytes.
    if (held.size() > 4096) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left_ms(end)) <= 0) return std::nullopt;
    char chunk[512];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    held.append(chunk, static_cast<std::size_t>(n));
  }
}

// A method call's bytes, for the calls a snapshot makes by the thousand, whose arguments are texts,
// object paths and 32-bit numbers: GIO's message functions first build each one as a message
// object and its header as variants, which costs the helper more than the call itself. The header
// fields go in the order of their codes. Nothing for arguments of any other type, which GIO then
// encodes.
class CallBytes {
 public:
  std::optional<std::string> encode(const char* destination, const char* path, const char* interface,
                                    const char* method, GVariant* params, std::uint32_t serial) {
    std::string_view signature;
    if (params) {
      const std::string_view type = g_variant_get_type_string(params);
      if (type.size() < 2 || type.front() != '(' || type.back() != ')') return std::nullopt;
      signature = type.substr(1, type.size() - 2);
      // "(so)" has become "so", where character i is the type of child i; this holds because each
      // permitted type is one character long. "(as)", a nested tuple and the empty "()" are
      // refused here.
      if (signature.empty() || signature.find_first_not_of("soiu") != std::string_view::npos) return std::nullopt;
    }
    out_.clear();
    byte(std::endian::native == std::endian::little ? 'l' : 'B');
    byte(1);  // a method call
    byte(G_DBUS_MESSAGE_FLAGS_NO_AUTO_START);
    byte(1);    // the protocol's version
    number(0);  // the body's length, set below
    number(serial);
    number(0);  // the header fields' length, set below
    align(8);
    const std::size_t fields = out_.size();
    field(G_DBUS_MESSAGE_HEADER_FIELD_PATH, "o", path);
    field(G_DBUS_MESSAGE_HEADER_FIELD_INTERFACE, "s", interface);
    field(G_DBUS_MESSAGE_HEADER_FIELD_MEMBER, "s", method);
    if (destination) field(G_DBUS_MESSAGE_HEADER_FIELD_DESTINATION, "s", destination);
    if (params) {
      // Written out here because a signature has a one-byte length, while field() gives its value
      // a four-byte one.
      align(8);
      byte(G_DBUS_MESSAGE_HEADER_FIELD_SIGNATURE);
      type_code("g");
      type_code(signature);
    }
    // Taken before the padding, since the protocol does not count the zeros between the fields and
    // the body in this length.
    put_at(12, static_cast<std::uint32_t>(out_.size() - fields));
    align(8);
    const std::size_t body = out_.size();
    for (std::size_t i = 0; params && i < signature.size(); ++i) {
      GVariant* child = g_variant_get_child_value(params, i);
      switch (signature[i]) {
        case 's':
        case 'o': text(g_variant_get_string(child, nullptr)); break;
        case 'i': number(static_cast<std::uint32_t>(g_variant_get_int32(child))); break;
        default: number(g_variant_get_uint32(child)); break;
      }
      g_variant_unref(child);
    }
    put_at(4, static_cast<std::uint32_t>(out_.size() - body));
    return std::move(out_);
  }

 private:
  void byte(int value) { out_ += static_cast<char>(value); }
  // Rounds the size up with zero bytes: 13 bytes become (13 + 7) / 8 * 8 = 16 for align(8), and 16
  // stay 16. Alignment counts from the message's start, so the buffer must hold one message and
  // nothing before it.
  void align(std::size_t to) { out_.resize((out_.size() + to - 1) / to * to, '\0'); }
  void number(std::uint32_t value) {
    align(4);
    char bytes[4];
    std::memcpy(bytes, &value, 4);
    out_.append(bytes, 4);
  }
  void put_at(std::size_t at, std::uint32_t value) { std::memcpy(out_.data() + at, &value, 4); }
  void text(std::string_view value) {
    number(static_cast<std::uint32_t>(value.size()));
    out_.append(value);
    out_ += '\0';
  }
  void type_code(std::string_view value) {
    byte(static_cast<int>(value.size()));
    out_.append(value);
    out_ += '\0';
  }
  void field(int code, const char* type, const char* value) {
    align(8);
    byte(code);
    type_code(type);
    text(value);
  }

  std::string out_;
};

}  // namespace

int connect_unix(const std::string& address) {
  const auto name = unix_socket_name(address);
  if (!name) return -1;
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  std::memcpy(where.sun_path, name->data(), name->size());
  const bool abstract = name->front() == '\0';
  // A path counts its closing NUL, but in an abstract name each counted byte is part of the name,
  // so one more would name another socket. With sun_path at offset 2, "/a" gives 2 + 2 + 1 = 5,
  // and a NUL followed by "a" gives 2 + 2 = 4.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name->size() + (abstract ? 0 : 1));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&where), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::unique_ptr<Wire> Wire::open(int fd, bool bus, int limit_ms) {
  const Gio* gio = x11::gio();
  if (!gio || fd < 0) {
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  // From here the Wire owns `fd`, so the early returns below close it through the destructor.
  std::unique_ptr<Wire> wire(new Wire(*gio, fd));
  const auto end = Clock::now() + std::chrono::milliseconds(limit_ms);
  // EXTERNAL: the peer knows our user from the socket; we name it in hexadecimal digits.
  const std::string uid = std::to_string(::getuid());
  std::string hex;
  // Each character of the decimal number becomes two hexadecimal digits: user 1000 is sent as
  // 31303030.
  for (const char c : uid) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[static_cast<unsigned char>(c) >> 4];
    hex += kDigits[static_cast<unsigned char>(c) & 0xF];
  }
  // The protocol wants a NUL byte before the first command; it is made apart because a literal
  // beginning with one would be taken for an empty C string.
  const std::string hello = std::string(1, '\0') + "AUTH EXTERNAL " + hex + "\r\n";
  std::string held;
  if (!write_all(fd, hello.data(), hello.size(), end)) return nullptr;
  const auto answer = read_line(fd, held, end);
  if (!answer || !answer->starts_with("OK ")) return nullptr;
  if (!write_all(fd, "BEGIN\r\n", 7, end)) return nullptr;
  wire->in_ = std::move(held);  // nothing should follow OK before BEGIN, but keep what did
  // A bus accepts no other call before Hello, so its reply is awaited here, before the caller gets
  // the connection.
  if (bus) {
    const std::uint32_t serial =
        wire->send("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello", nullptr);
    if (serial == 0) return nullptr;
    for (;;) {
      GDBusMessage* reply = wire->receive(left_ms(end));
      if (!reply) return nullptr;
      const bool ours = gio->g_dbus_message_get_reply_serial(reply) == serial;
      const bool ok = gio->g_dbus_message_get_message_type(reply) == G_DBUS_MESSAGE_TYPE_METHOD_RETURN;
      gio->g_object_unref(reply);
      if (ours) {
        if (!ok) return nullptr;
        break;
      }
    }
  }
  return wire;
}

Wire::~Wire() { end(); }

// May be called again: the -1 keeps a second call from closing a descriptor number that has since
// been given to another file.
void Wire::end() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::uint32_t Wire::send(const char* destination, const char* path, const char* interface, const char* method,
                         GVariant* params) {
  // Sinks a floating value or adds a reference to any other, so each path below has exactly one
  // reference to drop.
  if (params) g_variant_ref_sink(params);
  if (fd_ < 0) {
    if (params) g_variant_unref(params);
    return 0;
  }
  // D-Bus forbids serial 0, and here it also means failure, so the count skips it: after
  // 4294967295 comes 1.
  const std::uint32_t serial = ++serial_ == 0 ? ++serial_ : serial_;
  std::optional<std::string> bytes = CallBytes().encode(destination, path, interface, method, params, serial);
  if (!bytes) {
    GDBusMessage* message = gio_.g_dbus_message_new_method_call(destination, path, interface, method);
    if (params) gio_.g_dbus_message_set_body(message, params);
    gio_.g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_AUTO_START);
    gio_.g_dbus_message_set_serial(message, serial);
    gsize size = 0;
    guchar* blob = gio_.g_dbus_message_to_blob(message, &size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
    gio_.g_object_unref(message);
    if (blob) bytes.emplace(reinterpret_cast<const char*>(blob), size);
    g_free(blob);
  }
  if (params) g_variant_unref(params);
  if (!bytes) return 0;
  // A peer that reads nothing for so long has stopped: the connection is given up.
  const bool sent = write_all(fd_, bytes->data(), bytes->size(), Clock::now() + std::chrono::seconds(5));
  if (!sent) {
    end();
    return 0;
  }
  return serial;
}

bool Wire::fill(int wait_ms) {
  if (start_ > 0 && start_ == in_.size()) {
    in_.clear();
    start_ = 0;
  }
  for (;;) {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      in_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, wait_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      // If recv still finds nothing after this, the next poll must not wait the full time again.
      wait_ms = 0;
      continue;
    }
    end();  // closed, or broken
    return false;
  }
}

// Looks at the buffered bytes before it reads, so even with `wait_ms` 0 it can give a reply that
// arrived together with an earlier one. The deadline is fixed at the start, so dropped signals do
// not lengthen the wait.
GDBusMessage* Wire::receive(int wait_ms) {
  const auto end_at = Clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    if (fd_ < 0) return nullptr;
    const std::size_t held = in_.size() - start_;
    if (held >= 16) {
      auto* head = reinterpret_cast<guchar*>(in_.data() + start_);
      // The first 16 bytes of a message are enough to tell its whole length. A header that GIO
      // rejects gives -1, which the lower bound catches.
      const gssize needed = gio_.g_dbus_message_bytes_needed(head, 16, nullptr);
      if (needed < 16 || needed > kMaxMessage) {
        end();  // not D-Bus: nothing more can be read
        return nullptr;
      }
      if (held >= static_cast<std::size_t>(needed)) {
        GDBusMessage* message =
            gio_.g_dbus_message_new_from_blob(head, static_cast<gsize>(needed), G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
        // Moving an offset spares shifting the rest of the buffer once for each small message.
        start_ += static_cast<std::size_t>(needed);
        if (start_ == in_.size()) {
          in_.clear();
          start_ = 0;
        }
        if (!message) {
          end();
          return nullptr;
        }
        const auto type = gio_.g_dbus_message_get_message_type(message);
        if (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR) return message;
        gio_.g_object_unref(message);
        continue;
      }
      // What is left is an incomplete message. It moves to the front before more is read, so that
      // bytes already consumed do not pile up.
      if (start_ > 0) {
        in_.erase(0, start_);
        start_ = 0;
      }
    }
    if (!fill(left_ms(end_at))) return nullptr;
  }
}

}  // namespace helper::platform::x11
