// Replies of the host service, as bytes on its Unix socket: the first input byte picks the call,
// the rest is what the service sends back before closing.
// Reader: app/host_service/daemon_client.cpp app/host_service/daemon_replies.cpp
#include <sys/socket.h>
#include <sys/un.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "app/host_service/daemon.h"
#include "common/fd.h"
#include "common/files.h"
#include "common/thread.h"
#include "fuzz/support.h"

namespace {

// A host service that answers every connection with the bytes it is given next.
class ScriptedService {
 public:
  ScriptedService() {
    const auto path = host_daemon::socket_path();
    std::filesystem::create_directories(path.parent_path());
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 8) != 0)
      std::abort();
    threads::spawn("fuzz-service", [this] { serve(); }).detach();
  }

  void answer_next_with(std::string bytes) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(bytes);
  }

 private:
  void serve() {
    for (;;) {
      fd::Owned client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      read_request(client.get());
      std::string reply;
      {
        std::lock_guard lock(mutex_);
        reply = reply_;
      }
      for (std::string_view rest = reply; !rest.empty();) {
        const ssize_t n = ::send(client.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    }
  }

  // The head and its Content-Length bytes, so the client is never cut off while sending.
  static void read_request(int fd) {
    std::string got;
    char buffer[4096];
    std::size_t need = std::string::npos;
    while (need == std::string::npos || got.size() < need) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      got.append(buffer, static_cast<std::size_t>(n));
      if (const auto end = got.find("\r\n\r\n"); need == std::string::npos && end != std::string::npos) {
        const auto at = got.find("Content-Length: ");
        need = end + 4 + (at < end ? std::stoul(got.substr(at + 16)) : 0);
      }
    }
  }

  fd::Owned listener_;
  std::mutex mutex_;
  std::string reply_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  fuzz_support::sandbox();
  static ScriptedService service;
  service.answer_next_with(std::string(fuzz_support::as_text(data + 1, size - 1)));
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
