// Replies of the host service, as bytes on its Unix socket: the first input byte picks the call,
// the rest is what the service sends back before closing. Every message a call answers reaches
// the interface as JSON, so it must be UTF-8 whatever bytes the service sent, and it leaves out
// what it must not carry: the reply's head, the JSON library's own tags and the bytes it stopped
// at, and, for a reply with status 200, the body beyond a cut excerpt (an error status's body may
// be carried whole).
// Reader: app/host_service/daemon_client.cpp app/host_service/daemon_replies.cpp
#include <sys/socket.h>

#include <functional>
#include <string>
#include <string_view>

#include "app/host_service/daemon.h"
#include "common/fd.h"
#include "common/text.h"
#include "fuzz/support.h"

namespace {

// The host service's socket, listening.
fd::Owned service_listener() { return fuzz_support::unix_listener(host_daemon::socket_path()); }

// The reply of this run, as the checks judge it.
struct Sent {
  std::string head;  // status line and headers, as text
  host_daemon::Reply reply;
};
Sent sent;

// A message of any call on this reply: UTF-8, and none of what it must leave out.
void judge(std::string_view message) {
  fuzz_support::require_utf8(message);
  const std::string_view body = sent.reply.body;
  const auto shows = [&](std::string_view part) {
    return message.find(part) != std::string_view::npos && body.find(part) == std::string_view::npos;
  };
  if (shows("[json.exception.") || shows("; last read: ")) std::abort();
  // Header lines long enough not to match a wording of our own by chance.
  for (std::string_view rest = sent.head; !rest.empty();) {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    if (line.size() >= 16 && shows(line)) std::abort();
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
  }
  // No stretch of a success's body longer than an excerpt holds, however it was escaped.
  if (sent.reply.status != 200) return;
  constexpr std::size_t kStretch = 4 * text::kExcerptChars + 1;
  for (std::size_t at = 0; at + kStretch <= message.size(); ++at)
    if (body.find(message.substr(at, kStretch)) != std::string_view::npos) std::abort();
}

// Results whose failure is no text have nothing to check.
template <class T>
void check(const T& result) {
  if constexpr (requires { judge(result.error()); }) {
    if (!result) judge(result.error());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  fuzz_support::sandbox();
  static fuzz_support::CannedPeer service(service_listener());
  const std::string_view raw = fuzz_support::as_text(data + 1, size - 1);
  service.answer_with(std::string(raw));
  sent.reply = host_daemon::parse_reply(raw);
  const std::string text = text::utf8_lossy(raw);
  sent.head = text.substr(0, text.find("\r\n\r\n"));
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

  // The reply rules once more, on the body as the client hands it to them. A refusal's message
  // is made for error statuses, which may carry the body.
  const auto& reply = sent.reply;
  check(host_daemon::platform_reply(reply.status, reply.body));
  if (reply.status != 200) judge(host_daemon::refused_controls_message(reply.status, reply.body));
  check(host_daemon::enrollment_again_reply(reply.status, reply.body));
  if (auto replaced = host_daemon::classify_replace_response(reply.status, reply.body); !replaced)
    judge(replaced.error().message);
  if (auto body = host_daemon::parse_body(reply.body); body && body->is_object())
    (void)host_daemon::controls_save_payload_json(*body, *body, data[0] % 2 == 0);
  return 0;
}
