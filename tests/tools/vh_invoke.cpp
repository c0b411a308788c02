// vh-invoke: runs one command through the real router with the headless shell, as the main
// window's page would, and prints the answer. Test infrastructure for black-box command tests.
//
//   vh-invoke [--home DIR] [--coordinator URL --ca FILE] [--session TOKEN] [--tool NAME=PATH]... COMMAND
//             [JSON-ARGS]
//   vh-invoke --describe
//
// With --session the keychain is an in-memory one holding a signed-in session for the coordinator
// (the user's own is not reached); without it, the system's.
//
// The JSON answer goes to standard output (exit 0), the error message to standard error (exit
// 1); a wrong command line exits 2. Programs the command runs see this tool's own environment.
// --describe prints the command table's description of itself (router::describe_table) instead,
// which the interface's tests compare with their own map of the commands.
#include <cstdio>
#include <string>
#include <string_view>

#include "app/shell/cell_wiring.h"
#include "app/shell/entry.h"
#include "app/shell/fake/headless_shell.h"
#include "app/shell/router.h"
#include "common/json.h"
#include "common/thread.h"
#include "tests/tools/tool_options.h"

namespace {

int usage(const char* why) {
  std::fprintf(stderr,
               "vh-invoke: %s\nusage: vh-invoke [--home DIR] [--coordinator URL --ca FILE] [--session TOKEN] "
               "[--tool NAME=PATH]... COMMAND [JSON-ARGS]\n       vh-invoke --describe\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  threads::ensure_alt_stack();
  if (argc >= 2 && std::string_view(argv[1]) == "--describe") {
    if (argc != 2) return usage("--describe takes nothing else");
    std::printf("%s\n", router::describe_table().dump(2).c_str());
    return 0;
  }
  cell_wiring::install();
  auto options = tool_options::parse(argc, argv, {"--session"});
  if (!options) return usage(options.error().c_str());
  if (options->positional.empty()) return usage("no command");
  if (options->positional.size() > 2) return usage("too many arguments");
  const std::string command = options->positional[0];

  nlohmann::json args = nlohmann::json::object();
  if (options->positional.size() == 2) {
    auto parsed = json_text::parse(options->positional[1]);
    if (!parsed) return usage(("JSON-ARGS: " + parsed.error()).c_str());
    args = std::move(*parsed);
  }

  tool_options::Scopes scopes(*options);
  if (options->extra.contains("--session")) {
    if (auto saved = tool_options::use_memory_keychain(*options); !saved)
      return usage(("--session: " + saved.error()).c_str());
  }
  shell::fake::HeadlessShell app(shell::fake::HeadlessShell::Options{.real_opener = true});
  quorl_host_lib::install_services(app);
  const auto answer = app.call_and_wait(command, std::move(args));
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
