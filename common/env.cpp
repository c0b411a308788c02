#include "common/env.h"

#include <cstdlib>
#include <mutex>

#include "common/text.h"

namespace env {
namespace {

struct Overrides {
  std::mutex mutex;
  std::optional<std::optional<std::filesystem::path>> home;  // outer empty: no override
  std::filesystem::path system_root;                         // empty: the real root
};

Overrides& overrides() {
  static Overrides o;
  return o;
}

}  // namespace

std::optional<std::filesystem::path> home() {
  {
    std::lock_guard lock(overrides().mutex);
    if (overrides().home) return *overrides().home;
  }
  const char* value = std::getenv("HOME");
  if (value == nullptr || !text::is_utf8(value)) return std::nullopt;
  return std::filesystem::path(value);
}

std::filesystem::path data_dir() {
  auto h = home();
  return h ? *h / ".quorl" : std::filesystem::path(".quorl");
}

std::filesystem::path system_path(std::string_view absolute) {
  std::lock_guard lock(overrides().mutex);
  if (overrides().system_root.empty()) return std::filesystem::path(absolute);
  return overrides().system_root / std::filesystem::path(absolute).relative_path();
}

std::optional<std::string> var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

ScopedHome::ScopedHome(std::optional<std::filesystem::path> home) {
  std::lock_guard lock(overrides().mutex);
  previous_ = overrides().home;
  overrides().home = std::move(home);
}
ScopedHome::~ScopedHome() {
  std::lock_guard lock(overrides().mutex);
  overrides().home = previous_;
}

ScopedSystemRoot::ScopedSystemRoot(std::filesystem::path root) {
  std::lock_guard lock(overrides().mutex);
  previous_ = overrides().system_root;
  overrides().system_root = std::move(root);
}
ScopedSystemRoot::~ScopedSystemRoot() {
  std::lock_guard lock(overrides().mutex);
  overrides().system_root = previous_;
}

}  // namespace env
