#pragma once
// Runtime packs: the coordinator's catalog of signed archives, and the one download engine every
// installer uses. The engine resumes a locked partial file with range requests, hashes and
// signature-checks every byte in the pass that writes it, retries what may pass on a later try,
// and hands back a staged archive only when size, SHA-256 and minisign signature all match.
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/coordinator/coordinator.h"
#include "app/foundation/install_cleanup.h"
#include "app/foundation/runtime_pack_partials.h"
#include "common/http.h"
#include "common/minisign.h"
#include "common/result.h"

namespace runtime_pack {

// ---- Catalog --------------------------------------------------------------------------------

// The only platform entry this host takes, whatever machine it runs on.
inline constexpr std::string_view kPlatformKey = "darwin-aarch64";
inline constexpr std::string_view kLinuxImagePackage = "quorl-host-lume-linux-image";
inline constexpr std::uint64_t kMaxArchiveBytes = 8ull << 30;
inline constexpr std::uint64_t kMaxLinuxImageBytes = 64ull << 30;

// 8 GiB; 64 GiB for the Linux image.
std::uint64_t max_archive_bytes(std::string_view package);

struct PlatformManifest {
  std::string signature;  // minisign text, or its base64
  std::string url;
  std::string archive_sha256;
  std::uint64_t archive_bytes = 0;
  nlohmann::json package;  // the release's package description, read by each installer
};

struct ReleaseManifest {
  std::string version;
  std::optional<std::uint64_t> sequence;
  std::map<std::string, PlatformManifest> platforms;  // a repeated platform key: the later counts
};

// The strict reader of a catalog answer: one object, required keys, no key twice in the answer or
// in an entry, 7 and 7.0 told apart.
Result<ReleaseManifest> parse_release_manifest(std::string_view text);

struct CatalogRelease {
  std::optional<std::uint64_t> sequence;
  std::string release;
  std::string archive_sha256;
  std::uint64_t archive_bytes = 0;
  bool operator==(const CatalogRelease&) const = default;
};

// "{base}/app-updates/{package}/manifest", with "?version={release}" for a pinned release; trailing
// "/" of the base dropped.
std::string catalog_url(std::string_view base, std::string_view package,
                        const std::optional<std::string>& release = std::nullopt);

// The newest release of a package, without downloading it (20 s for the whole request, less under
// a deadline).
Result<CatalogRelease> latest_catalog(const std::string& base, const std::string& token, const std::string& package);
// The accepted entry for `release`, or the first rule it breaks.
Result<PlatformManifest> select_platform(std::string_view text, std::string_view base, std::string_view package,
                                         std::string_view release);
// The accepted entry of the release the answer names.
Result<PlatformManifest> select_latest_platform(std::string_view text, std::string_view base, std::string_view package);
// The answer's sequence; none when it has none or does not parse.
std::optional<std::uint64_t> manifest_sequence(std::string_view text);
// The entry's signature: minisign text, or that text in standard base64.
Result<minisign::Signature> decode_runtime_signature(std::string_view text);

// ---- Download engine --------------------------------------------------------------------------

inline constexpr std::uint32_t kAttempts = 5;
// Waits before attempts 2, 3, 4 and 5.
inline constexpr std::array<std::chrono::seconds, 4> kRetryWaits = {std::chrono::seconds(2), std::chrono::seconds(5),
                                                                    std::chrono::seconds(10), std::chrono::seconds(20)};
inline constexpr std::string_view kInterruptedSuffix =
    ". The download was interrupted; what has arrived is kept, so trying again continues from there";

// How long one download may wait on the coordinator in all: the catalog reads and the pauses
// between attempts count, moving archive bytes and local work do not. It is the schedule itself at
// its longest (every attempt's catalog read at its limit, then every pause), so that it never
// takes an attempt away from a coordinator that answers within its limits; against one that never
// answers, the download gives up after this, with the last attempt's failure.
inline constexpr std::chrono::seconds kWaitBudget =
    kAttempts * coordinator::kCatalogTimeLimit + kRetryWaits[0] + kRetryWaits[1] + kRetryWaits[2] + kRetryWaits[3];
// One archive transfer ends after 120 s without a byte and after this in all; what arrived is kept,
// and the next attempt continues from there.
inline constexpr std::chrono::hours kArchiveAttemptLimit{1};

// Gives the downloads made on this thread while it lives one wait budget of `total`. Inside
// another, it changes nothing: the outer budget stays the one that counts. A download outside
// any has a kWaitBudget of its own. A command whose budget also covers other waits holds their
// limits on top of kWaitBudget for its download, or it takes attempts away from it.
class ScopedWaitBudget {
 public:
  explicit ScopedWaitBudget(std::chrono::milliseconds total = kWaitBudget);
  ~ScopedWaitBudget();
  ScopedWaitBudget(const ScopedWaitBudget&) = delete;
  ScopedWaitBudget& operator=(const ScopedWaitBudget&) = delete;

  std::chrono::milliseconds total;
  std::chrono::nanoseconds left;

 private:
  bool installed_ = false;
};

// A wait on a peer that a command makes beside its downloads: while it lives, the calls of this
// thread end when the budget in force runs out, and the time it took is counted against it.
// Without a budget in force it changes nothing.
class BudgetedWait {
 public:
  BudgetedWait();
  ~BudgetedWait();
  BudgetedWait(const BudgetedWait&) = delete;
  BudgetedWait& operator=(const BudgetedWait&) = delete;

 private:
  ScopedWaitBudget* budget_;
  std::chrono::steady_clock::time_point started_;
  std::optional<http::ScopedDeadline> within_budget_;
};

// A verified archive staged beside its partial. It is removed when the value goes away: an
// installer that wants to keep it moves it first.
class DownloadedPack {
 public:
  DownloadedPack(std::optional<std::uint64_t> sequence, std::filesystem::path path, nlohmann::json package);
  DownloadedPack(DownloadedPack&&) = default;
  DownloadedPack& operator=(DownloadedPack&&) = default;

  std::optional<std::uint64_t> sequence;
  nlohmann::json package;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  install_cleanup::TemporaryPath staged_;
};

// Bytes received so far (kept bytes included) and the archive's size.
using ProgressCallback = std::function<void(std::uint64_t received, std::uint64_t total)>;
// Before each wait: the attempt about to start (2 to 5), the maximum (5), and the bytes kept.
using RetryNoteCallback = std::function<void(std::uint32_t attempt, std::uint32_t max, std::uint64_t kept)>;

// Asked throughout, also while a stalled transfer waits for bytes: true ends the download at once
// (the caller gave up) with kAbandoned, and the partial file is released so that the caller may
// remove it.
using Abandoned = std::function<bool()>;
inline constexpr std::string_view kAbandoned = "runtime-pack download abandoned";
inline constexpr std::chrono::milliseconds kAbandonPoll{100};

// The engine with the built-in key and no callbacks (inference, training, Customer Cell).
Result<DownloadedPack> download(const std::string& base, const std::string& token, const std::string& package,
                                const std::optional<std::string>& release, const std::filesystem::path& folder);
// The newest release with a progress callback (local voice).
Result<DownloadedPack> download_latest_with_progress(const std::string& base, const std::string& token,
                                                     const std::string& package, const std::filesystem::path& folder,
                                                     ProgressCallback progress, Abandoned abandoned = {});
// The newest release with progress and retry notes (Linux image).
Result<DownloadedPack> download_latest_with_events(const std::string& base, const std::string& token,
                                                   const std::string& package, const std::filesystem::path& folder,
                                                   ProgressCallback progress, RetryNoteCallback retry_note);
// The retry loop: up to five attempts, waiting 2, 5, 10 and 20 s (on the clock in force) after
// failures that a later try may mend, while the wait budget lasts; one immediate restart when a
// resumed file fails its checks.
Result<DownloadedPack> download_with_retries(const std::string& base, const std::string& token,
                                             const std::string& package, const std::optional<std::string>& release,
                                             const std::filesystem::path& folder, const std::string& public_key_line,
                                             const ProgressCallback& progress, const RetryNoteCallback& retry_note,
                                             const Abandoned& abandoned = {});

}  // namespace runtime_pack
