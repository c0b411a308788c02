/*
 * Turns administrator script text back into a command and a prompt, and runs that step off the
 * caller's thread. start() hands the text to a detached thread, which takes a process-wide lock
 * and calls execute(). execute() parses the text and passes the step to the installed executor, or
 * to system_execute when none is installed. The outcome travels back through a promise to the
 * future the caller holds.
 */
#include "app/platform/admin_runner.h"

#include <mutex>

#include "common/json.h"
#include "common/thread.h"

namespace platform::admin_runner {
namespace {

// One prompt at a time in the whole process.
std::mutex& admin_script_lock() {
  static std::mutex m;
  return m;
}

// Empty: the system's way (system_execute).
seam::Slot<Executor>& executor_override() {
  static seam::Slot<Executor> slot;
  return slot;
}

// A JSON string literal at the start of `text`: its decoded value and its length in `text`.
std::optional<std::pair<std::string, std::size_t>> read_literal(std::string_view text) {
  if (text.empty() || text.front() != '"') return std::nullopt;
  for (std::size_t i = 1; i < text.size(); ++i) {
    // A backslash skips the character after it, so an escaped quote does not end the literal: in
    // "a\"b" the quote at index 3 is passed over, the one at index 5 closes, and the returned
    // length is 6.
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

// On a mismatch `text` is left untouched; on a match it is advanced past `word`.
bool consume(std::string_view& text, std::string_view word) {
  if (!text.starts_with(word)) return false;
  text.remove_prefix(word.size());
  return true;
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
  // Compared whole rather than as a prefix, so anything after the last phrase, even a space, makes
  // the script unreadable.
  if (source != " with administrator privileges") return std::nullopt;
  return Step{std::move(command->first), std::move(prompt->first)};
}

Outcome execute(std::string_view source) {
  auto step = parse_script(source);
  if (!step) return std::unexpected(Failure{0, "the administrator AppleScript could not be created"});
  const Executor executor = executor_override().get();
  return executor ? executor(*step) : system_execute(*step);
}

Result<std::future<Outcome>> start(std::string source) {
  std::promise<Outcome> promise;
  auto future = promise.get_future();
  try {
    threads::spawn(std::string(kThreadName), [source = std::move(source), promise = std::move(promise)]() mutable {
      // Taken on the new thread, so start() returns at once even while another step is waiting for
      // its password.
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

}  // namespace platform::admin_runner
