// What other programs hand the file drop: the child's output (its last line must be one JSON
// object) and a drag source's uri-list (local file paths only).
// Reader: helper/file_drop.cpp helper/platform/uri_list.cpp
#include <cstdlib>
#include <string_view>

#include "helper/file_drop.h"
#include "helper/platform/uri_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto result = helper::child_result(input, std::string("Target"));
  if (!result.is_object()) std::abort();
  if (result.contains("target") && result.value("ok", false) != true) std::abort();
  const auto paths = helper::platform::file_paths_from_uri_list(input, 8);
  if (paths.size() > 8) std::abort();
  for (const auto& p : paths) {
    if (!p.starts_with('/') || p.find('\0') != std::string::npos) std::abort();
  }
  return 0;
}
