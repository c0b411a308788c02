/*
 * Names the system and the processor architecture the program was built for, fixed at compile
 * time.
 */
#include "app/platform/system_info.h"

namespace platform::system_info {

std::string_view os_name() { return "linux"; }

std::string_view arch_name() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

}  // namespace platform::system_info
