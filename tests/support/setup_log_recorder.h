/*
 * Collects page events through a scoped emitter and, on each call of lines(), picks out the
 * setup-log ones in the order they were recorded.
 */
#pragma once
// Records every setup-log line while alive, as the pages hear them.
#include <string>
#include <vector>

#include "app/platform/fake/recording_shell.h"
#include "app/platform/page_events.h"

namespace setup_log {

struct Line {
  std::string step;
  std::string line;
  bool operator==(const Line&) const = default;
};

class Recorder {
 public:
  std::vector<Line> lines() const {
    std::vector<Line> out;
    for (const auto& [event, payload] : pages_.events())
      if (event == platform::page_events::kSetupLog)
        out.push_back(Line{payload["step"].get<std::string>(), payload["line"].get<std::string>()});
    return out;
  }

 private:
  // Must stay declared before scope_, whose constructor takes it; destruction runs in reverse.
  platform::shell::RecordingShell pages_;
  platform::page_events::ScopedEmitter scope_{pages_};
};

}  // namespace setup_log
