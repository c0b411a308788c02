#include "app/network/guest_network.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "app/network/script_words.h"
#include "common/crypto.h"
#include "common/files.h"
#include "common/text.h"

namespace guest_network {
namespace {

namespace fs = std::filesystem;

// Its own metadata, links not followed: a regular file within the size limit.
bool passes_file_test(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && static_cast<std::uintmax_t>(info.st_size) <= kMaxFileBytes;
}

Result<std::string> read_shipped(const fs::path& folder, std::string_view name) {
  const fs::path path = folder / name;
  if (!passes_file_test(path)) return fail(fmt::format("The bundled {} is missing or invalid.", name));
  auto bytes = files::read_file(path);
  if (!bytes) return fail(fmt::format("read bundled {}: {}", name, bytes.error()));
  return bytes;
}

}  // namespace

std::optional<fs::path> source_dir(const std::optional<fs::path>& daemon_source) {
  if (!daemon_source) return std::nullopt;
  const fs::path candidate = *daemon_source / kResourceFolder;
  if (!passes_file_test(candidate / kScriptName)) return std::nullopt;
  if (!passes_file_test(candidate / kPlistName)) return std::nullopt;
  return candidate;
}

Result<Bundle> bundle(const std::optional<fs::path>& folder) {
  if (!folder) return fail(std::string(kNotIncluded));
  auto script = read_shipped(*folder, kScriptName);
  if (!script) return fail(std::move(script.error()));
  auto plist = read_shipped(*folder, kPlistName);
  if (!plist) return fail(std::move(plist.error()));
  const std::string plist_text = text::utf8_lossy(*plist);
  const bool script_ok = script->size() >= 9 && script->starts_with("#!/bin/sh");
  const bool plist_ok =
      plist_text.find(fmt::format("<string>{}</string>", kLabel)) != std::string::npos &&
      plist_text.find(fmt::format("<string>{}/apply.sh</string>", kProtectionFolder)) != std::string::npos;
  if (!script_ok || !plist_ok) return fail(std::string(kNotExpected));
  return Bundle(std::move(*script), std::move(*plist));
}

std::string Bundle::installer(const fs::path& staging, bool allow_lan) const {
  using network_script::single_quoted, network_script::system_quoted, network_script::system_word, network_script::tool;
  const std::string install = tool("/usr/bin/install");
  network_script::Lines line;
  line("#!/bin/zsh");
  line("set -euo pipefail");
  line("STAGE=" + single_quoted(staging.string()));
  line("LABEL=" + single_quoted(kLabel));
  line("PLIST=" + system_quoted(kInstalledPlist));
  line("DIR=" + system_quoted(kProtectionFolder));
  line("PARENT=" + system_quoted(kParentFolder));
  line(R"sh(for TARGET in "$PARENT" "$DIR" "$DIR/apply.sh" "$DIR/allow-lan" "$PLIST"; do)sh");
  line(R"sh(  if [ -L "$TARGET" ]; then)sh");
  line(R"sh(    echo "Refusing to write $TARGET: it is a symbolic link." >&2)sh");
  line("    exit 1");
  line("  fi");
  line("done");
  line(fmt::format(R"sh(WORK="$({} -d {}/vantor-guest-network.XXXXXX)")sh", tool("/usr/bin/mktemp"),
                   system_word("/private/var/tmp")));
  line(fmt::format(R"sh(trap '{} -rf "$WORK"' EXIT)sh", tool("/bin/rm")));
  line("checked_copy() {");
  line(R"sh(  if [ ! -f "$STAGE/$1" ] || [ -L "$STAGE/$1" ]; then)sh");
  line(R"sh(    echo "The staged $1 is missing; nothing was installed." >&2)sh");
  line("    exit 1");
  line("  fi");
  line(fmt::format(R"sh(  {} -c {} "$STAGE/$1" > "$WORK/$1")sh", tool("/usr/bin/head"), kMaxFileBytes));
  line(fmt::format(R"sh(  if [ "$({} -a 256 "$WORK/$1" | {} '{{print $1}}')" != "$2" ]; then)sh", tool("/usr/bin/shasum"),
                   tool("/usr/bin/awk")));
  line(R"sh(    echo "The staged $1 changed before approval; nothing was installed." >&2)sh");
  line("    exit 1");
  line("  fi");
  line("}");
  line(fmt::format("checked_copy {} {}", kScriptName, single_quoted(crypto::sha256_hex(script_))));
  line(fmt::format("checked_copy {} {}", kPlistName, single_quoted(crypto::sha256_hex(plist_))));
  line(fmt::format(R"sh([ -d "$PARENT" ] || {} -d -o root -g wheel -m 0755 "$PARENT")sh", install));
  const std::string daemons = system_word("/Library/LaunchDaemons");
  line(fmt::format("[ -d {0} ] || {1} -d -o root -g wheel -m 0755 {0}", daemons, install));
  line(fmt::format(R"sh({} -d -o root -g wheel -m 0755 "$DIR")sh", install));
  line(fmt::format(R"sh({} root:wheel "$DIR")sh", tool("/usr/sbin/chown")));
  line(fmt::format(R"sh({} 0755 "$DIR")sh", tool("/bin/chmod")));
  line(fmt::format(R"sh({} bootout "system/$LABEL" >/dev/null 2>&1 || true)sh", tool(tools::kLaunchctl)));
  line(fmt::format(R"sh({} -o root -g wheel -m 0755 "$WORK/{}" "$DIR/apply.sh")sh", install, kScriptName));
  line(fmt::format(R"sh({} -o root -g wheel -m 0644 "$WORK/{}" "$PLIST")sh", install, kPlistName));
  line(fmt::format(R"sh({} -f "$DIR/allow-lan")sh", tool("/bin/rm")));
  if (allow_lan) {
    line(R"sh(: > "$DIR/allow-lan")sh");
    line(fmt::format(R"sh({} root:wheel "$DIR/allow-lan")sh", tool("/usr/sbin/chown")));
    line(fmt::format(R"sh({} 0644 "$DIR/allow-lan")sh", tool("/bin/chmod")));
  }
  line("set +e");
  line(fmt::format(R"sh({} -i PATH=/usr/bin:/bin:/usr/sbin:/sbin {} "$DIR/apply.sh")sh", tool("/usr/bin/env"),
                   tool("/bin/sh")));
  line("APPLIED=$?");
  line(fmt::format(R"sh({} bootstrap system "$PLIST")sh", tool(tools::kLaunchctl)));
  line("LOADED=$?");
  line("set -e");
  line(R"sh(if [ "$APPLIED" -ne 0 ]; then)sh");
  line(R"sh(  echo "The home network rules did not apply." >&2)sh");
  line(R"sh(  exit "$APPLIED")sh");
  line("fi");
  line(R"sh(if [ "$LOADED" -ne 0 ]; then)sh");
  line(R"sh(  echo "The home network protection service did not start." >&2)sh");
  line("  exit 1");
  line("fi");
  return line.text();
}

}  // namespace guest_network
