// The voice status file, which the supervisor thread and the installer both write, and the
// status the interface sees, derived from the record, the configuration and that file.
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "app/cell/cell_supervisor.h"
#include "app/foundation/fingerprint.h"
#include "app/voice/voice_runtime.h"
#include "common/json.h"
#include "common/json_fields.h"

namespace voice_runtime {
namespace {

using json = nlohmann::json;

constexpr std::uint64_t kFreshSeconds = 30;

// Whether anything is in the place of the supervisor's configuration, readable or not.
bool supervisor_config_present() {
  auto path = cell_supervisor::config_path();
  if (!path) return false;
  struct stat st {};
  return ::lstat(path->c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

using json_fields::Field;

constexpr auto kStatus = json_fields::record(
    Field{"state", &VoiceStatus::state}, Field{"detail", &VoiceStatus::detail}, Field{"release", &VoiceStatus::release},
    Field{"hostName", &VoiceStatus::host_name}, Field{"supported", &VoiceStatus::supported},
    Field{"installed", &VoiceStatus::installed}, Field{"ready", &VoiceStatus::ready},
    Field{"updateAutomatically", &VoiceStatus::update_automatically},
    Field{"downloadPercent", &VoiceStatus::download_percent});

}  // namespace

std::string detail_for(std::string_view state) {
  if (state == "ready") return "Listening, speaking, and turn detection are responding on this computer.";
  if (state == "stopped") return "Voice is stopped on this computer. Your workspace privacy choice is unchanged.";
  if (state == "starting") return "Starting voice services and checking that they respond\u2026";
  if (state == "stopping") return "Stopping voice services before removing models\u2026";
  if (state == "installing") return "Checking and installing the voice models\u2026";
  if (state == "downloading") return "Downloading the supported English voice bundle\u2026";
  if (state == "needs_attention")
    return "Voice could not start. Repair voice to retry. Your privacy settings remain in place.";
  return "Set up English voice models on this computer. No API key is needed.";
}

nlohmann::ordered_json to_json(const VoiceStatus& s) { return json_fields::write(s, kStatus); }

void status_write(const SupervisorConfig& config, std::string_view revision, std::string_view state,
                  std::optional<std::uint64_t> percent) {
  json out = json::object();
  out["cell_id"] = config.cellId;
  out["download_percent"] = percent ? json(*percent) : json(nullptr);
  out["generation"] = config.generation;
  out["runtime_revision"] = revision;
  out["state"] = state;
  out["updated_at"] = now();
  (void)cell_supervisor::atomic_private_write(status_path(config), json_text::to_compact(out));
}

VoiceStatus current_status() {
  VoiceStatus s;
  s.host_name = fingerprint::hostname();
  // Why the installation record is refused, shown in place of the sentence while voice needs
  // attention for it.
  std::optional<std::string> refusal;
  auto finish = [&] {
    s.detail = refusal && s.state == "needs_attention" ? *refusal : detail_for(s.state);
    return s;
  };
  auto config = supervisor_port::current()->load_config();
  if (!config) {
    // A configuration that is there but refused (too large, not private, invalid) is no Mac without
    // a Cell: voice cannot run until it is mended.
    if (supervisor_config_present()) s.state = "needs_attention";
    return finish();
  }
  std::optional<Installation> record;
  if (auto loaded = load_installation(); !loaded) {
    // A record that is there but refused is no Mac without voice: its models may still be on disk,
    // and the removal that clears them is offered only for an installed voice.
    refusal = std::move(loaded.error());
    s.state = "needs_attention";
    s.installed = true;
  } else if (*loaded && binding_matches(**loaded, *config)) {
    record = std::move(*loaded);
  }
  if (record) {
    s.installed = record->enabled;
    s.update_automatically = record->update_automatically;
    s.release = record->release;
    s.state = record->enabled ? "starting" : "stopping";
  }
  auto bytes = read_private(status_path(*config));
  if (!bytes) return finish();
  auto file = json_text::parse(*bytes, {.refuse_duplicate_keys = false});
  if (!file || !file->is_object()) return finish();
  const json& f = *file;
  const auto state = json_text::string_member(f, "state");
  const bool progress = state == "installing" || state == "downloading";
  auto generation = f.find("generation");
  const bool usable = json_text::string_member(f, "cell_id") == config->cellId && generation != f.end() &&
                      generation->is_number_unsigned() && generation->get<std::uint64_t>() == config->generation &&
                      ((record && json_text::string_member(f, "runtime_revision") == record->revision) || progress);
  if (!usable) return finish();
  s.state = state ? *state : "needs_attention";
  auto percent = f.find("download_percent");
  s.download_percent = percent != f.end() && percent->is_number_unsigned()
                           ? std::optional<std::uint64_t>(percent->get<std::uint64_t>())
                           : std::nullopt;
  if (s.state == "ready") {
    const bool enabled = record && record->enabled;
    auto at = f.find("updated_at");
    const std::uint64_t current = now();
    std::uint64_t age = current;
    if (at != f.end() && at->is_number_unsigned()) {
      const auto written = at->get<std::uint64_t>();
      age = written > current ? 0 : current - written;
    }
    s.ready = enabled && age < kFreshSeconds;
    if (!s.ready) s.state = "needs_attention";
  }
  return finish();
}

}  // namespace voice_runtime
