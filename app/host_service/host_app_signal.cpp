/*
 * Passes the code to the signal reporter as an error, leaving the optional parts empty.
 */
#include "app/host_service/host_app_signal.h"

#include <nlohmann/json.hpp>

#include "app/signals/signals.h"

void host_app_signal(std::string_view code) {
  signals::report_detailed(signals::Component::HostApp, code, signals::Severity::Error, std::nullopt, {},
                           nlohmann::json::object());
}
