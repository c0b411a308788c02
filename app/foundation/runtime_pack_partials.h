#pragma once
// Removal of abandoned partial runtime-pack downloads. A download in progress holds an exclusive
// flock on its partial file for as long as it writes it; a partial that can be locked at once
// has no writer, and may go.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

namespace runtime_pack {

// Partial names: "." + package + "-partial-" … ".tar.gz"; without a package filter, any name that
// begins with ".quorl-host-" and contains "-partial-" and ends in ".tar.gz". Regular files are
// removed only when older than `min_age` (none: at once), unlocked, and still the file at that
// name; anything else so named (a link) is unlinked at once. Never fails; errors are ignored.
void discard_partials_where(const std::filesystem::path& folder, std::optional<std::string_view> package,
                            const std::optional<std::filesystem::path>& keep,
                            std::optional<std::chrono::seconds> min_age);

}  // namespace runtime_pack
