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

#include "common/result.h"

namespace host_config {

// The settings object: an object keyed by text, kept in ascending key order (the on-disk order).
using Obj = nlohmann::json;

// Recomputed on every call: HOME may change (tests move it).
std::filesystem::path config_path();

// Never fails: a missing, unreadable, non-UTF-8, non-JSON or non-object file reads as {}.
Obj read_obj_at(const std::filesystem::path& path);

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
// Only a key of the coordinator's form: the build's five-character prefix, and a "." somewhere.
std::optional<std::string> current_host_key();
// Always "personal": the only profile this host accepts.
std::string host_profile();

Status write_enrollment(const std::string& coordinator_url, const std::string& host_id, const std::string& host_key);
// Blanks host_id and api_key (the keys stay); nothing happens without a settings file.
Status clear_enrollment();
// Replaces the stored coordinator address when it names `old_base` (ignoring surrounding blanks and
// trailing slashes); answers whether it did.
Result<bool> migrate_coordinator_url(const std::string& old_base, const std::string& new_base);

inline constexpr std::uint64_t kMaxStoredU64 = std::uint64_t{1} << 50;
// A non-negative JSON integer capped at 2^50; 0 for anything else.
std::uint64_t read_u64(const Obj& obj, std::string_view key);

}  // namespace host_config

// Whether the host's data folder (~/.quorl) exists; false when HOME is unset.
bool host_state_exists();
