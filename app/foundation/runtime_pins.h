#pragma once
// The runtime releases this build installs, and the names the interface shows them by, spelt once
// for every layer that installs or reports them (the host status reads them below the runtimes).
#include <string_view>

namespace runtime_pins {

inline constexpr std::string_view kCellName = "Customer Cell";
inline constexpr std::string_view kCellRelease = "cell-2026-09-21.2";
// The coordinator the Cell runtime was built against.
inline constexpr std::string_view kCellCoordinatorRevision = "6d338bffa40fede699407f63fdde140c264bafab";
inline constexpr std::string_view kCellCoordinatorSchemaVersion = "2026-07-22.2";

inline constexpr std::string_view kExoName = "Exo private inference";
inline constexpr std::string_view kExoRelease = "v1.0.71-vantor.3";

inline constexpr std::string_view kTrainingName = "MLX training";
inline constexpr std::string_view kTrainingRelease = "mlx-training-0.31.3-0.7.3-vantor.4";

}  // namespace runtime_pins
