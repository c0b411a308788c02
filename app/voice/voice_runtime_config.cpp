// The voice service configuration: one private file per Customer Cell that binds the speech services
// to it and carries the tokens that services and clients share. Tokens are made once and then
// carried over by every later write.
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/cell/cell_supervisor.h"
#include "app/foundation/fingerprint.h"
#include "app/voice/voice_runtime.h"
#include "common/crypto.h"
#include "common/files.h"
#include "common/json.h"
#include "common/text.h"

namespace voice_runtime {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Each failure falls back to the default names "customer-asr" and "pocket-tts". A missing or
// damaged manifest therefore does not keep write_configuration from writing, which removal needs
// in order to disable the service.
ServiceAliases installed_aliases(const Installation& record) {
  auto cell_root = supervisor_port::current()->cell_root();
  // The runtime name becomes a path component below, so it must be a digest first; a name with
  // slashes or ".." does not reach the path.
  if (!cell_root || !text::is_hex_digest(record.runtime)) return {};
  auto text = files::read_file(*cell_root / "voice" / "runtimes" / record.runtime / kManifestFile, files::Links::Refuse,
                               kManifestLimit);
  if (!text) return {};
  auto manifest = parse_manifest(*text);
  if (!manifest) return {};
  auto aliases = manifest->aliases();
  return aliases ? *aliases : ServiceAliases{};
}

// The entry holds the name of a credential, not the token itself; the token stands under that name
// in "credentials". An absent protocol or model leaves its key out instead of writing null.
json service_entry(std::string_view url, std::optional<std::string_view> protocol,
                   std::optional<std::string_view> model, std::string_view token_env) {
  json entry = json::object();
  entry["url"] = url;
  if (protocol) entry["protocol"] = *protocol;
  if (model) entry["model"] = *model;
  entry["token_env"] = token_env;
  return entry;
}

}  // namespace

Result<std::string> secret() {
  unsigned char bytes[32];
  // getentropy accepts at most 256 bytes a call, so 32 are filled whole or the call fails.
  if (::getentropy(bytes, sizeof bytes) != 0) return fail(files::error_text(errno));
  return crypto::base64url(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// The digest test belongs to the binding because callers join the runtime name to the runtimes
// folder, and removal deletes what it finds there.
bool binding_matches(const Installation& record, const SupervisorConfig& config) {
  return record.owner == kOwner && record.cell_id == config.cellId && record.customer_id == config.customerId &&
         record.generation == config.generation && text::is_hex_digest(record.runtime);
}

// The file is rebuilt whole at each write; only the credentials and the meeting agents come from
// the file before it.
Status write_configuration(const SupervisorConfig& config, const Installation& record) {
  // A file that is foreign, not private or invalid ends the write here and is not overwritten. No
  // file at all is a normal first write.
  auto previous = owned_config(config);
  if (!previous) return fail(previous.error());
  const ServiceAliases aliases = installed_aliases(record);

  json credentials;
  // An existing block is taken as it stands. New tokens are made only when there is none, since
  // replacing them would cut off clients that still hold the old ones.
  if (*previous && (*previous)->is_object() && (*previous)->contains("credentials")) {
    credentials = (**previous)["credentials"];
  } else {
    credentials = json::object();
    for (const char* name : {"VANTOR_LOCAL_ASR_TOKEN", "VANTOR_LOCAL_SPEECH_TOKEN", "VANTOR_LOCAL_MEETING_TOKEN"}) {
      auto token = secret();
      // Returning here leaves no half-made set behind, as the file is written only at the end.
      if (!token) return fail(token.error());
      credentials[name] = *token;
    }
  }
  // Nothing here fills this list, so without the carry-over each write would empty it.
  json agents = json::array();
  if (*previous && (*previous)->is_object() && (*previous)->contains("meeting_browser_agents"))
    agents = (**previous)["meeting_browser_agents"];

  json out = json::object();  // keys in ascending byte order
  // The ports here and in the speech entry are the defaults of Ports, where the probes look for
  // the services; both places must agree.
  out["asr"] = service_entry("http://127.0.0.1:8798", "nemo", aliases.asr, "VANTOR_LOCAL_ASR_TOKEN");
  out["cell_id"] = config.cellId;
  out["credentials"] = std::move(credentials);
  out["customer_id"] = config.customerId;
  // Detection shares the address and the token of the speech service, but names no model.
  out["detect"] = service_entry("http://127.0.0.1:8790", "vantor", std::nullopt, "VANTOR_LOCAL_SPEECH_TOKEN");
  out["enabled"] = record.enabled;
  out["generation"] = config.generation;
  out["host_name"] = fingerprint::hostname();
  out["managed_by"] = kOwner;
  out["meeting_browser_agents"] = std::move(agents);
  out["meeting_supervisor"] =
      service_entry("http://127.0.0.1:8877", std::nullopt, std::nullopt, "VANTOR_LOCAL_MEETING_TOKEN");
  out["meeting_worker_placement"] = "customer";
  out["placement"] = "customer";
  out["release"] = record.release;
  out["runtime_revision"] = record.revision;
  out["speech"] = service_entry("http://127.0.0.1:8790", "vantor", aliases.speech, "VANTOR_LOCAL_SPEECH_TOKEN");
  return cell_supervisor::atomic_private_write(config_path(config), json_text::to_compact(out));
}

}  // namespace voice_runtime
