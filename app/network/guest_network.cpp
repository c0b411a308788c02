#include "app/network/guest_network.h"

#include <fmt/format.h>
#include <sys/stat.h>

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

std::string shell_value(std::string_view value) { return text::shell_quote(text::utf8_lossy(value)); }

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
  std::string s;
  const auto line = [&s](std::string_view text) {
    s += text;
    s += '\n';
  };
  line("#!/bin/zsh");
  line("set -euo pipefail");
  line("STAGE=" + shell_value(staging.string()));
  line("LABEL=" + shell_value(kLabel));
  line("PLIST=" + shell_value(kInstalledPlist));
  line("DIR=" + shell_value(kProtectionFolder));
  line("PARENT='/Library/Application Support/Vantor'");
  line(R"sh(for TARGET in "$PARENT" "$DIR" "$DIR/apply.sh" "$DIR/allow-lan" "$PLIST"; do)sh");
  line(R"sh(  if [ -L "$TARGET" ]; then)sh");
  line(R"sh(    echo "Refusing to write $TARGET: it is a symbolic link." >&2)sh");
  line("    exit 1");
  line("  fi");
  line("done");
  line(R"sh(WORK="$(/usr/bin/mktemp -d /private/var/tmp/vantor-guest-network.XXXXXX)")sh");
  line(R"sh(trap '/bin/rm -rf "$WORK"' EXIT)sh");
  line("checked_copy() {");
  line(R"sh(  if [ ! -f "$STAGE/$1" ] || [ -L "$STAGE/$1" ]; then)sh");
  line(R"sh(    echo "The staged $1 is missing; nothing was installed." >&2)sh");
  line("    exit 1");
  line("  fi");
  line(fmt::format(R"sh(  /usr/bin/head -c {} "$STAGE/$1" > "$WORK/$1")sh", kMaxFileBytes));
  line(R"sh(  if [ "$(/usr/bin/shasum -a 256 "$WORK/$1" | /usr/bin/awk '{print $1}')" != "$2" ]; then)sh");
  line(R"sh(    echo "The staged $1 changed before approval; nothing was installed." >&2)sh");
  line("    exit 1");
  line("  fi");
  line("}");
  line(fmt::format("checked_copy {} {}", kScriptName, shell_value(crypto::sha256_hex(script_))));
  line(fmt::format("checked_copy {} {}", kPlistName, shell_value(crypto::sha256_hex(plist_))));
  line(R"sh([ -d "$PARENT" ] || /usr/bin/install -d -o root -g wheel -m 0755 "$PARENT")sh");
  line("[ -d /Library/LaunchDaemons ] || /usr/bin/install -d -o root -g wheel -m 0755 /Library/LaunchDaemons");
  line(R"sh(/usr/bin/install -d -o root -g wheel -m 0755 "$DIR")sh");
  line(R"sh(/usr/sbin/chown root:wheel "$DIR")sh");
  line(R"sh(/bin/chmod 0755 "$DIR")sh");
  line(R"sh(/bin/launchctl bootout "system/$LABEL" >/dev/null 2>&1 || true)sh");
  line(fmt::format(R"sh(/usr/bin/install -o root -g wheel -m 0755 "$WORK/{}" "$DIR/apply.sh")sh", kScriptName));
  line(fmt::format(R"sh(/usr/bin/install -o root -g wheel -m 0644 "$WORK/{}" "$PLIST")sh", kPlistName));
  line(R"sh(/bin/rm -f "$DIR/allow-lan")sh");
  if (allow_lan) {
    line(R"sh(: > "$DIR/allow-lan")sh");
    line(R"sh(/usr/sbin/chown root:wheel "$DIR/allow-lan")sh");
    line(R"sh(/bin/chmod 0644 "$DIR/allow-lan")sh");
  }
  line("set +e");
  line(R"sh(/usr/bin/env -i PATH=/usr/bin:/bin:/usr/sbin:/sbin /bin/sh "$DIR/apply.sh")sh");
  line("APPLIED=$?");
  line(R"sh(/bin/launchctl bootstrap system "$PLIST")sh");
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
  return s;
}

}  // namespace guest_network
