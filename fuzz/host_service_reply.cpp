// Replies of the host service, as bytes on its Unix socket: the first input byte picks the call,
// the rest is what the service sends back before closing. Every message a call answers reaches
// the interface as JSON, so it must be UTF-8 whatever bytes the service sent.
// Reader: app/host_service/daemon_client.cpp app/host_service/daemon_replies.cpp
#include <sys/socket.h>

#include <functional>
#include <string>

#include "app/host_service/daemon.h"
#include "common/fd.h"
#include "fuzz/support.h"

namespace {

// The host service's socket, listening.
fd::Owned service_listener() { return fuzz_support::unix_listener(host_daemon::socket_path()); }

// A failure's message must be UTF-8; results whose failure is no text have nothing to check.
template <class T>
void check(const T& result) {
  if constexpr (requires { fuzz_support::require_utf8(result.error()); }) {
    if (!result) fuzz_support::require_utf8(result.error());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  fuzz_support::sandbox();
  static fuzz_support::CannedPeer service(service_listener());
  service.answer_with(std::string(fuzz_support::as_text(data + 1, size - 1)));
  using Call = std::function<void()>;
  static const Call calls[] = {
      [] { check(host_daemon::vms()); },
      [] { check(host_daemon::info()); },
      [] { check(host_daemon::enrollment()); },
      [] { check(host_daemon::auth_state()); },
      [] { check(host_daemon::desktop_permissions(false)); },
      [] { check(host_daemon::host_platform_status()); },
      [] { check(host_daemon::apprentice_run_status()); },
      [] { check(host_daemon::remove_environment("env-1")); },
      [] { check(host_daemon::update_controls(host_config::HostControls(), host_config::HostControls())); },
  };
  calls[data[0] % std::size(calls)]();

  // The reply rules once more, on the body as the client hands it to them.
  const auto reply = host_daemon::parse_reply(fuzz_support::as_text(data + 1, size - 1));
  check(host_daemon::platform_reply(reply.status, reply.body));
  fuzz_support::require_utf8(host_daemon::refused_controls_message(reply.status, reply.body));
  check(host_daemon::enrollment_again_reply(reply.status, reply.body));
  if (auto replaced = host_daemon::classify_replace_response(reply.status, reply.body); !replaced)
    fuzz_support::require_utf8(replaced.error().message);
  if (auto body = host_daemon::parse_body(reply.body); body && body->is_object())
    (void)host_daemon::controls_save_payload_json(*body, *body, data[0] % 2 == 0);
  return 0;
}
