#include "app/host_service/setup_log.h"

#include <memory>

namespace setup_log {
namespace {

struct Current {
  std::mutex mutex;
  std::shared_ptr<const Sink> sink;
};

Current& current() {
  static Current c;
  return c;
}

}  // namespace

Sink set_sink(Sink sink) {
  std::lock_guard lock(current().mutex);
  auto previous = current().sink;
  current().sink = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  return previous ? *previous : Sink();
}

Recorder::Recorder() {
  previous_ = set_sink([this](std::string_view step, std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(Line{std::string(step), std::string(line)});
  });
}

Recorder::~Recorder() { set_sink(std::move(previous_)); }

std::vector<Line> Recorder::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

}  // namespace setup_log

void emit_setup_log(std::string_view step, std::string_view line) {
  std::shared_ptr<const setup_log::Sink> sink;
  {
    std::lock_guard lock(setup_log::current().mutex);
    sink = setup_log::current().sink;
  }
  // Called outside the lock so that a slow sink never holds up another runner's lines.
  if (sink) (*sink)(step, line);
}
