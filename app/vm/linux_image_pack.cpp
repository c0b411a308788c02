/*
 * Passes Linux image pack calls to the current engine, adding the package name so that callers
 * cannot choose another. The engine sits in one process-wide slot that starts with the
 * runtime-pack functions and can be swapped for a scope.
 */
#include "app/vm/linux_image_pack.h"

#include <utility>

#include "app/foundation/runtime_pack_partials.h"

namespace linux_image_pack {
namespace {

// Fills each empty operation separately, so a double may replace just one. Calling an empty
// std::function would throw.
Engine complete(Engine e) {
  if (!e.latest_catalog) e.latest_catalog = &runtime_pack::latest_catalog;
  if (!e.download_latest_with_events) e.download_latest_with_events = &runtime_pack::download_latest_with_events;
  if (!e.partial_bytes) e.partial_bytes = &runtime_pack::partial_bytes;
  return e;
}

// Allocated once and never freed, so the slot stays usable while other statics are destroyed at
// exit.
seam::Slot<Engine>& engine() {
  static auto& slot = *new seam::Slot<Engine>(complete({}));
  return slot;
}

}  // namespace

Result<CatalogRelease> latest_catalog(const std::string& base, const std::string& token) {
  return engine().get().latest_catalog(base, token, std::string(kPackage));
}

Result<DownloadedPack> download_latest_with_events(const std::string& base, const std::string& token,
                                                   const std::filesystem::path& folder, ProgressCallback progress,
                                                   RetryNoteCallback retry_note) {
  return engine().get().download_latest_with_events(base, token, std::string(kPackage), folder, std::move(progress),
                                                    std::move(retry_note));
}

std::uint64_t partial_bytes(const std::filesystem::path& folder, std::string_view archive_sha256) {
  return engine().get().partial_bytes(folder, kPackage, archive_sha256);
}

ScopedEngine::ScopedEngine(Engine e) : Scoped(engine(), complete(std::move(e))) {}

}  // namespace linux_image_pack
