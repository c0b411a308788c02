#pragma once
// The steps of the Linux environment's operations, shared by the module's files and reached by its
// tests: places and records on disk, the status setters and the permit, the template's
// initialisation, the install's checks and the refresh's staging.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/coordinator/coordinator.h"
#include "app/foundation/install_cleanup.h"
#include "app/host_service/daemon.h"
#include "app/runtimes/runtime_pack.h"
#include "app/vm/linux_image_pack.h"
#include "app/vm/lume_linux_image.h"
#include "common/result.h"
#include "common/seam.h"

namespace lume_linux_image {

// ---- Names and places ----------------------------------------------------------------------

inline constexpr std::string_view kTemplateName = "quorl-template-ubuntu-2604-arm64";
inline constexpr std::string_view kStagedName = "quorl-template-ubuntu-2604-arm64-next";
inline constexpr std::string_view kEnvironmentId = "ubuntu-26.04-arm64";
inline constexpr std::string_view kPackage = linux_image_pack::kPackage;
inline constexpr std::string_view kInstallRecordName = ".vantor-ubuntu-install.json";
inline constexpr std::uint64_t kMaxInstallRecordBytes = 65'536;

inline constexpr std::string_view kLumeMissing = "the approved Lume runtime is not installed";

// HOME, or "no $HOME".
Result<std::filesystem::path> home();
std::filesystem::path lume_dir(const std::filesystem::path& home);       // ~/.lume
std::filesystem::path template_dir(const std::filesystem::path& home);   // ~/.lume/{template}
std::filesystem::path staged_dir(const std::filesystem::path& home);     // ~/.lume/{template}-next
std::filesystem::path downloads_dir(const std::filesystem::path& home);  // ~/.quorl/downloads

// ---- Package description, registration, install record --------------------------------------

// The registration body (keys sorted) of a package description, or
// "Linux VM package metadata is incomplete".
Result<nlohmann::json> package_registration(const nlohmann::json& package);

struct InstallRecord {
  std::uint32_t schema = 1;
  nlohmann::json package;
  bool initialized = false;
  std::optional<std::uint64_t> sequence;

  // Compact JSON: schema, package, initialized, sequence (null when none).
  std::string to_text() const;
  // The reader's rules: one JSON value, no repeated key, schema/package/initialized required,
  // sequence optional; the messages of read_install_record.
  static Result<InstallRecord> parse(std::string_view text);
  bool operator==(const InstallRecord&) const = default;
};

// The record of a VM folder; none when the folder has no record file. Refuses a record that is
// not a regular file, is too large, has another schema or a bad package, or whose folder's VM
// files are not regular files or do not describe a Linux guest.
Result<std::optional<InstallRecord>> read_install_record(const std::filesystem::path& folder);
// Through a private temporary file renamed over the record.
Status write_install_record(const std::filesystem::path& folder, const InstallRecord& record);

// The record package's archive_sha256 ("" when missing) with every leading "sha256:" removed.
std::string record_sha256(const InstallRecord& record);
// The same for the `sha256` of a host-service environment profile.
std::string profile_sha256(const nlohmann::json& profile);

// "lume get {name} --format json": the VM's record (the first element of an array answer).
Result<nlohmann::json> lume_record(const std::filesystem::path& lume, std::string_view name);
// The reading of that output alone.
Result<nlohmann::json> parse_lume_record(std::string_view output);

// The first element of the environments answer's `profiles` whose guest_profile is the Ubuntu id.
std::optional<nlohmann::json> ubuntu_profile(const nlohmann::json& environments);

// ---- Status record, retry notice and the permit ---------------------------------------------

// Each setter changes only its fields, under the status lock.
void set_phase(std::string_view operation, std::string_view phase, std::uint64_t received, std::uint64_t total,
               std::uint64_t percent, std::string detail);
void set_install_status(std::string_view phase, std::uint64_t received, std::uint64_t total, std::uint64_t percent,
                        std::string detail);
void set_availability(std::string installed, std::string available, bool update_available);
void set_target_release(std::string release);

// The retry notice of one download, shared by its progress report, its retry report and the
// engine.
class RetryNote {
 public:
  void set(std::string text, std::uint64_t offset);
  std::string text() const;
  // Clears the notice once more than 8 MiB past its resume offset have arrived; then the text.
  std::string text_at(std::uint64_t received);

 private:
  mutable std::mutex mutex_;
  std::string text_;
  std::uint64_t offset_ = 0;
};

struct DownloadRetried {
  std::uint64_t offset = 0;
  std::shared_ptr<RetryNote> note;
};
struct RefreshDone {};
struct Activated {
  std::string release;
};
using StatusChange = std::variant<DownloadRetried, RefreshDone, Activated>;
void update_status(const StatusChange& change);

// "The connection dropped. Resuming from {size} (try {attempt} of {max})…".
std::string retry_note(std::uint32_t attempt, std::uint32_t max, std::uint64_t offset);

// The engine's callbacks for one download of an operation ("install" or "refresh").
linux_image_pack::ProgressCallback progress_report(std::string operation, std::shared_ptr<RetryNote> note);
linux_image_pack::RetryNoteCallback retry_report(std::shared_ptr<RetryNote> note);

// ENVIRONMENT_SYNC: one permit for install, refresh and Ubuntu removal, only ever tried. The
// permit moves into the task that does the work and goes back when that task drops it.
class Permit {
 public:
  Permit(Permit&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  Permit& operator=(Permit&&) = delete;
  ~Permit();

 private:
  friend std::optional<Permit> try_take_permit();
  Permit() : held_(true) {}
  bool held_;
};
std::optional<Permit> try_take_permit();

// An install's failure, telling a refusal because another operation holds the permit (its message
// kInProgress) from a failure of the install itself.
struct InstallFailure {
  bool in_progress = false;
  std::string message;
};
std::expected<nlohmann::json, InstallFailure> try_install(const std::string& base, const std::string& token);

// ---- Template initialisation ----------------------------------------------------------------

inline constexpr std::chrono::seconds kDiscoveryDeadline{300};
inline constexpr std::chrono::seconds kDiscoveryPause{2};
inline constexpr std::chrono::seconds kStopDeadline{60};
inline constexpr std::chrono::seconds kStopPause{1};
// What one read of the host service may take.
inline constexpr std::chrono::seconds kServiceReadLimit{5};
// remove_guest_environment for Ubuntu in all, from its start: the host service's reads (three for
// an unfinished install), the template VM's stop with its wait, and the service's removal.
inline constexpr std::chrono::milliseconds kRemoveUbuntuLimit =
    3 * kServiceReadLimit + kStopDeadline + host_daemon::kWorkTimeLimit;
// What the install and the refresh may wait on peers before and during the download, from their
// start: the host service's read (and for the refresh the catalog's), then the download's whole
// schedule. Peers answering within their limits leave the download every one of its attempts.
inline constexpr std::chrono::milliseconds kInstallWaitBudget = kServiceReadLimit + runtime_pack::kWaitBudget;
inline constexpr std::chrono::milliseconds kRefreshWaitBudget =
    kServiceReadLimit + coordinator::kCatalogTimeLimit + runtime_pack::kWaitBudget;
inline constexpr std::string_view kLocalNetworkNote =
    "macOS Local Network access for Vantor Host is off (System Settings \u203a Privacy & Security \u203a Local "
    "Network)";
// The one command line the guest runs to generalise itself.
extern const std::string_view kGuestGeneralisationScript;

// ~/.quorl/lume-linux, or "no $HOME".
Result<std::filesystem::path> linux_ssh_dir();
// 12 to 1,024 bytes after trimming, "ssh-ed25519 " first, ASCII only, no line break.
bool valid_public_key(std::string_view line);
// Replaces id_ed25519.pub with what ssh-keygen derived from the private key, in one rename.
Status write_public_key(const std::filesystem::path& ssh_dir, std::string_view derived);
// Makes the key pair when missing and answers the checked public key line.
Result<std::string> ensure_host_ssh_identity(const std::filesystem::path& ssh_dir);

// The seed of one initialisation: a folder and its disk image, both removed when the value goes.
struct CloudInitSeed {
  std::filesystem::path folder;
  std::filesystem::path image;
  std::string nanos;
  // The guest keys met by this initialisation's login: a file of its own, so the host keys of an
  // earlier guest at the same address never block this one.
  std::filesystem::path known_hosts() const { return folder / "known_hosts"; }
  install_cleanup::TemporaryPath folder_guard;
  install_cleanup::TemporaryPath image_guard;
};
std::string user_data(std::string_view public_key);
std::string meta_data(std::string_view nanos);
std::string network_config();
Result<CloudInitSeed> write_cloud_init_seed_at(const std::filesystem::path& ssh_dir, std::string_view public_key);

using MacAddress = std::array<std::uint8_t, 6>;
std::optional<MacAddress> normalize_mac_address(std::string_view text);
// The addresses `arp -an` maps to that MAC, in order, without duplicates.
std::vector<std::string> arp_ips_for_mac(std::string_view arp_output, std::string_view mac);
// The addresses the DHCP lease file gives that MAC, newest lease first.
std::vector<std::string> dhcp_lease_ips_for_mac(std::string_view leases, const MacAddress& mac);
// The address in its canonical text, when the text is an IPv4 or IPv6 address.
std::optional<std::string> parse_ip(std::string_view text);

// Boots the VM once with its seed, finds it, generalises it over SSH and stops it again; on
// success the record says initialised and is written to the folder.
Status initialize_template(std::string_view name, const std::filesystem::path& folder, InstallRecord& record);
Status stop_template(const std::filesystem::path& lume, std::string_view name);
Result<bool> template_stopped(const std::filesystem::path& lume, std::string_view name);

// Test seam: the port the discovery probes and logs in to (22 otherwise).
class ScopedSshPort : seam::Scoped<std::uint16_t> {
 public:
  explicit ScopedSshPort(std::uint16_t port);
};

// ---- Install ---------------------------------------------------------------------------------

struct ExistingEnvironmentAction {
  enum class Kind { NothingToDo, RegisterAgain, InstallFresh, Refuse };
  Kind kind = Kind::InstallFresh;
  nlohmann::json body;  // RegisterAgain
  std::string message;  // Refuse
};
ExistingEnvironmentAction existing_environment_action(const nlohmann::json& environments, bool template_exists);

// Listing pass 1 ("tar -tvzf"): every entry a regular file or a folder.
Status check_archive_entry_types(std::string_view verbose_listing);
// Listing pass 2 ("tar -tzf"): every name relative, without "..", under "vm/", listed once, and
// the three VM files present.
Status safe_archive_members(std::string_view listing);
// Checks, unpacks and moves the archive's VM folder to `target`, which must not exist yet.
Status install_archive(const std::filesystem::path& archive, const nlohmann::json& package,
                       const std::filesystem::path& target, std::optional<std::uint64_t> sequence);

bool unfinished_install_at(const std::filesystem::path& folder);
bool unfinished_install();
Result<nlohmann::json> resume_owned_template(const std::filesystem::path& folder);

// ---- Refresh and activation -------------------------------------------------------------------

RefreshDecision refresh_decision(const std::optional<nlohmann::json>& profile,
                                 const linux_image_pack::CatalogRelease& release);

enum class StagedClass { NoRecord, HoldsInstalled, Resumable };
StagedClass classify_staged(const std::optional<InstallRecord>& record, std::string_view installed_digest);

// The free bytes `df -Pk` reports (fourth field of its second line × 1024); 0 when unreadable.
std::uint64_t df_available_bytes(std::string_view df_output);
Status require_refresh_space(const std::filesystem::path& folder, std::uint64_t archive_bytes,
                             std::uint64_t downloaded_bytes);

Result<std::optional<InstallRecord>> download_staged_image(const std::string& base, const std::string& token,
                                                           const std::filesystem::path& space_folder,
                                                           const std::filesystem::path& staged,
                                                           const nlohmann::json& profile);
Result<nlohmann::json> activate_staged(const InstallRecord& record, const std::filesystem::path& template_folder,
                                       bool takes_catalog_sequence);
Status discard_staged_image(const std::filesystem::path& staged);
Status discard_tracked_staged_image();

inline constexpr std::chrono::seconds kActivationDeadline{7200};
inline constexpr std::chrono::seconds kActivationPause{15};
inline constexpr int kAdoptAttempts = 5;
inline constexpr std::chrono::seconds kAdoptPause{2};

// ---- Removal ---------------------------------------------------------------------------------

bool unregistered_and_unused(const nlohmann::json& environments);

}  // namespace lume_linux_image
