#pragma once
// The operating system and processor architecture this program was built for, as the names that
// records and requests carry ("linux", "x86_64", …).
#include <string_view>

namespace platform::system_info {

// "macos", "linux" or "unknown".
std::string_view os_name();
// "x86_64", "aarch64" or "unknown".
std::string_view arch_name();

}  // namespace platform::system_info
