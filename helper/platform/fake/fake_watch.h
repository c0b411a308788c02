#pragma once
// Scripted stand-ins for the watch's sources. A feed script lists input events and actions at
// times after the input was opened; the feeder hands each over when the clock in force reaches
// it, so with a test clock minutes of activity pass in milliseconds. Once the script is used up
// the feeder blocks (no more ticks) until more steps come or the watch stops, so a test sees a
// fixed sequence.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "helper/platform/watch_input.h"

namespace helper::platform::fake {

struct FeedStep {
  double at = 0;                    // seconds after the input was opened
  std::optional<WatchEvent> event;  // handed to the watch at that time
  std::function<void()> action;     // run on the watch's thread at that time, before the event
};

class FeedScript {
 public:
  void push(FeedStep step);
  // Blocks until the feeder has used every step so far and waits for more.
  void wait_drained();

 private:
  friend class Feeder;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<FeedStep> steps_;
  bool drained_ = false;
  bool woken_ = false;
};

class Feeder final : public WatchInput {
 public:
  Feeder(std::shared_ptr<FeedScript> script, bool available);
  bool available() const override { return available_; }
  std::vector<WatchEvent> wait(std::chrono::nanoseconds timeout) override;
  void wake() override;
  void enable() override { ++enables; }
  int enables = 0;

 private:
  std::shared_ptr<FeedScript> script_;
  bool available_;
  double origin_;
  clocks::Waker waker_;
};

class FakePasteboard final : public Pasteboard {
 public:
  std::int64_t change_count() override;
  std::vector<std::string> types() override;
  bool text_readable() override;
  std::optional<std::string> text() override;
  std::vector<std::string> file_paths(std::size_t limit) override;

  // Puts new content on it: the change count moves by one.
  void put(std::vector<std::string> types, std::optional<std::string> text = std::nullopt,
           std::vector<std::string> paths = {});
  void set_readable(bool readable);

 private:
  std::mutex mutex_;
  std::int64_t count_ = 0;
  std::vector<std::string> types_;
  std::optional<std::string> text_;
  std::vector<std::string> paths_;
  bool readable_ = false;
};

class FakeWatchDesktop final : public WatchDesktop {
 public:
  std::optional<FrontApplication> frontmost() override;
  Pasteboard& clipboard() override { return clipboard_pasteboard; }
  Pasteboard& drag() override { return drag_pasteboard; }
  // Each input takes the next script given to feed(); without one, an empty script.
  std::unique_ptr<WatchInput> open_input() override;

  void set_front(std::optional<FrontApplication> front);
  std::shared_ptr<FeedScript> feed();  // the script of the next input opened
  bool input_available = true;

  FakePasteboard clipboard_pasteboard, drag_pasteboard;

 private:
  std::mutex mutex_;
  std::optional<FrontApplication> front_;
  std::deque<std::shared_ptr<FeedScript>> scripts_;
};

}  // namespace helper::platform::fake
