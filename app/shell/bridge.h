#pragma once
// The page's side of the shell: the script every page gets before its own scripts run
// (`window.__vantor`), the messages that script sends through the web view's message channel,
// and the texts the shell sends back. Everything that crosses the channel is text; the page is
// outside input, so every message is read strictly here before anything acts on it.
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/platform/page_host.h"
#include "app/shell/router.h"
#include "common/result.h"

namespace bridge {

// The name of the web view's message channel.
inline constexpr std::string_view kChannel = "vantor";

// The script injected into the top frame of every page at document start.
std::string_view script();

// A native message dialog the page asks for.
struct Dialog {
  using Kind = platform::page_host::Dialog::Kind;
  std::string text;
  std::string title;
  Kind kind = Kind::Info;
  // The labels, in the order they are shown; the answer is the label pressed.
  std::vector<std::string> buttons;
  // The answer when the dialog is closed without a button.
  std::string dismissed() const { return buttons.back(); }
};

struct Invoke {
  std::string command;
  router::Arguments args;
};
struct ShowDialog {
  Dialog dialog;
};
struct AppVersion {};
using Message = std::variant<Invoke, ShowDialog, AppVersion>;

// Reads one message of the channel; the error says what was wrong with it.
Result<Message> parse_message(std::string_view text);

// Reads the options of `__vantor.message(text, options)`.
Result<Dialog> parse_dialog(std::string text, const nlohmann::json& options);

// The text the page's promise settles with: {"ok":true,"value":…} or {"ok":false,"error":"…"}.
std::string reply(const router::Answer& answer);

// The script that hands an event to the page's listeners.
std::string event_script(std::string_view event, const nlohmann::ordered_json& payload);

}  // namespace bridge
