// Replies of the coordinator, as HTTP bodies from a local server: the first input byte picks the
// call, the second the status, the rest is the body. Every text a call answers goes to the
// interface as JSON, so it must be valid UTF-8.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>

#include "app/coordinator/coordinator.h"
#include "common/build_constants.h"
#include "common/clock.h"
#include "common/fd.h"
#include "common/json.h"
#include "common/text.h"
#include "common/thread.h"
#include "fuzz/support.h"

namespace {

// A coordinator that answers every request with the status and body it is given next.
class ScriptedCoordinator {
 public:
  ScriptedCoordinator() {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 16) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
      std::abort();
    port_ = ntohs(address.sin_port);
    threads::spawn("fuzz-coordinator", [this] { serve(); }).detach();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void answer_with(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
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
        reply = "HTTP/1.1 " + std::to_string(status_) + " Reason\r\nContent-Type: application/json\r\n" +
                "Content-Length: " + std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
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
  int port_ = 0;
  std::mutex mutex_;
  int status_ = 200;
  std::string body_;
};

// Time that jumps a long way on every sleep, so the wake's wait ends after one poll.
class JumpingClock final : public clocks::Clock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::time_point{} + elapsed_; }
  std::chrono::steady_clock::time_point steady_now() override { return std::chrono::steady_clock::time_point{} + elapsed_; }
  bool sleep_for(std::chrono::nanoseconds, clocks::Waker* = nullptr) override {
    elapsed_ += std::chrono::seconds(100);
    return false;
  }

 private:
  std::chrono::nanoseconds elapsed_{0};
};

void check_text(std::string_view text) {
  if (!text::is_utf8(text)) std::abort();
}

template <class T>
void check(const Result<T>& result) {
  if (!result) check_text(result.error());
}

void check(const std::expected<nlohmann::json, coordinator::CoordinatorRefusal>& result) {
  if (!result) check_text(result.error().message);
}

void check(const coordinator::UninstallReply& reply) {
  std::visit(
      [](const auto& outcome) {
        if constexpr (requires { outcome.message; }) check_text(outcome.message);
      },
      reply);
}

constexpr int kStatuses[] = {200, 201, 202, 400, 401, 402, 403, 404, 409, 422, 500, 502, 503};
constexpr const char* kSession = "vses_fuzz";
constexpr const char* kHostId = "host_fuzz1";
constexpr const char* kHostKey = "host_fuzz1.key";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  fuzz_support::sandbox();
  static ScriptedCoordinator coordinator;
  static build_constants::Override base({.coordinator_base = coordinator.base()});
  static JumpingClock jumping;
  static clocks::ScopedClock clock(jumping);

  const int status = kStatuses[data[1] % std::size(kStatuses)];
  const std::string body(fuzz_support::as_text(data + 2, size - 2));
  coordinator.answer_with(status, body);
  static const std::string b = coordinator.base();

  using Call = std::function<void()>;
  static const Call calls[] = {
      [] { check(coordinator::me(b, kSession)); },
      [] {
        auto hosts = coordinator::my_hosts(b, kSession);
        check(hosts);
      },
      [] { check(coordinator::host_detail(b, kSession, kHostId)); },
      [] {
        auto eligibility = coordinator::cell_hosting_eligibility(b, kSession, kHostId);
        check(eligibility);
        if (eligibility) (void)json_text::to_compact(coordinator::to_json(*eligibility));
      },
      [] { check(coordinator::host_uninstall_status(b, kHostId, kHostKey)); },
      [] { (void)coordinator::check_host_key(b, kHostId, kHostKey); },
      [] {
        auto physical = coordinator::agent_physical(b, kSession, "Ada");
        check(physical);
        if (physical && *physical) (void)json_text::to_compact(coordinator::to_json(**physical));
      },
      [] { check(coordinator::set_agent_placement(b, kSession, "ada", nlohmann::json{{"kind", "parked"}})); },
      [] {
        auto hired = coordinator::hire_agent(b, kSession, coordinator::hire_body("Mac", "mac", kHostId));
        check(hired);
        if (hired) (void)coordinator::hired_agent_id(*hired);
      },
      [] { check(coordinator::wake_customer_cell(b, kSession)); },
      [] { check(coordinator::decommission_host(b, kSession, kHostId, true)); },
  };
  // Readers of a body that callers fetch themselves, on the same bytes.
  (void)coordinator::classify_host_key_probe(status, body);
  check(coordinator::classify_uninstall_reply(status, body));
  check_text(coordinator::CoordinatorRefusal::from_response(http::Response{.status = status, .body = body}, "fuzz").message);
  check(coordinator::auth_providers_from(body));
  if (auto parsed = coordinator::decode_body(body)) {
    (void)json_text::to_compact(coordinator::to_json(coordinator::workspace_private_network_from(200, *parsed)));
    if (auto message = coordinator::refusal_message(*parsed)) check_text(*message);
  }
  calls[data[0] % std::size(calls)]();
  return 0;
}
