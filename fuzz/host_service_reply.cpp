// Replies of the host service, as bytes on its Unix socket: the first input byte picks the call,
// the rest is what the service sends back before closing.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  fuzz_support::sandbox();
  static fuzz_support::CannedPeer service(service_listener());
  service.answer_with(std::string(fuzz_support::as_text(data + 1, size - 1)));
  using Call = std::function<void()>;
  static const Call calls[] = {
      [] { (void)host_daemon::vms(); },
      [] { (void)host_daemon::info(); },
      [] { (void)host_daemon::enrollment(); },
      [] { (void)host_daemon::auth_state(); },
      [] { (void)host_daemon::desktop_permissions(false); },
      [] { (void)host_daemon::host_platform_status(); },
      [] { (void)host_daemon::apprentice_run_status(); },
      [] { (void)host_daemon::remove_environment("env-1"); },
      [] { (void)host_daemon::update_controls(host_config::HostControls(), host_config::HostControls()); },
  };
  calls[data[0] % std::size(calls)]();

  // The reply rules once more, on the body as the client hands it to them.
  const auto reply = host_daemon::parse_reply(fuzz_support::as_text(data + 1, size - 1));
  (void)host_daemon::platform_reply(reply.status, reply.body);
  (void)host_daemon::refused_controls_message(reply.status, reply.body);
  (void)host_daemon::enrollment_again_reply(reply.status, reply.body);
  (void)host_daemon::classify_replace_response(reply.status, reply.body);
  if (auto body = host_daemon::parse_body(reply.body); body && body->is_object())
    (void)host_daemon::controls_save_payload_json(*body, *body, data[0] % 2 == 0);
  return 0;
}
