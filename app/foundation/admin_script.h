#pragma once
// Administrator steps: a shell command wrapped in a script for the system's administrator prompt,
// run one at a time on a dedicated thread, with failures worded for the owner and secrets removed.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/platform/admin_runner.h"
#include "common/result.h"

namespace admin_script {

using AdminScriptFailure = platform::admin_runner::Failure;

// Printed on standard error by a chained script when its second step fails.
inline constexpr std::string_view kSecondStepMarker = "vantor-second-administrator-step-failed";

// "/bin/zsh -f -c " and the script in single quotes, each ' written as '"'"'.
std::string zsh_command(std::string_view script);
// The prompt script for a shell command, or a refusal when either text holds a control character
// other than TAB and LF (or is not UTF-8).
Result<std::string> admin_applescript_for_command(std::string_view command, std::string_view prompt);
Result<std::string> macos_admin_applescript(std::string_view script, std::string_view prompt);
// Two steps behind one prompt: the second runs only after the first succeeded, and its failure is
// marked so that second_step_failure can tell it apart.
Result<std::string> macos_admin_applescript_then(std::string_view first, std::string_view second,
                                                 std::string_view prompt);

// Runs the script on the approval thread. The future yields nothing on success, else
// "execution error: {message} ({number})", or the reason no step could be run.
std::future<Status> run_admin_applescript(std::string source);
// Blocking, on the approval thread only.
std::expected<void, AdminScriptFailure> execute_applescript(std::string_view source);

// One file an administrator step needs beside its script.
struct StagedFile {
  std::string name;
  std::string bytes;
};
// Why a staged step failed: a plain message (staging, the script builder, the runner's start), or
// the runner's failure record.
using StagedStepError = std::variant<std::string, AdminScriptFailure>;

// Stages the files (0600) in a new private folder "{label}-{uuid}" (0700) of the user's temporary
// folder, builds the script from that folder's path, and runs it under the prompt on the approval
// thread. The folder is removed with everything in it whatever the outcome.
std::expected<void, StagedStepError> run_staged_admin_script(
    std::string_view label, const std::vector<StagedFile>& files, std::string_view prompt,
    const std::function<std::string(const std::filesystem::path& staging)>& script);

// The second step's failure text when `failure_text` ends with the second-step marker.
std::optional<std::string> second_step_failure(std::string_view failure_text);

// Masks the word after "bearer" and whatever follows a key such as "token=" in a word.
std::string redact_installer_output(std::string_view detail);

// The one sentence the owner reads about a failed step.
std::string describe_failure(std::string_view step_title, std::string_view tool,
                             std::optional<std::int32_t> exit_status, std::string_view output,
                             const std::vector<std::string>& sensitive_values);

}  // namespace admin_script
