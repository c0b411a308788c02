#pragma once
// Where the running application lives on disk.
#include <filesystem>

namespace platform::bundle {

// The file the running program was started from, as the system names it; empty when the system
// cannot tell.
std::filesystem::path executable_path();

}  // namespace platform::bundle
