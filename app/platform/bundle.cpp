/*
 * Answers where the program and its shipped data live, from a test's layout while one is installed
 * and otherwise from the system.
 */
#include "app/platform/bundle.h"

namespace platform::bundle {
namespace {

seam::Slot<std::optional<Layout>>& layout_override() {
  // Allocated once and never destroyed, so it stays usable during static destruction.
  static auto& slot = *new seam::Slot<std::optional<Layout>>;
  return slot;
}

}  // namespace

std::filesystem::path executable_path() {
  if (auto layout = layout_override().get()) return layout->executable;
  return system_executable_path();
}

std::optional<std::filesystem::path> resource_dir() {
  // A layout without resources answers none; the system is not asked.
  if (auto layout = layout_override().get()) return layout->resources;
  return system_resource_dir();
}

ScopedLayout::ScopedLayout(Layout layout) : Scoped(layout_override(), std::move(layout)) {}

}  // namespace platform::bundle
