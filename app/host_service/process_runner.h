#pragma once
// Runners for outside tools: each starts a program, waits for it and turns its outcome into
// success or one message. Short tools keep their error output for the message; long installer
// steps show every output line in the setup log and explain a failure with their last lines.
//
// A runner sets no time limit of its own: a caller may pass one, and a child that outlives it
// (with everything it started) is killed, waited for and reported as a failed run.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace process_runner {

using Limit = std::optional<std::chrono::milliseconds>;
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Lines a streaming run keeps for its failure message.
inline constexpr std::size_t kRetainedLines = 40;
// Notice of uv's relinking that says nothing to the owner.
inline constexpr std::string_view kPatchNotice = "Failed to patch the install name of the dynamic library";

// Output and error captured whole; a failure is "{label} failed: " and the last 400 characters of
// the error output.
Status run_cmd(std::string_view program, const std::vector<std::string>& args, std::string_view label,
               Limit time_limit = std::nullopt);

// How an output line is shown, in the setup log and in a failure: as it is when null; a tool that
// reads our secrets (the host service's own preflight reads the settings file) passes a wording
// that withholds them.
using Wording = std::string (*)(std::string_view line);

// Standard input from the null device; TERM=xterm-256color, then each of `env` in order (a later
// pair wins). Every non-blank output line goes to the setup log under `step`, worded by `wording`;
// a failure is "{label} failed: " and the last 600 characters of the last 40 lines so worded.
Status run_streaming_env(std::string_view step, std::string_view program, const std::vector<std::string>& args,
                         std::string_view label, const EnvPairs& env, Limit time_limit = std::nullopt,
                         Wording wording = nullptr);

Status run_streaming(std::string_view step, std::string_view program, const std::vector<std::string>& args,
                     std::string_view label, Limit time_limit = std::nullopt, Wording wording = nullptr);

// `xcode-select -p` exits 0. Probed afresh on every call.
bool developer_tools_present();

// uv through the streaming runner; without developer tools PATH is only "/bin:/usr/sbin:/sbin",
// so that uv does not reach for compilers that are not there.
Status run_uv(std::string_view step, std::string_view uv, const std::vector<std::string>& args, std::string_view label,
              Limit time_limit = std::nullopt);

}  // namespace process_runner
