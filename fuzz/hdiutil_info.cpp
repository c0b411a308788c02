// The image list `hdiutil info -plist` prints: the mount points read out of it and the choice of
// the images to detach.
// Reader: app/shell/replace_prompt.cpp
#include <cstdlib>

#include "app/shell/replace_prompt.h"
#include "common/env.h"
#include "common/text.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::sandbox();
  const auto points = replace_prompt::mount_points(fuzz_support::as_text(data, size));
  for (const auto& point : points)
    if (!text::is_utf8(point)) std::abort();
  // Every folder test passing: only installer volumes directly in /Volumes are chosen, in order.
  const auto chosen =
      replace_prompt::installer_images_to_eject(points, [](const std::filesystem::path&) { return true; });
  if (chosen.size() > points.size()) std::abort();
  for (const auto& point : chosen) {
    const std::filesystem::path path(point);
    if (!replace_prompt::is_installer_volume(path.filename().string())) std::abort();
    if (path.parent_path() != env::system_path("/Volumes")) std::abort();
  }
  return 0;
}
