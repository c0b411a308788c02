#pragma once
// What the command-line test tools (vh-invoke, vh-serve) and window_bench's application share: the options that point
// the real back end at a test's HOME, a fake coordinator and fake outside programs, and the seams that put them in
// force for the rest of the process.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/build_constants.h"
#include "common/env.h"
#include "common/http.h"
#include "common/result.h"
#include "common/tools.h"

namespace tool_options {

struct Options {
  std::optional<std::string> home;
  std::optional<std::string> coordinator;
  std::optional<std::string> ca;
  std::vector<std::pair<std::string, std::string>> tools;  // NAME=PATH, in order
  std::map<std::string, std::string> extra;                // the caller's own valued options
  std::vector<std::string> positional;
};

// Reads `--home DIR`, `--coordinator URL --ca FILE` (together or not at all), `--tool NAME=PATH`
// (repeatable) and the caller's own options that take a value; everything else is positional.
// The error says what is wrong with the command line.
Result<Options> parse(int argc, char** argv, const std::set<std::string>& extra_valued = {});

// Puts the options in force while alive. Meant to live until the process ends: threads of the
// back end read the seams at any time.
class Scopes {
 public:
  explicit Scopes(const Options& options);

 private:
  std::optional<env::ScopedHome> home_;
  std::optional<build_constants::Override> base_;
  std::optional<http::ScopedTrustedCa> ca_;
  std::vector<std::unique_ptr<tools::ScopedOverride>> tools_;
};

// Puts a keychain in memory in force for the rest of the process, so that nothing reaches the
// user's own, and with `--session TOKEN` among the caller's options stores a signed-in session
// for the coordinator in force in it (called after Scopes, which may change that coordinator). The
// error says why the session was not stored.
Status use_memory_keychain(const Options& options);

}  // namespace tool_options
