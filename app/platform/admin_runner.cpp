#include "app/platform/admin_runner.h"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "common/json.h"
#include "common/process.h"
#include "common/text.h"
#include "common/tools.h"

namespace platform::admin_runner {
namespace {

// One prompt at a time in the whole process.
std::mutex& admin_script_lock() {
  static std::mutex m;
  return m;
}

// Empty: the system executor.
seam::Slot<Executor>& executor_override() {
  static seam::Slot<Executor> slot;
  return slot;
}

// The raised shell writes this byte (ASCII record separator) before it runs the command.
constexpr std::string_view kStartedMark = "\x1e";

Outcome system_executor(const Step& step) { return run_shell_command(step, ::geteuid() != 0); }

// A JSON string literal at the start of `text`: its decoded value and its length in `text`.
std::optional<std::pair<std::string, std::size_t>> read_literal(std::string_view text) {
  if (text.empty() || text.front() != '"') return std::nullopt;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
      continue;
    }
    if (text[i] != '"') continue;
    auto value = json_text::parse(text.substr(0, i + 1));
    if (!value || !value->is_string()) return std::nullopt;
    return std::pair(value->get<std::string>(), i + 1);
  }
  return std::nullopt;
}

bool consume(std::string_view& text, std::string_view word) {
  if (!text.starts_with(word)) return false;
  text.remove_prefix(word.size());
  return true;
}

std::string without_final_newlines(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

std::optional<Step> parse_script(std::string_view source) {
  if (!consume(source, "do shell script ")) return std::nullopt;
  auto command = read_literal(source);
  if (!command) return std::nullopt;
  source.remove_prefix(command->second);
  if (!consume(source, " with prompt ")) return std::nullopt;
  auto prompt = read_literal(source);
  if (!prompt) return std::nullopt;
  source.remove_prefix(prompt->second);
  if (source != " with administrator privileges") return std::nullopt;
  return Step{std::move(command->first), std::move(prompt->first)};
}

Outcome run_shell_command(const Step& step, bool elevate) {
  std::vector<std::string> argv;
  if (elevate) {
    // pkexec exits 126 or 127 when the prompt was dismissed or refused, but a command can exit with
    // those numbers too ("command not found"). The raised shell writes a mark on standard output
    // before it runs the command, so only an exit without the mark is a prompt that said no.
    argv = {std::string(tools::kPkexec), std::string(tools::kSh), "-c",
            "printf '\\036' && exec " + std::string(tools::kSh) + " -c \"$1\"", "sh", step.command};
  } else {
    argv = {std::string(tools::kSh), "-c", step.command};
  }
  auto out = process::run(argv);
  if (!out) {
    // No prompt could be shown at all: an approval failure, not a failed command.
    return std::unexpected(Failure{-1, std::string(elevate ? "pkexec: " : "sh: ") + out.error()});
  }
  if (out->exit_code == 0) return {};
  std::string message = without_final_newlines(text::utf8_lossy(out->err));
  if (elevate && (out->exit_code == 126 || out->exit_code == 127) && !out->out.starts_with(kStartedMark))
    return std::unexpected(Failure{kCancelled, message.empty() ? "User canceled." : message});
  const std::int64_t number = out->exit_code >= 0 ? out->exit_code : 128 + out->term_signal;
  return std::unexpected(Failure{number, std::move(message)});
}

Outcome execute(std::string_view source) {
  auto step = parse_script(source);
  if (!step) return std::unexpected(Failure{0, "the administrator AppleScript could not be created"});
  const Executor executor = executor_override().get();
  return executor ? executor(*step) : system_executor(*step);
}

Result<std::future<Outcome>> start(std::string source) {
  std::promise<Outcome> promise;
  auto future = promise.get_future();
  try {
    std::thread([source = std::move(source), promise = std::move(promise)]() mutable {
      // Linux keeps 15 characters of a thread name.
      const std::string name(kThreadName.substr(0, 15));
      ::pthread_setname_np(::pthread_self(), name.c_str());
      std::lock_guard lock(admin_script_lock());
      try {
        promise.set_value(execute(source));
      } catch (...) {
        // Leaves the promise unset: the caller sees a request that ended without a result.
      }
    }).detach();
  } catch (const std::system_error& e) {
    return fail(std::string("could not start the approval request: ") + e.code().message());
  }
  return future;
}

ScopedExecutor::ScopedExecutor(Executor executor) : Scoped(executor_override(), std::move(executor)) {}

void ScriptedExecutor::push(Outcome outcome) {
  std::lock_guard lock(mutex_);
  outcomes_.push_back(std::move(outcome));
}

void ScriptedExecutor::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void ScriptedExecutor::release() {
  std::lock_guard lock(mutex_);
  held_ = false;
  cv_.notify_all();
}

std::vector<ScriptedExecutor::Call> ScriptedExecutor::calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

int ScriptedExecutor::max_concurrent() {
  std::lock_guard lock(mutex_);
  return max_active_;
}

void ScriptedExecutor::wait_for_calls(std::size_t n) {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return calls_.size() >= n; });
}

Executor ScriptedExecutor::executor() {
  return [this](const Step& step) { return run(step); };
}

Outcome ScriptedExecutor::run(const Step& step) {
  char name[32] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  std::unique_lock lock(mutex_);
  calls_.push_back({step, name});
  max_active_ = std::max(max_active_, ++active_);
  cv_.notify_all();
  cv_.wait(lock, [&] { return !held_; });
  --active_;
  if (outcomes_.empty()) return {};
  Outcome outcome = std::move(outcomes_.front());
  outcomes_.pop_front();
  return outcome;
}

}  // namespace platform::admin_runner
