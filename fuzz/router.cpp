// A command call as the page sends it: the command name on the first line, then the arguments
// as JSON text (anything that is not JSON goes in as a bytes payload), through the IPC layer and
// the real router, with the headless shell.
// Reader: app/shell/router.cpp app/shell/command_table.cpp
#include <cstdlib>
#include <string>

#include "app/foundation/local_network.h"
#include "app/platform/fake/fake_keychain.h"
#include "app/shell/fake/headless_shell.h"
#include "app/shell/router.h"
#include "common/build_constants.h"
#include "common/json.h"
#include "common/tools.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)fuzz_support::sandbox();
  // Nothing may reach the machine: the settings pane opener is a no-op, the network probe
  // sends nothing, and the keychain is not the machine's.
  static tools::ScopedOverride no_open("open", "/bin/true");
  // Sessions from an empty in-memory keychain; a coordinator address where nothing listens.
  static platform::keychain::InMemoryStore memory;
  static platform::keychain::ScopedStore keychain(memory);
  static build_constants::Override base({.coordinator_base = "https://127.0.0.1:9"});
  static local_network::ScopedSender no_send([](int, auto, const auto&) { return 0; });
  // No browser: a sign-in ends at once instead of waiting for a callback nobody sends.
  static shell::fake::HeadlessShell app({.opener_error = "no browser here"});

  const std::string_view input = fuzz_support::as_text(data, size);
  const auto newline = input.find('\n');
  std::string name(input.substr(0, newline));
  const std::string_view rest = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  router::Arguments args = nlohmann::json::object();
  if (auto parsed = json_text::parse(rest)) {
    args = std::move(*parsed);
  } else if (!rest.empty()) {
    args = router::BytesPayload{std::string(rest)};
  }

  const bool known = router::find(name) != nullptr;
  const auto answer = app.call_and_wait(name, std::move(args));
  // An unknown name is never handled, and a known one never answered as unknown.
  if (!known && (answer || answer.error() != "Command " + name + " not found")) std::abort();
  if (known && !answer && answer.error() == "Command " + name + " not found") std::abort();
  tasks::background().wait_idle();
  return 0;
}
