#pragma once
// Scripted stand-ins for the system's permission checks and for the helper's watch.
#include <string>
#include <vector>

#include "helper/output.h"
#include "helper/platform/permissions.h"
#include "helper/state.h"

namespace helper_test {

// Answers from a script and records which call was made ("screen_capture_granted", …).
class FakePermissions : public helper::platform::Permissions {
 public:
  bool screen = false, accessibility = false, input_monitoring = false;
  std::vector<std::string> calls;

  bool screen_capture_granted() override { return record("screen_capture_granted", screen); }
  bool request_screen_capture() override { return record("request_screen_capture", screen); }
  bool accessibility_trusted() override { return record("accessibility_trusted", accessibility); }
  bool request_accessibility_trust() override { return record("request_accessibility_trust", accessibility); }
  bool input_monitoring_granted() override { return record("input_monitoring_granted", input_monitoring); }
  bool request_input_monitoring() override { return record("request_input_monitoring", input_monitoring); }

 private:
  bool record(const char* call, bool answer) {
    calls.emplace_back(call);
    return answer;
  }
};

// Announces itself and its end like the real watch, so tests can see who wrote what.
class FakeWatch : public helper::ActivityWatch {
 public:
  std::vector<std::string> events;
  void start() override {
    events.emplace_back("start");
    helper::emit_line(nlohmann::ordered_json{{"type", "watch_started"}});
  }
  void stop(std::string_view reason) override {
    events.push_back("stop:" + std::string(reason));
    helper::emit_line(nlohmann::ordered_json{{"type", "watch_stopped"}, {"reason", std::string(reason)}});
  }
};

}  // namespace helper_test
