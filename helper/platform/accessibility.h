#pragma once
// The accessibility view of an application's windows, as far as raising one of them needs it.
#include <cstdint>
#include <optional>
#include <vector>

#include "helper/platform/geometry.h"

namespace helper::platform {

struct AccessibleWindow {
  std::uint64_t handle = 0;  // meaningful only to the layer that gave it
  std::optional<Point> position;
  std::optional<Size> size;
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // The application's windows in its own order; nothing when they cannot be read.
  virtual std::optional<std::vector<AccessibleWindow>> windows(std::int32_t pid) = 0;
  // Raises one window within its application; failures are not reported.
  virtual void raise(const AccessibleWindow& window) = 0;
};

}  // namespace helper::platform
