// The system DHCP server's lease file, which the template initialisation reads (never writes) to
// find the guest's address: every address it yields is a real one, newest lease first.
// Reader: app/vm/lume_linux_image_init.cpp
#include <cstdlib>

#include "app/vm/lume_linux_image_internal.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lume_linux_image;
  const auto text = fuzz_support::as_text(data, size);
  const auto mac = *normalize_mac_address("2e:cd:05:6f:a1:03");
  for (const auto& ip : dhcp_lease_ips_for_mac(text, mac))
    if (parse_ip(ip) != ip) std::abort();
  // The MAC reader takes any text without failing, and only six parts make an address.
  if (auto parsed = normalize_mac_address(text)) {
    std::size_t colons = 0;
    for (char c : text) colons += c == ':' ? 1 : 0;
    if (colons != 5) std::abort();
  }
  return 0;
}
