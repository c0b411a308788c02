// Coordinator replies read by sign-in, enrollment, the private-network step, the roster and the
// host-agent flows, as HTTP bodies from a local server: the first input byte picks the call, the
// second the status; a body that begins with "R:" and a line gives that line as Retry-After. The
// same body also goes to each reader directly. Texts that reach the interface must be UTF-8, and
// the grant's credential must never show in a message.
// Reader: app/coordinator/coordinator_signin.cpp app/coordinator/coordinator_enrollment.cpp
// app/coordinator/coordinator_network.cpp app/coordinator/coordinator_roster.cpp
// app/coordinator/coordinator_host_agent.cpp app/network/private_network.cpp
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "app/coordinator/coordinator.h"
#include "app/coordinator/coordinator_enrollment.h"
#include "app/coordinator/coordinator_host_agent.h"
#include "app/coordinator/coordinator_roster.h"
#include "app/coordinator/coordinator_signin.h"
#include "app/foundation/host_config.h"
#include "app/network/private_network.h"
#include "app/platform/fake/fake_keychain.h"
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

constexpr int kStatuses[] = {200, 201, 401, 404, 409, 500, 503};
constexpr const char* kSession = "vses_fuzz";
constexpr const char* kHostId = "host_fuzz1";
constexpr const char* kHostKey = "host_fuzz1.key";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  fuzz_support::sandbox();
  static auto [listener, base_url] = fuzz_support::loopback_listener();
  // Serves from a detached thread for the whole run, so it is never destroyed.
  static auto& coordinator = *new fuzz_support::CannedPeer(std::move(listener));
  static build_constants::Override base({.coordinator_base = base_url, .host_key_prefix = "host_"});
  static fuzz_support::JumpingClock jumping(std::chrono::system_clock::time_point{std::chrono::seconds(1'800'000'000)});
  static clocks::ScopedClock clock(jumping);
  static platform::keychain::InMemoryStore memory;
  static platform::keychain::ScopedStore keychain(memory);
  static const std::string b = base_url;

  const int status = kStatuses[data[1] % std::size(kStatuses)];
  std::string_view body = fuzz_support::as_text(data + 2, size - 2);
  std::string_view retry_after;
  if (body.starts_with("R:")) {
    const auto end = body.find('\n');
    retry_after = body.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    if (retry_after.find('\r') != std::string_view::npos) retry_after = {};
  }
  coordinator.answer_with(fuzz_support::http_reply(
      status, body, retry_after.empty() ? std::string() : "Retry-After: " + std::string(retry_after) + "\r\n"));
  const std::string text(body);

  using Call = std::function<void()>;
  static const Call calls[] = {
      [] { check(coordinator::exchange_app_code(b, "code", "verifier", "http://127.0.0.1:1/cb")); },
      [] {
        // A new registration: nothing stored yet.
        std::filesystem::remove(host_config::config_path());
        (void)coordinator::save_session(b, kSession);
        check(coordinator_commands::enroll_host(std::nullopt, true, std::nullopt));
      },
      [] {
        // The grant is not staged here: without a resource folder the step ends before.
        auto step = coordinator_commands::enroll_host_network(b, kSession, kHostId, nullptr);
        check(step);
      },
      [] {
        auto roster = coordinator::list_agents_for_labels(b, kSession, {"ada"});
        check(roster);
        coordinator::reset_roster_cache();
      },
      [] { check(coordinator::host_agents(b, kSession, kHostId)); },
      [] {
        coordinator_commands::reset_for_tests();
        (void)host_config::set_network_enrollment(kHostId, false);
        (void)coordinator_commands::network_enrollment_proven(
            b, std::string(kSession), kHostId, {.configured = true, .connected = true, .ip = "10.8.0.2"});
      },
      [] {
        (void)host_config::write_enrollment(b, kHostId, kHostKey);
        (void)coordinator::save_session(b, kSession);
        auto ensured = coordinator_commands::ensure_host_agent("ada");
        check(ensured);
        if (ensured) (void)json_text::to_compact(ensured->to_json());
        auto parked = coordinator_commands::park_host_agent("ada");
        check(parked);
      },
  };
  calls[data[0] % std::size(calls)]();

  // The readers of a body their callers fetch, on the same bytes.
  if (auto grant = private_network::parse_enrollment(text)) {
    (void)grant->credential.size();
  } else {
    fuzz_support::require_utf8(grant.error());
  }
  (void)private_network::classify_private_network_unavailable(503, text);
  (void)coordinator_commands::retry_after_seconds(retry_after);
  const std::string id = coordinator::agent_id_for_computer(text);
  if (id.empty() || id.size() > 40 || id.front() == '-' || id.back() == '-' ||
      id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos)
    std::abort();
  if (auto parsed = json_text::parse(text, {.refuse_duplicate_keys = false})) {
    (void)coordinator::roster_from(*parsed);
    if (auto report = coordinator::parse_host_agents(kHostId, *parsed)) {
      std::vector<host_daemon::Vm> rows(1);
      rows[0].name = report->vms.empty() ? "vm" : report->vms[0].vm_name;
      const auto now = std::chrono::steady_clock::time_point{};
      coordinator_commands::apply_host_agents(rows, *report, now, {{rows[0].name, now}},
                                              coordinator::roster_from(*parsed));
      coordinator_commands::apply_agent_labels(rows, coordinator::roster_from(*parsed));
      (void)json_text::to_compact(rows[0].to_json());
    }
    const auto host = coordinator::parse_host_agent_host(kHostId, *parsed);
    fuzz_support::require_utf8(host.label);
    if (auto people = coordinator::assigned_people_from(*parsed))
      (void)json_text::to_compact(coordinator::to_json(*people));
  }
  return 0;
}
