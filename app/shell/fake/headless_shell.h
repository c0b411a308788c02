#pragma once
// The recording shell that also drives calls through the real router, as the main window's page
// would.
#include <future>
#include <optional>
#include <string>

#include "app/platform/fake/recording_shell.h"
#include "app/shell/router.h"

namespace shell::fake {

class HeadlessShell : public platform::shell::RecordingShell {
 public:
  using RecordingShell::RecordingShell;

  // Sends a call as the page of `window` would, through the IPC layer and the router, and
  // answers with its future.
  std::future<router::Answer> call(std::string name, router::Arguments args = nlohmann::json::object(),
                                   std::optional<std::string> window = std::string(platform::shell::kMainWindow),
                                   std::string page = platform::shell::page_url(platform::shell::kMainPage));
  // The same, waiting for the answer (async commands included).
  router::Answer call_and_wait(std::string name, router::Arguments args = nlohmann::json::object());
};

}  // namespace shell::fake
