#include "app/host_service/host_app_signal.h"

#include <memory>
#include <mutex>

namespace host_app_signals {
namespace {

std::mutex& mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const Reporter>& current() {
  static std::shared_ptr<const Reporter> r;
  return r;
}

std::shared_ptr<const Reporter> reporter() {
  std::lock_guard lock(mutex());
  return current();
}

}  // namespace

Reporter set_reporter(Reporter reporter) {
  std::lock_guard lock(mutex());
  auto previous = current();
  current() = reporter ? std::make_shared<const Reporter>(std::move(reporter)) : nullptr;
  return previous ? *previous : Reporter();
}

}  // namespace host_app_signals

void host_app_signal(std::string_view code) {
  if (auto r = host_app_signals::reporter()) (*r)(code);
}
