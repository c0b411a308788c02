#include "helper/platform/shared_libraries.h"

#include <dlfcn.h>

namespace helper::platform {

std::optional<SharedLibraries> SharedLibraries::open(const std::vector<std::string>& sonames) {
  SharedLibraries libraries;
  for (const auto& soname : sonames) {
    // Their symbols stay local: nothing else in the process binds to them by accident.
    void* const handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return std::nullopt;
    libraries.handles_.push_back(handle);
  }
  return libraries;
}

void* SharedLibraries::find(const char* name) const {
  for (void* const handle : handles_) {
    if (void* const address = ::dlsym(handle, name)) return address;
  }
  return nullptr;
}

}  // namespace helper::platform
