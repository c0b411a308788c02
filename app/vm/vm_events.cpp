#include "app/vm/vm_events.h"

#include <exception>
#include <utility>

namespace vm_events {
namespace {

UrlOpener no_opener() {
  return [](std::string_view) -> Status { return fail("no URL opener is installed"); };
}

seam::Slot<Emitter>& emitter() {
  static auto& slot = *new seam::Slot<Emitter>();
  return slot;
}

seam::Slot<UrlOpener>& opener() {
  static auto& slot = *new seam::Slot<UrlOpener>(no_opener());
  return slot;
}

}  // namespace

void emit(std::string_view event, const nlohmann::ordered_json& payload) {
  const Emitter send = emitter().get();
  if (!send) return;
  try {
    send(event, payload);
  } catch (const std::exception&) {
    // An event that cannot be sent is dropped; the polled status carries the same values.
  }
}

Status open_url(std::string_view url) { return opener().get()(url); }

Emitter set_emitter(Emitter next) { return emitter().exchange(std::move(next)); }
UrlOpener set_url_opener(UrlOpener next) { return opener().exchange(next ? std::move(next) : no_opener()); }

ScopedEmitter::ScopedEmitter(Emitter e) : Scoped(emitter(), std::move(e)) {}
ScopedUrlOpener::ScopedUrlOpener(UrlOpener o) : Scoped(opener(), o ? std::move(o) : no_opener()) {}

}  // namespace vm_events
