#include "app/host_status/host_status_sources.h"

#include <cstdint>

#include "app/coordinator/coordinator_enrollment.h"
#include "app/foundation/fingerprint.h"
#include "app/foundation/runtime_pins.h"
#include "app/network/private_network.h"

namespace host_status {
namespace {

// A slot per source, never destroyed (threads may still read at exit); the tag keeps sources of
// one function type apart. An empty function in a slot answers the fallback, so a source can
// never be left unanswered.
struct LumeTag;
struct NetworkTag;
struct ProofTag;
struct VoiceTag;
struct HostingTag;
struct BackupTag;
template <class Tag, class Source>
seam::Slot<Source>& tagged_slot() {
  static auto& slot = *new seam::Slot<Source>();
  return slot;
}

auto& lume_slot() { return tagged_slot<LumeTag, LumeSource>(); }
auto& network_slot() { return tagged_slot<NetworkTag, PrivateNetworkSource>(); }
auto& proof_slot() { return tagged_slot<ProofTag, NetworkProofSource>(); }
auto& voice_slot() { return tagged_slot<VoiceTag, RecordSource>(); }
auto& hosting_slot() { return tagged_slot<HostingTag, CellHostingSource>(); }
auto& backup_slot() { return tagged_slot<BackupTag, RecordSource>(); }

seam::Slot<RecordSource>& runtime_slot(Runtime runtime) {
  static auto& cell = *new seam::Slot<RecordSource>();
  static auto& exo = *new seam::Slot<RecordSource>();
  static auto& training = *new seam::Slot<RecordSource>();
  switch (runtime) {
    case Runtime::cell: return cell;
    case Runtime::exo: return exo;
    case Runtime::training: return training;
  }
  return cell;
}

struct RuntimeNames {
  std::string_view name;
  std::string_view pinned_release;
};

RuntimeNames names_of(Runtime runtime) {
  switch (runtime) {
    case Runtime::cell: return {runtime_pins::kCellName, runtime_pins::kCellRelease};
    case Runtime::exo: return {runtime_pins::kExoName, runtime_pins::kExoRelease};
    case Runtime::training: return {runtime_pins::kTrainingName, runtime_pins::kTrainingRelease};
  }
  return {runtime_pins::kCellName, runtime_pins::kCellRelease};
}

}  // namespace

// ---- Fallbacks ---------------------------------------------------------------------------------

LumeStatus lume_not_found() { return {}; }

nlohmann::ordered_json runtime_not_installed(Runtime runtime) {
  const auto names = names_of(runtime);
  nlohmann::ordered_json out;
  out["name"] = names.name;
  out["state"] = "not_installed";
  out["release"] = names.pinned_release;
  out["detail"] = "";
  out["updatedAt"] = std::uint64_t{0};
  return out;
}

nlohmann::ordered_json voice_not_installed() {
  nlohmann::ordered_json out;
  out["state"] = "not_installed";
  out["detail"] = "Set up English voice models on this computer. No API key is needed.";
  out["release"] = "";
  out["hostName"] = fingerprint::hostname();
  out["supported"] = true;
  out["installed"] = false;
  out["ready"] = false;
  out["updateAutomatically"] = false;
  out["downloadPercent"] = nullptr;
  return out;
}

nlohmann::ordered_json backup_not_configured() {
  nlohmann::ordered_json out;
  out["configured"] = false;
  out["state"] = "not_configured";
  out["backupId"] = nullptr;
  out["sizeBytes"] = nullptr;
  out["ciphertextDigest"] = nullptr;
  out["verifiedAt"] = nullptr;
  out["detail"] = "";
  return out;
}

// ---- Reading -----------------------------------------------------------------------------------

LumeStatus lume_status() {
  const auto source = lume_slot().get();
  return source ? source() : lume_not_found();
}

PrivateNetworkStatus private_network_status() {
  if (const auto source = network_slot().get()) return source();
  const auto local = private_network::status();
  return {local.configured, local.connected, local.ip};
}

bool network_enrollment_proven(const std::string& base, const std::string& host_id, const PrivateNetworkStatus& network,
                               const std::optional<std::string>& session) {
  if (const auto source = proof_slot().get()) return source(base, host_id, network, session);
  private_network::PrivateNetworkStatus local;
  local.configured = network.configured;
  local.connected = network.connected;
  local.ip = network.ip;
  return coordinator_commands::network_enrollment_proven(base, session, host_id, local);
}

nlohmann::ordered_json runtime_summary(Runtime runtime) {
  const auto source = runtime_slot(runtime).get();
  return source ? source() : runtime_not_installed(runtime);
}

nlohmann::ordered_json voice_status() {
  const auto source = voice_slot().get();
  return source ? source() : voice_not_installed();
}

Result<nlohmann::ordered_json> cell_hosting_status() {
  const auto source = hosting_slot().get();
  if (!source) return fail(std::string(kCellHostingMissing));
  return source();
}

nlohmann::ordered_json cell_backup_status() {
  const auto source = backup_slot().get();
  return source ? source() : backup_not_configured();
}

// ---- Installing ----------------------------------------------------------------------------------

LumeSource set_lume_source(LumeSource source) { return lume_slot().exchange(std::move(source)); }
RecordSource set_runtime_source(Runtime runtime, RecordSource source) {
  return runtime_slot(runtime).exchange(std::move(source));
}
RecordSource set_voice_source(RecordSource source) { return voice_slot().exchange(std::move(source)); }
CellHostingSource set_cell_hosting_source(CellHostingSource source) {
  return hosting_slot().exchange(std::move(source));
}
RecordSource set_cell_backup_source(RecordSource source) { return backup_slot().exchange(std::move(source)); }

ScopedLumeSource::ScopedLumeSource(LumeSource source) : Scoped(lume_slot(), std::move(source)) {}
ScopedPrivateNetworkSource::ScopedPrivateNetworkSource(PrivateNetworkSource source)
    : Scoped(network_slot(), std::move(source)) {}
ScopedNetworkProofSource::ScopedNetworkProofSource(NetworkProofSource source)
    : Scoped(proof_slot(), std::move(source)) {}
ScopedRuntimeSource::ScopedRuntimeSource(Runtime runtime, RecordSource source)
    : Scoped(runtime_slot(runtime), std::move(source)) {}
ScopedVoiceSource::ScopedVoiceSource(RecordSource source) : Scoped(voice_slot(), std::move(source)) {}
ScopedCellHostingSource::ScopedCellHostingSource(CellHostingSource source)
    : Scoped(hosting_slot(), std::move(source)) {}
ScopedCellBackupSource::ScopedCellBackupSource(RecordSource source) : Scoped(backup_slot(), std::move(source)) {}

}  // namespace host_status
