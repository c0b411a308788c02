/*
 * Checks the text that passes between the page's script and the program, in both directions.
 * Incoming JSON goes through parse_message, which gives an error or a variant holding an
 * invocation, a version request or a dialog; parse_dialog is also tried directly for its button
 * rules. On the way back, reply wraps a command's answer as JSON, and event_script writes the
 * JavaScript statement that hands an event to the page. Everything is checked on plain values,
 * without a window.
 */
#include "app/shell/bridge.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

TEST(BridgeMessages, ReadsTheThreeKindsTheScriptSends) {
  auto invoke = bridge::parse_message(R"({"kind":"invoke","command":"vm_adopt","args":{"name":"a"}})");
  ASSERT_TRUE(invoke) << invoke.error();
  const auto& call = std::get<bridge::Invoke>(*invoke);
  EXPECT_EQ(call.command, "vm_adopt");
  // The arguments are themselves a variant, JSON here and raw bytes further down. std::get throws
  // on the wrong alternative, so a wrong choice fails the test.
  EXPECT_EQ(std::get<json>(call.args), json({{"name", "a"}}));

  auto no_args = bridge::parse_message(R"({"kind":"invoke","command":"host_status"})");
  ASSERT_TRUE(no_args);
  // Arguments left out arrive as an empty object, not as null.
  EXPECT_EQ(std::get<json>(std::get<bridge::Invoke>(*no_args).args), json::object());

  auto bytes = bridge::parse_message(R"({"kind":"invoke","command":"vm_adopt","bytes":[0,255,65]})");
  ASSERT_TRUE(bytes) << bytes.error();
  // The explicit length of 3 is needed because the first byte is NUL, which would otherwise end
  // the string at once. The literal is split after "\xff" because "A" is a hex digit and would be
  // read as part of the escape.
  EXPECT_EQ(std::get<router::BytesPayload>(std::get<bridge::Invoke>(*bytes).args).bytes, std::string("\0\xff"
                                                                                                     "A",
                                                                                                     3));

  auto version = bridge::parse_message(R"({"kind":"appVersion"})");
  ASSERT_TRUE(version);
  EXPECT_TRUE(std::holds_alternative<bridge::AppVersion>(*version));

  auto dialog = bridge::parse_message(
      R"({"kind":"message","text":"Remove?","options":{"title":"Vantor Host","kind":"warning","buttons":"YesNo"}})");
  ASSERT_TRUE(dialog) << dialog.error();
  const auto& d = std::get<bridge::ShowDialog>(*dialog).dialog;
  EXPECT_EQ(d.text, "Remove?");
  EXPECT_EQ(d.title, "Vantor Host");
  EXPECT_EQ(d.kind, bridge::Dialog::Kind::Warning);
  EXPECT_EQ(d.buttons, (std::vector<std::string>{"Yes", "No"}));
}

// The byte values 256 and -1 lie just outside the range 0 to 255. The last text repeats the "kind"
// key: it is refused as a whole, rather than letting either value win.
TEST(BridgeMessages, RefusesWhatTheScriptNeverSends) {
  for (const char* text :
       {"", "not json", "[]", "{}", R"({"kind":7})", R"({"kind":"invoke"})", R"({"kind":"invoke","command":3})",
        R"({"kind":"invoke","command":"x","bytes":[256]})", R"({"kind":"invoke","command":"x","bytes":[-1]})",
        R"({"kind":"invoke","command":"x","bytes":"ab"})", R"({"kind":"eval","code":"x"})",
        R"({"kind":"message","text":"t","options":{"kind":"fatal"}})",
        R"({"kind":"invoke","command":"x","kind":"appVersion"})"}) {
    EXPECT_FALSE(bridge::parse_message(text)) << text;
  }
  // A lone surrogate in an argument's value marks that argument alone; a whole pair is one
  // character, and an escaped backslash before "u" is no escape.
  auto marked = bridge::parse_message(
      R"({"kind":"invoke","command":"vm_adopt","args":{"name":"\ud83d\ude00\\ud800","x":["\udbff"]}})");
  ASSERT_TRUE(marked) << marked.error();
  const auto& args = std::get<json>(std::get<bridge::Invoke>(*marked).args);
  EXPECT_EQ(args["name"], "\U0001F600\\ud800");
  EXPECT_EQ(args["x"], router::unreadable_text());
  // A lone surrogate anywhere but in an argument's value leaves nothing to act on.
  for (const char* text :
       {R"({"kind":"invoke","command":"vm_adopt\ud800","args":{}})", R"({"kind":"message","text":"\udfff"})",
        R"({"kind":"invoke","command":"x","args":"\ud800"})"}) {
    const auto message = bridge::parse_message(text);
    ASSERT_FALSE(message) << text;
    EXPECT_EQ(message.error(), "unreadable message: a lone surrogate outside the arguments") << text;
  }
}

TEST(BridgeDialogs, ButtonPresetsAndCustomLabels) {
  // A null stands for options without "buttons", which gives a single "Ok". Custom labels are
  // keyed by role and come out in the order of the matching preset: ok, cancel or yes, no, cancel.
  const struct {
    json buttons;
    std::vector<std::string> labels;
  } cases[] = {
      {nullptr, {"Ok"}},
      {"Ok", {"Ok"}},
      {"OkCancel", {"Ok", "Cancel"}},
      {"YesNo", {"Yes", "No"}},
      {"YesNoCancel", {"Yes", "No", "Cancel"}},
      {{{"ok", "Remove"}}, {"Remove"}},
      {{{"ok", "Remove"}, {"cancel", "Keep"}}, {"Remove", "Keep"}},
      {{{"yes", "Save"}, {"no", "Discard"}, {"cancel", "Back"}}, {"Save", "Discard", "Back"}},
  };
  for (const auto& c : cases) {
    auto dialog = bridge::parse_dialog("text", c.buttons.is_null() ? json::object() : json{{"buttons", c.buttons}});
    ASSERT_TRUE(dialog) << c.buttons << ": " << dialog.error();
    EXPECT_EQ(dialog->buttons, c.labels) << c.buttons;
    // Closing a dialog without a choice counts as its last button: "Cancel" for YesNoCancel, but
    // "Ok" when that is the only one.
    EXPECT_EQ(dialog->dismissed(), c.labels.back());
  }
  // An unknown preset, a value of the wrong type, and two incomplete sets of roles: "cancel"
  // without "ok", and "yes" with "no" but no "cancel".
  for (const json& bad : {json("Maybe"), json(3), json({{"cancel", "x"}}), json({{"yes", "a"}, {"no", "b"}})})
    EXPECT_FALSE(bridge::parse_dialog("text", {{"buttons", bad}})) << bad;
}

// The ordered JSON type keeps "b" before "a", so the replies can be compared as exact text. A null
// result still carries its "value" key. In the last case the stray byte 0xff becomes U+FFFD, the
// three bytes ef bf bd, since strict JSON output would throw on it.
TEST(BridgeReplies, CarryTheValueOrTheMessageTextAsJson) {
  EXPECT_EQ(bridge::reply(nlohmann::ordered_json{{"b", 1}, {"a", 2}}), R"({"ok":true,"value":{"b":1,"a":2}})");
  EXPECT_EQ(bridge::reply(nlohmann::ordered_json(nullptr)), R"({"ok":true,"value":null})");
  EXPECT_EQ(bridge::reply(router::Answer(fail("Command x not found"))),
            R"({"ok":false,"error":"Command x not found"})");
  // Text that is not UTF-8 still makes a reply the page can read.
  EXPECT_EQ(bridge::reply(router::Answer(fail("bad \xff byte"))), "{\"ok\":false,\"error\":\"bad \xef\xbf\xbd byte\"}");
}

// The "&&" guard makes the statement do nothing while the page has not yet defined its handler,
// instead of throwing. The quote in a"b is escaped, so it cannot end the string literal early.
TEST(BridgeEvents, TheEventScriptQuotesNameAndPayloadAsJson) {
  EXPECT_EQ(
      bridge::event_script("setup://log", nlohmann::ordered_json{{"step", "daemon"}, {"line", "a\"b</script>"}}),
      R"(window.__vantorEvent && window.__vantorEvent("setup://log", {"step":"daemon","line":"a\"b</script>"});)");
  // An event without data still passes its second argument, as null.
  EXPECT_EQ(bridge::event_script("tray://check-update", nullptr),
            R"(window.__vantorEvent && window.__vantorEvent("tray://check-update", null);)");
}

}  // namespace
