#pragma once
// Diagnostic signals: small structured failure reports that carry no free text. Both process modes
// record them here; repeats merge into groups in memory, the groups are kept in a spool file across
// restarts and uploaded in batches to the coordinator, and crashes leave a record that the next
// start turns into a signal.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/http.h"
#include "common/result.h"

namespace signals {

// ---- records ------------------------------------------------------------------------------------

enum class Component : std::uint8_t { HostApp = 0, CellSupervisor = 1 };
enum class Severity : std::uint8_t { Info = 0, Warning = 1, Error = 2, Fatal = 3 };

std::string_view component_name(Component component);    // "host_app", "cell_supervisor"
std::string_view component_prefix(Component component);  // the name and "."
std::optional<Component> component_from_name(std::string_view name);
std::string_view severity_name(Severity severity);  // "info", "warning", "error", "fatal"
std::optional<Severity> severity_from_name(std::string_view name);

struct Frame {
  std::string file;  // source path relative to a source root
  std::uint32_t line = 0;
  std::optional<std::string> function;
  bool operator==(const Frame&) const = default;
};

using Attrs = std::map<std::string, nlohmann::json>;  // ordered by key bytes

struct Signal {
  Component component = Component::HostApp;
  std::string code;
  Severity severity = Severity::Info;
  std::optional<std::string> error_class;
  std::vector<Frame> frames;
  Attrs attrs;
  std::optional<std::string> version;
  std::optional<std::string> platform;
  std::uint64_t count = 1;
  double first_ts = 0;
  double last_ts = 0;
};

inline constexpr std::size_t kMaxGroups = 500;
inline constexpr std::uint64_t kMaxCount = 1'000'000;
inline constexpr std::size_t kMaxBatch = 50;
inline constexpr std::size_t kMaxFrames = 20;
inline constexpr std::size_t kMaxAttrs = 12;

// The spool form: keys in field order, absent optionals and empty lists left out.
nlohmann::ordered_json to_spool_json(const Signal& signal);
// The upload form: the same members with keys in byte order.
nlohmann::json to_upload_json(const Signal& signal);
// Reads the spool form; a missing required member, an unknown severity or component word, or a
// member of the wrong type is an error. Unknown members are ignored.
Result<Signal> signal_from_json(const nlohmann::json& value);

// The operating-system name and processor architecture in lower case, joined by "-".
std::string current_platform();

// ---- validation ---------------------------------------------------------------------------------

bool valid_code(Component component, std::string_view code);
bool valid_frame_file(std::string_view path);
std::optional<Frame> sanitize_frame(Frame frame);
Attrs sanitize_attrs(const nlohmann::json& value);
// The validated copy, or nullopt when the code is invalid.
std::optional<Signal> sanitize(Signal signal);
// Frames sent by the web interface: objects with a string "file", an integer "line" and an optional
// string "function".
std::vector<Frame> frames_from_value(const nlohmann::json& value);

// ---- aggregation --------------------------------------------------------------------------------

struct GroupEntry {
  std::string key;
  std::uint64_t sent = 0;
  bool operator==(const GroupEntry&) const = default;
};
struct OverflowEntry {
  Component component = Component::HostApp;
  std::uint64_t sent = 0;
  bool operator==(const OverflowEntry&) const = default;
};
// What one signal of a batch stands for, so the acknowledgement can take exactly that much away.
using Entry = std::variant<GroupEntry, OverflowEntry>;

// "{component}|{code}|{error class}|{file}:{line}:{function}" (the last part empty without frames).
std::string group_key(const Signal& signal);

struct Aggregator {
  std::map<std::string, Signal> groups;
  std::map<Component, std::uint64_t> overflow;
  bool dirty = false;

  // `signal` must be validated. The caller holds the state lock.
  void record(Signal signal);
  // Overflow signals first, then the oldest groups, at most kMaxBatch in all. Changes nothing.
  std::pair<std::vector<Signal>, std::vector<Entry>> batch(const std::string& version,
                                                           const std::string& platform) const;
};

struct State {
  std::mutex mutex;
  Aggregator aggregator;
};
// The process's aggregator behind its lock.
State& state();

// The entry every subsystem reports through. Never fails; an invalid signal is dropped silently.
void report_detailed(Component component, std::string_view code, Severity severity,
                     std::optional<std::string> error_class, std::vector<Frame> frames, const nlohmann::json& attrs);

// Command 96 from the web interface, with its arguments already decoded. Only "host_app.ui." and
// "host_app.setup." codes and the four exact severity words are taken. Always answers null.
nlohmann::json report_ui_signal(const std::string& code, const std::string& severity,
                                const std::optional<std::string>& error_class,
                                const std::optional<nlohmann::json>& frames,
                                const std::optional<nlohmann::json>& attrs);

// ---- spool and upload ---------------------------------------------------------------------------

struct Context {
  std::string version;
  std::string platform;
  std::optional<std::filesystem::path> spool_path;
  std::optional<std::filesystem::path> panic_path;
  Component component = Component::HostApp;
};
// Set once by init; nullptr before.
const Context* context();

// HOME joined with ".quorl", when HOME is set and not empty.
std::optional<std::filesystem::path> quorl_dir();

// Sets the process context, reloads the spool, takes a crash record the previous run left, and
// starts the "vantor-signals" thread. A second call does nothing.
void init(Component component, std::string_view version);
// Saves the aggregator to the spool when it changed since the last save.
void persist_if_dirty();
// The upload loop; returns only when tests stop it.
void flush_loop(std::chrono::nanoseconds initial_delay);

struct Outcome {
  enum Kind { Empty, NoKey, Acknowledged, RetryLater, Failed } kind = Empty;
  bool more = false;                        // Acknowledged: groups or overflow still wait
  std::chrono::seconds retry_after{0};      // RetryLater
};
// One upload attempt.
Outcome flush_once();
// The wait after `outcome`; keeps the count of consecutive failures in `failures`.
std::chrono::nanoseconds next_delay(const Outcome& outcome, std::uint32_t& failures);

bool acknowledge_sent(const std::vector<Entry>& entries);
std::chrono::seconds retry_after(const http::Headers& headers);
std::chrono::nanoseconds jittered(std::chrono::nanoseconds duration);
// Writes through "{path without extension}.json.tmp" (0600), synced, renamed over `path`.
Status atomic_write(const std::filesystem::path& path, std::string_view bytes);

// ---- crash capture ------------------------------------------------------------------------------

// Installs the crash hooks writing ~/.quorl/{host_app,cell_supervisor}_panic.json; nothing without a
// data folder.
void install_panic_hook(bool supervisor_mode);
// The same with an explicit record path: std::terminate and SIGSEGV, SIGBUS, SIGFPE, SIGILL and
// SIGABRT write the record with async-signal-safe calls, then the previous handler runs.
void install_panic_hook_at(const std::filesystem::path& path);
// Turns a crash record at `path` into a fatal signal and deletes the file.
void take_pending_panic(Component component, const std::filesystem::path& path);
// True once this process has begun writing a crash record: it is about to end.
bool panic_in_progress();

namespace testing {
// Stops the signals thread, forgets the context and empties the aggregator, so that the next test
// starts like a new process. Production code never calls it.
void stop_and_reset();
}  // namespace testing

}  // namespace signals
