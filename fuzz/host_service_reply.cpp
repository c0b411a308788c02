// Replies of the host service, as bytes on its Unix socket: the first input byte picks the call,
// the rest is what the service sends back before closing, as fuzz_support::reply_from makes it
// (padded to the client's reply limit when asked). Every message a call answers reaches
// the interface as JSON, so it must be UTF-8 whatever bytes the service sent, and it leaves out
// what it must not carry: the reply's header lines, the JSON library's own tags and the bytes it
// stopped at, the body beyond a cut excerpt and any control character (the reply to a new
// enrollment request keeps its own longer cut of the detail, as its callers show it).
// Reader: app/host_service/daemon_client.cpp app/host_service/daemon_replies.cpp
#include <sys/socket.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/host_service/daemon.h"
#include "common/fd.h"
#include "common/http.h"
#include "common/text.h"
#include "fuzz/support.h"

namespace {

// The host service's socket, listening.
fd::Owned service_listener() { return fuzz_support::unix_listener(host_daemon::socket_path()); }

// The reply of this run as the client reads it, and the messages its calls answered.
host_daemon::Reply sent;
std::vector<std::string> said;

// A message of any call on this reply: UTF-8, and none of what it must leave out.
void judge(std::string_view message, bool excerpted = true) {
  fuzz_support::require_utf8(message);
  const std::string_view body = sent.body;
  const auto shows = [&](std::string_view part) {
    return message.find(part) != std::string_view::npos && body.find(part) == std::string_view::npos;
  };
  if (shows("[json.exception.") || shows("; last read: ")) std::abort();
  if (excerpted) {
    // No stretch of the body longer than an excerpt holds, however it was escaped.
    constexpr std::size_t kStretch = 4 * text::kExcerptChars + 1;
    for (std::size_t at = 0; at + kStretch <= message.size(); ++at)
      if (body.find(message.substr(at, kStretch)) != std::string_view::npos) std::abort();
    for (std::size_t at = 0; at < message.size();) {
      const auto decoded = text::decode_at(message, at);
      if (decoded->code_point < 0x20 || (decoded->code_point >= 0x7F && decoded->code_point <= 0x9F)) std::abort();
      at += decoded->length;
    }
  }
  said.emplace_back(message);
}

// Results whose failure is no text have nothing to check.
template <class T>
void check(const T& result) {
  if constexpr (requires { judge(result.error()); }) {
    if (!result) judge(result.error());
  }
}

// The reply with every byte of its header lines (those after the status line) replaced, line
// breaks kept, so that the head ends where it did.
std::string headers_masked(std::string_view raw) {
  std::string out(raw);
  const auto first_line = out.find('\n');
  const auto head_end = out.find("\r\n\r\n");
  if (first_line == std::string::npos || head_end == std::string::npos || first_line >= head_end) return out;
  for (std::size_t i = first_line + 1; i < head_end; ++i)
    if (out[i] != '\r' && out[i] != '\n') out[i] = 'x';
  return out;
}

// Serves `raw` to the call `pick` names and to the reply rules; answers the messages they gave.
std::vector<std::string> messages_for(unsigned char pick, std::string_view raw) {
  // Serves from a detached thread for the whole run, so it is never destroyed.
  static auto& service = *new fuzz_support::CannedPeer(service_listener());
  service.answer_with(std::string(raw));
  sent = host_daemon::parse_reply(raw);
  said.clear();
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
      [] { check(host_daemon::read_enrollment()); },
  };
  calls[pick % std::size(calls)]();

  // The reply rules once more, on the body as the client hands it to them. A refusal's message
  // is made for error statuses.
  check(host_daemon::platform_reply(sent.status, sent.body));
  if (sent.status != 200) judge(host_daemon::refused_controls_message(sent.status, sent.body));
  if (auto again = host_daemon::enrollment_again_reply(sent.status, sent.body); !again) judge(again.error(), false);
  if (auto replaced = host_daemon::classify_replace_response(sent.status, sent.body); !replaced)
    judge(replaced.error().message);
  if (auto body = host_daemon::parse_body(sent.body); body && body->is_object())
    (void)host_daemon::controls_save_payload_json(*body, *body, pick % 2 == 0);
  return std::move(said);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  fuzz_support::sandbox();
  const std::string_view input = fuzz_support::as_text(data + 1, size - 1);
  const std::string raw = fuzz_support::reply_from(input, {.bytes = http::kDefaultBodyLimit, .whole_reply = true});
  const auto messages = messages_for(data[0], raw);
  // The header lines never reach a message: other ones give the same messages. (A framed reply's
  // header lines are the target's own.)
  if (!input.starts_with("HTTP/")) return 0;
  if (const std::string masked = headers_masked(raw); masked != raw && messages_for(data[0], masked) != messages)
    std::abort();
  return 0;
}
