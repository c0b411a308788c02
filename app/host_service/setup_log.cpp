/*
 * Packs the step and line into a JSON object and emits it as a page event.
 */
#include "app/host_service/setup_log.h"

#include "app/platform/page_events.h"

void emit_setup_log(std::string_view step, std::string_view line) {
  nlohmann::ordered_json payload;
  payload["step"] = std::string(step);
  payload["line"] = std::string(line);
  platform::page_events::emit(platform::page_events::kSetupLog, payload);
}
