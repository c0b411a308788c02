/*
 * Reads and checks the state that the local Wellmere daemon publishes, verifies the shipped
 * runtime, interprets the coordinator's replies, and writes the shell scripts that install and
 * remove the service. Nothing here runs a script: those functions only return text. The digests
 * returned by `verify_runtime` go into `macos_installer_script`, so verification has to come
 * first, and `with_home_network_applescript` can then join an installer with the home network one.
 * The functions share no mutable state, only the path constants, which the status, removal and
 * presence code must keep using alike.
 */
#include "app/network/private_network.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "app/foundation/admin_script.h"
#include "app/network/script_words.h"
#include "common/crypto.h"
#include "common/env.h"
#include "common/files.h"
#include "common/json.h"
#include "common/json_fields.h"
#include "common/text.h"
#include "common/tools.h"

namespace private_network {
namespace {

namespace fs = std::filesystem;

// Compared exactly, both with the shipped manifest and with the daemon's status. Moving to another
// Nebula release means changing this together with the manifest, or `verify_runtime` refuses the
// bundle and a running daemon's status is rejected.
constexpr std::string_view kApprovedNebula = "1.10.3";
// 128 MiB. It bounds the read here and is also handed to the installer's copy step, so both work
// to the same limit.
constexpr std::uintmax_t kMaxRuntimeFile = 134'217'728;
constexpr std::string_view kRuntimePlistName = "com.vantorhq.wellmered.plist";

// Four decimal parts from 0 to 255, no leading zeros, nothing else.
bool dotted_quad(std::string_view text) {
  int parts = 0;
  while (true) {
    std::size_t digits = 0;
    unsigned value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[digits] - '0');
      // Giving up at the fourth digit keeps `value` below 10000, so a long run of digits can't
      // overflow it.
      if (++digits > 3) return false;
    }
    // A lone "0" passes, while "01" fails on its leading zero, "256" on its value and "1..2" on
    // its empty second part.
    if (digits == 0 || value > 255 || (digits > 1 && text[0] == '0')) return false;
    text.remove_prefix(digits);
    if (++parts == 4) return text.empty();
    if (text.empty() || text[0] != '.') return false;
    text.remove_prefix(1);
  }
}

// A shipped runtime file, itself a regular file (never a link) within the size limit.
Result<std::string> read_runtime_file(const fs::path& path) {
  struct stat info {};
  // `lstat` describes a link itself and not its target, which is what makes the regular file test
  // below refuse links.
  if (::lstat(path.c_str(), &info) != 0)
    return fail(fmt::format("inspect {}: {}", path.string(), files::error_text(errno)));
  // The size is tested before the read, so an oversized file is never loaded into memory.
  if (!S_ISREG(info.st_mode) || static_cast<std::uintmax_t>(info.st_size) > kMaxRuntimeFile) {
    return fail(fmt::format("invalid Wellmere runtime file {}", path.string()));
  }
  auto bytes = files::read_file(path);
  if (!bytes) return fail(fmt::format("read {}: {}", path.string(), bytes.error()));
  return bytes;
}

using json_fields::Field;

// Absent values are written as null.
constexpr auto kWellmereStatusRecord = json_fields::record(
    Field{"backend", &PrivateNetworkStatus::backend}, Field{"installed", &PrivateNetworkStatus::installed},
    Field{"configured", &PrivateNetworkStatus::configured}, Field{"connected", &PrivateNetworkStatus::connected},
    Field{"ip", &PrivateNetworkStatus::ip}, Field{"mode", &PrivateNetworkStatus::mode},
    Field{"certificateExpiresAt", &PrivateNetworkStatus::certificate_expires_at},
    Field{"path", &PrivateNetworkStatus::path}, Field{"relayId", &PrivateNetworkStatus::relay_id},
    Field{"controllerReady", &PrivateNetworkStatus::controller_ready},
    Field{"lighthouseReady", &PrivateNetworkStatus::lighthouse_ready},
    Field{"profileGeneration", &PrivateNetworkStatus::profile_generation},
    Field{"peerCount", &PrivateNetworkStatus::peer_count},
    Field{"wellmereVersion", &PrivateNetworkStatus::wellmere_version},
    Field{"nebulaVersion", &PrivateNetworkStatus::nebula_version}, Field{"detail", &PrivateNetworkStatus::detail});

// The shipped runtime's manifest, as an object or as the array of its values in this order.
constexpr auto kRuntimeManifest = json_fields::record<RuntimeManifest>(
    "RuntimeManifest", json_fields::Form::object_or_array, Field{"schema", &RuntimeManifest::schema},
    Field{"nebula_version", &RuntimeManifest::nebula_version},
    Field{"nebula_delivery", &RuntimeManifest::nebula_delivery}, Field{"sha256", &RuntimeManifest::sha256});

}  // namespace

// ---- The local daemon's state --------------------------------------------------------------

nlohmann::ordered_json to_json(const PrivateNetworkStatus& st) { return json_fields::write(st, kWellmereStatusRecord); }

// Works in two stages. The first checks the shape, and its errors carry the "Wellmere status is
// invalid" prefix; the second checks the meaning, with a fixed message for each rule. The result's
// remaining fields are filled only after both have passed, so a caller gets a complete status or
// an error.
Result<PrivateNetworkStatus> wellmere_status_from(std::string_view text) {
  const auto invalid = [](const std::string& why) { return fail(fmt::format("Wellmere status is invalid: {}", why)); };
  auto parsed = json_text::parse(text);
  if (!parsed) return invalid(parsed.error());
  auto record = json_text::record(*parsed, "WellmereProjection",
                                  {"schema_version", "backend", "connected", "address", "mode",
                                   "certificate_expires_at", "path", "relay_id", "controller_ready", "lighthouse_ready",
                                   "profile_generation", "peer_paths", "wellmere_version", "nebula_version"});
  if (!record) return invalid(record.error());
  const nlohmann::json& r = *record;

  std::uint64_t schema = 0;
  // The range check is only about shape: 256 fails here as a bad `schema_version`, while 2 passes
  // and is refused further down as an unsupported schema.
  if (const auto it = r.find("schema_version"); it == r.end()) {
    return invalid("missing field `schema_version`");
  } else if (auto value = json_text::as_unsigned(*it, 255, "u8"); !value) {
    return invalid(fmt::format("{} for `schema_version`", value.error()));
  } else {
    schema = *value;
  }
  auto backend = json_text::required<std::string>(r, "backend");
  if (!backend) return invalid(backend.error());
  auto connected = json_text::required<bool>(r, "connected");
  if (!connected) return invalid(connected.error());
  auto address = json_text::required<std::string>(r, "address");
  if (!address) return invalid(address.error());
  auto mode = json_text::required<std::string>(r, "mode");
  if (!mode) return invalid(mode.error());

  PrivateNetworkStatus st;
  // Missing and null both leave the optional empty. An error from any one of these fields rejects
  // the whole status.
  for (auto [key, out] : {std::pair{"certificate_expires_at", &st.certificate_expires_at}, std::pair{"path", &st.path},
                          std::pair{"relay_id", &st.relay_id}, std::pair{"wellmere_version", &st.wellmere_version},
                          std::pair{"nebula_version", &st.nebula_version}}) {
    auto value = json_text::member<std::string>(r, key, /*null_is_absent=*/true);
    if (!value) return invalid(value.error());
    *out = std::move(*value);
  }
  for (auto [key, out] :
       {std::pair{"controller_ready", &st.controller_ready}, std::pair{"lighthouse_ready", &st.lighthouse_ready}}) {
    auto value = json_text::member<bool>(r, key, /*null_is_absent=*/true);
    if (!value) return invalid(value.error());
    *out = *value;
  }
  auto generation = json_text::member<std::uint64_t>(r, "profile_generation", /*null_is_absent=*/true);
  if (!generation) return invalid(generation.error());
  st.profile_generation = *generation;
  std::uint64_t peers = 0;
  // A missing list counts as zero peers, but a present one must be an array, so null is refused
  // here, unlike in the optional fields above. Only the length is used; the entries aren't looked
  // at.
  if (const auto it = r.find("peer_paths"); it != r.end()) {
    if (!it->is_array()) return invalid(fmt::format("{} for `peer_paths`", json_text::type_error(*it, "a sequence")));
    peers = it->size();
  }

  if (schema != 1 || *backend != "wellmere") return fail("Wellmere status uses an unsupported schema");
  if (!dotted_quad(*address)) return fail("Wellmere status contains an invalid address");
  if (*mode != "hybrid" && *mode != "local-only") return fail("Wellmere status contains an invalid mode");
  // An empty optional never equals the approved version, so a status that leaves the version out
  // fails this same test.
  if (st.nebula_version != kApprovedNebula) return fail("Wellmere status does not report the approved Nebula runtime");
  static constexpr std::string_view kPaths[] = {"direct", "unknown", "disconnected", "vantor-relay", "customer-relay"};
  // The path may be absent; only a reported one has to be in the list.
  if (st.path && std::find(std::begin(kPaths), std::end(kPaths), *st.path) == std::end(kPaths)) {
    return fail("Wellmere status contains an invalid path");
  }
  // Mode and path are each valid alone by now; this refuses the combination. A local-only network
  // may still report "customer-relay".
  if (*mode == "local-only" && st.path == "vantor-relay") {
    return fail("Local-only Wellmere status reported a prohibited cloud relay");
  }
  // The file carries neither of these facts. An accepted status is itself taken as evidence of
  // both.
  st.installed = true;
  st.configured = true;
  st.connected = *connected;
  st.ip = std::move(*address);
  st.mode = std::move(*mode);
  st.peer_count = peers;
  st.detail = st.connected ? "Connected and managed automatically by Vantor Wellmere."
                           : "Wellmere is configured but its encrypted network is not ready.";
  return st;
}

Result<PrivateNetworkStatus> parse_wellmere_status(const fs::path& path) {
  struct stat info {};
  // `stat` and the read below both follow links, so unlike the runtime files, the status file may
  // be reached through one, and the size measured is the target's.
  if (::stat(path.c_str(), &info) != 0) {
    return fail(fmt::format("Wellmere status is unavailable: {}", files::error_text(errno)));
  }
  // Tested before the read, so an oversized file costs no memory.
  if (static_cast<std::uintmax_t>(info.st_size) > kMaxStatusBytes) return fail("Wellmere status exceeded 64 KiB");
  auto bytes = files::read_file(path, files::Links::Follow);
  if (!bytes) return fail(fmt::format("Wellmere status is unavailable: {}", bytes.error()));
  if (!text::is_utf8(*bytes)) return fail("Wellmere status is unavailable: stream did not contain valid UTF-8");
  return wellmere_status_from(*bytes);
}

// Never returns an error. When a status can't be accepted, the reason becomes `detail`,
// `configured` is set, and `installed` still tells whether the executable is there.
PrivateNetworkStatus status() {
  // The environment variable replaces the default path and is used just as given, while the
  // default goes through `env::system_path`.
  const auto chosen = env::var(kStatusFileVariable);
  const fs::path status_file = chosen ? fs::path(*chosen) : env::system_path(kDefaultStatusFile);
  const bool executable = files::regular_file(env::system_path(kDaemonExecutable));
  PrivateNetworkStatus st;
  st.installed = executable;
  // Either file is enough to try the parse. With only the node file present, the parse fails and
  // its "unavailable" reason is shown, in place of the text about waiting for enrollment.
  if (files::regular_file(status_file) || files::regular_file(env::system_path(kNodeFile))) {
    auto parsed = parse_wellmere_status(status_file);
    // An accepted status replaces the whole record, including the `installed` value found from the
    // executable.
    if (parsed) return std::move(*parsed);
    st.configured = true;
    st.detail = std::move(parsed.error());
    return st;
  }
  st.detail = executable ? "Wellmere is installed and waiting for customer enrollment."
                         : "The Wellmere runtime is not installed.";
  return st;
}

bool wellmere_files_installed() {
  // Both files must be there, so a plist or an executable left on its own counts as not installed.
  return files::regular_file(env::system_path(kDaemonPlist)) &&
         files::regular_file(env::system_path(kDaemonExecutable));
}

Result<RuntimeManifest> parse_runtime_manifest(std::string_view text) {
  return json_fields::parse(text, kRuntimeManifest);
}

nlohmann::ordered_json to_json(const RuntimeManifest& manifest) {
  return json_fields::write(manifest, kRuntimeManifest);
}

// Returns the digests that the installer script later demands of its own copies. The daemon's must
// equal the manifest's entry; the plist's is computed from the bytes read here. Replacing either
// file after this call therefore makes its digest differ from the one written into the script.
Result<RuntimeDigests> verify_runtime(const fs::path& runtime) {
  auto text = files::read_file(runtime / "manifest.json", files::Links::Follow);
  if (!text) return fail(fmt::format("read Wellmere manifest: {}", text.error()));
  auto manifest = parse_runtime_manifest(*text);
  if (!manifest) return fail(fmt::format("parse Wellmere manifest: {}", manifest.error()));
  // All three fields must match before the daemon or the plist is read at all.
  if (manifest->schema != 1 || manifest->nebula_version != kApprovedNebula || manifest->nebula_delivery != "embedded") {
    return fail("The bundled Wellmere runtime is not an approved release.");
  }
  const auto expected = manifest->sha256.find("wellmered");
  if (expected == manifest->sha256.end()) return fail("Wellmere manifest is missing wellmered");
  auto daemon = read_runtime_file(runtime / "wellmered");
  if (!daemon) return fail(std::move(daemon.error()));
  if (crypto::sha256_hex(*daemon) != expected->second) return fail("Bundled Wellmere wellmered failed verification.");
  // The plist names what root runs: the installer checks it as strictly as the daemon.
  auto plist = read_runtime_file(runtime / kRuntimePlistName);
  if (!plist) return fail(std::move(plist.error()));
  return RuntimeDigests{expected->second, crypto::sha256_hex(*plist)};
}

// ---- The coordinator's grant ---------------------------------------------------------------

Result<Enrollment> parse_enrollment(std::string_view body) {
  auto parsed = json_text::parse(body);
  if (!parsed) return fail(parsed.error());
  auto record =
      json_text::record(*parsed, "Enrollment", {"backend", "credential", "management_url", "controller_ca_pem"});
  if (!record) return fail(std::move(record.error()));
  Enrollment grant;
  // These three fields are required, and the first one that fails ends the parse, so a grant is
  // never returned half filled.
  for (auto [key, out] : {std::pair{"backend", &grant.backend}, std::pair{"credential", &grant.credential},
                          std::pair{"management_url", &grant.management_url}}) {
    auto text = json_text::required<std::string>(*record, key);
    if (!text) return fail(std::move(text.error()));
    *out = std::move(*text);
  }
  // Only the certificate may be missing or null; both leave it empty.
  auto ca = json_text::member<std::string>(*record, "controller_ca_pem", /*null_is_absent=*/true);
  if (!ca) return fail(std::move(ca.error()));
  grant.controller_ca_pem = std::move(*ca);
  return grant;
}

// ---- Deferral and the protection outcome ---------------------------------------------------

std::optional<DeferredNetwork> classify_private_network_unavailable(std::uint16_t status, std::string_view body) {
  // An empty result means the reply is not a recognized deferral. Only a 503 can be one, and an
  // unknown wording, state or shape also ends empty, so an unrelated outage isn't mistaken for a
  // network that is merely not ready.
  if (status != 503) return std::nullopt;
  // Repeated keys are tolerated here, so they alone don't keep a reply from being recognized.
  auto parsed = json_text::parse(body, {.refuse_duplicate_keys = false});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto detail = parsed->find("detail");
  if (detail == parsed->end()) return std::nullopt;
  // The detail comes either as a plain sentence or as an object. A sentence must match one of two
  // exactly after trimming, and gives a state without a message or a retry time.
  if (detail->is_string()) {
    const auto text = text::trim(detail->get_ref<const std::string&>());
    if (text == "private-network enrollment is not configured" ||
        text == "private networking is disabled for this customer") {
      return DeferredNetwork{.state = "unavailable"};
    }
    return std::nullopt;
  }
  if (!detail->is_object()) return std::nullopt;
  DeferredNetwork deferred;
  // A `state` text decides alone and `code` is only the fallback. With an unknown `state` the
  // result is empty, even beside a valid "private_network_provisioning" code.
  if (auto state = json_text::string_member(*detail, "state")) {
    if (*state != "unavailable" && *state != "provisioning") return std::nullopt;
    deferred.state = std::move(*state);
  } else if (auto code = json_text::string_member(*detail, "code")) {
    if (*code == "private_network_unavailable") {
      deferred.state = "unavailable";
    } else if (*code == "private_network_provisioning") {
      deferred.state = "provisioning";
    } else {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  deferred.message = json_text::string_member(*detail, "message");
  // The retry time is optional advice: 30 is kept, while -5, 1.5 or the text "30" is dropped and
  // the deferral still stands.
  if (const auto retry = detail->find("retry_after_s"); retry != detail->end() && retry->is_number_unsigned()) {
    deferred.retry_after_s = retry->get<std::uint64_t>();
  }
  return deferred;
}

void add_home_network_outcome(nlohmann::json& reply, const BundlePreparation& bundle,
                              const HomeNetworkOutcome& outcome) {
  // `bundle` has two layers. An empty outer one means there is no preparation to report, so the
  // reply stays untouched; a filled one holds either the bundle or the error that stopped it.
  if (!reply.is_object() || !bundle) return;
  const auto failed = [&reply](const std::string& message) {
    reply["home_network_protection"] = "failed";
    reply["home_network_protection_error"] = message;
  };
  // A bundle that failed to prepare wins over `outcome`, whatever its kind, since its error is the
  // earlier cause.
  if (!*bundle) {
    failed(bundle->error());
    return;
  }
  switch (outcome.kind) {
    // The reply gets no field in this case, so its reader has to take a missing
    // "home_network_protection" as not attempted.
    case HomeNetworkOutcome::Kind::not_attempted: break;
    case HomeNetworkOutcome::Kind::installed: reply["home_network_protection"] = "installed"; break;
    case HomeNetworkOutcome::Kind::failed: failed(outcome.message); break;
  }
}

// ---- Scripts -------------------------------------------------------------------------------

std::string macos_installer_script(const fs::path& runtime, const RuntimeDigests& digests,
                                   std::string_view controller_url, const fs::path& grant_token,
                                   const std::optional<fs::path>& controller_ca, bool allow_loopback_http) {
  using network_script::single_quoted, network_script::system_quoted, network_script::system_word, network_script::tool;
  // The script's order matters: refuse an existing identity, make checked copies, install them,
  // enroll, then load the service. `set -e` stops it at the first failing command, so a failed
  // enrollment never reaches the load step.
  const std::string state = system_quoted(kStateFolder);
  const std::string daemon = system_word(kDaemonExecutable);
  network_script::Lines line;
  line("#!/bin/zsh");
  line("set -euo pipefail");
  // `find` prints at most one entry and `grep -q .` succeeds only when there is output. A missing
  // or empty state folder therefore passes, while a single file in it stops the installation.
  // Because the pipeline is an `if` condition, its failure doesn't trigger `set -e`.
  line(fmt::format("if [ -d {0} ] && {1} {0} -mindepth 1 -maxdepth 1 -print -quit | {2} -q .; then", state,
                   tool("/usr/bin/find"), tool("/usr/bin/grep")));
  line("  echo 'Wellmere is already configured; refusing to replace its identity.' >&2");
  line("  exit 1");
  line("fi");
  // Installed only from root's checked copies of the files the runtime check read.
  line("RUNTIME=" + single_quoted(runtime.string()));
  network_script::checked_copy_lines(line, "vantor-wellmere", "RUNTIME", kMaxRuntimeFile);
  // The install lines below take both files from `$WORK` and not from `$RUNTIME`, so what gets
  // installed is the copy that was compared with these digests.
  line(fmt::format("checked_copy wellmered {}", single_quoted(digests.daemon)));
  line(fmt::format("checked_copy {} {}", kRuntimePlistName, single_quoted(digests.plist)));
  line(fmt::format("{} -d -m 0755 {} {}", tool("/usr/bin/install"),
                   system_quoted("/Library/Application Support/Vantor"), system_quoted(kLogFolder)));
  line("# A Mac that never had a privileged helper has no PrivilegedHelperTools. Create");
  line("# shared system folders only when missing so other helpers' folders keep their mode.");
  line(fmt::format("for dir in {} {}; do", system_quoted("/Library/PrivilegedHelperTools"),
                   system_quoted("/Library/LaunchDaemons")));
  line(fmt::format(R"sh(  [ -d "$dir" ] || {} -d -o root -g wheel -m 0755 "$dir")sh", tool("/usr/bin/install")));
  line("done");
  line(fmt::format(R"sh({} -m 0755 "$WORK/wellmered" {})sh", tool("/usr/bin/install"), daemon));
  // launchd refuses a job file that group or others can write, hence 0644 here against the
  // daemon's executable 0755.
  line(fmt::format(R"sh({} -m 0644 "$WORK/{}" {})sh", tool("/usr/bin/install"), kRuntimePlistName,
                   system_word(kDaemonPlist)));
  // The address and the paths are quoted so that the shell takes each as one word, even with
  // spaces. The token is passed as a file path, which keeps its contents out of the script and the
  // process arguments.
  std::string enroll = fmt::format("{} enroll --controller {} --state-dir {} --grant-token {}", daemon,
                                   single_quoted(controller_url), state, single_quoted(grant_token.string()));
  if (controller_ca) enroll += " --controller-ca " + single_quoted(controller_ca->string());
  if (allow_loopback_http) enroll += " --allow-loopback-http";
  line(enroll);
  // `bootout` fails when the service isn't loaded, as on a first installation, and `|| true` keeps
  // `set -e` from ending the script there. A copy that is loaded has to go first, because
  // `bootstrap` fails for a label already in use.
  line(fmt::format("{} bootout system/{} >/dev/null 2>&1 || true", tool(tools::kLaunchctl), kLabel));
  line(fmt::format("{} bootstrap system {}", tool(tools::kLaunchctl), system_word(kDaemonPlist)));
  return line.text();
}

std::string macos_removal_script() {
  using network_script::single_quoted, network_script::system_quoted, network_script::tool;
  const std::string files = system_quoted(kDaemonPlist) + " " + system_quoted(kDaemonExecutable);
  const std::string folders = system_quoted(kStateFolder) + " " + system_quoted(kRunFolder);
  network_script::Lines line;
  line("#!/bin/zsh");
  // There is no `-e` here, so a failed deletion doesn't end the script; the checks at its end
  // decide whether the removal succeeded.
  line("set -u");
  line("LABEL=" + single_quoted(kLabel));
  line("LOG_DIR=" + system_quoted(kLogFolder));
  // All four targets are tested before anything is unloaded or deleted, so a refusal leaves the
  // service as it was.
  line(fmt::format(R"sh(for TARGET in {} {}; do)sh", files, folders));
  line(R"sh(  if [ -L "$TARGET" ]; then)sh");
  line(R"sh(    echo "Refusing to remove $TARGET: it is a symbolic link." >&2)sh");
  line("    exit 1");
  line("  fi");
  line("done");
  // Has to stay ahead of the deletions: its message says that nothing was removed, which is true
  // only at this point.
  network_script::bootout_lines(line, "LABEL", "The Wellmere service is still loaded; nothing was removed.");
  line(fmt::format("{} -f {}", tool("/bin/rm"), files));
  line(fmt::format("{} -rf {}", tool("/bin/rm"), folders));
  // A link in the log folder's place goes itself; what it points at is never touched.
  line(R"sh(if [ -L "$LOG_DIR" ]; then)sh");
  line(fmt::format(R"sh(  {} -f "$LOG_DIR")sh", tool("/bin/rm")));
  line("else");
  // The `(N)` makes zsh drop a pattern that matches nothing; without it, a folder with no logs
  // would be an error. The pattern covers "wellmered.log" and names such as "wellmered.log.1".
  line(fmt::format(R"sh(  {} -f "$LOG_DIR"/wellmered.log*(N))sh", tool("/bin/rm")));
  line("fi");
  // `rmdir` deletes only empty folders. The shared parent therefore survives while it holds
  // anything else, such as the home network protection folder, and that failure is deliberately
  // ignored.
  line(fmt::format(R"sh({} "$LOG_DIR" {} {} >/dev/null 2>&1 || true)sh", tool("/bin/rmdir"),
                   system_quoted("/Library/Application Support/Vantor"),
                   network_script::system_word("/var/run/vantor")));
  // A link still here means its deletion failed. It is tested separately because the pattern in
  // the loop below would look through it into the folder it points at.
  line(R"sh(if [ -L "$LOG_DIR" ]; then)sh");
  line(R"sh(  echo "Could not remove $LOG_DIR." >&2)sh");
  line("  exit 1");
  line("fi");
  // Of the log folder, only the daemon's own logs are checked, so a folder kept for other contents
  // doesn't count as a failure.
  line(fmt::format(R"sh(for TARGET in {} {} "$LOG_DIR"/wellmered.log*(N); do)sh", files, folders));
  // `-e` follows links and is false for one whose target is gone; `-L` catches that case.
  line(R"sh(  if [ -e "$TARGET" ] || [ -L "$TARGET" ]; then)sh");
  line(R"sh(    echo "Could not remove $TARGET." >&2)sh");
  line("    exit 1");
  line("  fi");
  line("done");
  return line.text();
}

std::vector<std::string> macos_wellmere_removal_targets() {
  std::vector<std::string> targets;
  // The same four targets as in the removal script, in the same order; a path added to one belongs
  // in the other.
  for (auto path : {kDaemonPlist, kDaemonExecutable, kStateFolder, kRunFolder}) {
    targets.push_back(text::utf8_lossy(env::system_path(path).string()));
  }
  targets.push_back(fmt::format("{}/wellmered.log", text::utf8_lossy(env::system_path(kLogFolder).string())));
  return targets;
}

bool macos_wellmere_present() {
  for (auto path : {kDaemonPlist, kDaemonExecutable, kStateFolder, kRunFolder, kLogFolder}) {
    struct stat info {};
    // `lstat` also finds a link whose target is gone. One leftover is enough, even the log folder
    // alone, so remains of a partial removal still count as present.
    if (::lstat(env::system_path(path).c_str(), &info) == 0) return true;
  }
  return false;
}

Result<std::string> with_home_network_applescript(std::string_view installer, const guest_network::Bundle& bundle,
                                                  const fs::path& staging) {
  // Joint enrollment installs protection with home network access off; `guest_network_set` is
  // where the owner's own choice comes in.
  const std::string protection = bundle.installer(staging, /*allow_lan=*/false);
  return admin_script::macos_admin_applescript_then(installer, protection, kJointPrompt);
}

}  // namespace private_network
