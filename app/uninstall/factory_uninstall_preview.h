#pragma once
// What a factory uninstall would do on this Mac, and whether it may start now.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/coordinator/coordinator.h"
#include "app/coordinator/coordinator_roster.h"
#include "app/host_service/daemon.h"
#include "app/uninstall/factory_uninstall_cell.h"
#include "common/result.h"
#include "common/seam.h"

namespace factory_uninstall {

struct UninstallAgent {
  std::optional<std::string> name;  // the roster's display name
  bool running = false;
  bool operator==(const UninstallAgent&) const = default;
};

struct UninstallInventory {
  std::vector<UninstallAgent> agents;
  std::size_t template_count = 0;
  std::size_t other_computer_count = 0;
  bool operator==(const UninstallInventory&) const = default;
};

struct FactoryUninstallPreview {
  bool supported = true;
  bool ready = false;
  std::string confirmation_phrase = "uninstall vantor host";
  bool signed_in = false;
  bool enrolled = false;
  std::size_t vm_count = 0;
  std::size_t running_vm_count = 0;
  std::vector<UninstallAgent> agents;
  std::size_t template_count = 0;
  std::size_t other_computer_count = 0;
  bool memory_saved = false;
  bool cell_configured = false;
  std::string cell_phase;
  std::string detail;
  std::vector<std::string> removal_targets;
  bool private_network_installed = false;
  bool guest_network_installed = false;
  std::vector<std::string> system_removal_targets;
  bool registration_rejected = false;
  std::size_t unsaved_computer_count = 0;
  bool unsaved_confirmation_required = false;
  bool company_computer = false;
  bool uninstall_allowed = true;
  std::optional<std::string> uninstall_request;
  nlohmann::ordered_json to_json() const;
};

// Why a computer's ownership is unknown, as far as the host service goes: it is not running or
// holds its answer, which starting or reinstalling it mends; or it answered, with an error or a
// record of no usable shape, which a start leaves as it is (the service already runs).
enum class OwnershipUnknown { no, service_not_answering, service_could_not_say };

// The facts the verdict is made of; the uninstall run passes the same set.
struct ReadinessInputs {
  bool uninstall_allowed = true;
  bool cell_data_needs_backup = false;
  bool company_computer = false;
  bool host_key_present = false;
  bool enrolled = false;
  bool signed_in = false;
  bool registration_rejected = false;
  // Why the settings file was refused, when it was: the registration it may hold is unknown.
  std::optional<std::string> settings_refusal;
  // Neither the coordinator nor the host service said whether this is a company computer, which
  // decides who approves the removal: never taken for personal. How the host service failed to say
  // decides what can change that.
  OwnershipUnknown ownership_unknown = OwnershipUnknown::no;
};
struct Readiness {
  bool ready = false;
  std::string detail;
  bool operator==(const Readiness&) const = default;
};
Readiness readiness(const ReadinessInputs& inputs);

// Lower-cased Agent name → display name, for names the roster spells differently.
std::map<std::string, std::string> roster_display_names(const coordinator::Roster& roster);
UninstallInventory uninstall_inventory(const std::vector<host_daemon::Vm>& vms,
                                       const std::optional<std::string>& host_id,
                                       const std::map<std::string, std::string>& display_names);

// Neither the host's controls nor a company policy forbid removal.
bool uninstall_allowed();
// Asked only for an enrolled Mac whose stored registration the coordinator still accepts, or one
// whose settings file is refused: the coordinator's ownership of this host when it gives one, else
// the host service's approved company enrollment. When neither could be read (who must approve
// the removal rests on it), why the host service did not say.
std::expected<bool, OwnershipUnknown> is_company_computer(const std::optional<std::string>& session,
                                                          const std::optional<std::string>& host_id);
// This Mac's pending uninstall request at the coordinator, when it has one.
std::optional<std::string> company_request_state(const std::string& host_id);

// What each read of the host service may take (tests shorten it), and the roster's and the host
// detail's, after which the preview goes on without them.
inline constexpr std::chrono::milliseconds kHostServiceReadLimit{std::chrono::seconds(10)};
inline constexpr std::chrono::milliseconds kCoordinatorReadLimit{std::chrono::seconds(5)};
// The whole preview, from its start. Its reads follow one another, so this is the sum of their
// limits along its longest path (signed in, on a company computer): the account and the host list,
// three reads of the host service, the roster, the Customer Cell's status and the uninstall
// request.
inline constexpr std::chrono::milliseconds kPreviewLimit = 2 * coordinator::kCommandLimit + 3 * kHostServiceReadLimit +
                                                           kCoordinatorReadLimit + kCellStatusLimit +
                                                           coordinator::kUninstallRequestLimit;

// Computes the preview afresh within kPreviewLimit; fails on the home check and the Customer Cell
// status. Ownership that could not be read makes it not ready, naming what would tell.
Result<FactoryUninstallPreview> preview();
// The preview as JSON.
Result<nlohmann::ordered_json> factory_uninstall_preview();

// How long the preview waits for the host service's VM list, enrollment and controls.
class ScopedHostServiceLimit : seam::Scoped<std::chrono::milliseconds> {
 public:
  explicit ScopedHostServiceLimit(std::chrono::milliseconds limit);
};

}  // namespace factory_uninstall
