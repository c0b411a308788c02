// The private-network daemon's status file, as the daemon (running as root, but not part of this
// program) leaves it: the reader's checks, and the interface form of whatever it accepts.
// Reader: app/network/private_network.cpp
#include <cstdlib>

#include "app/network/private_network.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::sandbox();
  const auto text = fuzz_support::as_text(data, size);
  auto status = private_network::wellmere_status_from(text);
  if (!status) return 0;
  // Only a record that passed every check is shown as configured and installed.
  if (!status->installed || !status->configured || !status->ip || !status->peer_count) std::abort();
  if (status->nebula_version != "1.10.3") std::abort();
  const auto shown = private_network::to_json(*status);
  if (shown.size() != 16) std::abort();
  fuzz_support::require_utf8(shown.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  return 0;
}
