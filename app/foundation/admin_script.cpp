/*
 * Wraps shell commands in AppleScript source that asks for administrator rights, runs it through
 * platform::admin_runner, and words failures for the owner. A script passes through zsh_command
 * and admin_applescript_for_command before the source reaches the runner. run_admin_applescript
 * reports a failure as text ending in a number in parentheses, the form that second_step_failure
 * and describe_failure take apart with split_number_suffix. run_staged_admin_script takes the same
 * path but first writes files, which must exist until the runner has answered. No state is kept
 * here between calls.
 */
#include "app/foundation/admin_script.h"

#include <fmt/format.h>

#include <charconv>
#include <exception>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>

#include "common/crypto.h"
#include "common/env.h"
#include "common/fd.h"
#include "common/files.h"
#include "common/text.h"
#include "common/tools.h"

namespace admin_script {
namespace {

constexpr std::string_view kControlRefusal = "the administrator script contains an unsupported control character";

// True when the UTF-8 text holds a character the prompt script cannot carry.
bool has_unsupported_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A bytewise test is enough here: in valid UTF-8 each byte of a multi-byte character is 0x80
    // or above, so it cannot be mistaken for a control. A carriage return (0x0D) is refused.
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) return true;
    // U+0080..U+009F are C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      // C2 85 (U+0085) is refused, while C2 A0 (no-break space) passes.
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// A string literal valid both as JSON and as the prompt script's string.
std::string quoted_literal(std::string_view text) {
  // Four escapes suffice because the caller has already refused the other control characters; a
  // new caller has to run has_unsupported_control first.
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

std::string_view trim_end(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  // The offset below needs a trimmed view that points into the same buffer, which an empty result
  // need not do. For "  ab " the offset is 2 and the size 2, so the first four characters stay,
  // leading blanks included.
  if (trimmed.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

// A signed decimal that fits 64 bits, with an optional leading sign.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  // std::from_chars takes a minus but no plus, so the plus is removed by hand; without the second
  // check "+-5" would then read as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;  // one sign only
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing characters ("12a"), an empty text and a value beyond 64 bits all end here.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The views point into the text that was split, so that text must outlive this record.
struct NumberSuffix {
  std::string_view rest;    // what precedes " ("
  std::string_view suffix;  // " (" number ")"
  std::int64_t number;
};

// Splits "text (number)" at its last " (".
std::optional<NumberSuffix> split_number_suffix(std::string_view text) {
  if (!text.ends_with(')')) return std::nullopt;
  const std::string_view before = text.substr(0, text.size() - 1);
  // The last " (" counts: "failed (1) (-128)" gives the rest "failed (1)", the suffix " (-128)"
  // and the number -128.
  const auto open = before.rfind(" (");
  if (open == std::string_view::npos) return std::nullopt;
  auto number = parse_i64(before.substr(open + 2));
  if (!number) return std::nullopt;
  return NumberSuffix{text.substr(0, open), text.substr(open), *number};
}

}  // namespace

std::string zsh_command(std::string_view script) {
  // With -f zsh skips the user's own startup files, which would otherwise run along with the
  // script.
  return text::shell_word(tools::resolve(tools::kZsh)) + " -f -c " + text::shell_quote(script);
}

Result<std::string> admin_applescript_for_command(std::string_view command, std::string_view prompt) {
  // The UTF-8 check comes first because the control check relies on well-formed text. A command
  // from zsh_command is already quoted for the shell; quoted_literal adds the outer layer, which
  // AppleScript removes before the shell sees the command.
  if (!text::is_utf8(command) || !text::is_utf8(prompt)) return fail("the administrator script is not valid UTF-8");
  if (has_unsupported_control(command) || has_unsupported_control(prompt)) return fail(std::string(kControlRefusal));
  return fmt::format("do shell script {} with prompt {} with administrator privileges", quoted_literal(command),
                     quoted_literal(prompt));
}

Result<std::string> macos_admin_applescript(std::string_view script, std::string_view prompt) {
  return admin_applescript_for_command(zsh_command(script), prompt);
}

Result<std::string> macos_admin_applescript_then(std::string_view first, std::string_view second,
                                                 std::string_view prompt) {
  // The outer braces tie the marker to the second step; with a plain "a && b || c" a failed first
  // step would print it too. The status is saved before echo overwrites $?. If the first step
  // exits 3, the result is 3 without a marker; if the second exits 4, the marker goes to standard
  // error and the result is 4.
  const std::string command =
      fmt::format("{} && {{ {} || {{ VANTOR_STEP_STATUS=$?; echo {} >&2; exit $VANTOR_STEP_STATUS; }}; }}",
                  zsh_command(first), zsh_command(second), kSecondStepMarker);
  return admin_applescript_for_command(command, prompt);
}

std::expected<void, AdminScriptFailure> execute_applescript(std::string_view source) {
  return platform::admin_runner::execute(source);
}

std::future<Status> run_admin_applescript(std::string source) {
  // The runner is started right away, not in get(); only the wording of its outcome is deferred. A
  // refused start becomes a future that is already fulfilled, so callers handle both cases alike.
  // On the deferred future, wait_for answers future_status::deferred instead of waiting.
  auto started = platform::admin_runner::start(std::move(source));
  if (!started) {
    std::promise<Status> refused;
    refused.set_value(fail(started.error()));
    return refused.get_future();
  }
  // Waiting happens in the caller's get(); the approval thread is never joined.
  return std::async(std::launch::deferred, [outcome = std::move(*started)]() mutable -> Status {
    try {
      auto result = outcome.get();
      if (result) return {};
      // describe_failure searches for this prefix and reads the number back from the end, so the
      // three must change together.
      return fail(fmt::format("execution error: {} ({})", result.error().message, result.error().number));
    } catch (const std::future_error&) {
      return fail("the approval request ended without a result");
    }
  });
}

std::expected<void, StagedStepError> run_staged_admin_script(
    std::string_view label, const std::vector<StagedFile>& files, std::string_view prompt,
    const std::function<std::string(const std::filesystem::path& staging)>& script) {
  using Failed = std::unexpected<StagedStepError>;
  const std::filesystem::path folder =
      env::temporary_folder() / fmt::format("{}-{}", label, crypto::uuid_text(crypto::uuid_v4()));
  // mkdir fails on a name that already exists, and this return comes before the removal guard is
  // set up, so a folder this call did not create is never deleted.
  if (::mkdir(folder.c_str(), 0700) != 0)
    return Failed(fmt::format("stage administrator step: {}", files::error_text(errno)));
  // Goes on every outcome: the staged files may carry what the step installs.
  struct Removal {
    // Refers to the local folder path, which is declared earlier and therefore destroyed later.
    const std::filesystem::path& path;
    ~Removal() { (void)files::remove_tree(path); }
  } removal{folder};
  fd::Owned dir(::open(folder.c_str(), files::kDirFlags));
  // The umask can take bits away from the mode given to mkdir; fchmod sets exactly 0700. The files
  // below are created relative to this descriptor, not through the path.
  if (!dir || ::fchmod(dir.get(), 0700) != 0) {
    return Failed(fmt::format("protect administrator step: {}", files::error_text(errno)));
  }
  for (const auto& file : files) {
    auto out = files::create_exclusive(file.name, 0600, dir.get());
    // write_all answers the error number itself, with 0 for success, whereas fchmod below leaves
    // its error in errno.
    const int error = out ? files::write_all(out->get(), file.bytes) : out.error();
    if (error != 0) return Failed(fmt::format("stage {}: {}", file.name, files::error_text(error)));
    if (::fchmod(out->get(), 0600) != 0)
      return Failed(fmt::format("protect {}: {}", file.name, files::error_text(errno)));
  }
  // The builder is called only once every file is written. Should it throw, the guard still
  // removes the folder.
  auto source = macos_admin_applescript(script(folder), prompt);
  if (!source) return Failed(std::move(source.error()));
  auto started = platform::admin_runner::start(std::move(*source));
  if (!started) return Failed(std::move(started.error()));
  try {
    // Waiting here keeps the folder in place while the step runs; returning earlier would delete
    // the files under it.
    auto outcome = started->get();
    if (!outcome) return Failed(std::move(outcome.error()));
    return {};
  } catch (const std::future_error&) {
    return Failed(std::string("the approval request ended without a result"));
  }
}

std::optional<std::string> second_step_failure(std::string_view failure_text) {
  const std::string decoded = text::utf8_lossy(failure_text);
  const std::string_view text = trim_end(decoded);
  std::string_view rest = text, suffix;
  // "disk full", a line feed, the marker and " (4)" split into the text up to the marker and the
  // suffix " (4)"; the marker and the line feed are dropped, and the answer is "disk full (4)".
  // The number stays at the end so that describe_failure can still read it.
  if (auto split = split_number_suffix(text)) {
    rest = split->rest;
    suffix = split->suffix;
  }
  if (!rest.ends_with(kSecondStepMarker)) return std::nullopt;
  std::string_view prefix = rest.substr(0, rest.size() - kSecondStepMarker.size());
  const bool after_line_break = !prefix.empty() && (prefix.back() == '\n' || prefix.back() == '\r');
  // The marker counts only at the start of the text, at the start of a line or after ": "; glued
  // to other words it is ordinary output.
  if (!prefix.empty() && !after_line_break && !prefix.ends_with(": ")) return std::nullopt;
  if (after_line_break)
    while (!prefix.empty() && (prefix.back() == '\n' || prefix.back() == '\r')) prefix.remove_suffix(1);
  return std::string(prefix) + std::string(suffix);
}

std::string redact_installer_output(std::string_view detail) {
  static constexpr std::string_view keys[] = {"token=", "secret=", "password=", "credential=", "apikey="};
  std::string out;
  bool redact_next = false;
  std::size_t start = 0;
  while (true) {
    const auto space = detail.find(' ', start);
    std::string word(detail.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
    const bool was_flagged = std::exchange(redact_next, false);
    if (was_flagged && !word.empty()) {
      word = "[redacted]";
    } else {
      const std::string lower = text::ascii_lower(word);
      if (lower == "bearer") redact_next = true;
      // The earliest end of a key wins, so "user=x&token=abc" is cut at 13 and becomes
      // "user=x&token=[redacted]". Offsets found in the lowercase copy are applied to the word
      // itself, so lowercasing must keep each byte in its place.
      std::optional<std::size_t> cut;
      for (auto key : keys)
        if (auto at = lower.find(key); at != std::string::npos)
          cut = std::min(cut.value_or(at + key.size()), at + key.size());
      if (cut && *cut < word.size()) word = word.substr(0, *cut) + "[redacted]";
    }
    if (start != 0) out += ' ';
    out += word;
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return out;
}

std::string describe_failure(std::string_view step_title, std::string_view tool,
                             std::optional<std::int32_t> exit_status, std::string_view output,
                             const std::vector<std::string>& sensitive_values) {
  std::string decoded = text::utf8_lossy(output);
  text::replace_all(decoded, "\r", "\n");
  std::string_view text = text::trim(decoded);
  constexpr std::string_view kExecutionError = "execution error: ";
  if (auto at = text.find(kExecutionError); at != std::string_view::npos)
    text.remove_prefix(at + kExecutionError.size());

  std::optional<std::int64_t> number;
  std::string detail(text);
  if (!text.empty()) {
    if (auto split = split_number_suffix(text)) {
      number = split->number;
      detail = std::string(text::trim(split->rest));
    }
  }

  // Runs before the lines are joined, since a value containing a line feed would no longer match
  // afterwards.
  for (const auto& value : sensitive_values) {
    for (std::string_view candidate : {std::string_view(value), text::trim(value)})
      if (candidate.size() >= 8) text::replace_all(detail, candidate, "[redacted]");
  }
  // One sentence: the output's lines joined with single spaces.
  text::replace_all(detail, "\n", " ");
  detail = redact_installer_output(detail);
  // Cutting comes after the masking, because a secret split by the cut would not be recognised.
  // The end of the output is kept: 1600 characters become an ellipsis and the last 1500.
  if (text::char_count(detail) > 1500) detail = "\u2026" + text::last_chars(detail, 1500);

  // An absent number equals nothing and falls through to the last return, the only one that uses
  // exit_status. A negative number is reported as a macOS error, zero or above as the tool's exit
  // status: "execution error: disk full (2)" gives "... exit status 2): disk full".
  if (number == platform::admin_runner::kCancelled)
    return fmt::format("{} needs administrator approval, and the approval was cancelled.", step_title);
  if (number && *number < 0)
    return fmt::format("{} could not get administrator approval (macOS error {}): {}", step_title, *number, detail);
  if (number) return fmt::format("{} failed ({} exit status {}): {}", step_title, tool, *number, detail);
  return fmt::format("{} failed (osascript exit status {}): {}", step_title,
                     exit_status ? std::to_string(*exit_status) : std::string("unknown"),
                     detail.empty() ? std::string("no error output") : detail);
}

}  // namespace admin_script
