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

template <class T>
void check(const Result<T>& result) {
  if (!result) fuzz_support::require_utf8(result.error());
}

void check(const std::expected<nlohmann::json, coordinator::CoordinatorRefusal>& result) {
  if (!result) fuzz_support::require_utf8(result.error().message);
}

void check(const coordinator::UninstallReply& reply) {
  std::visit(
      [](const auto& outcome) {
        if constexpr (requires { outcome.message; }) fuzz_support::require_utf8(outcome.message);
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
  static auto [listener, base_url] = fuzz_support::loopback_listener();
  static fuzz_support::CannedPeer coordinator(std::move(listener));
  static build_constants::Override base({.coordinator_base = base_url});
  static fuzz_support::JumpingClock jumping;
  static clocks::ScopedClock clock(jumping);

  const int status = kStatuses[data[1] % std::size(kStatuses)];
  const std::string body(fuzz_support::as_text(data + 2, size - 2));
  coordinator.answer_with(fuzz_support::http_reply(status, body));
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
  fuzz_support::require_utf8(coordinator::CoordinatorRefusal::from_response(http::Response{.status = status, .body = body}, "fuzz").message);
  check(coordinator::auth_providers_from(body));
  if (auto parsed = coordinator::decode_body(body)) {
    (void)json_text::to_compact(coordinator::to_json(coordinator::workspace_private_network_from(200, *parsed)));
    if (auto message = coordinator::refusal_message(*parsed)) fuzz_support::require_utf8(*message);
  }
  calls[data[0] % std::size(calls)]();
  return 0;
}
