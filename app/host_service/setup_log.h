#pragma once
// Setup-log lines: one progress line of a named setup step ("daemon", "lume", …) on its way to the
// interface as the event "setup://log" {"step", "line"}. The shell installs the sink that sends the
// event; until then, and whenever none is installed, lines go nowhere.
#include <functional>
#include <memory>
#include <string_view>

#include "common/seam.h"

// Never fails; a line that cannot be delivered is dropped.
void emit_setup_log(std::string_view step, std::string_view line);

namespace setup_log {

using Sink = std::function<void(std::string_view step, std::string_view line)>;
using SinkRef = std::shared_ptr<const Sink>;

// Installs the process-wide sink (an empty function removes it) and answers the previous one.
Sink set_sink(Sink sink);

// Test seam: `sink` receives every line while alive.
class ScopedSink : seam::Scoped<SinkRef> {
 public:
  explicit ScopedSink(Sink sink);
};

}  // namespace setup_log
