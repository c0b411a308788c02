#pragma once
// Runs administrator steps. A step arrives as the script text the application builds for the
// system's administrator prompt ("do shell script <command> with prompt <prompt> with
// administrator privileges"); on Linux its shell command runs under /bin/sh through pkexec, or
// directly when the process already runs as root. Steps run one at a time, each on its own thread.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/seam.h"

namespace platform::admin_runner {

// The error number and message of a failed step, as the administrator prompt reports them:
// -128 for a dismissed prompt, else the command's exit status and its error output.
struct Failure {
  std::int64_t number = 0;
  std::string message;
  bool operator==(const Failure&) const = default;
};
using Outcome = std::expected<void, Failure>;

inline constexpr std::int64_t kCancelled = -128;
inline constexpr std::string_view kThreadName = "vantor-admin-approval";

struct Step {
  std::string command;
  std::string prompt;
  bool operator==(const Step&) const = default;
};

// Reads back a script of the form above; nullopt for any other text.
std::optional<Step> parse_script(std::string_view source);

// Runs the step's command with administrator rights: directly through /bin/sh when `elevate` is
// false, else through pkexec, whose exits 126 and 127 (prompt dismissed or refused) become -128
// unless the command itself had started.
Outcome run_shell_command(const Step& step, bool elevate);

using Executor = std::function<Outcome(const Step&)>;

// Blocking: parses the script and hands the step to the executor in force (the system one:
// run_shell_command, raising rights unless already root). A script that cannot be read fails with
// number 0 and "the administrator AppleScript could not be created".
Outcome execute(std::string_view source);

// Starts the script on a new thread named after kThreadName (cut to the system's 15 characters),
// which waits for any other step to finish first. Fails only when the thread cannot be started;
// the future is abandoned (broken) if the thread ends without an outcome.
Result<std::future<Outcome>> start(std::string source);

// Test seam: `executor` runs every step while alive.
class ScopedExecutor : seam::Scoped<Executor> {
 public:
  explicit ScopedExecutor(Executor executor);
};

// Test double: answers steps with queued outcomes (success when the queue is empty) and records
// each step with the name of the thread it ran on. A gate can hold steps until released.
class ScriptedExecutor {
 public:
  struct Call {
    Step step;
    std::string thread_name;
  };

  void push(Outcome outcome);
  void hold();     // steps wait in the executor until release()
  void release();
  std::vector<Call> calls();
  int max_concurrent();
  // Blocks until at least `n` steps have entered the executor.
  void wait_for_calls(std::size_t n);
  Executor executor();

 private:
  Outcome run(const Step& step);
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Outcome> outcomes_;
  std::vector<Call> calls_;
  bool held_ = false;
  int active_ = 0, max_active_ = 0;
};

}  // namespace platform::admin_runner
