#pragma once
// The host's settings file ~/.quorl/host_daemon.json: its location, on-disk form, whole-file reader,
// atomic writer and the enrollment keys. The application writes it and the host service reads it.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/foundation/host_controls.h"
#include "app/foundation/managed.h"
#include "common/result.h"

namespace host_config {

// The settings object: an object keyed by text, kept in ascending key order (the on-disk order).
using Obj = nlohmann::json;

// Recomputed on every call: HOME may change (tests move it).
std::filesystem::path config_path();

// Never fails: a missing, unreadable, non-UTF-8, non-JSON or non-object file reads as {}.
Obj read_obj_at(const std::filesystem::path& path);
// A file that is there but refused, by readers and writers alike, fails with one wording: the file,
// why, and the repair ("the host settings file {path} cannot be read: too large: more than N bytes.
// Set up this Mac again or forget its registration to start afresh; the file is then kept aside for
// support.", or "… is damaged: {why}. …").
// What a writer starts from: {} when there is no file; a refused file fails, so that a rewrite never
// replaces settings it could not see (the host key among them).
Result<Obj> read_obj_for_update(const std::filesystem::path& path);
// The settings file for a reader that must not take a refused file for a missing one: {} when there
// is none; a file that cannot be read (one over files::kRecordLimit among others) or holds no JSON
// object fails.
Result<Obj> read_settings();
// The way back from a refused settings file, for the commands that start afresh (enrolling again,
// forgetting the registration, the factory uninstall): moves it aside, whole and unchanged (a folder
// or a link in its place as it is, a link never followed), to a new name beside it,
// "host_daemon.json.refused-{UTC time}", with "-N" added while that name is taken, so that nothing
// kept aside earlier is replaced; makes it private to its owner and logs it. Answers where it went;
// none when the file reads or is missing. The new name is noted as not yet shown (below) before
// the move, so that a program that ends before it answers still has it named.
Result<std::optional<std::filesystem::path>> set_aside_refused_settings();
// The sentence that tells the owner where it went.
std::string set_aside_note(const std::filesystem::path& to);

// The items set aside that the owner has not been shown yet, named in
// ~/.quorl/settings_set_aside.json until the page says it showed them: each answer that can carry
// one names the first (the host status, the repairs).
std::filesystem::path set_aside_record_path();
// Those still there, oldest first. Never fails: a record that cannot be read names none.
std::vector<std::filesystem::path> unshown_set_asides();
// The page showed the owner where `path` went: it is named no more. A path not named is no fault;
// the record is rewritten through the atomic writer (and gone once nothing is left in it).
Status set_aside_shown(const std::string& path);

// Pretty JSON with sorted keys and no final line feed, through a private temporary file (0600)
// renamed over `path`; the folder is created and set to 0700. The temporary file is removed on
// every failure, since the settings file holds the host key.
Status write_json_atomic(const std::filesystem::path& path, const Obj& obj);
Status write_obj(const Obj& obj);

// The application's own writers of the settings file and of the network marker hold this lock
// across their whole read-change-write, so that two of them never lose each other's change.
// It is recursive: a caller that reads, changes and writes with write_obj may hold it around all
// three. The host service, another process, is not covered.
std::unique_lock<std::recursive_mutex> writer_lock();

std::optional<std::string> current_host_id();
// current_host_id, with a settings file that is there but refused as read_settings' failure.
Result<std::optional<std::string>> read_host_id();
// Only a key of the coordinator's form: the build's five-character prefix, and a "." somewhere.
std::optional<std::string> current_host_key();
// current_host_key, with a settings file that is there but refused as read_settings' failure.
Result<std::optional<std::string>> read_host_key();
// Always "personal": the only profile this host accepts.
std::string host_profile();

Status write_enrollment(const std::string& coordinator_url, const std::string& host_id, const std::string& host_key);
// Whether a writer could store a change now: the settings file reads (or is missing) and the
// writer's steps up to the rename succeed, with nothing changed. Asked before registering, so that
// a host key is never handed out that could not be kept.
Status check_settings_update();
// A new registration: the settings first, then the marker reset to this host, not complete. A stop
// between the two leaves the key stored and the marker naming the previous host, which
// mend_network_marker puts right.
Status store_new_enrollment(const std::string& coordinator_url, const std::string& host_id,
                            const std::string& host_key);
// Blanks host_id and api_key (the keys stay); nothing happens without a settings file.
Status clear_enrollment();
// Replaces the stored coordinator address when it names `old_base` (ignoring surrounding blanks and
// trailing slashes); answers whether it did.
Result<bool> migrate_coordinator_url(const std::string& old_base, const std::string& new_base);

// ---- Effective controls and their validated write ------------------------------------------------

// The stored controls with the company overlay, and the desktop-access rule once more.
HostControls controls_with(const Obj& settings, const managed::Managed& company);
// controls_with of the settings file and the company preferences; never fails.
HostControls controls();
// The same, with a settings file that is there but refused as read_settings' failure.
Result<HostControls> read_controls();
// The only way changed controls reach the settings file: checks `wanted` against fixed limits and
// the stored state, advances the consent generations itself, applies the company overlay and stores
// every stored field (every other key is kept). Answers the record as stored; on failure nothing is
// written. A caller sends back the generations it last read, never new ones.
Result<HostControls> write_controls(HostControls wanted);
// Trimmed entries; refuses more than 64, blank ones and ones over 200 characters.
Result<std::vector<std::string>> normalize_apprentice_excluded_apps(const std::vector<std::string>& apps);
// Empty, or "HH:MM-HH:MM" in 24-hour form (the ends may be equal or in any order).
bool valid_training_window(std::string_view window);
Result<std::uint64_t> next_secure_host_access_generation(bool stored_enabled, std::uint64_t stored_generation,
                                                         bool wanted_enabled, std::uint64_t wanted_generation);
std::uint64_t next_apprentice_generation(std::uint64_t stored_generation);

// ---- Network-enrollment marker (~/.quorl/host_app_network.json) ----------------------------------
// How far joining the private network got, and for which host id. Host ids compare as exact bytes.

std::filesystem::path network_marker_path();
// The marker keys from the marker file, or from the settings file when the marker file does not
// hold a JSON object. Never fails.
Obj read_network_marker();
Status write_network_marker(const Obj& marker);
// Changes `marker` in memory only; without a deferred state the postponement is cleared.
void mark_network_enrollment(Obj& marker, const std::string& host_id, bool complete,
                             const std::optional<std::string>& deferred_state);
Status set_network_enrollment(const std::string& host_id, bool complete);
bool network_enrollment_ready(const std::string& host_id, bool fallback, bool proven);
// "approval", "unavailable" or "provisioning" while this host's network step is postponed.
std::optional<std::string> network_enrollment_deferred(const std::string& host_id);
bool network_enrollment_interrupted(const std::string& host_id);
// When the marker file names another host than the settings do (a registration stopped between
// its two writes), resets it to the settings' host, not complete. A marker file that names no host
// is left alone: hosts enrolled before the marker existed are read through the fallback.
Status mend_network_marker();

}  // namespace host_config

// Whether the host's data folder (~/.quorl) exists; false when HOME is unset.
bool host_state_exists();
