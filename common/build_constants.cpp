#include "common/build_constants.h"

#include <mutex>

#include "common/build_constants_values.h"

namespace build_constants {
namespace {

std::mutex& mutex() {
  static std::mutex m;
  return m;
}
Override::Values& current() {
  static Override::Values v{VH_BUILD_COORDINATOR_BASE, VH_BUILD_HOST_KEY_PREFIX};
  return v;
}

}  // namespace

std::string coordinator_base() {
  std::lock_guard lock(mutex());
  return *current().coordinator_base;
}
std::string previous_coordinator_base() { return VH_BUILD_PREVIOUS_COORDINATOR_BASE; }
std::string host_key_prefix() {
  std::lock_guard lock(mutex());
  return *current().host_key_prefix;
}
std::string revision() { return VH_BUILD_REVISION; }
std::string version() { return VH_BUILD_VERSION; }

Override::Override(Values values) {
  std::lock_guard lock(mutex());
  previous_ = current();
  if (values.coordinator_base) current().coordinator_base = std::move(values.coordinator_base);
  if (values.host_key_prefix) current().host_key_prefix = std::move(values.host_key_prefix);
}
Override::~Override() {
  std::lock_guard lock(mutex());
  current() = previous_;
}

}  // namespace build_constants
