#pragma once
// Stand-ins for the programs the Linux environment meets: a Lume with VMs of its own (run and stop
// change what get reports), pgrep finding that Lume's run processes, ssh-keygen making a key pair,
// and scripted ssh, hdiutil, arp and df. Everything they keep lives in the test's folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "common/tools.h"
#include "tests/fakes/tool_scenario.h"

namespace fakes {

class FakeVmTools {
 public:
  // State in `folder`/vm-state; scripted tools in `folder`/fake-bin. By default arp prints an
  // empty table, df reports 1 TiB free, hdiutil and ssh succeed.
  explicit FakeVmTools(const std::filesystem::path& folder);

  // Puts the fake Lume at `path` (one of the places Lume is looked for).
  void install_lume(const std::filesystem::path& path) const;
  // What "--version" prints on standard output and error, and its exit status.
  void lume_version(std::string_view out, int status = 0, std::string_view err = {}) const;
  void vm_status(std::string_view vm, std::string_view status) const;
  void vm_ip(std::string_view vm, std::string_view ip) const;
  // The address the VM reports once it runs.
  void ip_when_running(std::string_view vm, std::string_view ip) const;
  void vm_running(std::string_view vm) const;  // status "running" with its run process
  // "get", "run" or "stop" fails with `status`, printing `err`.
  void lume_fails(std::string_view vm, std::string_view verb, int status, std::string_view err = {}) const;
  void lume_get_prints(std::string_view vm, std::string_view json) const;
  // After "stop" the run process stays for good, or for `looks` more looks by pgrep.
  void stop_lingers(std::string_view vm) const;
  void stop_lingers_for(std::string_view vm, int looks) const;
  void pgrep_status(int status) const;
  void keygen_fails(int status) const;
  void keygen_public_key(std::string_view line) const;

  std::vector<std::vector<std::string>> lume_calls() const;
  std::vector<std::vector<std::string>> keygen_calls() const;
  std::vector<std::vector<std::string>> pgrep_calls() const;
  // Only the verbs of the Lume calls ("--version", "get", "run", "stop").
  std::vector<std::string> lume_verbs() const;

  // ssh, hdiutil, arp and df answer through this.
  ToolScenario& tools() { return scenario_; }
  const std::filesystem::path& state() const { return state_; }

 private:
  std::filesystem::path state_;
  env::ScopedVar state_var_;
  ToolScenario scenario_;
  tools::ScopedOverride pgrep_;
  tools::ScopedOverride keygen_;
};

}  // namespace fakes
