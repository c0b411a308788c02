#pragma once
// The signals module's own rules, state and upload loop; not part of its interface. Its files and
// its tests include this; other modules use signals.h.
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

#include "app/signals/signals.h"
#include "common/http.h"
#include "common/result.h"
#include "common/thread.h"

namespace signals {

// ---- records ------------------------------------------------------------------------------------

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

// The process's aggregator behind its lock.
threads::Guarded<Aggregator>& state();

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

// persist_if_dirty answering whether the spool now holds everything recorded before the call
// (written now, or unchanged since the last save); false without a spool or when the write failed.
bool save_spool();

// The upload loop; returns only when tests stop it.
void flush_loop(std::chrono::nanoseconds initial_delay);

struct Outcome {
  enum Kind { Empty, NoKey, Acknowledged, RetryLater, Failed } kind = Empty;
  bool more = false;                    // Acknowledged: groups or overflow still wait
  std::chrono::seconds retry_after{0};  // RetryLater
};
// One upload attempt.
Outcome flush_once();
// The wait after `outcome`; keeps the count of consecutive failures in `failures`.
std::chrono::nanoseconds next_delay(const Outcome& outcome, std::uint32_t& failures);

bool acknowledge_sent(const std::vector<Entry>& entries);
std::chrono::seconds retry_after(const http::Headers& headers);
std::chrono::nanoseconds jittered(std::chrono::nanoseconds duration);

// ---- crash capture ------------------------------------------------------------------------------

// install_panic_hook with an explicit record path: std::terminate and SIGSEGV, SIGBUS, SIGFPE,
// SIGILL and SIGABRT write the record with async-signal-safe calls, then the previous handler runs.
void install_panic_hook_at(const std::filesystem::path& path);
// Turns a crash record at `path` into a fatal signal and deletes the file once the signal is in the
// spool. Records that takers which no longer run had moved aside are taken up as well.
void take_pending_panic(Component component, const std::filesystem::path& path);
// True once this process has begun writing a crash record: it is about to end.
bool panic_in_progress();

namespace detail {

// Now in Unix seconds with a fraction, from the clock in force; 0 before the epoch.
double now_seconds();
// 1 to 64 characters of letters, digits, "+", "-", "." and "_".
bool valid_version(std::string_view s);
// a + b, at most `cap`.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b, std::uint64_t cap);
// The one JSON object that `text` holds, read by the strict reader.
Result<nlohmann::json> parse_object(std::string_view text);
// Members of kinds json_text::member does not read: any number, an unsigned 32-bit integer, a list
// and an object. Absent is nullopt; another type fails in the shared wording, naming the member.
Result<std::optional<double>> number_member(const nlohmann::json& object, std::string_view key);
Result<std::optional<std::uint32_t>> u32_member(const nlohmann::json& object, std::string_view key);
Result<std::optional<nlohmann::json>> array_member(const nlohmann::json& object, std::string_view key);
Result<std::optional<nlohmann::json>> object_member(const nlohmann::json& object, std::string_view key);
// Forgets what this process took of crash records, as a new process would.
void reset_panic_taking();

}  // namespace detail

}  // namespace signals
