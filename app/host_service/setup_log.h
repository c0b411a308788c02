#pragma once
// Setup-log lines: one progress line of a named setup step ("daemon", "lume", …) on its way to the
// interface as the event "setup://log" {"step", "line"}. The shell installs the sink that sends the
// event; until then, and whenever none is installed, lines go nowhere.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// Never fails; a line that cannot be delivered is dropped.
void emit_setup_log(std::string_view step, std::string_view line);

namespace setup_log {

using Sink = std::function<void(std::string_view step, std::string_view line)>;

// Installs the process-wide sink (an empty function removes it) and answers the previous one.
Sink set_sink(Sink sink);

struct Line {
  std::string step;
  std::string line;
  bool operator==(const Line&) const = default;
};

// Test double: records every line while alive, then puts the previous sink back.
class Recorder {
 public:
  Recorder();
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  std::vector<Line> lines() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
  Sink previous_;
};

}  // namespace setup_log
