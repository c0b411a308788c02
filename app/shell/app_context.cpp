/*
 * Copies build values and window names into one Context, then checks the embedded assets before
 * deriving the page policy from their script digests.
 */
#include "app/shell/app_context.h"

#include <stdexcept>

#include "app/platform/shell.h"
#include "app/shell/assets.h"
#include "app/shell/embedded_assets.h"
#include "common/build_constants.h"

namespace app_context {

Context create() {
  Context context;
  context.identity.version = build_constants::version();
  context.identity.identifier = std::string(build_constants::kBundleId);
  context.main_window.label = std::string(platform::shell::kMainWindow);
  context.main_window.title = "Vantor Host";
  context.main_window.page = std::string(platform::shell::kMainPage);

  bool has_page = false;
  for (const auto& asset : embedded_assets::table()) has_page = has_page || asset.path == "/index.html";
  if (!has_page) throw std::logic_error("the embedded interface has no /index.html");
  // The count must be exactly two: an interface that yields one or three digests throws here,
  // before a policy is made from them.
  if (embedded_assets::script_digests().size() != 2)
    throw std::logic_error("the embedded interface lacks its script digests");
  context.policy = assets::policy(embedded_assets::script_digests());
  context.update_endpoint = build_constants::coordinator_base() + "/app-updates/quorl-host/manifest";
  return context;
}

}  // namespace app_context
