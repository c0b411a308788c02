#pragma once
// The Linux image pack as the runtime-pack engine delivers it: the newest catalog release, the
// signed and verified download with its progress and retry-note callbacks, and the bytes already
// kept in a partial download. The operations are the engine's own; tests put doubles in their
// place through the seam.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/runtimes/runtime_pack.h"
#include "common/result.h"
#include "common/seam.h"

namespace linux_image_pack {

inline constexpr std::string_view kPackage = runtime_pack::kLinuxImagePackage;

using CatalogRelease = runtime_pack::CatalogRelease;
// The verified archive, staged in the download folder and removed when the value goes away.
using DownloadedPack = runtime_pack::DownloadedPack;
using ProgressCallback = runtime_pack::ProgressCallback;
using RetryNoteCallback = runtime_pack::RetryNoteCallback;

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

// Test seam: these operations (missing ones stay the engine's) while alive.
class ScopedEngine : seam::Scoped<Engine> {
 public:
  explicit ScopedEngine(Engine engine);
};

}  // namespace linux_image_pack
