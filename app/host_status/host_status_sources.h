#pragma once
// The sources of the host status that other subsystems own. The private network and the
// coordinator's proof of it are below this library and read directly (tests replace them through
// their Scoped… classes). The VM tool, the three local runtimes, the voice runtime and the
// Customer Cell are above it: each installs its reader here at start-up with its set_… function.
// Until it does, the source answers what that reader answers when it finds nothing or cannot read
// its state: never a state the host has not reached.
//
// Until installed:
//   lume_status                no version, not ready          (installed_lume_status)
//   runtime_summary            "not_installed", pinned release (cell_runtime::, exo_runtime::,
//                                                              training_runtime::current_status)
//   voice_status               "not_installed"                (voice_runtime::current_status)
//   cell_hosting_status        a failure, shown as null with  (cell_setup::current_status)
//                              its message
//   cell_backup_status         "not_configured"               (cell_backup::current_status)
//
// The records the interface sees whole (runtime summaries, voice, Customer Cell hosting and
// backup) come back already written as JSON by their owners' writers, so this module does not
// need to know their fields.
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

#include "common/result.h"
#include "common/seam.h"

namespace host_status {

// installed_lume_status: the version of the VM tool found, and whether it is the approved one.
struct LumeStatus {
  std::optional<std::string> version;
  bool ready = false;
  bool operator==(const LumeStatus&) const = default;
};
using LumeSource = std::function<LumeStatus()>;

// What the host status and the network proof read of private_network::status.
struct PrivateNetworkStatus {
  bool configured = false;
  bool connected = false;
  std::optional<std::string> ip;
  bool operator==(const PrivateNetworkStatus&) const = default;
};
using PrivateNetworkSource = std::function<PrivateNetworkStatus()>;

// network_enrollment_proven: whether the coordinator confirms that this host joined the private
// network (base, host id, the network's state, the session if any).
using NetworkProofSource =
    std::function<bool(const std::string& base, const std::string& host_id, const PrivateNetworkStatus& network,
                       const std::optional<std::string>& session)>;

// A record written by its owner: a RuntimePackSummary, the VoiceStatus or the HostedBackupStatus.
using RecordSource = std::function<nlohmann::ordered_json()>;
// cell_setup::current_status: the CellHostingStatus, or the message of a setup state that cannot
// be read.
using CellHostingSource = std::function<Result<nlohmann::ordered_json>()>;

// The three runtimes, in the order the status lists them.
enum class Runtime { cell, exo, training };

// ---- What each source answers until its subsystem installs it ------------------------------

LumeStatus lume_not_found();  // no version, not ready
// "not_installed" with the runtime's pinned release, empty detail, updatedAt 0.
nlohmann::ordered_json runtime_not_installed(Runtime runtime);
// "not_installed" with its sentence; the host name is this machine's.
nlohmann::ordered_json voice_not_installed();
// The default status of a Mac without a hosted backup.
nlohmann::ordered_json backup_not_configured();
// Without the hosting subsystem its state cannot be read: the status shows null and this message.
inline constexpr std::string_view kCellHostingMissing = "Customer Cell hosting is missing from this build";

// ---- Reading them (what the status calls) ----------------------------------------------------

LumeStatus lume_status();
// private_network::status, as far as the status reads it.
PrivateNetworkStatus private_network_status();
// coordinator_commands::network_enrollment_proven.
bool network_enrollment_proven(const std::string& base, const std::string& host_id, const PrivateNetworkStatus& network,
                               const std::optional<std::string>& session);
nlohmann::ordered_json runtime_summary(Runtime runtime);
nlohmann::ordered_json voice_status();
Result<nlohmann::ordered_json> cell_hosting_status();
nlohmann::ordered_json cell_backup_status();

// ---- Installing them (start-up of each subsystem) -------------------------------------------
// Each answers the previous source; an empty function puts the answer above back.

LumeSource set_lume_source(LumeSource source);
RecordSource set_runtime_source(Runtime runtime, RecordSource source);
RecordSource set_voice_source(RecordSource source);
CellHostingSource set_cell_hosting_source(CellHostingSource source);
RecordSource set_cell_backup_source(RecordSource source);

// ---- Test seams: the source answers while alive ---------------------------------------------

class ScopedLumeSource : seam::Scoped<LumeSource> {
 public:
  explicit ScopedLumeSource(LumeSource source);
};
class ScopedPrivateNetworkSource : seam::Scoped<PrivateNetworkSource> {
 public:
  explicit ScopedPrivateNetworkSource(PrivateNetworkSource source);
};
class ScopedNetworkProofSource : seam::Scoped<NetworkProofSource> {
 public:
  explicit ScopedNetworkProofSource(NetworkProofSource source);
};
class ScopedRuntimeSource : seam::Scoped<RecordSource> {
 public:
  ScopedRuntimeSource(Runtime runtime, RecordSource source);
};
class ScopedVoiceSource : seam::Scoped<RecordSource> {
 public:
  explicit ScopedVoiceSource(RecordSource source);
};
class ScopedCellHostingSource : seam::Scoped<CellHostingSource> {
 public:
  explicit ScopedCellHostingSource(CellHostingSource source);
};
class ScopedCellBackupSource : seam::Scoped<RecordSource> {
 public:
  explicit ScopedCellBackupSource(RecordSource source);
};

}  // namespace host_status
