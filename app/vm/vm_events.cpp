/*
 * Passes addresses to the opener held in a process-wide slot, which is the platform's VNC opener
 * unless a ScopedUrlOpener has replaced it.
 */
#include "app/vm/vm_events.h"

#include <utility>

#include "app/platform/url_opener.h"

namespace vm_events {
namespace {

seam::Slot<UrlOpener>& opener() {
  static auto& slot = *new seam::Slot<UrlOpener>(platform::url_opener::open_vnc);
  return slot;
}

}  // namespace

Status open_url(std::string_view url) { return opener().get()(url); }

ScopedUrlOpener::ScopedUrlOpener(UrlOpener o) : Scoped(opener(), std::move(o)) {}

}  // namespace vm_events
