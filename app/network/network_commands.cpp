/*
 * Runs the interface's three home network protection commands. One answers from files already on
 * disk; the other two each hand a single staged script to the administrator step. Both changing
 * commands turn a staged-step error into the owner's sentence, and on success they read the status
 * afresh, so the reply shows what is on disk and not what was asked for.
 */
#include "app/network/network_commands.h"

#include "app/foundation/admin_script.h"
#include "app/host_service/daemon_install.h"
#include "app/network/guest_network.h"
#include "app/network/private_network.h"

namespace network_commands {

guest_network::GuestNetworkStatus guest_network_status() {
  const bool supported = guest_network::source_dir(daemon_source_dir()).has_value();
  return guest_network::status(supported);
}

Result<guest_network::GuestNetworkStatus> guest_network_set(bool allow_lan) {
  // The contents are accepted before the administrator step starts, so a refused bundle returns
  // here without a password prompt.
  auto bundle = guest_network::bundle(guest_network::source_dir(daemon_source_dir()));
  if (!bundle) return fail(std::move(bundle.error()));
  const std::string_view prompt =
      allow_lan ? "Vantor Host needs your password once to let Agents on this Mac reach your home network."
                : "Vantor Host needs your password once to keep Agents on this Mac off your home network.";
  auto ran = admin_script::run_staged_admin_script(
      "vantor-guest-network",
      {{std::string(guest_network::kScriptName), bundle->script()},
       {std::string(guest_network::kPlistName), bundle->plist()}},
      prompt, [&](const std::filesystem::path& staging) { return bundle->installer(staging, allow_lan); });
  if (!ran) return fail(guest_network::failure("Home network protection setup", ran.error()));
  return guest_network::status(true);
}

Result<guest_network::GuestNetworkStatus> guest_network_remove() {
  // Nothing is staged, so the callback ignores the folder. It adds the shell header itself because
  // the removal body comes without one.
  auto ran = admin_script::run_staged_admin_script(
      "vantor-guest-network-remove", {},
      "Vantor Host needs your password once to remove home network protection from this Mac.",
      [](const std::filesystem::path&) { return "#!/bin/zsh\nset -u\n" + guest_network::removal_script_body(); });
  if (!ran) return fail(guest_network::failure("Home network protection removal", ran.error()));
  return guest_network::status(true);
}

}  // namespace network_commands
