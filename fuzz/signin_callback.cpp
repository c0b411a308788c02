// What a browser (or anything else on this machine) sends to the sign-in listener: the bytes go
// over a real loopback connection to capture_callback, and to the request-line reader directly.
// Reader: app/coordinator/coordinator_signin.cpp
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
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

  fd::Owned listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 4) != 0 || ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    std::abort();
  fd::Owned browser(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(browser.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  // The request is in the socket before the wait starts; the listener reads at most 8192 bytes.
  for (std::string_view rest = bytes.substr(0, coordinator::kMaxRequestBytes); !rest.empty();) {
    const ssize_t n = ::send(browser.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(browser.get(), SHUT_WR);

  const auto code = coordinator::capture_callback(std::move(listener), kState);
  // Only a request to /cb with this sign-in's state, or none, ends the wait with a code.
  if (code) {
    const auto seen = coordinator::read_callback_request(bytes.substr(0, coordinator::kMaxRequestBytes));
    if (seen.path != "/cb" || (seen.state && *seen.state != kState) || seen.code != *code) std::abort();
  }
  if (!code && !text::is_utf8(code.error())) std::abort();
  return 0;
}
