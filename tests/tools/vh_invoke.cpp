// vh-invoke: runs one command through the real router with the headless shell, as the main
// window's page would, and prints the answer. Test infrastructure for black-box command tests.
//
//   vh-invoke [--home DIR] [--coordinator URL --ca FILE] [--tool NAME=PATH]... COMMAND [JSON-ARGS]
//
// The JSON answer goes to standard output (exit 0), the error message to standard error (exit
// 1); a wrong command line exits 2. Programs the command runs see this tool's own environment.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/cell_wiring.h"
#include "app/shell/entry.h"
#include "app/shell/fake/headless_shell.h"
#include "app/shell/router.h"
#include "common/build_constants.h"
#include "common/env.h"
#include "common/http.h"
#include "common/json.h"
#include "common/thread.h"
#include "common/tools.h"

namespace {

int usage(const char* why) {
  std::fprintf(stderr,
               "vh-invoke: %s\nusage: vh-invoke [--home DIR] [--coordinator URL --ca FILE] [--tool NAME=PATH]... "
               "COMMAND [JSON-ARGS]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  threads::ensure_alt_stack();
  cell_wiring::install();
  std::optional<std::string> home, coordinator, ca, command, args_text;
  std::vector<std::pair<std::string, std::string>> tool_paths;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--home" || arg == "--coordinator" || arg == "--ca" || arg == "--tool") {
      if (!has_value) return usage(("missing value for " + arg).c_str());
      const std::string value = argv[++i];
      if (arg == "--home") home = value;
      if (arg == "--coordinator") coordinator = value;
      if (arg == "--ca") ca = value;
      if (arg == "--tool") {
        const auto eq = value.find('=');
        if (eq == std::string::npos || eq == 0) return usage("--tool wants NAME=PATH");
        tool_paths.emplace_back(value.substr(0, eq), value.substr(eq + 1));
      }
    } else if (!command) {
      command = arg;
    } else if (!args_text) {
      args_text = arg;
    } else {
      return usage("too many arguments");
    }
  }
  if (!command) return usage("no command");
  if (coordinator.has_value() != ca.has_value()) return usage("--coordinator and --ca go together");

  nlohmann::json args = nlohmann::json::object();
  if (args_text) {
    auto parsed = json_text::parse(*args_text);
    if (!parsed) return usage(("JSON-ARGS: " + parsed.error()).c_str());
    args = std::move(*parsed);
  }

  std::optional<env::ScopedHome> scoped_home;
  if (home) scoped_home.emplace(std::filesystem::path(*home));
  std::optional<build_constants::Override> scoped_base;
  std::optional<http::ScopedTrustedCa> scoped_ca;
  if (coordinator) {
    scoped_base.emplace(build_constants::Override::Changes{.coordinator_base = *coordinator});
    scoped_ca.emplace(std::filesystem::path(*ca));
  }
  std::vector<std::unique_ptr<tools::ScopedOverride>> scoped_tools;
  for (const auto& [name, path] : tool_paths) scoped_tools.push_back(std::make_unique<tools::ScopedOverride>(name, path));

  shell::fake::HeadlessShell app(shell::fake::HeadlessShell::Options{.real_opener = true});
  quorl_host_lib::install_services(app);
  const auto answer = app.call_and_wait(*command, std::move(args));
  tasks::background().wait_idle();
  if (!answer) {
    std::fprintf(stderr, "%s\n", answer.error().c_str());
    std::fflush(nullptr);
    std::_Exit(1);
  }
  std::printf("%s\n", json_text::to_compact(*answer).c_str());
  std::fflush(nullptr);
  // Seams and the headless shell stay in place to the end: nothing is torn down under a thread.
  std::_Exit(0);
}
