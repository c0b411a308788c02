#pragma once
// A temporary system root with stand-ins for the macOS tools the network scripts call, so that the
// real zsh runs the generated scripts: launchctl keeps its jobs as files beside it, install drops
// the owner and group options (this system has no wheel group), chown, pfctl and sleep only log.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.h"
#include "common/tools.h"
#include "tests/support/temp_dir.h"

namespace network_test {

// The guest network job as the host service's sources ship it.
inline constexpr std::string_view kGuestNetworkPlist =
    "<plist><string>ai.vantorhq.guest-network</string>"
    "<string>/Library/Application Support/Vantor/GuestNetwork/apply.sh</string></plist>";

class ScriptRig : public test_support::TempHomeTest {
 protected:
  ScriptRig();

  // Runs the script with the real zsh, as the administrator step would.
  process::Output run(const std::string& script) const;
  // The calls a stand-in logged, one line of arguments each.
  std::vector<std::string> calls(const std::string& tool) const;
  // launchctl lists the job until it is booted out (or for good, when stuck).
  void load_job(const std::string& label) const;
  bool job_loaded(const std::string& label) const;
  void make_bootout_stuck() const;
  void make_bootstrap_fail() const;
  // A path under the system root.
  std::filesystem::path sys(const std::string& absolute) const { return root() / absolute.substr(1); }
  const std::filesystem::path& bin() const { return bin_; }

 private:
  std::filesystem::path bin_;
  tools::ScopedFakeDir fakes_;
};

}  // namespace network_test
