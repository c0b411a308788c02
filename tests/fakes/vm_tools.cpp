/*
 * Steers the fake programs through small files under vm-state, whose path is published in
 * VH_FAKE_VM_STATE. The setters write those files, so they can be const: the object itself does
 * not change. The call getters parse the .args logs in the same folder. The simpler tools are
 * scripted through the ToolScenario member instead, with their files in fake-bin.
 */
#include "tests/fakes/vm_tools.h"

#include <fstream>

#include "tests/support/temp_dir.h"

namespace fakes {
namespace fs = std::filesystem;

namespace {
// Creates the folder and returns its path, so the initializer list can set state_ to a folder that
// already exists.
fs::path made(const fs::path& folder) {
  fs::create_directories(folder);
  return folder;
}

void put(const fs::path& path, std::string_view text) { test_support::write_text(path, text); }
}  // namespace

// The members initialize in declaration order: state_ must come before state_var_, which takes its
// path from it.
FakeVmTools::FakeVmTools(const fs::path& folder)
    : state_(made(folder / "vm-state")),
      state_var_("VH_FAKE_VM_STATE", state_.string()),
      scenario_(folder),
      pgrep_("pgrep", fake_bin("pgrep")),
      keygen_("ssh-keygen", fake_bin("ssh-keygen")) {
  scenario_.answer("arp", "");
  // The available 1073741824 blocks of 1024 bytes make 2^40 bytes, which is 1 TiB.
  scenario_.answer(
      "df",
      "Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/disk1 2147483648 1073741824 1073741824 50% /\n");
  scenario_.answer("hdiutil", "created: seed.iso\n");
  scenario_.answer("ssh", "");
}

void FakeVmTools::install_lume(const fs::path& path) const {
  fs::create_directories(path.parent_path());
  fs::copy_file(fake_bin("lume"), path, fs::copy_options::overwrite_existing);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Writes all three files even for an empty err or status 0, unlike ToolScenario::answer(), which
// leaves those out.
void FakeVmTools::lume_version(std::string_view out, int status, std::string_view err) const {
  put(state_ / "version.out", out);
  put(state_ / "version.err", err);
  put(state_ / "version.status", std::to_string(status));
}

void FakeVmTools::vm_status(std::string_view vm, std::string_view status) const {
  put(state_ / "vms" / std::string(vm) / "status", std::string(status) + "\n");
}

void FakeVmTools::vm_ip(std::string_view vm, std::string_view ip) const {
  put(state_ / "vms" / std::string(vm) / "ip", ip);
}

void FakeVmTools::ip_when_running(std::string_view vm, std::string_view ip) const {
  put(state_ / "vms" / std::string(vm) / "run.ip", ip);
}

// A running VM needs both files; vm_status() with "running" alone does not create the process
// file.
void FakeVmTools::vm_running(std::string_view vm) const {
  vm_status(vm, "running");
  put(state_ / "vms" / std::string(vm) / "process", "");
}

// The verb forms the file names: "stop" with status 3 puts "3" in stop.status and the message in
// stop.err, inside that VM's folder.
void FakeVmTools::lume_fails(std::string_view vm, std::string_view verb, int status, std::string_view err) const {
  const fs::path dir = state_ / "vms" / std::string(vm);
  put(dir / (std::string(verb) + ".status"), std::to_string(status));
  put(dir / (std::string(verb) + ".err"), err);
}

void FakeVmTools::lume_get_prints(std::string_view vm, std::string_view json) const {
  put(state_ / "vms" / std::string(vm) / "get.json", json);
}

// An empty file means no limit, while stop_lingers_for() with 2 looks writes "2" to the same file,
// so a VM has one such setting, not two.
void FakeVmTools::stop_lingers(std::string_view vm) const { put(state_ / "vms" / std::string(vm) / "stop.linger", ""); }
void FakeVmTools::stop_lingers_for(std::string_view vm, int looks) const {
  put(state_ / "vms" / std::string(vm) / "stop.linger", std::to_string(looks) + "\n");
}
void FakeVmTools::pgrep_status(int status) const { put(state_ / "pgrep.status", std::to_string(status)); }
void FakeVmTools::keygen_fails(int status) const { put(state_ / "ssh-keygen.status", std::to_string(status)); }
void FakeVmTools::keygen_public_key(std::string_view line) const { put(state_ / "ssh-keygen.pub", line); }

// This log is in vm-state, so tools().calls("lume"), which looks in fake-bin, would not find it.
std::vector<std::vector<std::string>> FakeVmTools::lume_calls() const { return read_calls(state_ / "lume.args"); }
std::vector<std::vector<std::string>> FakeVmTools::keygen_calls() const {
  return read_calls(state_ / "ssh-keygen.args");
}
std::vector<std::vector<std::string>> FakeVmTools::pgrep_calls() const { return read_calls(state_ / "pgrep.args"); }

std::vector<std::string> FakeVmTools::lume_verbs() const {
  std::vector<std::string> verbs;
  // A call logged without arguments becomes an empty string, because front() needs an element; the
  // result thus keeps the same indexes as lume_calls().
  for (const auto& call : lume_calls()) verbs.push_back(call.empty() ? std::string() : call.front());
  return verbs;
}

}  // namespace fakes
