#pragma once
// The host status: one record with everything the interface draws its dashboard and setup wizard
// from, built afresh on every call from the coordinator, the host service and the local state.
// Every source that fails leaves its field at a fallback, so building it never fails. It only
// reads: no file is written and no state is kept between calls (the readers keep their caches).
// It sits above every subsystem it reports and reads each through its own reader.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/cell/cell_backup.h"
#include "app/cell/cell_setup.h"
#include "app/coordinator/coordinator.h"
#include "app/foundation/company_enrollment.h"
#include "app/foundation/company_setup.h"
#include "app/host_service/daemon.h"
#include "app/host_service/daemon_update.h"
#include "app/host_status/host_status_sources.h"
#include "app/runtimes/runtime_install.h"
#include "app/voice/voice_runtime.h"

namespace host_status {

// Where this host's registration stands.
enum class Enrollment { unenrolled, enrolled, unknown, mine, foreign };
std::string_view to_string(Enrollment enrollment);
inline void to_json(nlohmann::ordered_json& j, Enrollment enrollment) { j = std::string(to_string(enrollment)); }

// The record. Fields are named and ordered as the interface reads them.
struct HostStatus {
  std::string baseUrl;
  std::optional<std::string> email;
  std::optional<std::string> role;
  bool signedIn = false;
  bool sessionExpired = false;
  // The coordinator refused the stored session on a kept connection, and no answer on a new one
  // came in time to confirm it, with no earlier refusal of it known: the session is neither shown
  // as signed in nor as expired.
  bool sessionUnconfirmed = false;
  coordinator::AuthProviders providers;
  bool daemonRunning = false;
  bool serviceInstalled = false;
  std::optional<std::string> lumeVersion;
  bool lumeReady = false;
  std::optional<std::string> hostId;
  std::string platform;
  std::string vmBackend;
  std::optional<bool> vmProviderReady;
  std::optional<std::string> vmProviderDetail;
  std::string hostProfile;
  Enrollment enrollment = Enrollment::unenrolled;
  std::optional<std::string> sharingScope;
  bool canChangeSharing = false;
  std::optional<std::string> ownership;
  std::optional<company_enrollment::CompanyEnrollment> companyEnrollment;
  company_setup::CompanySetup companySetup = company_setup::CompanySetup::none;
  std::string computerName;
  bool networkConfigured = false;
  bool networkDeferred = false;
  std::optional<std::string> networkState;
  std::optional<std::string> authState;
  std::uint32_t hostedAgents = 0;
  std::optional<DaemonUpdateFailure> daemonUpdateFailure;
  std::optional<std::string> cleanupWarning;
  // Where a refused settings file was set aside, when the page has not shown it yet: the first of
  // host_config::unshown_set_asides.
  std::optional<std::string> settingsSetAside;
  // Customer Cell, exo, MLX training, in that order (runtime_summaries).
  std::vector<RuntimePackSummary> runtimePacks;
  voice_runtime::VoiceStatus voice;
  std::optional<cell_setup::CellHostingStatus> cellHosting;
  // Why cellHosting is null: the Cell setup state is refused (or cannot be read in this build).
  std::optional<std::string> cellHostingError;
  std::optional<coordinator::CellHostingEligibility> cellEligibility;
  std::optional<std::string> cellEligibilityError;
  cell_backup::HostedBackupStatus cellBackup;
  bool platformHost = false;

  // All 40 keys in the order above, absent values as null. Cannot fail.
  nlohmann::ordered_json to_json() const;
};

// How long the outside reads of one record may take together: the interface polls the record every
// few seconds, and a coordinator or host service that stalls must not hold it. A read that has not
// answered by then leaves its field at its fallback.
inline constexpr std::chrono::seconds kOutsideReadsLimit{5};

// Builds the record. The coordinator's reads run side by side (those that need the account's
// answer after it), beside the host service's, all under kOutsideReadsLimit. Never fails.
HostStatus status();

// Command host_status: the record as the interface reads it.
nlohmann::ordered_json host_status();

// The three runtimes' summaries as the status shows them: the Customer Cell's as recorded, the
// inference and training runtimes "not_installed" where they cannot be installed
// (runtime_pack_sync::as_shown).
std::vector<RuntimePackSummary> runtime_summaries();

// ---- The steps that read outside answers ---------------------------------------------------

// What the providers read as when the coordinator cannot tell: Google only.
inline constexpr coordinator::AuthProviders kFallbackProviders{.google = true, .apple = false, .email = false};

// The owner's address and role in a /me reply: each only when it is a JSON string.
struct Account {
  std::optional<std::string> email;
  std::optional<std::string> role;
  bool operator==(const Account&) const = default;
};
Account account_from_me(const nlohmann::json& reply);

// The account's entry for this host: the first whose id equals it byte for byte, if any.
const coordinator::MyHost* entry_for(const std::vector<coordinator::MyHost>& hosts, std::string_view host_id);

// A VM row that is one of this Mac's running Agent computers: managed, role "agent", not the
// golden image, with an Agent name, running.
bool counts_as_hosted_agent(const host_daemon::Vm& vm);
std::uint32_t hosted_agents(const std::vector<host_daemon::Vm>& vms);

}  // namespace host_status
