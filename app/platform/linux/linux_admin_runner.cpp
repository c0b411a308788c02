#include "app/platform/linux/linux_admin_runner.h"

#include <unistd.h>

#include "common/process.h"
#include "common/text.h"
#include "common/tools.h"

namespace platform::admin_runner {
namespace {

// The raised shell writes this byte (ASCII record separator) before it runs the command.
constexpr std::string_view kStartedMark = "\x1e";

std::string without_final_newlines(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

Outcome run_shell_command(const Step& step, bool elevate) {
  std::vector<std::string> argv;
  if (elevate) {
    // pkexec exits 126 or 127 when the prompt was dismissed or refused, but a command can exit with
    // those numbers too ("command not found"). The raised shell writes a mark on standard output
    // before it runs the command, so only an exit without the mark is a prompt that said no.
    argv = {std::string(tools::kPkexec),
            std::string(tools::kSh),
            "-c",
            "printf '\\036' && exec " + std::string(tools::kSh) + " -c \"$1\"",
            "sh",
            step.command};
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

Outcome system_execute(const Step& step) { return run_shell_command(step, ::geteuid() != 0); }

}  // namespace platform::admin_runner
