#include "app/host_service/setup_log.h"

namespace setup_log {
namespace {

seam::Slot<SinkRef>& current() {
  static auto& slot = *new seam::Slot<SinkRef>;
  return slot;
}

SinkRef shared(Sink sink) { return sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr; }

}  // namespace

Sink set_sink(Sink sink) {
  auto previous = current().exchange(shared(std::move(sink)));
  return previous ? *previous : Sink();
}

ScopedSink::ScopedSink(Sink sink) : Scoped(current(), shared(std::move(sink))) {}

}  // namespace setup_log

void emit_setup_log(std::string_view step, std::string_view line) {
  // The sink is called outside the slot's lock, so a slow one never holds up another runner.
  if (const auto sink = setup_log::current().get()) (*sink)(step, line);
}
