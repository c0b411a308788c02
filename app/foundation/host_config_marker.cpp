// The network-enrollment marker beside the settings file.
#include <array>

#include "app/foundation/host_config.h"
#include "common/env.h"
#include "common/files.h"
#include "common/json.h"
#include "common/text.h"

namespace host_config {
namespace {

// Keeps a small JSON record of which host id network enrollment concerns, whether it completed and
// whether it was put off. read_network_marker builds that record from the marker file when it
// parses as an object, and otherwise from the same keys of the settings file. A change goes
// through mark_network_enrollment and then replaces the marker file; the settings file is only
// read here. The queries load the record afresh on each call, so nothing is held in memory between
// them.
constexpr std::array<const char*, 4> kMarkerKeys = {"network_enrollment_host_id", "network_enrollment_complete",
                                                    "network_enrollment_deferred", "network_enrollment_deferred_state"};

// The marker file's object, or none when it is missing, unreadable or not a JSON object.
std::optional<Obj> marker_file_object() {
  auto bytes = files::read_file(network_marker_path());
  if (!bytes || !text::is_utf8(*bytes)) return std::nullopt;
  // A repeated key does not make the file unreadable, so such a marker is still used instead of
  // the settings file.
  auto parsed = json_text::parse(*bytes, {.refuse_duplicate_keys = false});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

bool names_host(const Obj& marker, const std::string& host_id) {
  const auto it = marker.find("network_enrollment_host_id");
  return it != marker.end() && it->is_string() && it->get_ref<const std::string&>() == host_id;
}

bool is_true(const Obj& marker, const char* key) {
  const auto it = marker.find(key);
  return it != marker.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::filesystem::path network_marker_path() { return env::data_dir() / "host_app_network.json"; }

Obj read_network_marker() {
  auto from_marker = marker_file_object();
  // The choice is made for the whole file, not key by key: a marker file holding just {} hides
  // whatever the settings file says.
  const Obj source = from_marker ? std::move(*from_marker) : read_obj_at(config_path());
  Obj record = Obj::object();
  for (const char* key : kMarkerKeys) {
    // Copying only the listed keys keeps other settings out of the marker when the record is
    // written back. Types are not checked here, which is why the readers below check them.
    if (const auto it = source.find(key); it != source.end()) record[key] = *it;
  }
  return record;
}

Status write_network_marker(const Obj& marker) { return write_json_atomic(network_marker_path(), marker); }

void mark_network_enrollment(Obj& marker, const std::string& host_id, bool complete,
                             const std::optional<std::string>& deferred_state) {
  marker["network_enrollment_host_id"] = host_id;
  marker["network_enrollment_complete"] = complete;
  if (deferred_state) {
    marker["network_enrollment_deferred"] = true;
    marker["network_enrollment_deferred_state"] = *deferred_state;
  } else {
    // Both keys go, so that a deferral recorded by an earlier call cannot outlive this one.
    marker.erase("network_enrollment_deferred");
    marker.erase("network_enrollment_deferred_state");
  }
}

Status set_network_enrollment(const std::string& host_id, bool complete) {
  // Taken before the read, so that no other holder of the lock can change the marker between the
  // read and the write.
  auto lock = writer_lock();
  auto marker = read_network_marker();
  mark_network_enrollment(marker, host_id, complete, std::nullopt);
  return write_network_marker(marker);
}

bool network_enrollment_ready(const std::string& host_id, bool fallback, bool proven) {
  const auto marker = read_network_marker();
  const auto it = marker.find("network_enrollment_host_id");
  // Without a usable id the record says nothing, and the caller's fallback decides. An id of
  // another host is a firm no, which `proven` does not override.
  if (it == marker.end() || !it->is_string()) return fallback;
  if (it->get_ref<const std::string&>() != host_id) return false;
  return is_true(marker, "network_enrollment_complete") || proven;
}

std::optional<std::string> network_enrollment_deferred(const std::string& host_id) {
  const auto marker = read_network_marker();
  if (!names_host(marker, host_id)) return std::nullopt;
  if (is_true(marker, "network_enrollment_complete")) return std::nullopt;
  if (!is_true(marker, "network_enrollment_deferred")) return std::nullopt;
  const auto it = marker.find("network_enrollment_deferred_state");
  if (it != marker.end() && it->is_string()) {
    const auto& state = it->get_ref<const std::string&>();
    if (state == "approval" || state == "unavailable" || state == "provisioning") return state;
  }
  // A deferral with a missing or unknown state still counts: "paused" is reported as
  // "provisioning".
  return "provisioning";
}

bool network_enrollment_interrupted(const std::string& host_id) {
  const auto marker = read_network_marker();
  // The deferral keys are not consulted, so a deferred enrollment counts as interrupted too.
  return names_host(marker, host_id) && !is_true(marker, "network_enrollment_complete");
}

Status mend_network_marker() {
  auto lock = writer_lock();
  const auto host_id = current_host_id();
  if (!host_id) return {};
  // Reads the marker file alone: with read_network_marker, an id found in the settings file could
  // cause a marker to be created.
  const auto marker = marker_file_object();
  if (!marker) return {};
  const auto named = marker->find("network_enrollment_host_id");
  if (named == marker->end() || !named->is_string() || named->get_ref<const std::string&>() == *host_id) return {};
  // The current id comes with complete = false and no deferral, so another host's completion is
  // not carried over to this one.
  return set_network_enrollment(*host_id, false);
}

}  // namespace host_config
