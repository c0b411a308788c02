/*
 * Takes a page's command call from the permission check to its one answer. Control enters at
 * invoke, which refuses foreign windows and pages, and passes to dispatch, which finds the row and
 * runs it in place or as a task. Both ways go through run, where the guard comes first and escaped
 * exceptions become error answers. The row's handler calls back into lookup, read and convert for
 * its arguments, so a bad argument ends the call before the bound function starts.
 */
#include "app/shell/router.h"

#include <fmt/format.h>

#include <cstdio>
#include <memory>

#include "app/foundation/removal_flag.h"
#include "app/platform/page_events.h"
#include "app/signals/signals.h"
#include "common/json.h"

namespace router {

std::string argument_refusal(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// A null pointer is a success here and means "absent": the Required reader turns it into an error,
// the Optional one into an empty value. The pointer leads into the call's own arguments, so it
// must not outlive them.
Result<const nlohmann::json*> lookup(const Invocation& call, std::string_view key) {
  if (std::holds_alternative<BytesPayload>(call.args))
    return fail(
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", call.command, key));
  const auto& object = std::get<nlohmann::json>(call.args);
  if (!object.is_object()) return static_cast<const nlohmann::json*>(nullptr);
  const auto it = object.find(key);
  if (it == object.end()) return static_cast<const nlohmann::json*>(nullptr);
  // Tested before any conversion, because the JSON-valued convert returns its input unchanged and
  // would let the marker through to a handler.
  if (it->is_binary()) return fail(std::string(kUnreadableText));
  return &*it;
}

nlohmann::json unreadable_text() { return nlohmann::json::binary({}); }

Result<std::string> convert(const nlohmann::json& value, std::type_identity<std::string>) {
  return json_text::as_string(value);
}

Result<bool> convert(const nlohmann::json& value, std::type_identity<bool>) { return json_text::as_bool(value); }

Result<nlohmann::json> convert(const nlohmann::json& value, std::type_identity<nlohmann::json>) { return value; }

Result<host_config::HostControls> convert(const nlohmann::json& value, std::type_identity<host_config::HostControls>) {
  return host_config::HostControls::from_json(value);
}

Result<std::string> read(const Invocation& call, CallingWindow) {
  if (!call.window) return fail("current webview is not a WebviewWindow");
  return *call.window;
}

// The starter keeps a reference to the task set but none to the Invocation, so it may be used
// after the handler has returned, as long as the set lives.
Result<StartTask> read(const Invocation& call, TaskStarter) {
  tasks::TaskSet& tasks = call.tasks;
  return StartTask([&tasks](std::string name, std::function<void(const Sleep&)> body) {
    tasks.start(std::move(name), [&tasks, body = std::move(body)] {
      body([&tasks](std::chrono::nanoseconds duration) { return tasks.sleep_for(duration); });
    });
  });
}

nlohmann::ordered_json describe_table() {
  auto commands = nlohmann::ordered_json::array();
  for (const auto& command : table()) {
    auto args = nlohmann::ordered_json::object();
    for (const auto& argument : command.signature.args) args[std::string(argument.key)] = argument.kind;
    nlohmann::ordered_json row;
    row["name"] = command.name;
    row["args"] = std::move(args);
    // A row made from a bare handler has no reply function and is described as "value".
    row["reply"] = command.signature.reply ? command.signature.reply() : nlohmann::ordered_json("value");
    commands.push_back(std::move(row));
  }
  auto events = nlohmann::ordered_json::array();
  for (const auto event : platform::page_events::kAll) events.push_back(event);
  return {{"commands", std::move(commands)}, {"events", std::move(events)}};
}

// With duplicate names the first row wins. Async tasks hold on to the returned pointer, so the
// rows must stay in place while tasks run.
const Command* find(std::string_view name) {
  for (const auto& command : table())
    if (command.name == name) return &command;
  return nullptr;
}

Answer run(const Command& command, const Invocation& invocation) {
  if (command.guard == Guard::NotWhileRemoving && factory_uninstall::uninstalling())
    return fail(std::string(factory_uninstall::kBeingRemoved));
  try {
    // Arguments are read inside this call, so an exception thrown by a conversion is caught here
    // as well.
    return command.handler(invocation);
  } catch (...) {
    // The exception's text may hold a peer's bytes: only the command is named.
    std::fprintf(stderr, "command %.*s failed with an unexpected error\n", static_cast<int>(command.name.size()),
                 command.name.data());
    signals::report_detailed(signals::Component::HostApp, "host_app.command.unexpected_error", signals::Severity::Error,
                             std::nullopt, {}, nlohmann::json{{"command", std::string(command.name)}});
  }
  return fail(fmt::format("{} failed with an unexpected error", command.name));
}

bool dispatch(platform::shell::Shell& app, Call call, tasks::TaskSet& tasks) {
  const Command* command = find(call.name);
  if (command == nullptr) return false;
  if (command->runs == Runs::Sync) {
    // The Invocation only refers to the arguments and the window label; the call must stay alive
    // until run returns.
    const Invocation invocation{command->name, call.args, call.window, app, tasks};
    call.respond(run(*command, invocation));
    return true;
  }
  // The task owns the call; its arguments are read there, as the handler's first step.
  auto owned = std::make_shared<Call>(std::move(call));
  // The shared call keeps arguments, label and responder alive after dispatch returns; app and
  // tasks are held by reference and must outlive the task.
  tasks.start(std::string(command->name), [command, owned, &app, &tasks] {
    const Invocation invocation{command->name, owned->args, owned->window, app, tasks};
    owned->respond(run(*command, invocation));
  });
  return true;
}

bool caller_allowed(const std::optional<std::string>& window, std::string_view page) {
  if (!window || (*window != platform::shell::kMainWindow && *window != platform::shell::kApprenticeWindow))
    return false;
  return platform::shell::is_own_page(page);
}

bool permission_granted(const std::optional<std::string>& window, std::string_view page, PagePermission asked) {
  return asked == PagePermission::Microphone && caller_allowed(window, page);
}

void invoke(platform::shell::Shell& app, Call call, tasks::TaskSet& tasks) {
  // Copied first, since the call is moved away before the "not found" text needs its name.
  const std::string name = call.name;
  if (!caller_allowed(call.window, call.page)) {
    call.respond(fail(fmt::format("Command {} not allowed by ACL", name)));
    return;
  }
  // Dispatch consumes the call even when it finds no row. This copy of the responder then gives
  // the answer; when dispatch returns true it stays unused, which keeps the answer to one.
  auto respond = call.respond;
  if (!dispatch(app, std::move(call), tasks)) respond(fail(fmt::format("Command {} not found", name)));
}

}  // namespace router
