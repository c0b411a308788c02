// Host enrollment: registering this Mac with the coordinator or reusing its registration.
#include "app/coordinator/coordinator_enrollment.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "app/coordinator/coordinator.h"
#include "app/coordinator/coordinator_internal.h"
#include "app/foundation/fingerprint.h"
#include "app/foundation/host_config.h"
#include "app/foundation/lock_order.h"
#include "app/host_service/daemon.h"
#include "app/host_service/daemon_install.h"
#include "common/http.h"
#include "common/json.h"

namespace coordinator_commands {
namespace {

using private_network::DeferredNetwork;
using private_network::HomeNetworkOutcome;

// The registration request: this machine as a host of the account.
nlohmann::json registration_body() {
  const auto uuid = fingerprint::machine_uuid();
  return nlohmann::json{
      {"fingerprint", uuid ? nlohmann::json(*uuid) : nlohmann::json()},
      {"host_profile", host_config::host_profile()},
      {"label", fingerprint::hostname()},
      {"platform", "macos-aarch64"},
      {"vm_backend", "lume"},
  };
}

bool revoked_is_false(const nlohmann::json& record) {
  if (!record.is_object()) return false;
  const auto it = record.find("revoked");
  if (it == record.end()) return false;
  if (it->is_boolean()) return !it->get<bool>();
  return it->is_number() && it->get<double>() == 0.0;
}

struct Registration {
  std::string host_id;
  std::string host_key;
  nlohmann::json label, platform, created;
};

Result<Registration> register_host(const std::string& base, const std::string& session) {
  // Not begun without its whole limit left: cut short, it would leave a registration behind whose
  // key this computer never stored.
  if (const auto left = http::time_left(); left && *left < kRegistrationLimit) return fail(std::string(kNotRegistered));
  auto reply = coordinator::internal::send({.method = "POST",
                                            .url = base + "/me/hosts",
                                            .bearer = session,
                                            .json_body = registration_body(),
                                            .time_limit = kRegistrationLimit});
  if (!reply) return fail(fmt::format("enroll: {}", reply.error()));
  if (reply->status == 409) {
    return fail("This machine is already managed by a different account. Decommission it there first.");
  }
  if (reply->status == 401) return fail(std::string(coordinator::kSessionExpired));
  if (!coordinator::internal::is_success(reply->status)) {
    return fail(fmt::format("/me/hosts returned {}", coordinator::status_text(reply->status)));
  }
  auto body = coordinator::decode_body(reply->body);
  if (!body) return fail(std::move(body.error()));
  // Only credentials of the coordinator's form are kept: stored as given, a malformed id or key
  // could neither enroll again nor be forgotten.
  auto host_id = json_text::string_member(*body, "host_id");
  if (!host_id || !coordinator::is_host_id(*host_id)) return fail("no host_id in response");
  auto host_key = json_text::string_member(*body, "api_key");
  if (!host_key || !coordinator::well_formed_host_credentials(*host_id, *host_key))
    return fail("no api_key in response");
  const auto copied = [&body](const char* key) {
    const auto it = body->find(key);
    return it == body->end() ? nlohmann::json() : *it;
  };
  return Registration{std::move(*host_id), std::move(*host_key), copied("label"), copied("platform"),
                      copied("created")};
}

// What the network step left for the reply.
struct NetworkOutcome {
  std::optional<DeferredNetwork> deferral;
  HomeNetworkOutcome protection;
};

Status run_network_step(const std::string& base, const std::string& session, const std::string& host_id,
                        const private_network::BundlePreparation& bundle, NetworkOutcome& outcome) {
  const guest_network::Bundle* protection = bundle && *bundle ? &**bundle : nullptr;
  auto step = enroll_host_network(base, session, host_id, protection);
  if (!step) return fail(std::move(step.error()));
  if (auto* enrolled = std::get_if<NetworkEnrolled>(&*step)) {
    outcome.protection = enrolled->protection;
  } else {
    outcome.deferral = std::get<DeferredNetwork>(*step);
  }
  return {};
}

// Defer only, or the network step.
Status network_for_new_state(const std::string& base, const std::string& session, const std::string& host_id,
                             bool defer_only, const private_network::BundlePreparation& bundle,
                             NetworkOutcome& outcome) {
  if (defer_only) {
    auto deferred = defer_network_until_approved(host_id);
    if (!deferred) return fail(std::move(deferred.error()));
    outcome.deferral = std::move(*deferred);
    return {};
  }
  return run_network_step(base, session, host_id, bundle, outcome);
}

// The reuse checks: true to reuse `host_id`, false for a new registration.
Result<bool> reuse_stored(const std::string& base, const std::string& session, const std::string& host_id) {
  auto ids = coordinator::my_host_ids(base, session);
  if (!ids) return fail(fmt::format("could not verify the existing enrollment: {}", ids.error()));
  const bool owned = std::find(ids->begin(), ids->end(), host_id) != ids->end();
  bool rejected = host_daemon::auth_state() == "revoked";
  if (!rejected && !owned) {
    if (!coordinator::stored_host_registration_rejected(base, host_id, 1)) {
      return fail(fmt::format(
          "This computer is already enrolled as {}, which doesn't belong to this account. Decommission it from the "
          "owning account first.",
          host_id));
    }
    rejected = true;
  }
  if (!owned || rejected || !host_config::current_host_key()) return false;
  auto record = coordinator::host_detail(base, session, host_id);
  if (!record) return fail(std::move(record.error()));
  if (auto state = json_text::string_member(*record, "decommission_state"); state && !state->empty()) {
    return fail("This Mac is being removed from its workspace. Finish removing it before retrying setup.");
  }
  return revoked_is_false(*record);
}

}  // namespace

Result<std::string> enrolled_host_id() {
  // A settings file that is there but refused is reported, not taken for no registration.
  auto host_id = host_config::read_host_id();
  if (!host_id) return fail(std::move(host_id.error()));
  if (!*host_id) return fail("this computer is not enrolled");
  return std::move(**host_id);
}

std::unique_lock<threads::RankedMutex> enrollment_lock() {
  static auto& mutex = *new threads::RankedMutex(lock_order::kEnrollment);
  return std::unique_lock(mutex);
}

Result<nlohmann::json> enroll_host(const std::optional<bool>& attach_network,
                                   const std::optional<bool>& defer_network_for_approval,
                                   const std::optional<bool>& protect_home_network) {
  const bool attach = attach_network.value_or(false);
  const bool defer_only = defer_network_for_approval.value_or(false) && !attach;
  const bool protect = attach && protect_home_network.value_or(false);
  // A second enrollment waits here and then finds the first one's registration.
  const auto lock = enrollment_lock();
  // Every call to the coordinator and the host service, from here on, within one allowance: the
  // wait for the lock above is not the peers' time.
  const http::ScopedDeadline whole_command(kEnrollLimit);

  private_network::BundlePreparation bundle;
  if (protect) bundle = guest_network::bundle(guest_network::source_dir(daemon_source_dir()));

  auto login = coordinator::signed_in();
  if (!login) return fail(std::move(login.error()));
  const auto& [base, session] = *login;

  // A registration stopped between its two writes left the marker naming the host before it.
  (void)host_config::mend_network_marker();
  std::optional<std::string> reuse;
  // A refused settings file holds no registration this Mac can use: it is kept aside, whole, and
  // the Mac registers afresh. The answer says where it went, or where one went that the page has
  // not shown yet (an earlier run may have ended before it could say).
  std::optional<std::filesystem::path> set_aside;
  const auto unshown = [&set_aside] {
    const auto noted = host_config::unshown_set_asides();
    return noted.empty() ? set_aside : std::optional(noted.front());
  };
  const auto noted = [&unshown](std::string message) {
    const auto aside = unshown();
    return aside ? fmt::format("{}; {}", message, host_config::set_aside_note(*aside)) : message;
  };
  if (auto stored = host_config::read_host_id(); !stored) {
    auto aside = host_config::set_aside_refused_settings();
    if (!aside) return fail(std::move(aside.error()));
    set_aside = std::move(*aside);
  } else if (*stored) {
    auto keep = reuse_stored(base, session, **stored);
    if (!keep) return fail(std::move(keep.error()));
    if (*keep) reuse = std::move(**stored);
  }

  NetworkOutcome network;
  nlohmann::json reply = nlohmann::json::object();
  if (reuse) {
    const std::string& host_id = *reuse;
    const auto local = private_network::status();
    const bool proven = network_enrollment_proven(base, session, host_id, local);
    if (host_config::network_enrollment_ready(host_id, local.configured, proven)) {
      if (proven && host_config::network_enrollment_interrupted(host_id)) {
        if (auto marked = host_config::set_network_enrollment(host_id, true); !marked)
          return fail(std::move(marked.error()));
      }
    } else if (auto recorded = host_config::network_enrollment_deferred(host_id)) {
      if (attach) {
        if (auto ran = run_network_step(base, session, host_id, bundle, network); !ran)
          return fail(std::move(ran.error()));
      } else {
        network.deferral = DeferredNetwork{.state = std::move(*recorded)};
      }
    } else if (auto ran = network_for_new_state(base, session, host_id, defer_only, bundle, network); !ran) {
      return fail(std::move(ran.error()));
    }
    reply["host_id"] = host_id;
    reply["created"] = false;
  } else {
    // The coordinator hands out the host key once: a registration whose key cannot be stored is
    // lost and leaves an unusable host behind.
    if (auto writable = host_config::check_settings_update(); !writable) return fail(noted(writable.error()));
    auto registered = register_host(base, session);
    if (!registered) return fail(noted(registered.error()));
    if (auto stored = host_config::store_new_enrollment(base, registered->host_id, registered->host_key); !stored)
      return fail(noted(stored.error()));
    if (auto ran = network_for_new_state(base, session, registered->host_id, defer_only, bundle, network); !ran) {
      return fail(noted(ran.error()));
    }
    reply["host_id"] = registered->host_id;
    reply["label"] = registered->label;
    reply["platform"] = registered->platform;
    reply["created"] = registered->created;
  }
  reply["private_network_backend"] = "wellmere";
  if (const auto aside = unshown()) reply["settings_set_aside"] = aside->string();
  add_network_deferral(reply, network.deferral);
  private_network::add_home_network_outcome(reply, bundle, network.protection);
  return reply;
}

}  // namespace coordinator_commands
