/*
 * Carries calls between the page's script and the native side as JSON text. The injected script
 * posts an object with a kind; parse_message reads it into an Invoke, ShowDialog or AppVersion,
 * and reply turns the router's answer into the text that settles the page's promise. Events go the
 * other way: event_script builds a call to the function the injected script defined, which runs
 * the handlers registered for that event name. The functions here keep no state between calls; the
 * listeners live in the page.
 */
#include "app/shell/bridge.h"

#include <fmt/format.h>

#include <optional>

#include "common/json.h"

namespace bridge {
namespace {

// Replies and events arrive as text and become values here; a rejection is always the message
// text itself, as the interface expects. The bridge object cannot be replaced by the page.
constexpr std::string_view kScript = R"JS((() => {
  if (window.__vantor) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vantor;
  const post = (message) => {
    if (!channel) return Promise.reject('Vantor Host is not connected to its background app.');
    return channel.postMessage(JSON.stringify(message)).then(
      (text) => {
        const reply = JSON.parse(text);
        if (reply.ok) return reply.value;
        throw reply.error;
      },
      (error) => {
        throw typeof error === 'string' ? error : String((error && error.message) || error);
      });
  };
  const listeners = new Map();
  let nextListener = 1;
  Object.defineProperty(window, '__vantorEvent', {
    value: (event, payload) => {
      for (const listener of Array.from(listeners.values())) {
        if (listener.event !== event) continue;
        try {
          listener.handler({ event, payload });
        } catch (error) {
          setTimeout(() => { throw error; });
        }
      }
    },
  });
  const bridge = {
    invoke(command, args) {
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        const bytes = args instanceof ArrayBuffer
          ? new Uint8Array(args) : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
        return post({ kind: 'invoke', command: String(command), bytes: Array.from(bytes) });
      }
      return post({ kind: 'invoke', command: String(command), args: args === undefined ? {} : args });
    },
    listen(event, handler) {
      const id = nextListener++;
      listeners.set(id, { event: String(event), handler });
      return Promise.resolve(() => { listeners.delete(id); });
    },
    message(text, options) {
      return post({ kind: 'message', text: String(text), options: options === undefined ? {} : options });
    },
    appVersion() {
      return post({ kind: 'appVersion' });
    },
  };
  Object.defineProperty(window, '__vantor', { value: Object.freeze(bridge) });
})();
)JS";

// Each successful path gives at least one label, which Dialog::dismissed() depends on because it
// takes the last one. The order therefore also decides the answer on closing: "YesNoCancel" yields
// Cancel, "YesNo" yields No.
Result<std::vector<std::string>> buttons_of(const nlohmann::json& buttons) {
  if (buttons.is_null()) return std::vector<std::string>{"Ok"};
  if (buttons.is_string()) {
    const auto& preset = buttons.get_ref<const std::string&>();
    if (preset == "Ok") return std::vector<std::string>{"Ok"};
    if (preset == "OkCancel") return std::vector<std::string>{"Ok", "Cancel"};
    if (preset == "YesNo") return std::vector<std::string>{"Yes", "No"};
    if (preset == "YesNoCancel") return std::vector<std::string>{"Yes", "No", "Cancel"};
    return fail(fmt::format("unknown dialog buttons {}", preset));
  }
  if (!buttons.is_object()) return fail(json_text::type_error(buttons, "dialog buttons"));
  const auto label = [&](std::string_view key) { return json_text::string_member(buttons, key); };
  const auto yes = label("yes"), no = label("no"), ok = label("ok"), cancel = label("cancel");
  // The fullest set is tried first, since an object with ok and cancel would also pass the test
  // for ok alone. Labels for yes and no without cancel match none of the three and fail.
  if (yes && no && cancel) return std::vector<std::string>{*yes, *no, *cancel};
  if (ok && cancel) return std::vector<std::string>{*ok, *cancel};
  if (ok) return std::vector<std::string>{*ok};
  return fail("dialog buttons need ok, ok and cancel, or yes, no and cancel labels");
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at `at`, if there is one.
std::optional<int> escaped_unit(std::string_view text, std::size_t at) {
  // The length test comes first, so a caller may pass a position past the end, as the look for a
  // second half does, and simply gets none.
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  int unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = hex_digit(text[i]);
    if (digit < 0) return std::nullopt;
    unit = unit * 16 + digit;
  }
  return unit;
}

// A page's string may hold a surrogate without its partner, which JSON text can escape but UTF-8
// cannot carry. The text with each such escape replaced by `stand_in`, or none when it has none.
std::optional<std::string> replace_lone_surrogates(std::string_view text, std::string_view stand_in) {
  std::string out;
  bool found = false, in_string = false;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') {
      // Only an unescaped quote gets here, because the character after a backslash is stepped over
      // below. That keeps `in_string` right for text such as "a\"b".
      in_string = !in_string;
      continue;
    }
    if (!in_string || text[i] != '\\') continue;
    const auto unit = escaped_unit(text, i);
    if (!unit) {
      ++i;  // the escaped character
      continue;
    }
    const bool high = *unit >= 0xD800 && *unit <= 0xDBFF, low = *unit >= 0xDC00 && *unit <= 0xDFFF;
    if (high) {
      if (const auto next = escaped_unit(text, i + 6); next && *next >= 0xDC00 && *next <= 0xDFFF) {
        // Eleven here and one from the loop pass both six-character escapes. Stopping after the
        // first would make the low half look lone.
        i += 11;  // a whole pair
        continue;
      }
    }
    if (high || low) {
      out.append(text.substr(copied, i - copied)).append(stand_in);
      copied = i + 6;
      found = true;
    }
    i += 5;
  }
  if (!found) return std::nullopt;
  return out.append(text.substr(copied));
}

// Reads a message. Where the page's text holds lone surrogates, each argument whose value holds
// one becomes the router's marker for text that cannot be read, so that the router refuses it in
// its own words when the command reads that argument. Read twice with two stand-ins, the values
// that differ are exactly those that hold one; one anywhere else makes the message unreadable.
Result<nlohmann::json> read_message(std::string_view text) {
  const auto first = replace_lone_surrogates(text, "\\ufffd");
  // Without lone surrogates the text is parsed once, as it came; the double read below is only for
  // the rare case.
  if (!first) return json_text::parse(text);
  auto a = json_text::parse(*first);
  if (!a) return a;
  auto b = json_text::parse(*replace_lone_surrogates(text, "\\ufffe"));
  if (!b) return b;
  const auto args_a = a->is_object() ? a->find("args") : a->end();
  if (args_a != a->end() && args_a->is_object()) {
    const auto& args_b = (*b)["args"];
    for (auto& [key, value] : args_a->items()) {
      const auto other = args_b.find(key);
      // The whole top-level argument is marked, even when the surrogate sits deep inside it. The
      // other arguments keep their values, so a command that does not read the marked one can
      // still run.
      if (other != args_b.end() && *other != value) value = router::unreadable_text();
    }
    (*b)["args"] = *args_a;
  }
  if (*a != *b) return fail("a lone surrogate outside the arguments");
  return a;
}

}  // namespace

std::string_view script() { return kScript; }

// Missing options fall back one by one: no title leaves it empty, no kind leaves Info, and no
// buttons gives a single "Ok". A value that is present but not understood fails the whole dialog.
Result<Dialog> parse_dialog(std::string text, const nlohmann::json& options) {
  if (!options.is_object()) return fail(json_text::type_error(options, "dialog options"));
  Dialog dialog;
  dialog.text = std::move(text);
  if (auto title = json_text::member<std::string>(options, "title", true); !title) {
    return fail(title.error());
  } else if (*title) {
    dialog.title = **title;
  }
  auto kind = json_text::member<std::string>(options, "kind", true);
  if (!kind) return fail(kind.error());
  if (*kind) {
    if (**kind == "info")
      dialog.kind = Dialog::Kind::Info;
    else if (**kind == "warning")
      dialog.kind = Dialog::Kind::Warning;
    else if (**kind == "error")
      dialog.kind = Dialog::Kind::Error;
    else
      return fail(fmt::format("unknown dialog kind {}", **kind));
  }
  const auto buttons = options.find("buttons");
  // A missing member is passed on as null, so leaving buttons out and sending null give the same
  // result.
  auto labels = buttons_of(buttons == options.end() ? nlohmann::json(nullptr) : *buttons);
  if (!labels) return fail(labels.error());
  dialog.buttons = std::move(*labels);
  return dialog;
}

Result<Message> parse_message(std::string_view text) {
  auto parsed = read_message(text);
  if (!parsed) return fail(fmt::format("unreadable message: {}", parsed.error()));
  const auto& message = *parsed;
  if (!message.is_object()) return fail(json_text::type_error(message, "a message object"));
  auto kind = json_text::member<std::string>(message, "kind");
  if (!kind) return fail(kind.error());
  if (!*kind) return fail("message without a kind");

  if (**kind == "invoke") {
    auto command = json_text::member<std::string>(message, "command");
    if (!command) return fail(command.error());
    if (!*command) return fail("invoke without a command");
    // Arguments start as an empty object, so an invoke that carries neither bytes nor args still
    // reaches the command with something to read from.
    Invoke invoke{std::move(**command), nlohmann::json::object()};
    const auto bytes = message.find("bytes");
    const auto args = message.find("args");
    // Bytes win when a message has both members. The injected script sends one or the other,
    // depending on whether the page passed a buffer.
    if (bytes != message.end()) {
      if (!bytes->is_array()) return fail(json_text::type_error(*bytes, "a byte array"));
      std::string raw;
      for (const auto& b : *bytes) {
        // Each element must fit one byte: [72, 105] becomes "Hi", while 256 or -1 fails the whole
        // message.
        auto value = json_text::as_unsigned(b, 255, "u8");
        if (!value) return fail(value.error());
        raw += static_cast<char>(*value);
      }
      invoke.args = router::BytesPayload{std::move(raw)};
    } else if (args != message.end()) {
      invoke.args = *args;
    }
    return Message(std::move(invoke));
  }
  if (**kind == "message") {
    auto body = json_text::member<std::string>(message, "text");
    if (!body) return fail(body.error());
    const auto options = message.find("options");
    auto dialog = parse_dialog(body->value_or(""), options == message.end() ? nlohmann::json::object() : *options);
    if (!dialog) return fail(dialog.error());
    return Message(ShowDialog{std::move(*dialog)});
  }
  if (**kind == "appVersion") return Message(AppVersion{});
  return fail(fmt::format("unknown message kind {}", **kind));
}

std::string reply(const router::Answer& answer) {
  nlohmann::ordered_json out;
  // The page's script tests this member first and then reads either value or error. A failure
  // "busy" becomes {"ok":false,"error":"busy"}, and the promise rejects with the plain text busy.
  out["ok"] = answer.has_value();
  if (answer) {
    out["value"] = *answer;
  } else {
    out["error"] = answer.error();
  }
  // Replace, not throw, on text that is not UTF-8: a reply must always reach the page.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string event_script(std::string_view event, const nlohmann::ordered_json& payload) {
  const auto text = [](const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  };
  // The name is dumped as JSON too, so quotes in it are escaped and it stays one string literal in
  // the script. The leading test makes the call do nothing in a document where the bridge script
  // has not run.
  return fmt::format("window.__vantorEvent && window.__vantorEvent({}, {});", text(std::string(event)), text(payload));
}

}  // namespace bridge
