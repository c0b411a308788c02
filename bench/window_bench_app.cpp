// The application for window_bench's signed-in run: quorl-host-app itself, pointed at the bench's
// local coordinator the way the command-line test tools point the back end at one (its base
// address and the CA its TLS peers are checked against), with a keychain in memory that holds a
// signed-in session. The shipped program reads no such option.
//
//   window_bench_app --coordinator URL --ca FILE --session TOKEN [the application's arguments]
#include <cstdio>
#include <string>
#include <vector>

#include "app/shell/gtk/application_main.h"
#include "common/env.h"
#include "common/thread.h"
#include "tests/tools/tool_options.h"

int main(int argc, char** argv) {
  env::clean_process_search_path();
  threads::ensure_alt_stack();
  auto options = tool_options::parse(argc, argv, {"--session"});
  if (!options || !options->coordinator || !options->extra.contains("--session")) {
    std::fprintf(stderr, "usage: window_bench_app --coordinator URL --ca FILE --session TOKEN [ARGUMENTS]\n");
    return 2;
  }
  // Kept to the end of the process, as the shipped program keeps its own settings.
  static const tool_options::Scopes scopes(*options);
  if (const auto saved = tool_options::use_memory_keychain(*options); !saved) {
    std::fprintf(stderr, "window_bench_app: %s\n", saved.error().c_str());
    return 1;
  }
  static std::vector<std::string> kept{argv[0]};
  kept.insert(kept.end(), options->positional.begin(), options->positional.end());
  static std::vector<char*> args;
  for (auto& arg : kept) args.push_back(arg.data());
  args.push_back(nullptr);
  return application_main::run(static_cast<int>(kept.size()), args.data());
}
