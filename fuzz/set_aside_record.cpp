// The record of the set-aside settings files not yet shown, ~/.quorl/settings_set_aside.json, as a
// damaged disk or another program may leave it: it may name only items of the set-aside step's
// making beside the settings file, and a repair and the page's word that it showed one rewrite it.
// Reader: app/foundation/host_config.cpp
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "app/foundation/host_config.h"
#include "fuzz/support.h"

namespace {

void check_named(const std::vector<std::filesystem::path>& named) {
  const auto folder = host_config::config_path().parent_path();
  const std::string prefix = host_config::config_path().filename().string() + ".refused-";
  for (const auto& path : named) {
    if (path.parent_path() != folder || !path.filename().string().starts_with(prefix)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::sandbox();
  const auto folder = host_config::config_path().parent_path();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) std::filesystem::remove_all(entry, ec);
  fuzz_support::put_file(host_config::set_aside_record_path(), fuzz_support::as_text(data, size));
  // An item the record may name, and one it may not reach.
  fuzz_support::put_file(folder / "host_daemon.json.refused-x", "{");
  fuzz_support::put_file(folder.parent_path() / "host_daemon.json.refused-x", "{");
  const auto named = host_config::unshown_set_asides();
  check_named(named);
  if (!named.empty()) (void)host_config::set_aside_shown(named.front().string());
  (void)host_config::set_aside_shown("/elsewhere");
  fuzz_support::put_file(host_config::config_path(), "{\"host_id\":");
  const auto aside = host_config::set_aside_refused_settings();
  const auto after = host_config::unshown_set_asides();
  check_named(after);
  if (aside && *aside && std::find(after.begin(), after.end(), **aside) == after.end()) std::abort();
  return 0;
}
