// What the VM tools print, as the Linux environment reads it: Lume's "--version" text and its
// "get --format json" record, the ARP table, tar's two listings of an image archive and df's
// free-space line. The first byte picks the reader; the rest is the program's output.
// Readers: app/vm/lume.cpp, app/vm/lume_linux_image_{layout,init,install,refresh}.cpp
#include <cstdlib>
#include <string>

#include "app/vm/lume.h"
#include "app/vm/lume_linux_image_internal.h"
#include "common/text.h"
#include "fuzz/support.h"

namespace {

using namespace lume_linux_image;

bool has_dot_dot(std::string_view name) {
  while (true) {
    const auto slash = name.find('/');
    if (name.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) return false;
    name.remove_prefix(slash + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view output = fuzz_support::as_text(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      const std::string text = text::utf8_lossy(output);
      const bool approved = lume::lume_version_is_desired(text);
      const auto version = lume::lume_version_from_output(text);
      // A version read from the text is a piece of it.
      if (version && text.find(*version) == std::string::npos) std::abort();
      (void)approved;
      break;
    }
    case 1: {
      auto record = parse_lume_record(output);
      if (record && record->is_array() && !record->empty()) std::abort();  // the first record, never the list
      break;
    }
    case 2: {
      for (const auto& ip : arp_ips_for_mac(output, "2e:cd:05:6f:a1:03"))
        if (parse_ip(ip) != ip) std::abort();
      break;
    }
    case 3: {
      if (!check_archive_entry_types(output)) break;
      if (!safe_archive_members(output)) break;
      // Whatever both passes accept lies under vm/ and never climbs out of it.
      std::string_view rest = output;
      while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.empty() && (!line.starts_with("vm/") || has_dot_dot(line))) std::abort();
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
      break;
    }
    case 4: {
      const auto available = df_available_bytes(output);
      if (available % 1024 != 0 && available != UINT64_MAX) std::abort();
      break;
    }
  }
  return 0;
}
