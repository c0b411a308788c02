#pragma once
// The command router: the one handler of the pages' command calls. It finds the command by its
// exact name in the command table, reads the command's arguments out of the call's JSON object
// before the handler runs, runs the handler on the calling thread (sync) or as a background task
// (async), and answers the call once with a JSON value or a message text.
//
// The table (command_table.cpp) only binds names to functions: every handler lives in the module
// of the subsystem it serves. A row reads
//
//   {"vm_adopt", Runs::Async, route(vm_commands::vm_adopt, text("name"))},
//
// where the argument readers after the function give the camelCase keys in the order the
// handler takes them. The special readers `app()`, `calling_window()` and `task_starter()` pass
// the application handle, the calling window's label or a starter of background tasks instead of
// an argument. A last column may guard the row (`NotWhileRemoving`).
//
// Because route() sees the readers and the handler's type, each row also describes itself: its
// arguments and the shape of its reply (describe_table()). The interface's own map of the
// commands is checked against that description.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/foundation/host_controls.h"
#include "app/platform/page_host.h"
#include "app/platform/shell.h"
#include "app/shell/tasks.h"
#include "common/json_fields.h"
#include "common/result.h"

namespace router {

// A handler's outcome: the JSON value of the answer, or the message that is the call's error.
using Answer = Result<nlohmann::ordered_json>;

// A call whose arguments came as raw bytes instead of a JSON object.
struct BytesPayload {
  std::string bytes;
};
using Arguments = std::variant<nlohmann::json, BytesPayload>;

// One command call as the IPC layer hands it over.
struct Call {
  std::string name;
  Arguments args = nlohmann::json::object();
  // The label of the calling window; none when the calling web view belongs to no window.
  std::optional<std::string> window;
  // The address of the page that called.
  std::string page;
  // Receives the answer exactly once, on any thread.
  std::function<void(Answer)> respond;
};

enum class Runs {
  Sync,           // to completion inside the router call, on the calling (main) thread
  Async,          // as a background task; the router returns at once
  AsyncBlocking,  // the same; the handler moves one blocking step elsewhere itself
};

// What an argument reader sees of a call.
struct Invocation {
  std::string_view command;
  const Arguments& args;
  const std::optional<std::string>& window;
  platform::shell::Shell& app;
  tasks::TaskSet& tasks;  // where the call runs, and where work it leaves behind is tracked
};

using Handler = std::function<Answer(const Invocation&)>;

enum class Guard {
  None,
  // While the application removes itself, answered "Vantor Host is being removed from this Mac."
  // before anything else, its arguments included.
  NotWhileRemoving,
};

// An argument as the interface sends it: its key and how it is read, named as the interface names
// it ("text", "text?", "boolean", "boolean?", "controls", "value?"; "?" may be absent or null).
struct Parameter {
  std::string_view key;
  std::string_view kind;
};

// What a row reads and answers.
struct Signature {
  std::vector<Parameter> args;
  // The reply's shape (see describe_reply); made only when asked, since describing a record
  // writes an empty one.
  nlohmann::ordered_json (*reply)() = nullptr;
};

// A handler with its signature, as route() makes it.
struct Route {
  Handler handler;
  Signature signature;
};

struct Command {
  Command(std::string_view name, Runs runs, Route route, Guard guard = Guard::None)
      : name(name),
        runs(runs),
        handler(std::move(route.handler)),
        guard(guard),
        signature(std::move(route.signature)) {}
  // A row made by hand (tests): it says nothing of its arguments or reply.
  Command(std::string_view name, Runs runs, Handler handler, Guard guard = Guard::None)
      : name(name), runs(runs), handler(std::move(handler)), guard(guard) {}

  std::string_view name;
  Runs runs;
  Handler handler;
  Guard guard;
  Signature signature;
};

// The command table, in registration order.
std::span<const Command> table();
// The row with exactly this name (bytes compared; case matters, nothing trimmed).
const Command* find(std::string_view name);

// Runs the command's guard, then its handler. An exception that escapes it becomes the call's error "{command}
// failed with an unexpected error", a line on standard error and the signal
// "host_app.command.unexpected_error", so that no reply of a peer can end the program.
Answer run(const Command& command, const Invocation& invocation);

// The table's description of itself, in registration order:
//   {"commands":[{"name":…,"args":{key:kind,…},"reply":…},…],"events":[name,…]}
// with each reply described as describe_reply says, and the names of the events the pages hear.
nlohmann::ordered_json describe_table();

// Routes one call. False when the name is not in the table: then nothing was answered. True when
// the call was taken: a sync command has answered before this returns, an async one answers from
// its task in `tasks`.
bool dispatch(platform::shell::Shell& app, Call call, tasks::TaskSet& tasks = tasks::background());

// The IPC layer around the router: a call from any window other than "main" and "apprentice", or
// from a page that is not the application's own, is refused with "Command {} not allowed by ACL";
// a name the router does not handle is answered "Command {} not found".
void invoke(platform::shell::Shell& app, Call call, tasks::TaskSet& tasks = tasks::background());

// Whether a page in this window may use the back end at all.
bool caller_allowed(const std::optional<std::string>& window, std::string_view page);

// What a page asks of the web view beyond the bridge.
using PagePermission = platform::page_host::Permission;
// Whether the web view grants a page's request: the microphone alone, for lesson narration, to the
// application's own page in its two windows. Every other request is refused.
bool permission_granted(const std::optional<std::string>& window, std::string_view page, PagePermission asked);

// ---- argument readers -------------------------------------------------------------------------

// "invalid args `{key}` for command `{command}`: {reason}".
std::string argument_refusal(std::string_view command, std::string_view key, std::string_view reason);

template <class T>
struct Required {
  std::string_view key;
};
template <class T>
struct Optional {
  std::string_view key;
};
struct AppHandle {};
struct CallingWindow {};
struct TaskStarter {};

// Runs a body as a background task of the call's set, handing it that task's sleep (false when
// the set is stopping). Its shape is spelled out so that a lower library can take it without
// knowing the task set.
using Sleep = std::function<bool(std::chrono::nanoseconds)>;
using StartTask = std::function<void(std::string name, std::function<void(const Sleep&)> body)>;

inline Required<std::string> text(std::string_view key) { return {key}; }
inline Optional<std::string> optional_text(std::string_view key) { return {key}; }
inline Required<bool> boolean(std::string_view key) { return {key}; }
inline Optional<bool> optional_boolean(std::string_view key) { return {key}; }
inline Optional<nlohmann::json> optional_value(std::string_view key) { return {key}; }
inline Required<host_config::HostControls> controls(std::string_view key) { return {key}; }
inline AppHandle app() { return {}; }
inline CallingWindow calling_window() { return {}; }
inline TaskStarter task_starter() { return {}; }

// A page's argument holding text that UTF-8 cannot carry (a lone surrogate) reaches the router as
// this marker, a binary value, which JSON text never makes; reading the argument refuses it.
nlohmann::json unreadable_text();
inline constexpr std::string_view kUnreadableText =
    "invalid value: a string with a lone surrogate, expected valid Unicode text";

// The raw lookup behind the readers: the value under `key`, none when the key is missing (or
// the arguments are not an object), or the bytes-payload or unreadable-text refusal.
Result<const nlohmann::json*> lookup(const Invocation& call, std::string_view key);

// Converts one JSON value to an argument type; the message is the reader's description.
Result<std::string> convert(const nlohmann::json& value, std::type_identity<std::string>);
Result<bool> convert(const nlohmann::json& value, std::type_identity<bool>);
Result<nlohmann::json> convert(const nlohmann::json& value, std::type_identity<nlohmann::json>);
Result<host_config::HostControls> convert(const nlohmann::json& value, std::type_identity<host_config::HostControls>);

template <class T>
Result<T> read(const Invocation& call, const Required<T>& spec) {
  auto found = lookup(call, spec.key);
  if (!found) return fail(argument_refusal(call.command, spec.key, found.error()));
  if (*found == nullptr)
    return fail(
        argument_refusal(call.command, spec.key,
                         "command " + std::string(call.command) + " missing required key " + std::string(spec.key)));
  auto value = convert(**found, std::type_identity<T>{});
  if (!value) return fail(argument_refusal(call.command, spec.key, value.error()));
  return value;
}

template <class T>
Result<std::optional<T>> read(const Invocation& call, const Optional<T>& spec) {
  auto found = lookup(call, spec.key);
  if (!found) return fail(argument_refusal(call.command, spec.key, found.error()));
  if (*found == nullptr || (*found)->is_null()) return std::optional<T>{};
  auto value = convert(**found, std::type_identity<T>{});
  if (!value) return fail(argument_refusal(call.command, spec.key, value.error()));
  return std::optional<T>(std::move(*value));
}

inline Result<std::reference_wrapper<platform::shell::Shell>> read(const Invocation& call, AppHandle) {
  return std::ref(call.app);
}
Result<std::string> read(const Invocation& call, CallingWindow);
Result<StartTask> read(const Invocation& call, TaskStarter);

// The argument each reader takes from the call, none for the special readers.
inline std::optional<Parameter> parameter(const Required<std::string>& spec) { return Parameter{spec.key, "text"}; }
inline std::optional<Parameter> parameter(const Optional<std::string>& spec) { return Parameter{spec.key, "text?"}; }
inline std::optional<Parameter> parameter(const Required<bool>& spec) { return Parameter{spec.key, "boolean"}; }
inline std::optional<Parameter> parameter(const Optional<bool>& spec) { return Parameter{spec.key, "boolean?"}; }
inline std::optional<Parameter> parameter(const Optional<nlohmann::json>& spec) {
  return Parameter{spec.key, "value?"};
}
inline std::optional<Parameter> parameter(const Required<host_config::HostControls>& spec) {
  return Parameter{spec.key, "controls"};
}
inline std::optional<Parameter> parameter(AppHandle) { return std::nullopt; }
inline std::optional<Parameter> parameter(CallingWindow) { return std::nullopt; }
inline std::optional<Parameter> parameter(TaskStarter) { return std::nullopt; }

// ---- answers ----------------------------------------------------------------------------------

inline nlohmann::ordered_json to_value(const nlohmann::ordered_json& v) { return v; }
inline nlohmann::ordered_json to_value(const nlohmann::json& v) { return nlohmann::ordered_json(v); }
inline nlohmann::ordered_json to_value(std::nullptr_t) { return nullptr; }

// A record as its field table (or its own writer) writes it; an optional, a list, a text, a
// boolean or a number as itself.
template <class T>
nlohmann::ordered_json to_value(const T& v) {
  return json_fields::write_value(v);
}

inline Answer to_answer(Answer answer) { return answer; }
inline Answer to_answer(const Status& status) {
  if (!status) return fail(status.error());
  return nlohmann::ordered_json(nullptr);
}
template <class T>
Answer to_answer(const Result<T>& result) {
  if (!result) return fail(result.error());
  return to_value(*result);
}
template <class T>
Answer to_answer(const T& value) {
  return to_value(value);
}

// ---- describing a reply -----------------------------------------------------------------------
//
// A reply's shape, from the handler's type (json_fields::shape_of):
//   "null" | "text" | "boolean" | "number" | "value" (any JSON, not known here)
//   | {"nullable": R} | {"list": R} | {"map": R} | {"record": {member: R, …}}
// A record written by its field table is described from the types of its members; a member its
// writer adds by hand, from the value it writes for an empty record.

template <class T>
inline constexpr bool kIsResult = false;
template <class T>
inline constexpr bool kIsResult<Result<T>> = true;

template <class T>
nlohmann::ordered_json describe_reply() {
  using U = std::remove_cvref_t<T>;
  if constexpr (kIsResult<U>) {
    if constexpr (std::is_void_v<typename U::value_type>) {
      return "null";
    } else {
      return describe_reply<typename U::value_type>();
    }
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return "null";
  } else {
    return json_fields::shape_of<U>();
  }
}

// ---- binding ----------------------------------------------------------------------------------

namespace detail {

template <class F, class Got>
Answer read_then_call(const Invocation&, const F& f, Got got) {
  return to_answer(std::apply(f, std::move(got)));
}

template <class F, class Got, class Spec, class... Rest>
Answer read_then_call(const Invocation& call, const F& f, Got got, const Spec& spec, const Rest&... rest) {
  auto value = read(call, spec);
  if (!value) return fail(value.error());
  return read_then_call(call, f, std::tuple_cat(std::move(got), std::make_tuple(std::move(*value))), rest...);
}

}  // namespace detail

// What a reader hands the handler.
template <class Spec>
using ReadValue = typename decltype(read(std::declval<const Invocation&>(), std::declval<const Spec&>()))::value_type;

// A handler that reads the arguments in the given order and then calls `f` with them, with the
// signature those readers and `f`'s result make.
template <class F, class... Specs>
Route route(F f, Specs... specs) {
  using Reply = std::invoke_result_t<const F&, ReadValue<Specs>...>;
  Signature signature{.reply = &describe_reply<Reply>};
  (
      [&signature](const auto& spec) {
        if (auto argument = parameter(spec)) signature.args.push_back(*argument);
      }(specs),
      ...);
  return {[f = std::move(f), specs...](const Invocation& call) -> Answer {
            return detail::read_then_call(call, f, std::tuple<>{}, specs...);
          },
          std::move(signature)};
}

}  // namespace router
