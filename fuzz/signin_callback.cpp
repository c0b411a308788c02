// What a browser (or anything else on this machine) sends to the sign-in listener: the bytes go
// over a real connection to capture_callback, and to the request-line reader directly.
// Reader: app/coordinator/coordinator_signin.cpp
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/coordinator/coordinator_signin.h"
#include "common/clock.h"
#include "common/fd.h"
#include "common/text.h"
#include "fuzz/support.h"

namespace {

constexpr std::string_view kState = "fuzz-state";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz_support::JumpingClock jumping;
  static clocks::ScopedClock clock(jumping);
  const std::string_view bytes = fuzz_support::as_text(data, size);

  const auto request = coordinator::read_callback_request(bytes);
  if (!text::is_utf8(request.path)) std::abort();
  if (request.code && !text::is_utf8(*request.code)) std::abort();
  if (request.state && !text::is_utf8(*request.state)) std::abort();

  // One listener for the run (each wait takes a copy of it), on a Unix socket: the wait reads
  // any stream socket alike, and a loopback connection per input would leave one TIME_WAIT socket
  // each, until the machine runs out of ports.
  static const std::filesystem::path path = fuzz_support::home() / "signin.sock";
  static fd::Owned listener = fuzz_support::unix_listener(path);
  fd::Owned browser(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (::connect(browser.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  // The request is in the socket before the wait starts; the listener reads at most 8192 bytes.
  for (std::string_view rest = bytes.substr(0, coordinator::kMaxRequestBytes); !rest.empty();) {
    const ssize_t n = ::send(browser.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(browser.get(), SHUT_WR);
  // The connection must wait on the listener before the wait starts: the wait takes every waiting
  // connection, so none is left over for the next input's.
  pollfd waiting{.fd = listener.get(), .events = POLLIN, .revents = 0};
  if (::poll(&waiting, 1, 10000) != 1) std::abort();

  const auto code = coordinator::capture_callback(fd::Owned(::dup(listener.get())), kState);
  // Only a request to /cb with this sign-in's state, or none, ends the wait with a code.
  if (code) {
    const auto seen = coordinator::read_callback_request(bytes.substr(0, coordinator::kMaxRequestBytes));
    if (seen.path != "/cb" || (seen.state && *seen.state != kState) || seen.code != *code) std::abort();
  }
  if (!code && !text::is_utf8(code.error())) std::abort();
  return 0;
}
