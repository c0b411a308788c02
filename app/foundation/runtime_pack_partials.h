#pragma once
// Partial runtime-pack downloads: their names, their lock, and the removal of abandoned ones. A
// download in progress holds an exclusive flock on its partial file from the moment it takes it
// until it has renamed it; a partial that can be locked at once has no writer, and may go.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/fd.h"
#include "common/result.h"

namespace runtime_pack {

// "{folder}/.{package}-partial-{first 32 characters of the digest}.tar.gz": one partial per
// package and release digest, so a later run resumes it.
std::filesystem::path partial_path(const std::filesystem::path& folder, std::string_view package,
                                   std::string_view archive_sha256);
// A fresh staged-archive name "{folder}/.{package}-download-{pid}-{nanos}.tar.gz" (nanoseconds
// since the epoch on the clock in force; 0 before it).
std::filesystem::path download_path(const std::filesystem::path& folder, std::string_view package);

// The size of that release's partial; 0 unless the digest is 64 lower-case hex characters and the
// partial is a regular file (a link counts as absent).
std::uint64_t partial_bytes(const std::filesystem::path& folder, std::string_view package,
                            std::string_view archive_sha256);
// The largest regular file in the folder whose name begins ".{package}-partial-"; 0 when none or
// the folder cannot be read.
std::uint64_t kept_partial_bytes(const std::filesystem::path& folder, std::string_view package);

// True when `path` is not a symbolic link and names the same file as the open `fd`.
bool same_file(int fd, const std::filesystem::path& path);

// Opens the partial (created when missing, never truncated) and holds its exclusive lock: the
// answer stays locked until it is closed. Something other than a regular file at the path is
// removed first. While another download holds the lock it retries every second (on the clock in
// force). Failures: "replace unsafe partial download: {}", "open runtime-pack download: {}",
// "lock runtime-pack download: {}".
Result<fd::Owned> lock_partial(const std::filesystem::path& path);

// Partial names: "." + package + "-partial-" … ".tar.gz"; without a package filter, any name that
// begins with ".quorl-host-" and contains "-partial-" and ends in ".tar.gz". Regular files are
// removed only when older than `min_age` (none: at once), unlocked, and still the file at that
// name; anything else so named (a link) is unlinked at once. Never fails; errors are ignored.
void discard_partials_where(const std::filesystem::path& folder, std::optional<std::string_view> package,
                            const std::optional<std::filesystem::path>& keep,
                            std::optional<std::chrono::seconds> min_age);

}  // namespace runtime_pack
