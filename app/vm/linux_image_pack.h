#pragma once
// The Linux image pack as the runtime-pack engine delivers it: the newest catalog release, the
// signed and verified download with its progress and retry-note callbacks, and the bytes already
// kept in a partial download. The engine lives in the runtime-pack subsystem, which installs its
// operations here at start-up; until it does, every lookup and download fails with its own text
// and nothing pretends to have been downloaded.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "common/seam.h"

namespace linux_image_pack {

inline constexpr std::string_view kPackage = "quorl-host-lume-linux-image";
inline constexpr std::string_view kEngineMissing = "the runtime-pack download engine is missing from this build";

struct CatalogRelease {
  std::optional<std::uint64_t> sequence;
  std::string release;
  std::string archive_sha256;
  std::uint64_t archive_bytes = 0;
  bool operator==(const CatalogRelease&) const = default;
};

// A verified archive staged in the download folder. The engine's own value rides along in
// `keeper`; the staged archive is removed when the last copy of this value goes away.
struct DownloadedPack {
  std::optional<std::uint64_t> sequence;
  nlohmann::json package;  // the release's package description
  std::filesystem::path archive;
  std::shared_ptr<void> keeper;
};

// Bytes received so far (kept bytes included) and the archive's size.
using ProgressCallback = std::function<void(std::uint64_t received, std::uint64_t total)>;
// Before each wait of the retry loop: the attempt about to start, the maximum, the bytes kept.
using RetryNoteCallback = std::function<void(std::uint32_t attempt, std::uint32_t max, std::uint64_t kept)>;

struct Engine {
  std::function<Result<CatalogRelease>(const std::string& base, const std::string& token, const std::string& package)>
      latest_catalog;
  std::function<Result<DownloadedPack>(const std::string& base, const std::string& token, const std::string& package,
                                       const std::filesystem::path& folder, ProgressCallback progress,
                                       RetryNoteCallback retry_note)>
      download_latest_with_events;
  // The size of the partial download of that release; 0 when there is none.
  std::function<std::uint64_t(const std::filesystem::path& folder, std::string_view package,
                              std::string_view archive_sha256)>
      partial_bytes;
};

Result<CatalogRelease> latest_catalog(const std::string& base, const std::string& token);
Result<DownloadedPack> download_latest_with_events(const std::string& base, const std::string& token,
                                                   const std::filesystem::path& folder, ProgressCallback progress,
                                                   RetryNoteCallback retry_note);
std::uint64_t partial_bytes(const std::filesystem::path& folder, std::string_view archive_sha256);

// Start-up installs the engine's operations (missing ones keep their stand-ins); answers the
// previous set.
Engine set_engine(Engine engine);
class ScopedEngine : seam::Scoped<Engine> {
 public:
  explicit ScopedEngine(Engine engine);
};

}  // namespace linux_image_pack
