#pragma once
// Runs administrator steps. A step arrives as the script text the application builds for the
// system's administrator prompt ("do shell script <command> with prompt <prompt> with
// administrator privileges"); how the system raises rights for its shell command is the
// platform's own (Linux: app/platform/linux/linux_admin_runner.h). Steps run one at a time, each
// on its own thread.
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>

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

// Runs the step's command with administrator rights the system's way; a dismissed prompt is
// kCancelled.
Outcome system_execute(const Step& step);

using Executor = std::function<Outcome(const Step&)>;

// Blocking: parses the script and hands the step to the executor in force (system_execute unless a
// test installed another). A script that cannot be read fails with number 0 and "the administrator
// AppleScript could not be created".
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

}  // namespace platform::admin_runner
