#include "app/host_status/host_status.h"

#include <limits>
#include <utility>

#include "app/foundation/fingerprint.h"
#include "app/foundation/host_config.h"
#include "app/foundation/install_cleanup.h"
#include "common/json.h"

namespace host_status {
namespace {

// The interface's macOS screens are the ones this application offers; a platform beginning with
// "linux-" would switch it to the screens of a Linux host, which this application is not.
constexpr std::string_view kPlatform = "macos-aarch64";
constexpr std::string_view kVmBackend = "lume";
constexpr std::string_view kGoldenImage = "quorl-golden";

template <class T>
nlohmann::ordered_json nullable(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string_view to_string(Enrollment enrollment) {
  switch (enrollment) {
    case Enrollment::unenrolled: return "unenrolled";
    case Enrollment::enrolled: return "enrolled";
    case Enrollment::unknown: return "unknown";
    case Enrollment::mine: return "mine";
    case Enrollment::foreign: return "foreign";
  }
  return "unknown";
}

Account account_from_me(const nlohmann::json& reply) {
  return {.email = json_text::string_member(reply, "email"), .role = json_text::string_member(reply, "role")};
}

const coordinator::MyHost* entry_for(const std::vector<coordinator::MyHost>& hosts, std::string_view host_id) {
  for (const auto& host : hosts) {
    if (host.host_id == host_id) return &host;
  }
  return nullptr;
}

bool counts_as_hosted_agent(const host_daemon::Vm& vm) {
  return vm.managed && vm.role == "agent" && vm.name != kGoldenImage && vm.agent_name.has_value() &&
         vm.vm_state == "running";
}

std::uint32_t hosted_agents(const std::vector<host_daemon::Vm>& vms) {
  std::uint32_t count = 0;
  for (const auto& vm : vms) {
    if (counts_as_hosted_agent(vm) && count < std::numeric_limits<std::uint32_t>::max()) ++count;
  }
  return count;
}

HostStatus status() {
  HostStatus s;
  // The voice record and the computer's name both carry the host name: one run of the tool.
  const fingerprint::OneHostname one_hostname;

  // Coordinator base, sign-in providers, the stored session and the account behind it.
  const std::string base = coordinator::base();
  s.baseUrl = base;
  auto providers = coordinator::fetch_auth_providers(base);
  s.providers = providers ? *providers : kFallbackProviders;
  std::optional<std::string> session = coordinator::load_session(base);
  if (session) {
    if (auto me = coordinator::me(base, *session)) {
      auto account = account_from_me(*me);
      s.email = std::move(account.email);
      s.role = std::move(account.role);
    } else if (me.error() == coordinator::kSessionNotAccepted) {
      // A refused session counts as absent for the rest of the call.
      s.sessionExpired = true;
      session.reset();
    }
  }
  s.signedIn = session.has_value();

  // Registration: the stored host id, and where the account's host list puts it.
  s.hostId = host_config::current_host_id();
  if (!s.hostId) {
    s.enrollment = Enrollment::unenrolled;
  } else if (!session) {
    s.enrollment = Enrollment::enrolled;
  } else if (auto hosts = coordinator::my_hosts(base, *session); !hosts) {
    s.enrollment = Enrollment::unknown;
  } else if (const auto* entry = entry_for(*hosts, *s.hostId)) {
    s.enrollment = Enrollment::mine;
    s.sharingScope = entry->sharing_scope;
    s.canChangeSharing = entry->can_change_sharing;
    s.ownership = entry->ownership;
  } else {
    s.enrollment = Enrollment::foreign;
  }

  // Agent computers running here.
  if (auto vms = host_daemon::vms()) s.hostedAgents = hosted_agents(*vms);

  // Customer Cell eligibility, only for a signed-in, registered host.
  if (session && s.hostId) {
    if (auto eligibility = coordinator::cell_hosting_eligibility(base, *session, *s.hostId)) {
      s.cellEligibility = std::move(*eligibility);
    } else {
      s.cellEligibilityError = std::move(eligibility.error());
    }
  }

  // The VM tool.
  auto lume = lume_status();
  s.lumeVersion = std::move(lume.version);
  s.lumeReady = lume.ready;

  // The private network: read only for a registered host.
  if (s.hostId) {
    const auto network = private_network_status();
    const bool proven = network_enrollment_proven(base, *s.hostId, network, session);
    s.networkConfigured = host_config::network_enrollment_ready(*s.hostId, network.configured, proven);
    if (!s.networkConfigured) s.networkState = host_config::network_enrollment_deferred(*s.hostId);
  }
  s.networkDeferred = s.networkState.has_value();

  // The host service.
  s.daemonRunning = host_daemon::reachable();
  s.serviceInstalled = host_daemon::service_installed();
  s.authState = host_daemon::auth_state();

  // Local records.
  s.daemonUpdateFailure = current_daemon_update_failure();
  s.cleanupWarning = install_cleanup::warning();
  s.runtimePacks = {runtime_summary(Runtime::cell), runtime_summary(Runtime::exo), runtime_summary(Runtime::training)};
  s.voice = voice_status();
  if (auto hosting = cell_hosting_status()) s.cellHosting = std::move(*hosting);
  s.cellBackup = cell_backup_status();

  // Values fixed for this application.
  s.platform = kPlatform;
  s.vmBackend = kVmBackend;
  s.vmProviderReady = std::nullopt;
  s.vmProviderDetail = std::nullopt;
  s.platformHost = false;
  s.hostProfile = host_config::host_profile();

  // Company enrollment and setup, then the computer's name.
  s.companyEnrollment = host_daemon::enrollment();
  s.companySetup = company_setup::current(base);
  s.computerName = fingerprint::computer_name();
  return s;
}

nlohmann::ordered_json HostStatus::to_json() const {
  nlohmann::ordered_json out;
  out["baseUrl"] = baseUrl;
  out["email"] = nullable(email);
  out["role"] = nullable(role);
  out["signedIn"] = signedIn;
  out["sessionExpired"] = sessionExpired;
  out["providers"] = coordinator::to_json(providers);
  out["daemonRunning"] = daemonRunning;
  out["serviceInstalled"] = serviceInstalled;
  out["lumeVersion"] = nullable(lumeVersion);
  out["lumeReady"] = lumeReady;
  out["hostId"] = nullable(hostId);
  out["platform"] = platform;
  out["vmBackend"] = vmBackend;
  out["vmProviderReady"] = nullable(vmProviderReady);
  out["vmProviderDetail"] = nullable(vmProviderDetail);
  out["hostProfile"] = hostProfile;
  out["enrollment"] = std::string(to_string(enrollment));
  out["sharingScope"] = nullable(sharingScope);
  out["canChangeSharing"] = canChangeSharing;
  out["ownership"] = nullable(ownership);
  out["companyEnrollment"] = company_enrollment::to_ordered_json(companyEnrollment);
  out["companySetup"] = std::string(company_setup::to_string(companySetup));
  out["computerName"] = computerName;
  out["networkConfigured"] = networkConfigured;
  out["networkDeferred"] = networkDeferred;
  out["networkState"] = nullable(networkState);
  out["authState"] = nullable(authState);
  out["hostedAgents"] = hostedAgents;
  out["daemonUpdateFailure"] = daemonUpdateFailure ? daemonUpdateFailure->to_json() : nlohmann::ordered_json(nullptr);
  out["cleanupWarning"] = nullable(cleanupWarning);
  out["runtimePacks"] = nlohmann::ordered_json::array();
  for (const auto& pack : runtimePacks) out["runtimePacks"].push_back(pack);
  out["voice"] = voice;
  out["cellHosting"] = nullable(cellHosting);
  out["cellEligibility"] = cellEligibility ? coordinator::to_json(*cellEligibility) : nlohmann::ordered_json(nullptr);
  out["cellEligibilityError"] = nullable(cellEligibilityError);
  out["cellBackup"] = cellBackup;
  out["platformHost"] = platformHost;
  return out;
}

nlohmann::ordered_json host_status() { return status().to_json(); }

}  // namespace host_status
