#include "app/host_status/host_status.h"

#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "app/cell/cell_runtime.h"
#include "app/foundation/fingerprint.h"
#include "app/foundation/host_config.h"
#include "app/foundation/install_cleanup.h"
#include "app/runtime_pack_sync/runtime_pack_sync.h"
#include "app/runtimes/exo_runtime.h"
#include "app/runtimes/training_runtime.h"
#include "app/vm/lume.h"
#include "common/http.h"
#include "common/json.h"
#include "common/json_fields.h"
#include "common/thread.h"

namespace host_status {
namespace {

// The interface's macOS screens are the ones this application offers; a platform beginning with
// "linux-" would switch it to the screens of a Linux host, which this application is not.
constexpr std::string_view kPlatform = "macos-aarch64";
constexpr std::string_view kVmBackend = "lume";
constexpr std::string_view kGoldenImage = "quorl-golden";

using json_fields::Field;

// Absent values are written as null.
constexpr auto kStatusRecord = json_fields::record(
    Field{"baseUrl", &HostStatus::baseUrl}, Field{"email", &HostStatus::email}, Field{"role", &HostStatus::role},
    Field{"signedIn", &HostStatus::signedIn}, Field{"sessionExpired", &HostStatus::sessionExpired},
    Field{"sessionUnconfirmed", &HostStatus::sessionUnconfirmed}, Field{"providers", &HostStatus::providers},
    Field{"daemonRunning", &HostStatus::daemonRunning}, Field{"serviceInstalled", &HostStatus::serviceInstalled},
    Field{"lumeVersion", &HostStatus::lumeVersion}, Field{"lumeReady", &HostStatus::lumeReady},
    Field{"hostId", &HostStatus::hostId}, Field{"platform", &HostStatus::platform},
    Field{"vmBackend", &HostStatus::vmBackend}, Field{"vmProviderReady", &HostStatus::vmProviderReady},
    Field{"vmProviderDetail", &HostStatus::vmProviderDetail}, Field{"hostProfile", &HostStatus::hostProfile},
    Field{"enrollment", &HostStatus::enrollment}, Field{"sharingScope", &HostStatus::sharingScope},
    Field{"canChangeSharing", &HostStatus::canChangeSharing}, Field{"ownership", &HostStatus::ownership},
    Field{"companyEnrollment", &HostStatus::companyEnrollment}, Field{"companySetup", &HostStatus::companySetup},
    Field{"computerName", &HostStatus::computerName}, Field{"networkConfigured", &HostStatus::networkConfigured},
    Field{"networkDeferred", &HostStatus::networkDeferred}, Field{"networkState", &HostStatus::networkState},
    Field{"authState", &HostStatus::authState}, Field{"hostedAgents", &HostStatus::hostedAgents},
    Field{"daemonUpdateFailure", &HostStatus::daemonUpdateFailure},
    Field{"cleanupWarning", &HostStatus::cleanupWarning}, Field{"settingsSetAside", &HostStatus::settingsSetAside},
    Field{"runtimePacks", &HostStatus::runtimePacks}, Field{"voice", &HostStatus::voice},
    Field{"cellHosting", &HostStatus::cellHosting}, Field{"cellHostingError", &HostStatus::cellHostingError},
    Field{"cellEligibility", &HostStatus::cellEligibility},
    Field{"cellEligibilityError", &HostStatus::cellEligibilityError}, Field{"cellBackup", &HostStatus::cellBackup},
    Field{"platformHost", &HostStatus::platformHost});

// A read on a thread of its own under the deadline of the thread that starts it; joined when it
// goes out of scope.
class Beside {
 public:
  explicit Beside(std::function<void()> read)
      : thread_(threads::spawn("host-status", [read = std::move(read), deadline = http::current_deadline()] {
          const http::ScopedDeadline same(deadline);
          read();
        })) {}
  ~Beside() { thread_.join(); }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;

 private:
  std::thread thread_;
};

// Runs the reads side by side and waits for all of them. Empty reads are skipped.
void side_by_side(std::initializer_list<std::function<void()>> reads) {
  std::vector<std::unique_ptr<Beside>> running;
  for (const auto& read : reads) {
    if (read) running.push_back(std::make_unique<Beside>(read));
  }
}

// The host service's part: one health check gives both whether it runs and its auth state, then
// its VM list and its company enrollment, each within what is left of the deadline. A read for
// which no time is left is not made, and its field keeps the fallback.
void read_host_service(HostStatus& s) {
  const auto left = [] { return http::time_left().value_or(kOutsideReadsLimit); };
  if (auto limit = left(); limit.count() > 0) {
    if (auto health = host_daemon::request("GET", "/healthz", std::nullopt, limit); health && health->status == 200) {
      s.daemonRunning = true;
      if (auto body = host_daemon::parse_body(health->body))
        s.authState = json_text::string_member(*body, "auth_state");
    }
  }
  if (auto limit = left(); limit.count() > 0) {
    if (auto vms = host_daemon::vms(limit)) s.hostedAgents = hosted_agents(*vms);
  }
  if (auto limit = left(); limit.count() > 0) s.companyEnrollment = host_daemon::enrollment(limit);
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
  // Every outside read of this record together, whatever the coordinator or the host service do.
  const http::ScopedDeadline outside_reads(kOutsideReadsLimit);

  const std::string base = coordinator::base();
  s.baseUrl = base;
  std::optional<std::string> session = coordinator::load_session(base);
  // A settings file that is there but cannot be read says nothing of the registration: "unknown",
  // never "unenrolled".
  auto host_id = host_config::read_host_id();
  const bool settings_refused = !host_id;
  if (host_id) s.hostId = std::move(*host_id);

  // The host service, beside the coordinator's reads.
  std::optional<Beside> service;
  service.emplace([&s] { read_host_service(s); });

  // Sign-in providers, and the account behind the stored session.
  std::optional<coordinator::Query<nlohmann::json>> me;
  side_by_side({[&] {
                  auto providers = coordinator::fetch_auth_providers(base);
                  s.providers = providers ? *providers : kFallbackProviders;
                },
                session ? std::function<void()>([&] { me = coordinator::check_session(base, *session); }) : nullptr});
  if (me && *me) {
    auto account = account_from_me(**me);
    s.email = std::move(account.email);
    s.role = std::move(account.role);
  } else if (me && me->error().kind == coordinator::QueryFailure::Kind::SessionNotAccepted) {
    // A refused session counts as absent for the rest of the call.
    s.sessionExpired = true;
    session.reset();
  } else if (me && me->error().kind == coordinator::QueryFailure::Kind::RefusalUnconfirmed) {
    // Neither signed in nor expired is known: said as such, and no account is read with it.
    s.sessionUnconfirmed = true;
    session.reset();
  }
  s.signedIn = session.has_value();

  // Registration, Customer Cell eligibility and the private network: only for a registered host,
  // the first two only for a signed-in one. The account's hosts are asked only with a session.
  std::optional<Result<std::vector<coordinator::MyHost>>> hosts;
  if (s.hostId) {
    const std::string& host_id = *s.hostId;
    const bool asks_account = session.has_value();
    side_by_side(
        {asks_account ? std::function<void()>([&] { hosts = coordinator::my_hosts(base, *session); }) : nullptr,
         asks_account ? std::function<void()>([&] {
           if (auto eligibility = coordinator::cell_hosting_eligibility(base, *session, host_id)) {
             s.cellEligibility = std::move(*eligibility);
           } else {
             s.cellEligibilityError = std::move(eligibility.error());
           }
         })
                      : nullptr,
         [&] {
           const auto network = private_network_status();
           const bool proven = network_enrollment_proven(base, host_id, network, session);
           s.networkConfigured = host_config::network_enrollment_ready(host_id, network.configured, proven);
           if (!s.networkConfigured) s.networkState = host_config::network_enrollment_deferred(host_id);
         }});
  }
  if (!s.hostId) {
    s.enrollment = settings_refused ? Enrollment::unknown : Enrollment::unenrolled;
  } else if (!hosts) {
    s.enrollment = Enrollment::enrolled;
  } else if (!*hosts) {
    s.enrollment = Enrollment::unknown;
  } else if (const auto* entry = entry_for(**hosts, *s.hostId)) {
    s.enrollment = Enrollment::mine;
    s.sharingScope = entry->sharing_scope;
    s.canChangeSharing = entry->can_change_sharing;
    s.ownership = entry->ownership;
  } else {
    s.enrollment = Enrollment::foreign;
  }
  s.networkDeferred = s.networkState.has_value();

  // The VM tool and the local records.
  auto lume = lume::installed_lume_status();
  s.lumeVersion = std::move(lume.version);
  s.lumeReady = lume.approved;
  s.serviceInstalled = host_daemon::service_installed();
  s.daemonUpdateFailure = current_daemon_update_failure();
  s.cleanupWarning = install_cleanup::warning();
  if (const auto unshown = host_config::unshown_set_asides(); !unshown.empty())
    s.settingsSetAside = unshown.front().string();
  s.runtimePacks = runtime_summaries();
  s.voice = voice_runtime::current_status();
  // A setup state that is there but refused is no Mac without a hosted Cell: say why.
  if (auto hosting = cell_setup::current_status()) {
    s.cellHosting = std::move(*hosting);
  } else {
    s.cellHostingError = std::move(hosting.error());
  }
  s.cellBackup = cell_backup::current_status();

  // Values fixed for this application.
  s.platform = kPlatform;
  s.vmBackend = kVmBackend;
  s.vmProviderReady = std::nullopt;
  s.vmProviderDetail = std::nullopt;
  s.platformHost = false;
  s.hostProfile = host_config::host_profile();

  // Company setup, then the computer's name.
  s.companySetup = company_setup::current(base, coordinator::session_stored);
  s.computerName = fingerprint::computer_name();
  service.reset();  // its fields are in before the record leaves
  return s;
}

nlohmann::ordered_json HostStatus::to_json() const { return json_fields::write(*this, kStatusRecord); }

nlohmann::ordered_json host_status() { return status().to_json(); }

std::vector<RuntimePackSummary> runtime_summaries() {
  return {cell_runtime::current_status(), runtime_pack_sync::as_shown(exo_runtime::current_status()),
          runtime_pack_sync::as_shown(training_runtime::current_status())};
}

}  // namespace host_status
