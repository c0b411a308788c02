#pragma once
// Records every setup-log line while alive.
#include <mutex>
#include <string>
#include <vector>

#include "app/host_service/setup_log.h"

namespace setup_log {

struct Line {
  std::string step;
  std::string line;
  bool operator==(const Line&) const = default;
};

class Recorder {
 public:
  Recorder()
      : scope_([this](std::string_view step, std::string_view line) {
          std::lock_guard lock(mutex_);
          lines_.push_back(Line{std::string(step), std::string(line)});
        }) {}
  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
  ScopedSink scope_;
};

}  // namespace setup_log
