/*
 * Plays a test's prepared input to the watch and holds the desktop state it reads. The test pushes
 * steps into a queue shared with the feeder, and wait() takes at most one per call from the front.
 * One mutex and one condition variable per script cover new steps, the drained state and wake-ups.
 * Scripts pair with inputs in the order of feed(), so a script must be registered before its input
 * is opened.
 */
#include "helper/platform/fake/fake_watch.h"

#include <cmath>

namespace helper::platform::fake {

void FeedScript::push(FeedStep step) {
  {
    std::lock_guard hold(mutex_);
    steps_.push_back(std::move(step));
    drained_ = false;
  }
  changed_.notify_all();
}

void FeedScript::wait_drained() {
  std::unique_lock hold(mutex_);
  // An empty queue is not enough: the last step is removed before its action runs, and drained_ is
  // set only when the feeder returns for more.
  changed_.wait(hold, [&] { return drained_ && steps_.empty(); });
}

Feeder::Feeder(std::shared_ptr<FeedScript> script, bool available)
    : script_(std::move(script)), available_(available), origin_(clocks::unix_seconds()) {}

std::vector<WatchEvent> Feeder::wait(std::chrono::nanoseconds timeout) {
  std::unique_lock hold(script_->mutex_);
  if (std::exchange(script_->woken_, false)) return {};
  if (script_->steps_.empty()) {
    script_->drained_ = true;
    script_->changed_.notify_all();
    // The timeout is not used here. A pushed step ends the block, but is handed over by a later
    // call.
    script_->changed_.wait(hold, [&] { return script_->woken_ || !script_->steps_.empty(); });
    script_->woken_ = false;
    return {};
  }
  const double now = clocks::unix_seconds();
  // Only the front step counts, so steps play in push order. With origin 100, at 2.5 and now 101,
  // the sleep is at most 1.5 s.
  const double due = origin_ + script_->steps_.front().at;
  if (due > now) {
    hold.unlock();
    const auto until_due = std::chrono::nanoseconds(static_cast<std::int64_t>(std::ceil((due - now) * 1e9)));
    clocks::current().sleep_for(std::min(timeout, until_due), &waker_);
    return {};
  }
  FeedStep step = std::move(script_->steps_.front());
  script_->steps_.pop_front();
  // The action may push to this script, which takes the same non-recursive mutex.
  hold.unlock();
  if (step.action) step.action();
  if (step.event) return {*step.event};
  return {};
}

void Feeder::wake() {
  {
    std::lock_guard hold(script_->mutex_);
    script_->woken_ = true;
  }
  // The feeder may be blocked on the condition variable or asleep on the clock, so both are
  // signalled.
  script_->changed_.notify_all();
  waker_.wake();
}

std::int64_t FakePasteboard::change_count() {
  std::lock_guard hold(mutex_);
  return count_;
}
std::vector<std::string> FakePasteboard::types() {
  std::lock_guard hold(mutex_);
  return types_;
}
bool FakePasteboard::text_readable() {
  std::lock_guard hold(mutex_);
  return readable_;
}
std::optional<std::string> FakePasteboard::text() {
  std::lock_guard hold(mutex_);
  return text_;
}
std::vector<std::string> FakePasteboard::file_paths(std::size_t limit) {
  std::lock_guard hold(mutex_);
  return std::vector<std::string>(paths_.begin(),
                                  paths_.begin() + static_cast<std::ptrdiff_t>(std::min(limit, paths_.size())));
}
void FakePasteboard::put(std::vector<std::string> types, std::optional<std::string> text,
                         std::vector<std::string> paths) {
  std::lock_guard hold(mutex_);
  // Counts even when the content is unchanged; readability stays as set_readable() left it.
  ++count_;
  types_ = std::move(types);
  text_ = std::move(text);
  paths_ = std::move(paths);
}
void FakePasteboard::set_readable(bool readable) {
  std::lock_guard hold(mutex_);
  readable_ = readable;
}

std::optional<FrontApplication> FakeWatchDesktop::frontmost() {
  std::lock_guard hold(mutex_);
  return front_;
}

void FakeWatchDesktop::set_front(std::optional<FrontApplication> front) {
  std::lock_guard hold(mutex_);
  front_ = std::move(front);
}

std::shared_ptr<FeedScript> FakeWatchDesktop::feed() {
  std::lock_guard hold(mutex_);
  scripts_.push_back(std::make_shared<FeedScript>());
  return scripts_.back();
}

std::unique_ptr<WatchInput> FakeWatchDesktop::open_input() {
  std::shared_ptr<FeedScript> script;
  {
    std::lock_guard hold(mutex_);
    if (!scripts_.empty()) {
      script = scripts_.front();
      scripts_.pop_front();
    }
  }
  if (!script) script = std::make_shared<FeedScript>();
  return std::make_unique<Feeder>(std::move(script), input_available);
}

}  // namespace helper::platform::fake
