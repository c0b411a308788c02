#include "app/platform/page_events.h"

#include <exception>

#include "app/platform/shell.h"

namespace platform::page_events {
namespace {

seam::Slot<shell::Shell*>& emitter() {
  static auto& slot = *new seam::Slot<shell::Shell*>(nullptr);
  return slot;
}

// A test's shell ends with the test: the next one starts without an emitter.
const seam::RegisterReset registered_reset([] { emitter().exchange(nullptr); });

}  // namespace

void set_emitter(shell::Shell& app) { emitter().exchange(&app); }

void emit(std::string_view event, const nlohmann::ordered_json& payload) {
  // Called outside the slot's lock, so a slow window never holds up another sender.
  shell::Shell* app = emitter().get();
  if (!app) return;
  try {
    app->emit(event, payload);
  } catch (const std::exception&) {
    // Dropped: what an event carries, the pages also read through their polled commands.
  }
}

void show_main_window() {
  if (shell::Shell* app = emitter().get()) shell::show_window(*app);
}

ScopedEmitter::ScopedEmitter(shell::Shell& app) : Scoped(emitter(), &app) {}

}  // namespace platform::page_events
