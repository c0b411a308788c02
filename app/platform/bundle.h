#pragma once
// Where the running application lives on disk: its executable, and the folder of data shipped
// with it (the bundle's resources).
#include <filesystem>
#include <optional>

#include "common/seam.h"

namespace platform::bundle {

// The file the running program was started from, as the system named it when first asked (the
// path stays the same when an update swaps the application's folder); empty when the system
// cannot tell.
std::filesystem::path executable_path();
// The folder of data shipped with the application; none when the installation has none.
std::optional<std::filesystem::path> resource_dir();

// What the system reports, without a test's layout (the platform backend).
std::filesystem::path system_executable_path();
std::optional<std::filesystem::path> system_resource_dir();

struct Layout {
  std::filesystem::path executable;
  std::optional<std::filesystem::path> resources;
};

// Test seam: the program runs from `layout` while alive (a temporary fake bundle).
class ScopedLayout : seam::Scoped<std::optional<Layout>> {
 public:
  explicit ScopedLayout(Layout layout);
};

}  // namespace platform::bundle
