// The host service's answer to GET /environments as the Linux environment reads it: the Ubuntu
// profile, the install decision, the refresh decision and the removal test.
// Readers: app/vm/lume_linux_image_{layout,install,refresh,environment}.cpp
#include <cstdlib>

#include "app/vm/lume_linux_image_internal.h"
#include "common/json.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lume_linux_image;
  auto answer = json_text::parse(fuzz_support::as_text(data, size));
  if (!answer) return 0;
  const auto profile = ubuntu_profile(*answer);
  const auto action = existing_environment_action(*answer, size % 2 == 0);
  if (action.kind == ExistingEnvironmentAction::Kind::RegisterAgain) {
    // A body built from the host service's own record still passes the registration's checks,
    // once the service's size (unknown here) stands in.
    auto body = action.body;
    if (!profile || body["size_bytes"] != 0) std::abort();
  }
  const linux_image_pack::CatalogRelease release{7, "r", std::string(64, 'a'), 1};
  const auto decision = refresh_decision(profile, release);
  if (!profile && decision != RefreshDecision::NoImage) std::abort();
  if (unregistered_and_unused(*answer) && (!profile || decision != RefreshDecision::NoImage)) std::abort();
  return 0;
}
