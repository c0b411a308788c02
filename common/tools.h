#pragma once
// Every outside program is started through this table, so that tests can put fakes in place of
// system tools. A program is named as the code runs it: an absolute path ("/bin/ps") or a bare
// name looked up through PATH ("hostname"). The shipped program has no way to change a path.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "common/seam.h"

namespace tools {

inline constexpr std::string_view kPs = "/bin/ps";
inline constexpr std::string_view kOpen = "/usr/bin/open";
inline constexpr std::string_view kIoreg = "ioreg";
inline constexpr std::string_view kHostname = "hostname";
inline constexpr std::string_view kXcodeSelect = "/usr/bin/xcode-select";
inline constexpr std::string_view kTar = "/usr/bin/tar";
inline constexpr std::string_view kCodesign = "/usr/bin/codesign";
inline constexpr std::string_view kHdiutil = "/usr/bin/hdiutil";
inline constexpr std::string_view kLaunchctl = "/bin/launchctl";
inline constexpr std::string_view kTccutil = "/usr/bin/tccutil";
// The host service's launchd steps find launchctl through the inherited search path.
inline constexpr std::string_view kLaunchctlOnPath = "launchctl";
inline constexpr std::string_view kCp = "/bin/cp";
inline constexpr std::string_view kBash = "/bin/bash";
// Linux stand-ins of the administrator prompt: the shell that runs a step, and the prompt itself.
inline constexpr std::string_view kSh = "/bin/sh";
inline constexpr std::string_view kZsh = "/bin/zsh";
inline constexpr std::string_view kPkexec = "/usr/bin/pkexec";
// The VM runtime's installer script runs with the bash of the inherited search path.
inline constexpr std::string_view kBashOnPath = "bash";
// The Linux image's archive, SSH identity and guest login use the tools of the search path.
inline constexpr std::string_view kTarOnPath = "tar";
inline constexpr std::string_view kSsh = "ssh";
inline constexpr std::string_view kSshKeygen = "ssh-keygen";
inline constexpr std::string_view kArp = "/usr/sbin/arp";
inline constexpr std::string_view kPgrep = "/usr/bin/pgrep";
inline constexpr std::string_view kDf = "/bin/df";
// The voice capacity check finds df through the search path; memory and signals by absolute path.
inline constexpr std::string_view kDfOnPath = "df";
inline constexpr std::string_view kSysctl = "/usr/sbin/sysctl";
inline constexpr std::string_view kKill = "/bin/kill";
// The desktop's URL opener, found through PATH.
inline constexpr std::string_view kXdgOpen = "xdg-open";

// What to execute for `program`: the program itself, or a test's fake for its base name.
std::string resolve(std::string_view program);

// Which programs tests have replaced: a folder of fakes, and single replacements by base name.
struct Replacements {
  std::filesystem::path fake_dir;
  std::map<std::string, std::filesystem::path, std::less<>> by_name;
};

// Test seam: while alive, every program whose base name is the name of a file in `dir`
// runs that file instead.
class ScopedFakeDir : seam::Scoped<Replacements> {
 public:
  explicit ScopedFakeDir(std::filesystem::path dir);
};

// Test seam: while alive, a program with base name `name` runs `replacement`.
class ScopedOverride : seam::Scoped<Replacements> {
 public:
  ScopedOverride(std::string name, std::filesystem::path replacement);
};

}  // namespace tools
