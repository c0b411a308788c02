#pragma once
// The coordinator calls two targets fuzz with the replies of a local peer, and the checks on
// what they answer: every text a call answers goes to the interface as JSON, so it must be
// valid UTF-8.
#include <functional>
#include <iterator>
#include <string>

#include "app/coordinator/coordinator_internal.h"
#include "common/build_constants.h"
#include "common/clock.h"
#include "common/json.h"
#include "fuzz/support.h"

namespace coordinator_fuzz {

template <class T>
void check(const Result<T>& result) {
  if (!result) fuzz_support::require_utf8(result.error());
}

// A failure of a kind of its own (a refusal, a decommission failure) carries its message.
template <class T, class Failure>
requires requires(const Failure& failure) { failure.message; }
void check(const std::expected<T, Failure>& result) {
  if (!result) fuzz_support::require_utf8(result.error().message);
}

inline void check(const coordinator::UninstallReply& reply) {
  std::visit(
      [](const auto& outcome) {
        if constexpr (requires { outcome.message; }) fuzz_support::require_utf8(outcome.message);
      },
      reply);
}

inline constexpr const char* kSession = "vses_fuzz";
inline constexpr const char* kHostId = "host_fuzz1";
inline constexpr const char* kHostKey = "host_fuzz1.key";

// The run's coordinator, a local peer that answers every request with `reply` from now on (and a
// clock that jumps over waits); answers its base address.
inline const std::string& answer_with(std::string reply) {
  fuzz_support::sandbox();
  static auto [listener, base_url] = fuzz_support::loopback_listener();
  // Serves from a detached thread for the whole run, so it is never destroyed.
  static auto& coordinator = *new fuzz_support::CannedPeer(std::move(listener));
  static build_constants::Override base({.coordinator_base = base_url});
  static fuzz_support::JumpingClock jumping;
  static clocks::ScopedClock clock(jumping);
  coordinator.answer_with(std::move(reply));
  return base_url;
}

// Runs the call that `pick` names against the coordinator at `b`.
inline void call(unsigned char pick, const std::string& b) {
  using Call = std::function<void(const std::string& b)>;
  static const Call calls[] = {
      [](const std::string& b) { check(coordinator::me(b, kSession)); },
      [](const std::string& b) {
        auto hosts = coordinator::my_hosts(b, kSession);
        check(hosts);
      },
      [](const std::string& b) { check(coordinator::host_detail(b, kSession, kHostId)); },
      [](const std::string& b) {
        auto eligibility = coordinator::cell_hosting_eligibility(b, kSession, kHostId);
        check(eligibility);
        if (eligibility) (void)json_text::to_compact(coordinator::to_json(*eligibility));
      },
      [](const std::string& b) { check(coordinator::host_uninstall_status(b, kHostId, kHostKey)); },
      [](const std::string& b) { (void)coordinator::check_host_key(b, kHostId, kHostKey); },
      [](const std::string& b) {
        auto physical = coordinator::agent_physical(b, kSession, "Ada");
        check(physical);
        if (physical && *physical) (void)json_text::to_compact(coordinator::to_json(**physical));
      },
      [](const std::string& b) {
        check(coordinator::set_agent_placement(b, kSession, "ada", nlohmann::json{{"kind", "parked"}}));
      },
      [](const std::string& b) {
        auto hired = coordinator::hire_agent(b, kSession, coordinator::hire_body("Mac", "mac", kHostId));
        check(hired);
        if (hired) (void)coordinator::hired_agent_id(*hired);
      },
      [](const std::string& b) { check(coordinator::wake_customer_cell(b, kSession)); },
      [](const std::string& b) { check(coordinator::decommission_host(b, kSession, kHostId, true)); },
  };
  calls[pick % std::size(calls)](b);
}

}  // namespace coordinator_fuzz
