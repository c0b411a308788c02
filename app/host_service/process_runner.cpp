/*
 * Runs outside programs to completion and folds each outcome into success or one labelled message.
 * run_cmd captures the output and quotes the error stream, while the streaming runners handle
 * output line by line, logging it and keeping a bounded tail for the failure text. run_streaming
 * and run_uv are thin layers over run_streaming_env that differ in the environment they pass.
 * Failing to start, failing to wait and ending unsuccessfully are told apart in that order.
 */
#include "app/host_service/process_runner.h"

#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "app/host_service/setup_log.h"
#include "common/process.h"
#include "common/text.h"
#include "common/tools.h"

namespace process_runner {
namespace {

// Whole seconds are shown as seconds, anything else in milliseconds: 90000 ms gives "90 s", 1500
// ms gives "1500 ms".
std::string describe(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

// "{label} failed: {tail}", or for a run cut off by its time limit the limit first and the tail
// after "; ".
std::string failure(std::string_view label, const process::Output& out, Limit limit, const std::string& tail) {
  // The limit is dereferenced below, so it must be set as well as the run timed out. With label
  // "sync", a 90 s limit and tail "x" the text is "sync failed: timed out after 90 s; x".
  if (out.timed_out && limit) {
    std::string message = fmt::format("{} failed: timed out after {}", label, describe(*limit));
    if (!tail.empty()) message += "; " + tail;
    return message;
  }
  return fmt::format("{} failed: {}", label, tail);
}

std::vector<std::string> argv_of(std::string_view program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{std::string(program)};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Trailing white space off; a view into `line`.
std::string_view trim_end(std::string_view line) {
  // The arithmetic below needs a view into `line`: the pointer difference is the width of the
  // leading blanks. For "  ab " it is 2, plus 2 kept characters, so the first 4 characters stay
  // and indentation survives.
  const std::string_view trimmed = text::trim(line);
  if (trimmed.empty()) return {};
  return line.substr(0, static_cast<std::size_t>(trimmed.data() - line.data()) + trimmed.size());
}

}  // namespace

Status run_cmd(std::string_view program, const std::vector<std::string>& args, std::string_view label,
               Limit time_limit) {
  process::Options options;
  options.time_limit = time_limit;
  auto out = process::run(argv_of(program, args), options);
  if (!out) return fail(fmt::format("{}: failed to spawn {}: {}", label, program, out.error()));
  if (out->wait_error) return fail(fmt::format("{}: wait failed: {}", label, *out->wait_error));
  if (out->success()) return {};
  // Bytes are decoded before the cut, so the 400 applies to decoded text.
  return fail(failure(label, *out, time_limit, text::last_chars(text::utf8_lossy(out->err), 400)));
}

Status run_streaming_env(std::string_view step, std::string_view program, const std::vector<std::string>& args,
                         std::string_view label, const EnvPairs& env, Limit time_limit, Wording wording) {
  process::Options options;
  options.time_limit = time_limit;
  options.env_set.emplace_back("TERM", "xterm-256color");
  options.env_set.insert(options.env_set.end(), env.begin(), env.end());

  // Guards `retained`, which the line callback fills and the failure path reads. The callback
  // holds these locals by reference, so they must outlive the run.
  std::mutex mutex;
  std::deque<std::string> retained;
  const std::string step_name(step);
  // Lines arrive already decoded (invalid bytes replaced) and reading goes on to the end of both
  // streams, so a stray byte never hides the rest of a tool's output.
  options.capture_output = false;  // the retained tail is all that is kept
  options.on_line = [&](process::Stream, std::string_view raw) {
    const std::string_view line = trim_end(raw);
    // Dropped before wording, so these lines reach neither the setup log nor the failure tail.
    if (line.empty() || line.find(kPatchNotice) != std::string_view::npos) return;
    std::string shown = wording ? wording(line) : std::string(line);
    // Logged before the lock is taken, which keeps the lock to the deque alone, and before `shown`
    // is moved away.
    emit_setup_log(step_name, shown);
    std::lock_guard lock(mutex);
    retained.push_back(std::move(shown));
    // The 41st line pushes out the oldest, so memory stays bounded by line count however long the
    // tool runs.
    if (retained.size() > kRetainedLines) retained.pop_front();
  };

  auto out = process::run(argv_of(program, args), options);
  if (!out) return fail(fmt::format("{}: failed to start {}: {}", label, program, out.error()));
  if (out->wait_error) return fail(fmt::format("{}: wait failed: {}", label, *out->wait_error));
  if (out->success()) return {};
  std::string joined;
  {
    std::lock_guard lock(mutex);
    for (const auto& line : retained) {
      if (!joined.empty()) joined += '\n';
      joined += line;
    }
  }
  // The cut applies to the joined text, so long lines can leave fewer than the retained 40 in the
  // message.
  return fail(failure(label, *out, time_limit, text::last_chars(joined, 600)));
}

Status run_streaming(std::string_view step, std::string_view program, const std::vector<std::string>& args,
                     std::string_view label, Limit time_limit, Wording wording) {
  return run_streaming_env(step, program, args, label, {}, time_limit, wording);
}

bool developer_tools_present() {
  auto out = process::run({std::string(tools::kXcodeSelect), "-p"});
  // A probe that cannot be started counts as tools absent, just like a non-zero exit.
  return out && out->success();
}

Status run_uv(std::string_view step, std::string_view uv, const std::vector<std::string>& args, std::string_view label,
              Limit time_limit) {
  EnvPairs env;
  // With the tools present no PATH pair is added, so this runner leaves PATH alone.
  if (!developer_tools_present()) env.emplace_back("PATH", "/bin:/usr/sbin:/sbin");
  return run_streaming_env(step, uv, args, label, env, time_limit);
}

}  // namespace process_runner
