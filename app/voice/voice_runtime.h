#pragma once
// The local voice runtime beside a hosted Customer Cell: its private files, the manifest of an
// unpacked runtime, the service configuration with its tokens, the access and capacity checks,
// installation, supervision of the speech child (inside the supervisor process), removal and the
// automatic update at start.
#include <sys/types.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/cell/supervisor_port.h"
#include "app/coordinator/coordinator.h"
#include "app/runtimes/runtime_install.h"
#include "common/ranked_mutex.h"
#include "common/result.h"
#include "common/seam.h"

namespace voice_runtime {

// The Customer Cell's supervisor configuration, as the Cell reads it; voice reads the Cell through
// its supervisor port (supervisor_port::current()), which tests replace.
using supervisor_port::SupervisorConfig;

// ---- Files and the installation record -------------------------------------------------------

inline constexpr std::string_view kOwner = "vantor-host-voice-v1";
inline constexpr std::string_view kPackage = "quorl-host-runtime-voice";

struct Installation {
  std::string owner;
  std::string cell_id;
  std::int64_t customer_id = 0;
  std::uint64_t generation = 0;
  std::string runtime;
  std::string release;
  bool enabled = false;
  bool update_automatically = false;
  std::string revision;
  bool operator==(const Installation&) const = default;
};
// One compact object, keys in declaration order.
std::string to_text(const Installation& record);
// All nine keys with their types; no key twice; unknown keys ignored.
Result<Installation> parse_installation(std::string_view text);

Result<std::filesystem::path> root();
Result<std::string> read_private(const std::filesystem::path& path);
Status private_directory(const std::filesystem::path& path);
// The record; none when nothing is in its place (or there is no Cell root); or, when what is there
// is refused (a link, no regular file, open to group or others, over 64 KiB, unreadable, damaged),
// a message that names the file, why, and the removal that clears it.
Result<std::optional<Installation>> load_installation();
// load_installation with a refused record read as none, for the readers that only act on a record.
std::optional<Installation> read_installation();
Status save_installation(const Installation& record);
std::filesystem::path config_path(const SupervisorConfig& config);
std::filesystem::path status_path(const SupervisorConfig& config);
// The parsed configuration, none when there is no file, or a message.
Result<std::optional<nlohmann::json>> owned_config(const SupervisorConfig& config);
std::uint64_t now();

// ---- Runtime manifest ------------------------------------------------------------------------

struct ManifestArtifact {
  std::string role;
  std::string path;
  std::string sha256;
  std::uint64_t size = 0;
};
struct ManifestService {
  std::string model_alias;
};
struct ServiceAliases {
  std::string asr = "customer-asr";
  std::string speech = "pocket-tts";
  bool operator==(const ServiceAliases&) const = default;
};
struct Manifest {
  std::uint32_t schema = 0;
  std::string release;
  std::string platform;
  std::vector<std::pair<std::string, std::string>> files;  // ascending byte order of the paths
  std::optional<std::vector<ManifestArtifact>> artifacts;
  std::optional<std::vector<std::pair<std::string, ManifestService>>> services;
  Result<ServiceAliases> aliases() const;
};
inline constexpr std::string_view kManifestFile = "voice-manifest.json";
inline constexpr std::size_t kMaxFiles = 250'000;
// The largest manifest that inventory allows.
inline constexpr std::uint64_t kManifestLimit = runtime_install::manifest_limit(kMaxFiles);
Result<Manifest> parse_manifest(std::string_view text);
bool valid_alias(std::string_view name);
Result<std::string> hash_file(const std::filesystem::path& path);
Status verify_manifest(const std::filesystem::path& folder, const Manifest& manifest);
Status validate_runtime(const std::filesystem::path& folder, std::string_view release);

// ---- Service configuration -------------------------------------------------------------------

Status write_configuration(const SupervisorConfig& config, const Installation& record);
Result<std::string> secret();
bool binding_matches(const Installation& record, const SupervisorConfig& config);

// ---- Access and capacity ---------------------------------------------------------------------

using coordinator::Session;
// What one access check may take on the coordinator: the account and the eligibility, a call's
// limit each. Every caller runs it under the install lock, so its time starts once the lock is held,
// and each run has its own: a check after a download never fails on time the download took.
inline constexpr std::chrono::milliseconds kAccessCheckLimit = 2 * coordinator::kCommandLimit;
Result<SupervisorConfig> authorized(const Session& session);
Status check_capacity(const std::filesystem::path& voice_root);

// ---- Status ---------------------------------------------------------------------------------

struct VoiceStatus {
  std::string state = "not_installed";
  std::string detail;
  std::string release;
  std::string host_name;
  bool supported = true;
  bool installed = false;
  bool ready = false;
  bool update_automatically = false;
  std::optional<std::uint64_t> download_percent;
  bool operator==(const VoiceStatus&) const = default;
};
nlohmann::ordered_json to_json(const VoiceStatus& status);
std::string detail_for(std::string_view state);
void status_write(const SupervisorConfig& config, std::string_view revision, std::string_view state,
                  std::optional<std::uint64_t> percent);
VoiceStatus current_status();

// ---- Installation ---------------------------------------------------------------------------

// A lock whose waiters are served in the order they asked.
class FairLock {
 public:
  void lock();
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};
// Held by every install, removal and change of the update choice. Its place among the program's
// locks: app/foundation/lock_order.h.
threads::Ranked<FairLock>& install_lock();
// Moves on at every cancellation and removal; an install that snapshot an earlier value gives up.
std::uint64_t install_epoch();
void advance_install_epoch();

Status unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& destination);
// Blocks until the install epoch differs from the snapshot (looking every 100 ms).
void cancelled(std::uint64_t snapshot);
Result<VoiceStatus> install(const Session& session, bool automatic_updates);

// ---- Supervision (inside the supervisor process) ----------------------------------------------

// Where the probes and the transcription reach the services; tests move them.
struct Ports {
  std::uint16_t asr = 8798;
  std::uint16_t speech = 8790;
};
Ports ports();
class ScopedPorts : seam::Scoped<Ports> {
 public:
  explicit ScopedPorts(Ports ports);
};

// The accepting end of a loopback connection (our `client_port` to `server_port`) belongs to this
// user: any local user may bind the port while the services are down.
bool loopback_peer_is_ours(std::uint16_t server_port, std::uint16_t client_port);
// The configuration's ASR model when it is a valid name, else "customer-asr".
std::string asr_model(const nlohmann::json& config);
bool probe(std::uint16_t port, std::string_view path, std::string_view token, std::string_view model);

class VoiceSupervisor {
 public:
  ~VoiceSupervisor();
  // One pass of the loop; the thread runs it every 2 s.
  void pass();
  void stop();
  Status spawn(const SupervisorConfig& config, const Installation& record);
  const std::string& revision() const { return revision_; }
  std::uint32_t failures() const { return failures_; }
  std::optional<pid_t> child() const { return child_; }

 private:
  std::string revision_;
  std::optional<pid_t> child_;
  std::uint32_t failures_ = 0;
  std::chrono::steady_clock::time_point started_{};
};
[[noreturn]] void supervise();

// ---- Removal, settings and the commands ------------------------------------------------------

Result<VoiceStatus> remove(const Session& session);
Status set_automatic_updates(const Session& session, bool enabled);
void update_on_open();

// The interface commands.
Result<VoiceStatus> install_voice(bool automatic_updates);
Status cancel_voice_install();
Result<VoiceStatus> remove_voice();
Status set_voice_automatic_updates(bool enabled);

}  // namespace voice_runtime
