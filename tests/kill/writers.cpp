#include "tests/kill/writers.h"

#include <fmt/format.h>

#include <array>

#include "app/foundation/host_config.h"

namespace kill_test {
namespace {

namespace fs = std::filesystem;

bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Settings file, through the enrollment writer: three keys that must come from one write.
Status write_settings(std::uint64_t v) {
  return host_config::write_enrollment(fmt::format("https://c{}.example", v), fmt::format("host-{}", v),
                                       fmt::format("vhk1_key.{}", v));
}

Result<std::uint64_t> read_settings() {
  if (!file_exists(host_config::config_path())) return 0;
  const auto obj = host_config::read_obj_at(host_config::config_path());
  const auto id = obj.value("host_id", std::string());
  if (!id.starts_with("host-")) return fail("settings file damaged: " + obj.dump());
  const std::uint64_t v = std::stoull(id.substr(5));
  if (obj.value("api_key", std::string()) != fmt::format("vhk1_key.{}", v) ||
      obj.value("coordinator_url", std::string()) != fmt::format("https://c{}.example", v))
    return fail("settings file mixes versions: " + obj.dump());
  return v;
}

// Controls, through the validated controls writer: two limits that must come from one write.
Status write_controls(std::uint64_t v) {
  host_config::HostControls wanted = host_config::controls();
  wanted.trainingMemoryLimitBytes = v;
  wanted.trainingDiskLimitBytes = v;
  auto written = host_config::write_controls(wanted);
  if (!written) return fail(written.error());
  return {};
}

Result<std::uint64_t> read_controls() {
  if (!file_exists(host_config::config_path())) return 0;
  const auto obj = host_config::read_obj_at(host_config::config_path());
  if (obj.empty()) return fail("settings file damaged");
  const auto stored = host_config::controls_from(obj);
  if (stored.trainingMemoryLimitBytes != stored.trainingDiskLimitBytes)
    return fail(fmt::format("controls mix versions: {} and {}", stored.trainingMemoryLimitBytes,
                            stored.trainingDiskLimitBytes));
  return stored.trainingMemoryLimitBytes;
}

// Network marker: the host id and the completion flag must come from one write.
Status write_marker(std::uint64_t v) { return host_config::set_network_enrollment(fmt::format("host-{}", v), v % 2 == 0); }

Result<std::uint64_t> read_marker() {
  const auto path = host_config::network_marker_path();
  if (!file_exists(path)) return 0;
  const auto obj = host_config::read_obj_at(path);
  const auto id = obj.value("network_enrollment_host_id", std::string());
  if (!id.starts_with("host-")) return fail("network marker damaged: " + obj.dump());
  const std::uint64_t v = std::stoull(id.substr(5));
  if (obj.value("network_enrollment_complete", false) != (v % 2 == 0))
    return fail("network marker mixes versions: " + obj.dump());
  return v;
}

constexpr std::array kWriters = {
    Writer{"settings", &host_config::config_path, &write_settings, &read_settings},
    Writer{"controls", &host_config::config_path, &write_controls, &read_controls},
    Writer{"network_marker", &host_config::network_marker_path, &write_marker, &read_marker},
};

}  // namespace

const Writer* find_writer(std::string_view name) {
  for (const auto& w : kWriters)
    if (w.name == name) return &w;
  return nullptr;
}

std::span<const Writer> all_writers() { return kWriters; }

}  // namespace kill_test
