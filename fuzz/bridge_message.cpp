// One message of the pages' channel, as the injected script sends it (JSON text), read by the
// shell and, for a command call, taken through the IPC layer and the real router with the
// headless shell; its reply must always be JSON the page can read.
// Reader: app/shell/bridge.cpp
#include <cstdlib>
#include <string>

#include "app/foundation/local_network.h"
#include "app/platform/fake/fake_keychain.h"
#include "app/shell/bridge.h"
#include "app/shell/fake/headless_shell.h"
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
  static shell::fake::HeadlessShell app;

  auto message = bridge::parse_message(fuzz_support::as_text(data, size));
  router::Answer answer = fail("");
  if (!message) {
    answer = fail(message.error());
  } else if (auto* invoke = std::get_if<bridge::Invoke>(&*message)) {
    answer = app.call_and_wait(invoke->command, invoke->args);
    tasks::background().wait_idle();
  } else if (auto* dialog = std::get_if<bridge::ShowDialog>(&*message)) {
    if (dialog->dialog.buttons.empty()) std::abort();
    answer = nlohmann::ordered_json(dialog->dialog.dismissed());
  }
  auto reply = json_text::parse(bridge::reply(answer));
  if (!reply || !reply->is_object() || !reply->contains("ok")) std::abort();
  return 0;
}
