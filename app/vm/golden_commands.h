#pragma once
// The macOS golden-image commands: eight forwards to the host service's /golden/* paths, and the
// restore-image download progress that the status command works out from file sizes alone.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace golden_commands {

// The host of the vendor's content servers that serve macOS restore images.
inline constexpr std::string_view kRestoreImageHost = "updates.cdn-apple.com";
// The step text of the restore-image download, trailing blank included.
inline constexpr std::string_view kDownloadStepPrefix = "download + verify Apple's macOS ";

// {"receivedBytes", "totalBytes", "percent"} for the catalog entry of that version and build, from
// the sizes of the finished or partial image in the cache folder; none when it cannot be told.
// Never fails and never writes.
std::optional<nlohmann::ordered_json> macos_restore_download_progress(std::string_view catalog,
                                                                      const std::filesystem::path& cache,
                                                                      std::string_view version, std::string_view build);

// ---- Commands ----------------------------------------------------------------------------------

// The answer is the host service's reply body as parsed; setup_golden_status may add
// download_progress.
Result<nlohmann::json> setup_build_golden();
Result<nlohmann::ordered_json> setup_golden_status();  // the host service's order, progress last when new
Result<nlohmann::json> setup_golden_permissions();
Result<nlohmann::json> setup_golden_open_permission(const std::string& pane);
Result<nlohmann::json> setup_golden_credential();
Result<nlohmann::json> setup_golden_finalize();
Result<nlohmann::json> setup_golden_requalify();
Result<nlohmann::json> setup_golden_reset();

}  // namespace golden_commands
