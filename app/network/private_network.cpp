#include "app/network/private_network.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <map>

#include "app/foundation/admin_script.h"
#include "common/crypto.h"
#include "common/env.h"
#include "common/files.h"
#include "common/json.h"
#include "common/text.h"

namespace private_network {
namespace {

namespace fs = std::filesystem;

seam::Slot<StatusSource>& status_slot() {
  static auto& slot = *new seam::Slot<StatusSource>();
  return slot;
}

bool regular_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The reader's message without the bytes it stopped at: they are the peer's, and a grant's may
// be part of its secret.
std::string reader_message(std::string message) {
  if (auto at = message.find("; last read"); at != std::string::npos) message.erase(at);
  if (message.starts_with("[json.exception.")) {
    if (auto end = message.find("] "); end != std::string::npos) message.erase(0, end + 2);
  }
  return message;
}

Result<std::string> required_string(const nlohmann::json& object, std::string_view key) {
  auto value = json_text::member<std::string>(object, key);
  if (!value) return fail(std::move(value.error()));
  if (!*value) return fail(fmt::format("missing field `{}`", key));
  return std::move(**value);
}

constexpr std::string_view kApprovedNebula = "1.10.3";
constexpr std::uintmax_t kMaxRuntimeFile = 134'217'728;

std::string shell_value(std::string_view value) { return text::shell_quote(text::utf8_lossy(value)); }

}  // namespace

// ---- The local daemon's state --------------------------------------------------------------

PrivateNetworkStatus status() {
  const auto source = status_slot().get();
  return source ? source() : PrivateNetworkStatus{};
}

ScopedStatus::ScopedStatus(StatusSource source) : Scoped(status_slot(), std::move(source)) {}

bool wellmere_files_installed() {
  return regular_file(env::system_path(kDaemonPlist)) && regular_file(env::system_path(kDaemonExecutable));
}

Status verify_runtime(const fs::path& runtime) {
  auto text = files::read_file(runtime / "manifest.json");
  if (!text) return fail(fmt::format("read Wellmere manifest: {}", text.error()));
  auto parsed = json_text::parse(*text);
  if (!parsed) return fail(fmt::format("parse Wellmere manifest: {}", reader_message(parsed.error())));
  const nlohmann::json& manifest = *parsed;
  if (!manifest.is_object()) {
    return fail(fmt::format("parse Wellmere manifest: {}", json_text::type_error(manifest, "struct RuntimeManifest")));
  }
  std::uint64_t schema = 0;
  std::string nebula_version, nebula_delivery;
  std::map<std::string, std::string> digests;
  {
    const auto it = manifest.find("schema");
    if (it == manifest.end()) return fail("parse Wellmere manifest: missing field `schema`");
    auto value = json_text::as_unsigned(*it, 255, "u8");
    if (!value) return fail(fmt::format("parse Wellmere manifest: {} for `schema`", value.error()));
    schema = *value;
  }
  for (auto [key, out] : {std::pair{"nebula_version", &nebula_version}, std::pair{"nebula_delivery", &nebula_delivery}}) {
    auto value = required_string(manifest, key);
    if (!value) return fail(fmt::format("parse Wellmere manifest: {}", value.error()));
    *out = std::move(*value);
  }
  {
    const auto it = manifest.find("sha256");
    if (it == manifest.end()) return fail("parse Wellmere manifest: missing field `sha256`");
    if (!it->is_object()) {
      return fail(fmt::format("parse Wellmere manifest: {} for `sha256`", json_text::type_error(*it, "a map")));
    }
    for (const auto& [name, digest] : it->items()) {
      if (!digest.is_string()) {
        return fail(fmt::format("parse Wellmere manifest: {} for `sha256`", json_text::type_error(digest, "a string")));
      }
      digests[name] = digest.get<std::string>();
    }
  }
  if (schema != 1 || nebula_version != kApprovedNebula || nebula_delivery != "embedded") {
    return fail("The bundled Wellmere runtime is not an approved release.");
  }
  const auto expected = digests.find("wellmered");
  if (expected == digests.end()) return fail("Wellmere manifest is missing wellmered");
  const fs::path daemon = runtime / "wellmered";
  struct stat info {};
  if (::lstat(daemon.c_str(), &info) != 0) return fail(fmt::format("inspect {}: {}", daemon.string(), files::error_text(errno)));
  if (!S_ISREG(info.st_mode) || static_cast<std::uintmax_t>(info.st_size) > kMaxRuntimeFile) {
    return fail(fmt::format("invalid Wellmere runtime file {}", daemon.string()));
  }
  auto bytes = files::read_file(daemon);
  if (!bytes) return fail(fmt::format("read {}: {}", daemon.string(), bytes.error()));
  if (crypto::sha256_hex(*bytes) != expected->second) return fail("Bundled Wellmere wellmered failed verification.");
  return {};
}

// ---- The coordinator's grant ---------------------------------------------------------------

Result<Enrollment> parse_enrollment(std::string_view body) {
  auto parsed = json_text::parse(body);
  if (!parsed) return fail(reader_message(parsed.error()));
  const nlohmann::json& value = *parsed;
  Enrollment grant;
  if (value.is_array()) {
    if (value.size() != 4) return fail(fmt::format("invalid length {}, expected struct Enrollment with 4 elements", value.size()));
    const char* names[] = {"backend", "credential", "management_url"};
    std::string* outs[] = {&grant.backend, &grant.credential, &grant.management_url};
    for (std::size_t i = 0; i < 3; ++i) {
      auto text = json_text::as_string(value[i]);
      if (!text) return fail(fmt::format("{} for `{}`", text.error(), names[i]));
      *outs[i] = std::move(*text);
    }
    if (!value[3].is_null()) {
      auto ca = json_text::as_string(value[3]);
      if (!ca) return fail(fmt::format("{} for `controller_ca_pem`", ca.error()));
      grant.controller_ca_pem = std::move(*ca);
    }
    return grant;
  }
  if (!value.is_object()) return fail(json_text::type_error(value, "struct Enrollment"));
  for (auto [key, out] : {std::pair{"backend", &grant.backend}, std::pair{"credential", &grant.credential},
                          std::pair{"management_url", &grant.management_url}}) {
    auto text = required_string(value, key);
    if (!text) return fail(std::move(text.error()));
    *out = std::move(*text);
  }
  auto ca = json_text::member<std::string>(value, "controller_ca_pem", /*null_is_absent=*/true);
  if (!ca) return fail(std::move(ca.error()));
  grant.controller_ca_pem = std::move(*ca);
  return grant;
}

// ---- Deferral and the protection outcome ---------------------------------------------------

std::optional<DeferredNetwork> classify_private_network_unavailable(std::uint16_t status, std::string_view body) {
  if (status != 503) return std::nullopt;
  auto parsed = json_text::parse(body, {.refuse_duplicate_keys = false});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto detail = parsed->find("detail");
  if (detail == parsed->end()) return std::nullopt;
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
  if (const auto retry = detail->find("retry_after_s"); retry != detail->end() && retry->is_number_unsigned()) {
    deferred.retry_after_s = retry->get<std::uint64_t>();
  }
  return deferred;
}

void add_home_network_outcome(nlohmann::json& reply, const BundlePreparation& bundle, const HomeNetworkOutcome& outcome) {
  if (!reply.is_object() || !bundle) return;
  const auto failed = [&reply](const std::string& message) {
    reply["home_network_protection"] = "failed";
    reply["home_network_protection_error"] = message;
  };
  if (!*bundle) {
    failed(bundle->error());
    return;
  }
  switch (outcome.kind) {
    case HomeNetworkOutcome::Kind::not_attempted: break;
    case HomeNetworkOutcome::Kind::installed: reply["home_network_protection"] = "installed"; break;
    case HomeNetworkOutcome::Kind::failed: failed(outcome.message); break;
  }
}

// ---- Scripts -------------------------------------------------------------------------------

std::string macos_installer_script(const fs::path& runtime, std::string_view controller_url, const fs::path& grant_token,
                                   const std::optional<fs::path>& controller_ca, bool allow_loopback_http) {
  const std::string state = shell_value(kStateFolder);
  const std::string runtime_word = shell_value(runtime.string());
  std::string s;
  const auto line = [&s](std::string_view text) {
    s += text;
    s += '\n';
  };
  line("#!/bin/zsh");
  line("set -euo pipefail");
  line(fmt::format("if [ -d {0} ] && /usr/bin/find {0} -mindepth 1 -maxdepth 1 -print -quit | /usr/bin/grep -q .; then",
                   state));
  line("  echo 'Wellmere is already configured; refusing to replace its identity.' >&2");
  line("  exit 1");
  line("fi");
  line("/usr/bin/install -d -m 0755 '/Library/Application Support/Vantor' '/Library/Logs/Vantor'");
  line("# A Mac that never had a privileged helper has no PrivilegedHelperTools. Create");
  line("# shared system folders only when missing so other helpers' folders keep their mode.");
  line("for dir in '/Library/PrivilegedHelperTools' '/Library/LaunchDaemons'; do");
  line(R"sh(  [ -d "$dir" ] || /usr/bin/install -d -o root -g wheel -m 0755 "$dir")sh");
  line("done");
  line(fmt::format("/usr/bin/install -m 0755 {}/wellmered {}", runtime_word, kDaemonExecutable));
  line(fmt::format("/usr/bin/install -m 0644 {}/com.vantorhq.wellmered.plist {}", runtime_word, kDaemonPlist));
  std::string enroll = fmt::format("{} enroll --controller {} --state-dir {} --grant-token {}", kDaemonExecutable,
                                   shell_value(controller_url), state, shell_value(grant_token.string()));
  if (controller_ca) enroll += " --controller-ca " + shell_value(controller_ca->string());
  if (allow_loopback_http) enroll += " --allow-loopback-http";
  line(enroll);
  line("/bin/launchctl bootout system/com.vantorhq.wellmered >/dev/null 2>&1 || true");
  line(fmt::format("/bin/launchctl bootstrap system {}", kDaemonPlist));
  return s;
}

Result<std::string> with_home_network_applescript(std::string_view installer, const guest_network::Bundle& bundle,
                                                  const fs::path& staging) {
  const std::string protection = bundle.installer(staging, /*allow_lan=*/false);
  return admin_script::macos_admin_applescript_then(installer, protection, kJointPrompt);
}

}  // namespace private_network
