#pragma once
// What the VM and Linux-environment operations need of the desktop: the event name of their
// progress, which reaches the pages through their emitter (platform::page_events), and the
// desktop's viewer for a VM's screen.
#include <functional>
#include <string_view>

#include "app/platform/page_events.h"
#include "common/result.h"
#include "common/seam.h"

namespace vm_events {

// "setup://environment-progress": a partial EnvironmentInstallStatus during a download and when
// an install starts preparing its archive.
inline constexpr std::string_view kEnvironmentProgress = platform::page_events::kEnvironmentProgress;

using UrlOpener = std::function<Status(std::string_view url)>;

// Opens the address with the desktop's viewer (platform::url_opener::open_vnc), not waiting for it.
Status open_url(std::string_view url);

// Test seam.
class ScopedUrlOpener : seam::Scoped<UrlOpener> {
 public:
  explicit ScopedUrlOpener(UrlOpener opener);
};

}  // namespace vm_events
