#include "app/vm/linux_image_pack.h"

#include <utility>

namespace linux_image_pack {
namespace {

Engine complete(Engine e) {
  if (!e.latest_catalog)
    e.latest_catalog = [](const std::string&, const std::string&, const std::string&) -> Result<CatalogRelease> {
      return fail(std::string(kEngineMissing));
    };
  if (!e.download_latest_with_events)
    e.download_latest_with_events = [](const std::string&, const std::string&, const std::string&,
                                       const std::filesystem::path&, ProgressCallback,
                                       RetryNoteCallback) -> Result<DownloadedPack> {
      return fail(std::string(kEngineMissing));
    };
  if (!e.partial_bytes)
    e.partial_bytes = [](const std::filesystem::path&, std::string_view, std::string_view) -> std::uint64_t {
      return 0;
    };
  return e;
}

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

Engine set_engine(Engine next) { return engine().exchange(complete(std::move(next))); }
ScopedEngine::ScopedEngine(Engine e) : Scoped(engine(), complete(std::move(e))) {}

}  // namespace linux_image_pack
