/*
 * Turns argv into an Options value and applies it through process-wide overrides. The session is
 * saved under whichever coordinator base is in force at that moment, so Scopes has to exist first.
 */
#include "tests/tools/tool_options.h"

#include "app/coordinator/coordinator.h"
#include "app/platform/fake/fake_keychain.h"

namespace tool_options {

Result<Options> parse(int argc, char** argv, const std::set<std::string>& extra_valued) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool known = arg == "--home" || arg == "--coordinator" || arg == "--ca" || arg == "--tool";
    if (!known && !extra_valued.contains(arg)) {
      options.positional.push_back(arg);
      continue;
    }
    // The next argument is taken as the value even if it looks like an option: `--home --ca` sets
    // home to "--ca".
    if (i + 1 >= argc) return fail("missing value for " + arg);
    std::string value = argv[++i];
    if (arg == "--home") {
      options.home = std::move(value);
    } else if (arg == "--coordinator") {
      options.coordinator = std::move(value);
    } else if (arg == "--ca") {
      options.ca = std::move(value);
    } else if (arg == "--tool") {
      // Only the first '=' splits: "a=/x=y" gives "a" and "/x=y", while "a=" passes with an empty
      // path.
      const auto eq = value.find('=');
      if (eq == std::string::npos || eq == 0) return fail("--tool wants NAME=PATH");
      options.tools.emplace_back(value.substr(0, eq), value.substr(eq + 1));
    } else {
      options.extra[arg] = std::move(value);
    }
  }
  // Scopes relies on this pairing: it dereferences ca after testing only coordinator.
  if (options.coordinator.has_value() != options.ca.has_value()) return fail("--coordinator and --ca go together");
  return options;
}

Scopes::Scopes(const Options& options) {
  if (options.home) home_.emplace(std::filesystem::path(*options.home));
  if (options.coordinator) {
    base_.emplace(build_constants::Override::Changes{.coordinator_base = *options.coordinator});
    ca_.emplace(std::filesystem::path(*options.ca));
  }
  for (const auto& [name, path] : options.tools) tools_.push_back(std::make_unique<tools::ScopedOverride>(name, path));
}

Status use_memory_keychain(const Options& options) {
  static platform::keychain::InMemoryStore keychain;
  // Statics outlive the call, and the store, declared first, is destroyed after the scope that
  // refers to it.
  static const platform::keychain::ScopedStore in_force(keychain);
  const auto session = options.extra.find("--session");
  if (session == options.extra.end()) return {};
  return coordinator::save_session(build_constants::coordinator_base(), session->second);
}

}  // namespace tool_options
