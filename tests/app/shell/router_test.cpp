/*
 * Drives the command router the way pages do and checks what comes back: which names exist, who
 * may call them, how arguments are read, on which thread a handler runs and what its answer looks
 * like. Most tests send a named call through a headless shell, which hands it to the router and
 * records opened addresses and windows; a few call the router directly to reach what the shell
 * would stop first. The host service, the keychain and outside tools are replaced by fakes or
 * scripts. Overrides of the base address, removal state and tools last for a scope, so they must
 * be in place before the call they affect.
 */
#include "app/shell/router.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/coordinator/coordinator.h"
#include "app/foundation/removal_flag.h"
#include "app/platform/fake/fake_keychain.h"
#include "app/platform/page_events.h"
#include "app/shell/bridge.h"
#include "app/shell/fake/headless_shell.h"
#include "app/signals/signals.h"
#include "app/signals/signals_internal.h"
#include "common/build_constants.h"
#include "common/files.h"
#include "common/tools.h"
#include "tests/app/shell/shell_test_support.h"
#include "tests/fakes/host_service.h"
#include "tests/fakes/tool_scenario.h"
#include "tests/support/refused_settings.h"
#include "tests/support/sized_record.h"
#include "tests/support/temp_dir.h"

namespace {

using nlohmann::json;
using router::Runs;
using shell::fake::HeadlessShell;

// Gives each test a temporary home and a shell of its own.
class RouterTest : public test_support::TempHomeTest {
 protected:
  // Handlers may still be running on the process's task set. Waiting here lets them finish while
  // the shell and the temporary home they use still exist.
  ~RouterTest() override { tasks::background().wait_idle(); }

  // Blocks until the answer is there, so sync and async commands can be tested alike.
  router::Answer call(const std::string& name, json args = json::object()) {
    return shell.call_and_wait(name, std::move(args));
  }

  HeadlessShell shell;
};

// Sets the removal flag for the life of the object.
using shell_test::Uninstalling;

// What every row must keep, checked on the table itself rather than on a copy of its rows.
TEST(CommandTable, NamesEachCommandOnceInTheFormThePagesCall) {
  // The set catches a repeated name. The last check in the loop catches it too: find must return
  // the address of this very row, and a second row of the same name would give the first one's.
  std::set<std::string_view> seen;
  for (const auto& row : router::table()) {
    EXPECT_TRUE(seen.insert(row.name).second) << "twice: " << row.name;
    EXPECT_GE(row.name.size(), 8u) << row.name;
    EXPECT_LE(row.name.size(), 36u) << row.name;
    // Digits, capitals and hyphens are ruled out, which fits the exact matching of names tested
    // further down.
    for (char c : row.name) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_') << row.name;
    EXPECT_EQ(router::find(row.name), &row);
  }
}

// An async row's handler runs as a task of its own, never on the thread that delivers the calls
// (the desktop's main thread); a sync row answers there, before the router returns. Checked on
// every row whose handler refuses before it does anything: a row guarded while the application
// is removed, and a row that reads arguments (a bytes payload fails its first reader).
TEST_F(RouterTest, AsyncRowsRunAsTasksAndSyncRowsOnTheCallingThread) {
  // Set before any dispatch: it is what makes the guarded rows refuse instead of doing their work.
  Uninstalling removal;
  std::mutex mutex;
  std::vector<std::string> started;
  // The callback notes the name of each task the set starts. It is guarded by the mutex because
  // the test reads the list as well.
  tasks::TaskSet tasks([&](const std::string& name) {
    std::lock_guard lock(mutex);
    started.push_back(name);
  });
  const auto caller = std::this_thread::get_id();
  for (const auto& row : router::table()) {
    // A row with neither the guard nor an argument has nothing to refuse on, so calling it would
    // carry out the real command.
    if (row.guard != router::Guard::NotWhileRemoving && row.signature.args.empty()) continue;
    int answers = 0;
    std::optional<std::thread::id> answered_on;
    // Starts out as success, so it stays successful if the handler answers with a value; the check
    // on it below then reports that the row ran.
    Result<void> outcome;
    // The payload is bytes even though it spells an empty object, so a row that takes arguments
    // fails at its first reader.
    router::Call call{.name = std::string(row.name),
                      .args = router::BytesPayload{"{}"},
                      .window = std::string(platform::shell::kMainWindow),
                      .respond = [&](router::Answer answer) {
                        ++answers;
                        answered_on = std::this_thread::get_id();
                        if (!answer) outcome = fail(answer.error());
                      }};
    ASSERT_TRUE(router::dispatch(shell, std::move(call), tasks)) << row.name;
    // After this no task is left to write the captured variables, so they can be read without a
    // lock.
    tasks.wait_idle();
    EXPECT_EQ(answers, 1) << row.name;
    EXPECT_FALSE(outcome) << row.name << " ran instead of refusing";
    // Anything but Sync counts as a task: it must answer on another thread and appear once in the
    // started names, while a sync row must not appear at all.
    const bool as_task = row.runs != Runs::Sync;
    EXPECT_EQ(answered_on != caller, as_task) << row.name;
    std::lock_guard lock(mutex);
    EXPECT_EQ(std::count(started.begin(), started.end(), std::string(row.name)), as_task ? 1 : 0) << row.name;
  }
}

// A record as handlers return them: its members come from what it writes when empty.
struct Sample {
  std::string name;
  std::optional<std::string> note;
  std::vector<std::uint32_t> counts;
  bool on = false;
  nlohmann::ordered_json to_json() const {
    // The description is worked out from a default Sample, so what is empty there shows no type:
    // the null note is described as "value" and the empty counts as a list of "value".
    nlohmann::ordered_json out;
    out["name"] = name;
    out["note"] = note ? nlohmann::ordered_json(*note) : nlohmann::ordered_json(nullptr);
    out["counts"] = counts;
    out["on"] = on;
    // Filled in even in an empty record, so its parts can be described: 0 gives "number" and the
    // one tag gives a list of "text".
    out["inner"] = {{"left", 0}, {"tags", {"a"}}};
    return out;
  }
};

// The description is what the interface's command map is checked against: each row must say the
// keys and kinds the page sends, in the order they are read, and the shape its reply is written in.
TEST(CommandDescription, SaysWhatEachRowReadsAndTheShapeOfItsReply) {
  // The readers stand in the order of the handler's parameters. The application handle comes from
  // router::app and is not sent by the page, so four arguments are described for five parameters.
  const auto row = router::route(
      [](platform::shell::Shell&, const std::string&, const std::optional<bool>&, const std::optional<nlohmann::json>&,
         const host_config::HostControls&) -> Result<std::vector<Sample>> { return std::vector<Sample>{}; },
      router::app(), router::text("name"), router::optional_boolean("dryRun"), router::optional_value("attrs"),
      router::controls("controls"));
  std::vector<std::pair<std::string_view, std::string_view>> args;
  for (const auto& a : row.signature.args) args.emplace_back(a.key, a.kind);
  // A question mark on the kind marks an argument that may be missing.
  EXPECT_EQ(args, (std::vector<std::pair<std::string_view, std::string_view>>{
                      {"name", "text"}, {"dryRun", "boolean?"}, {"attrs", "value?"}, {"controls", "controls"}}));
  EXPECT_EQ(row.signature.reply(), nlohmann::ordered_json::parse(R"({"list":{"record":{
      "name":"text","note":"value","counts":{"list":"value"},"on":"boolean",
      "inner":{"record":{"left":"number","tags":{"list":"text"}}}}}})"));

  // Result is looked through to the type it holds, a Status answers null, and an optional becomes
  // "nullable". Free-form JSON has no fixed shape and is just "value".
  const std::pair<nlohmann::ordered_json (*)(), const char*> shapes[] = {
      {&router::describe_reply<Status>, R"("null")"},
      {&router::describe_reply<Result<std::string>>, R"("text")"},
      {&router::describe_reply<router::Answer>, R"("value")"},
      {&router::describe_reply<nlohmann::json>, R"("value")"},
      {&router::describe_reply<std::optional<std::uint64_t>>, R"({"nullable":"number"})"},
      {&router::describe_reply<Result<std::optional<std::string>>>, R"({"nullable":"text"})"},
      {&router::describe_reply<std::vector<bool>>, R"({"list":"boolean"})"},
  };
  for (const auto& [describe, shape] : shapes) EXPECT_EQ(describe(), nlohmann::ordered_json::parse(shape)) << shape;
}

TEST(CommandDescription, CoversTheWholeTableAndTheEventsThePagesHear) {
  const auto described = router::describe_table();
  const auto& commands = described["commands"];
  // Stops the test on a mismatch, because the loop below uses the same index in both lists.
  ASSERT_EQ(commands.size(), router::table().size());
  for (std::size_t i = 0; i < commands.size(); ++i) EXPECT_EQ(commands[i]["name"], router::table()[i].name);
  // Arguments in the order they are read; the application handle and task starter are not arguments.
  EXPECT_EQ(
      commands[9]["args"].dump(),
      R"({"confirmation":"text","resetPrivacyHistory":"boolean","deleteUnsavedComputers":"boolean?","reason":"text?"})");
  // Rows are picked by position here and in the checks around it, so adding or moving a row ahead
  // of them means changing these indexes.
  EXPECT_EQ(commands[9]["reply"].dump(), R"({"record":{"started":"boolean","outcome":"text","detail":"text"}})");
  EXPECT_EQ(commands[16]["reply"], "null") << "vm_adopt answers null";
  // The count changes with each member added to or taken from the host status record, so it has to
  // be updated along with the record.
  EXPECT_EQ(commands[0]["reply"]["record"].size(), 40u) << "every member of the host status";
  EXPECT_EQ(described["events"], nlohmann::ordered_json(platform::page_events::kAll));
}

using shell_test::signal_count;

// Whatever a handler or a background task throws (a library lookup on a peer's odd reply, say),
// the program goes on: the call gets an error of its own and a signal says what happened.
TEST_F(RouterTest, AnEscapingExceptionBecomesTheCallsErrorAndASignal) {
  // Three kinds of exception: one whose text holds a byte that is not valid UTF-8, one from the
  // JSON library for a keyed lookup on an array, and an int, which a handler for std::exception
  // alone would miss.
  const std::function<void()> throws[] = {
      [] { throw std::runtime_error("peer bytes \xFF secret"); },
      [] { (void)json::array().at("capabilities"); },
      [] { throw 42; },
  };
  for (std::size_t i = 0; i < std::size(throws); ++i) {
    const auto thrower = throws[i];
    // Built by hand under the name of a real command, with a handler that throws. It goes straight
    // to router::run, so the table is not consulted.
    const router::Command command{"park_host_agent", Runs::Async,
                                  [thrower](const router::Invocation&) -> router::Answer {
                                    thrower();
                                    return json(nullptr);
                                  }};
    const router::Arguments args = json::object();
    const std::optional<std::string> window = "main";
    const router::Invocation invocation{command.name, args, window, shell, tasks::background()};
    const auto answer = router::run(command, invocation);
    ASSERT_FALSE(answer);
    // The text is the same for all three, so nothing of what the exception said, "secret"
    // included, reaches the page.
    EXPECT_EQ(answer.error(), "park_host_agent failed with an unexpected error");
  }
  // One signal for each throw, the int included.
  EXPECT_EQ(signal_count("host_app.command.unexpected_error"), std::size(throws));

  // A task has no caller to give an error to, so the signal is the only trace checked, under a
  // code of its own. That wait_idle returns shows that the set still counts the failed task as
  // finished.
  tasks::TaskSet set;
  set.start("throws", [] { throw std::logic_error("boom"); });
  set.wait_idle();
  EXPECT_EQ(signal_count("host_app.task.unexpected_error"), 1u);
  signals::reset_for_tests();
}

TEST_F(RouterTest, NamesMatchExactlyAndAnUnknownNameIsNotFound) {
  for (const char* name :
       {"Host_status", "host_status ", " host_status", "HOST_STATUS", "host-status", "", "hoststatus"}) {
    const auto answer = call(name);
    ASSERT_FALSE(answer) << name;
    // The name is repeated as it was sent, without trimming: the empty name gives "Command  not
    // found" with two spaces.
    EXPECT_EQ(answer.error(), std::string("Command ") + name + " not found");
  }
  EXPECT_EQ(router::find("Host_status"), nullptr);
}

TEST_F(RouterTest, ArgumentsAreReadInTableOrderBeforeTheHandlerRuns) {
  // Each row must hold a bad argument, because the real handlers stand behind these names and some
  // of them start a removal. Where several arguments are wrong or missing, the first in table
  // order is named: with an empty object, factory_uninstall_start complains of confirmation and
  // not of resetPrivacyHistory.
  const struct {
    const char* command;
    json args;
    std::string error;
  } cases[] = {
      {"vm_adopt", json::object(),
       "invalid args `name` for command `vm_adopt`: command vm_adopt missing required key name"},
      {"vm_adopt", json::array({"box"}),
       "invalid args `name` for command `vm_adopt`: command vm_adopt missing required key name"},
      {"vm_adopt",
       {{"name", nullptr}},
       "invalid args `name` for command `vm_adopt`: invalid type: null, expected a string"},
      {"vm_adopt",
       {{"name", 7}},
       "invalid args `name` for command `vm_adopt`: invalid type: integer `7`, expected a string"},
      {"decommission_start",
       {{"deleteVms", "yes"}},
       "invalid args `deleteVms` for command `decommission_start`: invalid type: string \"yes\", expected a boolean"},
      {"factory_uninstall_start", json::object(),
       "invalid args `confirmation` for command `factory_uninstall_start`: command factory_uninstall_start missing "
       "required key confirmation"},
      {"factory_uninstall_start",
       {{"confirmation", "remove"}},
       "invalid args `resetPrivacyHistory` for command `factory_uninstall_start`: command factory_uninstall_start "
       "missing required key resetPrivacyHistory"},
      {"factory_uninstall_start",
       {{"confirmation", "remove"}, {"resetPrivacyHistory", true}, {"reason", false}},
       "invalid args `reason` for command `factory_uninstall_start`: invalid type: boolean `false`, expected a string"},
      {"ensure_host_agent",
       {{"remembered", 5}},
       "invalid args `remembered` for command `ensure_host_agent`: invalid type: integer `5`, expected a string"},
      {"open_agent_settings_ui", json::object(),
       "invalid args `agent` for command `open_agent_settings_ui`: command open_agent_settings_ui missing required key "
       "agent"},
      {"report_ui_signal",
       {{"code", "host_app.ui.x"}},
       "invalid args `severity` for command `report_ui_signal`: command report_ui_signal missing required key "
       "severity"},
      {"update_host_controls",
       {{"controls", 5}, {"expectedControls", json::object()}},
       "invalid args `controls` for command `update_host_controls`: invalid type: integer `5`, expected struct "
       "HostControls"},
      {"update_host_controls",
       {{"controls", {{"slotCapacity", "two"}}}, {"expectedControls", json::object()}},
       "invalid args `controls` for command `update_host_controls`: invalid type: string \"two\", expected u8 for "
       "`slotCapacity`"},
      {"update_host_controls",
       {{"controls", json::object()}},
       "invalid args `expectedControls` for command `update_host_controls`: command update_host_controls missing "
       "required key expectedControls"},
      {"apprentice_run_action",
       {{"run", "r"}, {"revision", 3}, {"action", "approve"}},
       "invalid args `revision` for command `apprentice_run_action`: invalid type: integer `3`, expected a string"},
  };
  // An array payload counts as having no keys, so it gets the same message as an empty object. A
  // missing optional argument is passed over: the row with a false reason also lacks
  // deleteUnsavedComputers, yet reason is the one refused.
  for (const auto& c : cases) {
    const auto answer = call(c.command, c.args);
    ASSERT_FALSE(answer) << c.command << " " << c.args;
    EXPECT_EQ(answer.error(), c.error) << c.args;
  }
}

TEST_F(RouterTest, ABytesPayloadIsRefusedForTheFirstArgumentOnly) {
  // Two raw bytes, never looked at as JSON: the kind of payload is enough to refuse the read of
  // name.
  auto answer = shell.call_and_wait("vm_adopt", router::BytesPayload{"\x01\x02"});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            "invalid args `name` for command `vm_adopt`: command vm_adopt expected a value for key name but the IPC "
            "call used a bytes payload");
  // A command without arguments reads no key, so the payload does not matter.
  answer = shell.call_and_wait("open_signup_ui", router::BytesPayload{"x"});
  EXPECT_TRUE(answer) << answer.error();
}

TEST_F(RouterTest, OptionalArgumentsMayBeMissingOrNullAndExtraKeysAreIgnored) {
  build_constants::Override base({.coordinator_base = "https://coord.test"});
  // Missing and null mean the same, so the first two calls open the plain chat page and the third
  // adds the agent to the address.
  for (const json& args : {json::object(), json{{"agent", nullptr}}, json{{"agent", "ada"}, {"extra", 1}}}) {
    const auto answer = call("open_agent_chat_ui", args);
    ASSERT_TRUE(answer) << args << ": " << answer.error();
    EXPECT_TRUE(answer->is_null());
  }
  EXPECT_EQ(shell.opened_urls(), (std::vector<std::string>{"https://coord.test/chat", "https://coord.test/chat",
                                                           "https://coord.test/chat?agent=ada"}));
  // A missing optional argument reaches the handler as absent: the answer is the handler's own.
  platform::keychain::InMemoryStore memory;
  // An empty store in memory keeps the test away from the real keychain and leaves the application
  // signed out.
  platform::keychain::ScopedStore keychain(memory);
  for (const json& args : {json::object(), json{{"remembered", nullptr}}}) {
    const auto answer = call("ensure_host_agent", args);
    ASSERT_FALSE(answer);
    // This is the handler's own refusal. It can appear only after the argument was accepted,
    // unlike the "invalid args" text of a failed read.
    EXPECT_EQ(answer.error(), "sign in first");
  }
}

// A page's string may hold a surrogate without its partner; the message still reads, and an
// argument holding one is refused in the router's words when the command reads it.
TEST_F(RouterTest, ALoneSurrogateInAPagesArgumentIsRefusedInTheRoutersWords) {
  build_constants::Override base({.coordinator_base = "https://coord.test"});
  // Builds the expected text from the router's own constant, so the wording is kept in one place.
  const auto refusal = [](std::string_view key, std::string_view command) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, router::kUnreadableText);
  };
  // The rows hold a high half alone, two halves in the wrong order, and one nested in an array
  // inside attrs, so the check has to go below the top level of a value.
  const struct {
    std::string message;
    Result<json> answer;
  } cases[] = {
      {R"({"kind":"invoke","command":"vm_adopt","args":{"name":"box\ud800"}})", fail(refusal("name", "vm_adopt"))},
      {R"({"kind":"invoke","command":"vm_adopt","args":{"name":"\udc00\ud800"}})", fail(refusal("name", "vm_adopt"))},
      {R"({"kind":"invoke","command":"open_agent_chat_ui","args":{"agent":"\uD83D"}})",
       fail(refusal("agent", "open_agent_chat_ui"))},
      {R"({"kind":"invoke","command":"report_ui_signal","args":{"code":"host_app.ui.x","severity":"info",)"
       R"("attrs":{"a":["\ud800"]}}})",
       fail(refusal("attrs", "report_ui_signal"))},
      // A key the command does not read is ignored, as any extra key is.
      {R"({"kind":"invoke","command":"open_agent_chat_ui","args":{"agent":"ada","note":"\ud800"}})", json(nullptr)},
  };
  for (const auto& c : cases) {
    // Parsing must succeed even with the lone half in it. The refusal comes later, from the
    // argument's reader, which is why an unread key can hold one without harm.
    auto message = bridge::parse_message(c.message);
    ASSERT_TRUE(message) << c.message << ": " << message.error();
    auto& invoke = std::get<bridge::Invoke>(*message);
    const auto answer = shell.call_and_wait(invoke.command, std::move(invoke.args));
    // Compared before either error is read, since asking a successful result for its error is not
    // allowed.
    ASSERT_EQ(answer.has_value(), c.answer.has_value()) << c.message;
    if (!answer) {
      EXPECT_EQ(answer.error(), c.answer.error()) << c.message;
    }
  }
  // Just the last row got as far as its handler; the refused calls opened nothing.
  EXPECT_EQ(shell.opened_urls(), std::vector<std::string>{"https://coord.test/chat?agent=ada"});
}

TEST_F(RouterTest, OnlyTheApplicationsOwnPagesInItsTwoWindowsMayCall) {
  const struct {
    std::optional<std::string> window;
    std::string page;
    bool allowed;
  } cases[] = {
      {"main", "vantor://app/index.html", true},
      {"apprentice", "vantor://app/index.html?apprentice=1", true},
      {"main", "vantor://app", true},
      {"other", "vantor://app/index.html", false},
      {std::nullopt, "vantor://app/index.html", false},
      {"Main", "vantor://app/index.html", false},
      {"main", "https://evil.example/index.html", false},
      {"main", "vantor://app.evil.example/index.html", false},
      {"main", "vantor://app@evil.example/", false},
      {"main", "vantor://appx/", false},
      {"main", "", false},
  };
  for (const auto& c : cases) {
    const auto answer = shell.call("open_signup_ui", json::object(), c.window, c.page).get();
    EXPECT_EQ(answer.has_value(), c.allowed) << c.window.value_or("(none)") << " " << c.page;
    if (!c.allowed) {
      EXPECT_EQ(answer.error(), "Command open_signup_ui not allowed by ACL");
    }
  }
  // Unknown names from outside are refused the same way, without telling what exists.
  const auto answer = shell.call("no_such_command", json::object(), "other", "vantor://app/").get();
  // The check on the caller comes before the lookup of the name; otherwise this would read "not
  // found".
  EXPECT_EQ(answer.error(), "Command no_such_command not allowed by ACL");
  // One address for each of the three allowed rows, so no refused call reached the handler.
  EXPECT_EQ(shell.opened_urls().size(), 3u);
}

TEST(PagePermissions, OnlyTheMicrophoneAloneAndOnlyForTheApplicationsOwnPagesInItsWindows) {
  using router::PagePermission;
  // Window and page follow the rule for commands. For a caller that passes it, the kind asked for
  // decides: the microphone alone is granted, and capture of any other kind is refused even to the
  // application's own pages.
  const struct {
    std::optional<std::string> window;
    std::string page;
    PagePermission asked;
    bool granted;
  } cases[] = {
      {"main", "vantor://app/index.html", PagePermission::Microphone, true},
      {"apprentice", "vantor://app/index.html?apprentice=1", PagePermission::Microphone, true},
      {"main", "vantor://app/index.html", PagePermission::OtherCapture, false},
      {"main", "vantor://app/index.html", PagePermission::Other, false},
      {"apprentice", "vantor://app/index.html?apprentice=1", PagePermission::OtherCapture, false},
      {"other", "vantor://app/index.html", PagePermission::Microphone, false},
      {std::nullopt, "vantor://app/index.html", PagePermission::Microphone, false},
      {"main", "https://evil.example/", PagePermission::Microphone, false},
      {"main", "vantor://app.evil.example/", PagePermission::Microphone, false},
      {"main", "", PagePermission::Microphone, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(router::permission_granted(c.window, c.page, c.asked), c.granted)
        << c.window.value_or("(none)") << " " << c.page << " " << static_cast<int>(c.asked);
  }
}

TEST_F(RouterTest, ASyncCommandAnswersBeforeTheRouterReturnsAndAsyncCallsRunSideBySide) {
  auto sync = shell.call("open_models_ui");
  // A wait of zero seconds gives the task no time to run, so the future is ready only if the
  // answer was given during the call.
  EXPECT_EQ(sync.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  // The host service holds both requests: two calls of one async command are both under way.
  fakes::FakeHostService service;
  // The reply is held back, so each call stays in progress until the service is stopped.
  service.on("GET", "/controls", fakes::HostServiceReply::hold());
  auto first = shell.call("host_controls");
  auto second = shell.call("host_controls");
  // Both requests have arrived though neither has been answered, so the second call did not wait
  // for the first to finish.
  ASSERT_TRUE(service.wait_for_requests(2));
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Ends the two held requests, without which the get calls below would go on waiting.
  service.stop();
  // host_controls never fails: without the host service's answer it reads the local controls.
  const auto a = first.get(), b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)["hostProfile"], "personal");
  EXPECT_EQ(*a, *b);
}

TEST_F(RouterTest, AnswersKeepEachRecordsFieldOrderAndPassMessagesUnchanged) {
  // Each route gets a different kind of reply, so the one service serves the several commands
  // below. Its keys are in snake case, while the pages get camel case: helper_present comes out as
  // helperPresent.
  fakes::FakeHostService service;
  service.on("GET", "/healthz", fakes::HostServiceReply::json(200, R"({"ok":true,"auth_state":"revoked"})"));
  service.on("GET", "/desktop/permissions",
             fakes::HostServiceReply::json(200, R"({"helper_present":true,"screen":true,"accessibility":false})"));
  service.on("GET", "/platform", fakes::HostServiceReply::json(500, R"({"error":"boom"})"));

  auto auth = call("host_auth_state");
  ASSERT_TRUE(auth) << auth.error();
  EXPECT_EQ(*auth, "revoked");

  auto glassport = call("glassport_status");
  ASSERT_TRUE(glassport) << glassport.error();
  std::vector<std::string> keys;
  for (const auto& [key, value] : glassport->items()) keys.push_back(key);
  // The order is the record's own and not alphabetical: sorted keys would put "detail" first,
  // where here it is last.
  EXPECT_EQ(keys, (std::vector<std::string>{"helperPresent", "granted", "inputGranted", "identity", "detail"}));

  auto controls = call("host_controls");
  ASSERT_TRUE(controls) << controls.error();
  EXPECT_EQ(controls->begin().key(), "hostProfile");

  auto platform = call("host_platform_status");
  ASSERT_FALSE(platform);
  // Only the presence of a message is checked, not its wording.
  EXPECT_FALSE(platform.error().empty());

  auto signal = call("report_ui_signal", {{"code", "host_app.ui.test"}, {"severity", "info"}});
  ASSERT_TRUE(signal) << signal.error();
  EXPECT_TRUE(signal->is_null());

  service.stop();
  auth = call("host_auth_state");
  ASSERT_TRUE(auth) << auth.error();
  // With the service gone the state is unknown, and the command says so with null instead of an
  // error.
  EXPECT_TRUE(auth->is_null());
}

TEST_F(RouterTest, DuringRemovalGuardedCommandsRefuseAndOthersKeepAnswering) {
  Uninstalling removal;
  // These commands are called without arguments, so the guard is what refuses them.
  for (const char* guarded : {"setup_install_lume", "setup_build_golden", "setup_install_linux_environment",
                              "setup_refresh_linux_environment", "guest_network_remove"}) {
    const auto refused = call(guarded);
    ASSERT_FALSE(refused) << guarded;
    EXPECT_EQ(refused.error(), "Vantor Host is being removed from this Mac.") << guarded;
  }
  // The arguments are valid, so the refusal cannot come from reading them.
  const auto voice = call("install_voice", {{"automaticUpdates", true}});
  ASSERT_FALSE(voice);
  EXPECT_EQ(voice.error(), "Vantor Host is being removed from this Mac.");
  const auto controls =
      call("update_host_controls", {{"controls", json::object()}, {"expectedControls", json::object()}});
  ASSERT_FALSE(controls);
  EXPECT_EQ(controls.error(), "Vantor Host is being removed from this Mac.");
  const auto vms = call("list_vms");
  ASSERT_FALSE(vms);
  // The call still fails, but for a reason of its own, which shows that the removal guard did not
  // stop it.
  EXPECT_NE(vms.error(), "Vantor Host is being removed from this Mac.");
  EXPECT_TRUE(call("host_controls"));
  const auto protection = call("guest_network_set", {{"allowLan", true}});
  ASSERT_FALSE(protection);
  EXPECT_EQ(protection.error(), "Vantor Host is being removed from this Mac.");
  // The network's state and the removal preview still answer.
  EXPECT_TRUE(call("guest_network_status"));
  EXPECT_TRUE(call("private_network_status"));
  fakes::ToolScenario tools(home() / "tools");
  // The scripted id reports user 0, so the preview refuses in its own words. That proves the
  // handler ran during removal, and it gives the same result whichever account runs the tests.
  tools.answer("id", "0\n");
  const auto preview = call("factory_uninstall_preview");
  ASSERT_FALSE(preview) << "this test runs as a system account";
  EXPECT_EQ(preview.error(), "Factory uninstall refuses to run as root or a system account");
}

TEST_F(RouterTest, LinuxWindowControlRefusesEveryActionAndNeedsAWindow) {
  // The action is not looked at, so even the empty one gets the same refusal.
  for (const char* action : {"minimize", "toggle_maximize", "close", ""}) {
    const auto answer = call("linux_window_control", {{"action", action}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Linux window controls are unavailable on this platform") << action;
  }
  // Straight to the router, from a web view that belongs to no window.
  std::optional<router::Answer> got;
  // The shell refuses a call from no window as not allowed by ACL, as tested above, so the
  // handler's own check for a window can be reached only through the router itself.
  router::Call direct{"linux_window_control", json{{"action", "close"}}, std::nullopt, platform::shell::page_url("/"),
                      [&](router::Answer a) { got = std::move(a); }};
  ASSERT_TRUE(router::dispatch(shell, std::move(direct)));
  // Read without waiting: the command is answered on this thread before dispatch returns.
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error(), "current webview is not a WebviewWindow");
}

TEST_F(RouterTest, OpenersHandTheirAddressesBuiltFromTheFixedBaseToTheDesktopOpener) {
  build_constants::Override base({.coordinator_base = "https://coord.test"});
  // The desktop's opener, played by a script that notes each address it is given.
  const auto opened = home() / "opened";
  const auto opener = home() / "xdg-open";
  // Appends one line for each run, so the file shows both how often the opener ran and with what
  // address.
  test_support::write_text(opener, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n");
  // A file written as text is not executable, and the opener has to be started as a program.
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  tools::ScopedOverride fake_opener("xdg-open", opener);
  // A second shell that starts the opener; the fixture's shell just records addresses.
  HeadlessShell desktop(HeadlessShell::Options{.real_opener = true});
  // Until the opener has run once there is no file, which counts as no lines.
  const auto opened_lines = [&] {
    std::vector<std::string> lines;
    std::istringstream in(std::filesystem::exists(opened) ? test_support::read_text(opened) : "");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  const std::string id128(128, 'a');
  // The two agent commands treat odd names differently. The chat page drops an agent that is
  // empty, has a space or is longer than 128 characters, and opens without it. The settings page
  // encodes it byte by byte, so "a/b c" becomes "a%2Fb%20c" and "é", two bytes in UTF-8, becomes
  // "%C3%A9"; ".." is left out of the path altogether.
  const struct {
    const char* command;
    json args;
    std::string url;
  } cases[] = {
      {"open_coordinator_ui", json::object(), "https://coord.test"},
      {"open_connected_applications_ui", json::object(),
       "https://coord.test/settings?section=apps#connected-applications"},
      {"open_hire_agent_ui", json::object(), "https://coord.test/agents?hire=1&placement=host"},
      {"open_agent_chat_ui", {{"agent", "A.b_c-9"}}, "https://coord.test/chat?agent=A.b_c-9"},
      {"open_agent_chat_ui", {{"agent", id128}}, "https://coord.test/chat?agent=" + id128},
      {"open_agent_chat_ui", {{"agent", id128 + "a"}}, "https://coord.test/chat"},
      {"open_agent_chat_ui", {{"agent", "has space"}}, "https://coord.test/chat"},
      {"open_agent_chat_ui", {{"agent", ""}}, "https://coord.test/chat"},
      {"open_signup_ui", json::object(), "https://coord.test/signup"},
      {"open_models_ui", json::object(), "https://coord.test/models/deployments/local"},
      {"open_agent_settings_ui", {{"agent", "a/b c"}}, "https://coord.test/agents/a%2Fb%20c?profile=apps"},
      {"open_agent_settings_ui", {{"agent", ""}}, "https://coord.test/agents/?profile=apps"},
      {"open_agent_settings_ui", {{"agent", "50%?#é"}}, "https://coord.test/agents/50%25%3F%23%C3%A9?profile=apps"},
      {"open_agent_settings_ui", {{"agent", ".."}}, "https://coord.test/agents?profile=apps"},
      {"open_download_page", json::object(), "https://vantorhq.ai/"},
      {"open_voice_settings", json::object(), "https://coord.test/settings?section=voice"},
  };
  for (const auto& c : cases) {
    // Counted before the call, so the wait below can tell this case's line from earlier ones. That
    // wait gives up after 1000 rounds of 5 ms, about five seconds.
    const auto before = opened_lines().size();
    const auto answer = desktop.call_and_wait(c.command, c.args);
    ASSERT_TRUE(answer) << c.command << ": " << answer.error();
    EXPECT_TRUE(answer->is_null());
    // The opener is not waited for: its note arrives when it has run.
    for (int i = 0; i < 1000 && opened_lines().size() == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto lines = opened_lines();
    ASSERT_EQ(lines.size(), before + 1) << c.command;
    EXPECT_EQ(lines.back(), c.url) << c.command << " " << c.args;
  }
}

TEST_F(RouterTest, HireAgentAddsOnlyAHostIdOfTheCoordinatorsForm) {
  build_constants::Override base({.coordinator_base = "https://coord.test"});
  // The host id is read from this settings file on each call, so rewriting it between cases is
  // enough.
  const auto settings = data_dir() / "host_daemon.json";
  const struct {
    const char* host_id;
    bool added;
    // The settings file padded to this many bytes; 0 leaves it as small as it gets.
    std::size_t size = 0;
  } cases[] = {{"host_AbC-12_x", true},
               {"host_a.b", false},
               {"vm_abc", false},
               {"host_", true},
               {"hos", false},
               {"host_at_cap", true, files::kRecordLimit},
               {"host_over_cap", false, files::kRecordLimit + 1}};
  // The prefix "host_" is required, and after it letters, digits, "-" and "_" pass while a dot
  // does not; nothing at all may follow, so "host_" alone is added. An id that does not fit is
  // left out and the page still opens.
  for (const auto& c : cases) {
    const std::string id = json{{"host_id", c.host_id}}.dump();
    // The braces are cut off because the helper builds the object itself and pads it to the wanted
    // size. The two large cases sit on either side of the limit: 4194304 bytes are read, one more
    // is refused.
    test_support::write_text(settings,
                             c.size == 0 ? id : test_support::object_of_size(id.substr(1, id.size() - 2), c.size));
    const auto opened_before = shell.opened_urls().size();
    const auto answer = call("open_hire_agent_ui");
    // A file that cannot be read is an error, unlike an id of the wrong form: the command fails
    // and opens nothing.
    if (c.size > files::kRecordLimit) {
      ASSERT_FALSE(answer) << c.host_id;
      EXPECT_EQ(answer.error(),
                test_support::settings_refusal(settings, "cannot be read: too large: more than 4194304 bytes"));
      EXPECT_EQ(shell.opened_urls().size(), opened_before) << "no page opens for a host that may be this one";
      continue;
    }
    ASSERT_TRUE(answer) << c.host_id;
    const std::string plain = "https://coord.test/agents?hire=1&placement=host";
    EXPECT_EQ(shell.opened_urls().back(), c.added ? plain + "&host_id=" + c.host_id : plain) << c.host_id;
  }
}

TEST_F(RouterTest, AnOpenerFailureIsTheCommandsErrorAndOnlyWebAndMailAddressesOpen) {
  // This shell's opener fails with a set text, which must reach the caller unchanged.
  HeadlessShell failing(HeadlessShell::Options{.opener_error = "no browser"});
  const auto answer = failing.call_and_wait("open_signup_ui");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "no browser");

  for (const char* url : {"https://a.test/", "http://a.test/", "mailto:x@a.test", "tel:123"})
    EXPECT_TRUE(shell.open_url(url)) << url;
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "/etc/passwd", "--help", "HTTPS://a.test/"}) {
    const auto opened = shell.open_url(url);
    ASSERT_FALSE(opened) << url;
    EXPECT_EQ(opened.error(), std::string("Not allowed to open URL ") + url);
  }
}

}  // namespace

// The fixture lives in the unnamed namespace closed above, but its name is still visible in the
// rest of this source file.
TEST_F(RouterTest, TheProcedureCopilotWindowIsMadeOnceThenShown) {
  ASSERT_TRUE(call("apprentice_open_overlay"));
  ASSERT_TRUE(call("apprentice_open_overlay"));
  const auto windows = shell.windows();
  ASSERT_TRUE(windows.contains(std::string(platform::shell::kApprenticeWindow)));
  EXPECT_EQ(windows.at(std::string(platform::shell::kApprenticeWindow)).page, platform::shell::kApprenticePage);
  // contains gives 0 or 1, so the expected total is one window, or two if the main window exists
  // as well; a second overlay would exceed it.
  EXPECT_EQ(windows.size(), 1u + windows.contains(std::string(platform::shell::kMainWindow)))
      << "one window, made once";
  // The call that makes the window shows it too, so two calls count as two.
  EXPECT_EQ(windows.at(std::string(platform::shell::kApprenticeWindow)).shown, 2);
}
