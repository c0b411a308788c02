// The settings file ~/.quorl/host_daemon.json as another writer (the host service, a person) may
// leave it: every reader of it, then a write back through the atomic writer.
// Reader: app/foundation/host_config.cpp
#include "app/foundation/host_config.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::sandbox();
  fuzz_support::put_file(host_config::config_path(), fuzz_support::as_text(data, size));
  const auto settings = host_config::read_obj_at(host_config::config_path());
  (void)host_config::current_host_id();
  (void)host_config::current_host_key();
  (void)host_config::controls();
  (void)host_config::read_host_id();
  (void)host_config::read_controls();
  (void)host_config::read_network_marker();
  (void)host_config::migrate_coordinator_url("https://old.example", "https://new.example");
  (void)host_config::write_obj(settings);
  return 0;
}
