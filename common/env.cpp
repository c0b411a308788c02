#include "common/env.h"

#include <cstdlib>

#include "common/text.h"

namespace env {
namespace {

// Outer optional empty: no override, HOME comes from the environment.
seam::Slot<std::optional<std::optional<std::filesystem::path>>>& home_override() {
  static seam::Slot<std::optional<std::optional<std::filesystem::path>>> slot;
  return slot;
}

// Empty: the real root.
seam::Slot<std::filesystem::path>& system_root() {
  static seam::Slot<std::filesystem::path> slot;
  return slot;
}

}  // namespace

std::optional<std::filesystem::path> home() {
  if (auto overridden = home_override().get()) return *overridden;
  const char* value = std::getenv("HOME");
  if (value == nullptr || !text::is_utf8(value)) return std::nullopt;
  return std::filesystem::path(value);
}

std::filesystem::path data_dir() {
  auto h = home();
  return h ? *h / ".quorl" : std::filesystem::path(".quorl");
}

std::filesystem::path system_path(std::string_view absolute) {
  const auto root = system_root().get();
  if (root.empty()) return std::filesystem::path(absolute);
  return root / std::filesystem::path(absolute).relative_path();
}

std::optional<std::string> var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

ScopedHome::ScopedHome(std::optional<std::filesystem::path> home) : Scoped(home_override(), std::optional(std::move(home))) {}

ScopedSystemRoot::ScopedSystemRoot(std::filesystem::path root) : Scoped(system_root(), std::move(root)) {}

}  // namespace env
