// Replies of the coordinator, as HTTP bodies from a local server: the first input byte picks the
// call, the second the status, the rest is the body. Every text a call answers goes to the
// interface as JSON, so it must be valid UTF-8.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include "app/coordinator/coordinator.h"
#include "common/build_constants.h"
#include "common/clock.h"
#include "common/fd.h"
#include "common/json.h"
#include "common/text.h"
#include "fuzz/support.h"

namespace {

// A loopback listener and the base that reaches it.
std::pair<fd::Owned, std::string> coordinator_listener() {
  fd::Owned listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 16) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    std::abort();
  return {std::move(listener), "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port))};
}

std::string http_reply(int status, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " Reason\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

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
  static auto [listener, base_url] = coordinator_listener();
  static fuzz_support::CannedPeer coordinator(std::move(listener));
  static build_constants::Override base({.coordinator_base = base_url});
  static JumpingClock jumping;
  static clocks::ScopedClock clock(jumping);

  const int status = kStatuses[data[1] % std::size(kStatuses)];
  const std::string body(fuzz_support::as_text(data + 2, size - 2));
  coordinator.answer_with(http_reply(status, body));
  static const std::string b = base_url;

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
