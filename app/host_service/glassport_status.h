#pragma once
// Screen-relay permission status: the host service drives the screen-relay helper and knows whether
// macOS lets it view the screen and send input; the application asks it and turns the answer into
// one small record for the interface.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace glassport {

struct GlassportStatus {
  bool helperPresent = false;
  bool granted = false;       // screen viewing allowed
  bool inputGranted = false;  // mouse and keyboard control allowed
  std::optional<std::string> identity;
  std::string detail;

  // The reply to the interface: the five members in this order, identity null when absent.
  nlohmann::ordered_json to_json() const;
  bool operator==(const GlassportStatus&) const = default;
};

// The record from the host service's permission document (any JSON value; not an object reads as
// all false).
GlassportStatus status_from_reply(const nlohmann::json& reply);

// `request`: none reads the status; "all", "screen", "accessibility" or "watch" asks the host
// service to request that permission and answers the status it replies with.
Result<GlassportStatus> status_from_daemon(std::optional<std::string_view> request);

// Commands, none with arguments.
Result<GlassportStatus> glassport_request_watch_permission();  // "watch"
Result<GlassportStatus> glassport_request_all_permissions();   // "all"
Result<GlassportStatus> glassport_request_input_permission();  // "accessibility"
Result<GlassportStatus> glassport_request_permission();        // "screen"
Result<GlassportStatus> glassport_status();                    // status read

}  // namespace glassport
