#pragma once
// What the VM and Linux-environment operations need of the desktop shell: events to every page
// and the URL opener. The shell installs both at start-up; until then events go nowhere and the
// opener refuses, so these operations never depend on the shell's library.
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/platform/page_events.h"
#include "common/result.h"
#include "common/seam.h"

namespace vm_events {

// "setup://environment-progress": a partial EnvironmentInstallStatus during a download and when
// an install starts preparing its archive.
inline constexpr std::string_view kEnvironmentProgress = platform::page_events::kEnvironmentProgress;

using Emitter = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;
using UrlOpener = std::function<Status(std::string_view url)>;

// Sends the event to every page; dropped when no emitter is installed. Never fails.
void emit(std::string_view event, const nlohmann::ordered_json& payload);
// Opens the address with the system's default handler, not waiting for it.
Status open_url(std::string_view url);

// Start-up installs the shell's emitter and opener; each answers the previous one.
Emitter set_emitter(Emitter emitter);
UrlOpener set_url_opener(UrlOpener opener);

// Test seams.
class ScopedEmitter : seam::Scoped<Emitter> {
 public:
  explicit ScopedEmitter(Emitter emitter);
};
class ScopedUrlOpener : seam::Scoped<UrlOpener> {
 public:
  explicit ScopedUrlOpener(UrlOpener opener);
};

}  // namespace vm_events
