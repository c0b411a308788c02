#pragma once
// Diagnostic signals: small structured failure reports that carry no free text. Both process modes
// record them here; repeats merge into groups in memory, the groups are kept in a spool file across
// restarts and uploaded in batches to the coordinator, and crashes leave a record that the next
// start turns into a signal.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// ---- reporting ----------------------------------------------------------------------------------

// The entry every subsystem reports through. Never fails; an invalid signal is dropped silently.
void report_detailed(Component component, std::string_view code, Severity severity,
                     std::optional<std::string> error_class, std::vector<Frame> frames, const nlohmann::json& attrs);

// A signal the web interface reports, with its arguments already decoded. Only "host_app.ui." and
// "host_app.setup." codes and the four exact severity words are taken. Always answers null.
nlohmann::json report_ui_signal(const std::string& code, const std::string& severity,
                                const std::optional<std::string>& error_class,
                                const std::optional<nlohmann::json>& frames,
                                const std::optional<nlohmann::json>& attrs);

// ---- process lifecycle --------------------------------------------------------------------------

// Sets the process context, reloads the spool, takes a crash record the previous run left, and
// starts the "vantor-signals" thread. A second call does nothing.
void init(Component component, std::string_view version);
// Saves the signals to the spool when they changed since the last save; for a process about to end.
void persist_if_dirty();

// Installs the crash hooks writing ~/.quorl/{host_app,cell_supervisor}_panic.json; nothing without a
// data folder.
void install_panic_hook(bool supervisor_mode);
// Writes the crash record as a crash would, for a failure on which the program ends by itself
// with its own exit status. Nothing when the hooks are not installed.
void record_panic();

// Stops the signals thread, forgets the context and empties the aggregator, so that the next test
// starts like a new process. Production code never calls it.
void reset_for_tests();

}  // namespace signals
