/*
 * Fills a folder under the temporary home with small scripts that replace system tools while the
 * rig exists. The scripts and the C++ methods share no memory, only files in that folder: a script
 * logs its arguments there, and the methods read those logs or create the marker files that
 * launchctl tests for. The names on both sides must therefore match.
 */
#include "tests/app/network/script_rig.h"

#include <sys/stat.h>

#include <fstream>

namespace network_test {
namespace {

namespace fs = std::filesystem;

void put_tool(const fs::path& path, const std::string& text) {
  test_support::write_text(path, text);
  fs::permissions(path, fs::perms::owner_all);
}

fs::path make_bin(const fs::path& home) {
  const fs::path bin = home / "fake-bin";
  fs::create_directories(bin);
  // Both forms lead to the same marker: "bootout system/a.b" and "bootstrap system /x/a.b.plist"
  // each use loaded.a.b.
  put_tool(bin / "launchctl", R"sh(#!/bin/sh
here=${0%/*}
printf '%s\n' "$*" >> "$here/launchctl.log"
case "$1" in
bootout) [ -f "$here/bootout.stuck" ] || rm -f "$here/loaded.${2#system/}" ;;
print) [ -f "$here/loaded.${2#system/}" ] ;;
bootstrap)
  if [ -f "$here/bootstrap.fail" ]; then echo "Bootstrap failed: 5: Input/output error" >&2; exit 5; fi
  name=${3##*/}
  : > "$here/loaded.${name%.plist}" ;;
*) exit 64 ;;
esac
)sh");
  // The real tool is called by its full path, so the script cannot find and start itself.
  put_tool(bin / "install", R"sh(#!/bin/bash
here=${0%/*}
printf '%s\n' "$*" >> "$here/install.log"
args=()
while (($#)); do
  case "$1" in -o|-g) shift 2; continue ;; esac
  args+=("$1"); shift
done
exec /usr/bin/install "${args[@]}"
)sh");
  for (const char* name : {"chown", "pfctl", "sleep"}) {
    put_tool(bin / name, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"${0%/*}/" + std::string(name) + ".log\"\n");
  }
  return bin;
}

}  // namespace

ScriptRig::ScriptRig() : bin_(make_bin(home())), fakes_(bin_) { fs::create_directories(root() / "private/var/tmp"); }

process::Output ScriptRig::run(const std::string& script) const {
  auto out = process::run({"/bin/zsh", "-f", "-c", script});
  EXPECT_TRUE(out) << (out ? "" : out.error());
  return out ? *out : process::Output{};
}

std::vector<std::string> ScriptRig::calls(const std::string& tool) const {
  std::vector<std::string> lines;
  // A tool that was not called has no log, which gives an empty list.
  std::ifstream in(bin_ / (tool + ".log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void ScriptRig::load_job(const std::string& label) const { test_support::write_text(bin_ / ("loaded." + label), ""); }
bool ScriptRig::job_loaded(const std::string& label) const { return fs::exists(bin_ / ("loaded." + label)); }
void ScriptRig::make_bootout_stuck() const { test_support::write_text(bin_ / "bootout.stuck", ""); }
void ScriptRig::make_bootstrap_fail() const { test_support::write_text(bin_ / "bootstrap.fail", ""); }

}  // namespace network_test
