/*
 * Reports whether home network protection is installed and working, and writes the shell text that
 * installs or removes it; it runs no script itself. status checks the installed files and passes
 * the report's text to status_from, which judges its content and age. For installing, source_dir
 * finds the shipped folder, bundle reads and checks its two files, and Bundle::installer builds
 * the script around their digests.
 */
#include "app/network/guest_network.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <climits>

#include "app/network/script_words.h"
#include "common/clock.h"
#include "common/crypto.h"
#include "common/env.h"
#include "common/files.h"
#include "common/json.h"
#include "common/json_fields.h"
#include "common/text.h"

namespace guest_network {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOff = "Home network protection is off, so Agents on this Mac can reach your home network.";
constexpr std::string_view kNotReported = "Home network protection has not reported yet.";
constexpr std::string_view kInvalidStatus = "Home network protection reported an invalid status.";
constexpr std::string_view kUnsupportedStatus = "Home network protection reported an unsupported status.";
constexpr std::string_view kStale =
    "Home network protection has not checked in recently. Repair it to turn it back on.";

// Its own metadata, links not followed: a regular file within the size limit.
bool passes_file_test(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && static_cast<std::uintmax_t>(info.st_size) <= kMaxFileBytes;
}

// The size is tested before the read, so an oversized file is not loaded.
Result<std::string> read_shipped(const fs::path& folder, std::string_view name) {
  const fs::path path = folder / name;
  if (!passes_file_test(path)) return fail(fmt::format("The bundled {} is missing or invalid.", name));
  auto bytes = files::read_file(path);
  if (!bytes) return fail(fmt::format("read bundled {}: {}", name, bytes.error()));
  return bytes;
}

using json_fields::Field;

// A time not reported is written as null.
constexpr auto kGuestStatusRecord = json_fields::record(
    Field{"supported", &GuestNetworkStatus::supported}, Field{"installed", &GuestNetworkStatus::installed},
    Field{"ok", &GuestNetworkStatus::ok}, Field{"lanAccess", &GuestNetworkStatus::lan_access},
    Field{"appliedAt", &GuestNetworkStatus::applied_at}, Field{"detail", &GuestNetworkStatus::detail});

}  // namespace

nlohmann::ordered_json to_json(const GuestNetworkStatus& st) { return json_fields::write(st, kGuestStatusRecord); }

// Expects that the caller has found the protection installed, and leaves `supported` for it to
// fill in. The early returns change only the detail.
GuestNetworkStatus status_from(std::string_view text, std::int64_t now_unix) {
  GuestNetworkStatus st{.installed = true, .detail = std::string(kNotReported)};
  auto parsed = json_text::parse(text, {.refuse_duplicate_keys = false});
  if (!parsed) {
    st.detail = kInvalidStatus;
    return st;
  }
  const nlohmann::json& report = *parsed;
  // Gives null for a missing key and also when the report is no object, so a bare array ends as
  // unsupported, not as invalid.
  const auto member = [&report](const char* key) -> const nlohmann::json* {
    if (!report.is_object()) return nullptr;
    const auto it = report.find(key);
    return it == report.end() ? nullptr : &*it;
  };
  const auto* schema = member("schema");
  // The parser stores 1 as an unsigned integer, so 1 passes while 1.0, -1 and "1" are refused.
  if (!schema || !schema->is_number_unsigned() || schema->get<std::uint64_t>() != 1) {
    st.detail = kUnsupportedStatus;
    return st;
  }
  // Only a JSON true counts: 1, "true" and a missing member all read as false.
  const auto literal_true = [](const nlohmann::json* value) {
    return value && value->is_boolean() && value->get<bool>();
  };
  st.lan_access = literal_true(member("lan_access"));
  if (const auto* at = member("applied_at"); at && at->is_string()) {
    st.applied_at = text::truncate_chars(at->get_ref<const std::string&>(), 40);
  }
  // A missing or empty detail leaves the "not reported yet" text in place.
  if (const auto* detail = member("detail");
      detail && detail->is_string() && !detail->get_ref<const std::string&>().empty()) {
    st.detail = text::truncate_chars(detail->get_ref<const std::string&>(), 400);
  }
  const bool reported_ok = literal_true(member("ok"));
  // Stays false without a usable integer time. A report exactly kFreshSeconds old is already
  // stale, while a time ahead of the clock counts as fresh.
  bool fresh = false;
  if (const auto* at = member("applied_at_unix"); at && at->is_number_integer()) {
    // Integers beyond the signed range are no time at all.
    const bool fits = !at->is_number_unsigned() || at->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
    // now - at < limit, written so that it cannot overflow (now is never negative).
    if (fits) fresh = at->get<std::int64_t>() > now_unix - kFreshSeconds;
  }
  st.ok = reported_ok && fresh;
  // Only a report that claimed success gets the stale text; an old report of a failure keeps its
  // own detail.
  if (reported_ok && !fresh) st.detail = kStale;
  return st;
}

GuestNetworkStatus status(bool supported) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(clocks::current().now().time_since_epoch());
  // A clock set before 1970 reads as 0, which keeps the promise status_from relies on: now is not
  // negative.
  const std::int64_t now = std::max<std::int64_t>(0, since_epoch.count());
  GuestNetworkStatus st{.supported = supported};
  struct stat info {};
  // The installed plist alone decides whether protection is on. stat follows a link here, whereas
  // the status file below is examined with lstat.
  if (::stat(env::system_path(kInstalledPlist).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    st.detail = kOff;
    return st;
  }
  st.installed = true;
  st.detail = kNotReported;
  const fs::path file = env::system_path(kProtectionFolder) / "status.json";
  if (::lstat(file.c_str(), &info) != 0) return st;
  // The report is believed only from a regular file owned by root and within the size limit; a
  // link fails the test, since lstat does not follow it.
  if (info.st_uid != 0 || !S_ISREG(info.st_mode) || static_cast<std::uintmax_t>(info.st_size) > kMaxStatusBytes) {
    st.detail = kInvalidStatus;
    return st;
  }
  auto bytes = files::read_file(file);
  if (!bytes) {
    st.detail = kInvalidStatus;
    return st;
  }
  auto read = status_from(*bytes, now);
  read.supported = supported;
  return read;
}

// Builds a fragment without a shebang or shell options, for use inside a larger script. It refuses
// links, unloads the service, drops the packet filter rules, deletes the files and finally checks
// that they are gone.
std::string removal_script_body() {
  using network_script::single_quoted, network_script::system_quoted, network_script::tool;
  const std::string pfctl = tool("/sbin/pfctl");
  network_script::Lines line;
  line("GN_LABEL=" + single_quoted(kLabel));
  line("GN_PLIST=" + system_quoted(kInstalledPlist));
  line("GN_DIR=" + system_quoted(kProtectionFolder));
  line("GN_ANCHOR=" + single_quoted(kAnchor));
  // Both targets are checked before anything changes, so a refusal leaves the installation whole.
  line(R"sh(for GN_TARGET in "$GN_PLIST" "$GN_DIR"; do)sh");
  line(R"sh(  if [ -L "$GN_TARGET" ]; then)sh");
  line(R"sh(    echo "Refusing to remove $GN_TARGET: it is a symbolic link." >&2)sh");
  line("    exit 1");
  line("  fi");
  line("done");
  // The service is unloaded first, so that a failure here comes while rules and files are still in
  // place.
  network_script::bootout_lines(line, "GN_LABEL",
                                "The home network protection service is still loaded; nothing was removed.");
  // Flushes this anchor only, leaving other packet filter rules alone. Its failure does not stop
  // the removal.
  line(fmt::format(R"sh({} -a "$GN_ANCHOR" -F all >/dev/null 2>&1 || true)sh", pfctl));
  line(R"sh(if [ -f "$GN_DIR/pf-token" ] && [ ! -L "$GN_DIR/pf-token" ]; then)sh");
  // Takes at most 64 bytes and keeps the digits, so "123\n" gives 123. This must come before the
  // folder is deleted, because the token lies in it.
  line(fmt::format(R"sh(  GN_TOKEN="$({} -c 64 "$GN_DIR/pf-token" | {} -cd '0-9')")sh", tool("/usr/bin/head"),
                   tool("/usr/bin/tr")));
  line(R"sh(  if [ -n "$GN_TOKEN" ]; then)sh");
  // Gives back the reference that keeps the packet filter enabled; other holders' references are
  // not touched.
  line(fmt::format(R"sh(    {} -X "$GN_TOKEN" >/dev/null 2>&1 || true)sh", pfctl));
  line("  fi");
  line("fi");
  line(fmt::format(R"sh({} -f "$GN_PLIST")sh", tool("/bin/rm")));
  line(fmt::format(R"sh({} -rf "$GN_DIR")sh", tool("/bin/rm")));
  // rmdir removes only an empty folder, so a parent that holds anything else stays, and that is no
  // error.
  line(fmt::format("{} {} >/dev/null 2>&1 || true", tool("/bin/rmdir"), system_quoted(kParentFolder)));
  line(R"sh(for GN_TARGET in "$GN_PLIST" "$GN_DIR"; do)sh");
  // -e follows links and is false for a dangling one, hence the extra -L test.
  line(R"sh(  if [ -e "$GN_TARGET" ] || [ -L "$GN_TARGET" ]; then)sh");
  line(R"sh(    echo "Could not remove $GN_TARGET." >&2)sh");
  line("    exit 1");
  line("  fi");
  line("done");
  return line.text();
}

// Names the plist and the folder as text. Bytes that are not UTF-8 are replaced, so such a result
// may differ from the real path.
std::vector<std::string> removal_targets() {
  return {text::utf8_lossy(env::system_path(kInstalledPlist).string()),
          text::utf8_lossy(env::system_path(kProtectionFolder).string())};
}

// Either path is enough, even as a dangling link, so a removal that stopped halfway still counts
// as present.
bool present() {
  struct stat info {};
  return ::lstat(env::system_path(kInstalledPlist).c_str(), &info) == 0 ||
         ::lstat(env::system_path(kProtectionFolder).c_str(), &info) == 0;
}

// A plain string is passed on behind the label. A script failure is first put into the form
// "execution error: message (number)", so message "Stopped" with number 7 reads "execution error:
// Stopped (7)".
std::string failure(std::string_view label, const admin_script::StagedStepError& error) {
  if (const auto* plain = std::get_if<std::string>(&error)) return fmt::format("{}: {}", label, *plain);
  const auto& record = std::get<admin_script::AdminScriptFailure>(error);
  return admin_script::describe_failure(label, "protection script", std::nullopt,
                                        fmt::format("execution error: {} ({})", record.message, record.number), {});
}

// Returns the folder only when both shipped files pass the test; bundle tests them again when it
// reads them.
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
  // The lossy text serves only the search below; the Bundle receives the bytes as read.
  const std::string plist_text = text::utf8_lossy(*plist);
  const bool script_ok = script->size() >= 9 && script->starts_with("#!/bin/sh");
  // The plist must carry the label and the very path where the installer puts apply.sh, or the
  // service would be loaded under another name or start another file.
  const bool plist_ok =
      plist_text.find(fmt::format("<string>{}</string>", kLabel)) != std::string::npos &&
      plist_text.find(fmt::format("<string>{}/apply.sh</string>", kProtectionFolder)) != std::string::npos;
  if (!script_ok || !plist_ok) return fail(std::string(kNotExpected));
  return Bundle(std::move(*script), std::move(*plist));
}

// Expects the script and plist in `staging` under their shipped names. Up to "set +e" a failing
// command ends the script, except where "|| true" or a test allows it.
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
  // No target may be a link, because writing through one would change a file somewhere else. This
  // runs before the first change.
  line(R"sh(for TARGET in "$PARENT" "$DIR" "$DIR/apply.sh" "$DIR/allow-lan" "$PLIST"; do)sh");
  line(R"sh(  if [ -L "$TARGET" ]; then)sh");
  line(R"sh(    echo "Refusing to write $TARGET: it is a symbolic link." >&2)sh");
  line("    exit 1");
  line("  fi");
  line("done");
  network_script::checked_copy_lines(line, "vantor-guest-network", "STAGE", kMaxFileBytes);
  // The digests come from the bytes held in this Bundle, not from the staged files, so a staged
  // file that has changed since does not match.
  line(fmt::format("checked_copy {} {}", kScriptName, single_quoted(crypto::sha256_hex(script_))));
  line(fmt::format("checked_copy {} {}", kPlistName, single_quoted(crypto::sha256_hex(plist_))));
  line(fmt::format(R"sh([ -d "$PARENT" ] || {} -d -o root -g wheel -m 0755 "$PARENT")sh", install));
  const std::string daemons = system_word("/Library/LaunchDaemons");
  line(fmt::format("[ -d {0} ] || {1} -d -o root -g wheel -m 0755 {0}", daemons, install));
  line(fmt::format(R"sh({} -d -o root -g wheel -m 0755 "$DIR")sh", install));
  // Owner and mode are set again for a folder that was there already.
  line(fmt::format(R"sh({} root:wheel "$DIR")sh", tool("/usr/sbin/chown")));
  line(fmt::format(R"sh({} 0755 "$DIR")sh", tool("/bin/chmod")));
  // An earlier instance is unloaded before its files are replaced. There may be none, so a failure
  // is ignored.
  line(fmt::format(R"sh({} bootout "system/$LABEL" >/dev/null 2>&1 || true)sh", tool(tools::kLaunchctl)));
  // Installs from the checked copies in WORK, not from the staging folder.
  line(fmt::format(R"sh({} -o root -g wheel -m 0755 "$WORK/{}" "$DIR/apply.sh")sh", install, kScriptName));
  line(fmt::format(R"sh({} -o root -g wheel -m 0644 "$WORK/{}" "$PLIST")sh", install, kPlistName));
  // The old marker always goes first, so installing with allow_lan false withdraws a permission
  // given earlier.
  line(fmt::format(R"sh({} -f "$DIR/allow-lan")sh", tool("/bin/rm")));
  if (allow_lan) {
    line(R"sh(: > "$DIR/allow-lan")sh");
    line(fmt::format(R"sh({} root:wheel "$DIR/allow-lan")sh", tool("/usr/sbin/chown")));
    line(fmt::format(R"sh({} 0644 "$DIR/allow-lan")sh", tool("/bin/chmod")));
  }
  // From here both steps must run and leave their exit codes: rules that fail to apply do not keep
  // the service from being loaded.
  line("set +e");
  // Starts with an empty environment and a fixed PATH, so nothing from the caller's environment
  // reaches apply.sh.
  line(fmt::format(R"sh({} -i PATH=/usr/bin:/bin:/usr/sbin:/sbin {} "$DIR/apply.sh")sh", tool("/usr/bin/env"),
                   tool("/bin/sh")));
  // Must directly follow the command, since the next one overwrites $?.
  line("APPLIED=$?");
  line(fmt::format(R"sh({} bootstrap system "$PLIST")sh", tool(tools::kLaunchctl)));
  line("LOADED=$?");
  line("set -e");
  // The rules' failure is reported first and with its own code: APPLIED=3 and LOADED=5 exit with
  // 3, while APPLIED=0 and LOADED=5 exit with 1.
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
