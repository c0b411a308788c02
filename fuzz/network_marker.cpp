// The network-enrollment marker ~/.quorl/host_app_network.json and its fallback to the settings
// file: the first input byte says which of the two files the rest goes to.
// Reader: app/foundation/host_config_marker.cpp
#include "app/foundation/host_config.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  fuzz_support::sandbox();
  const auto marker = host_config::network_marker_path();
  const auto settings = host_config::config_path();
  std::filesystem::remove(marker);
  std::filesystem::remove(settings);
  fuzz_support::put_file(data[0] % 2 ? settings : marker, fuzz_support::as_text(data + 1, size - 1));
  (void)host_config::read_network_marker();
  for (const char* host : {"h1", ""}) {
    (void)host_config::network_enrollment_ready(host, false, false);
    (void)host_config::network_enrollment_deferred(host);
    (void)host_config::network_enrollment_interrupted(host);
  }
  (void)host_config::set_network_enrollment("h1", true);
  return 0;
}
