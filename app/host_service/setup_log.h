#pragma once
// Setup-log lines: one progress line of a named setup step ("daemon", "lume", …) on its way to the
// interface as the event "setup://log" {"step", "line"}, through the pages' emitter
// (platform::page_events).
#include <string_view>

// Never fails; a line that cannot be delivered is dropped.
void emit_setup_log(std::string_view step, std::string_view line);
