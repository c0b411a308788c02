#pragma once
// The helper's process-wide state, created once at start-up in a fixed order, before the first
// request is read and before any thread of the helper's own starts.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/seam.h"
#include "helper/output.h"
#include "helper/platform/accessibility.h"
#include "helper/platform/geometry.h"

namespace helper {

// The one running cast (helper/cast_objects.h).
class DisplayCast;

// The activity watch as the request loop drives it; the watch module supplies the real one.
class ActivityWatch {
 public:
  virtual ~ActivityWatch() = default;
  virtual void start() = 0;
  // Waits for the watch's thread; the watch writes its own "watch_stopped".
  virtual void stop(std::string_view reason) = 0;
};

// One shared reference that other threads read while the request loop replaces it: each read
// takes its own reference in one step, so the object stays alive while the reader uses it.
template <class T>
class SharedSlot {
 public:
  std::shared_ptr<T> get() const {
    std::lock_guard hold(lock_);
    return value_;
  }
  void set(std::shared_ptr<T> value) {
    std::lock_guard hold(lock_);
    value_ = std::move(value);
  }
  std::shared_ptr<T> take() {
    std::lock_guard hold(lock_);
    return std::exchange(value_, nullptr);
  }

 private:
  mutable std::mutex lock_;
  std::shared_ptr<T> value_;
};

// Texts read from requests and the accessibility tree are cut to this many user-perceived characters.
inline constexpr std::int64_t kSemanticMaxText = 256;

// What the last semantic snapshot bound, and what a guarded action must find unchanged.
struct SemanticBinding {
  platform::AxElementPtr element;
  std::map<std::string, std::string> actions;  // public name to platform name
  std::string role;                            // full role
  std::string name;
};
struct SemanticContextEntry {
  platform::AxElementPtr element;
  std::string name;
  std::optional<bool> selected;
};
struct SemanticState {
  std::int64_t semanticGeneration = 0;
  std::uint32_t semanticWindow = 0;
  std::unordered_map<std::string, SemanticBinding> semanticBindings;
  platform::AxElementPtr semanticRoot;
  double semanticExpiresAt = 0;  // seconds since 1970
  std::vector<std::pair<platform::AxElementPtr, std::string>> semanticDrafts;
  std::vector<SemanticContextEntry> semanticContext;
  bool semanticUnreadableDraft = false;
};

struct StartupOptions {
  int output_fd = 1;
  int error_fd = 2;             // the live cast's diagnostic lines
  std::int32_t cancel_fd = -1;  // the read end of the host's cancel pipe (control_cancel_fd)
};

// The key table by name, looked up in the literal table itself: a map built at start-up would
// cost the helper's start more than every lookup of its life.
class KeyMap {
 public:
  // The virtual key code of the key named `name`; nothing for a name the table does not hold.
  std::optional<std::uint16_t> find(std::string_view name) const;
};

// Members are created in declaration order, which is the start-up order. A member joins when the
// module that reads it lands.
struct HelperState {
  explicit HelperState(const StartupOptions& options);
  HelperState(const HelperState&) = delete;
  HelperState& operator=(const HelperState&) = delete;

  // Output: standard output and its lock; standard error, written without a lock.
  Output out;
  const int errorFd;

  // Cast.
  SharedSlot<DisplayCast> g_activeCast;

  // Injected input: touched only from the request loop, one request at a time.
  std::set<std::int64_t> buttonsDown;  // pressed by injected "down"s, not yet released
  std::uint64_t modFlags = 0;          // modifiers held by injected key presses
  double lastClickTime = 0.0;          // seconds since 1970
  platform::Point lastClickPos;
  std::int64_t lastClickButton = -1;
  std::int64_t clickState = 1;
  const KeyMap vkMap{};  // the key table by name

  // Control gate: the cancel pipe and the bytes read from it so far; touched only from the request loop.
  const std::int32_t controlCancelFD;
  std::int64_t controlCancelEpoch = 0;

  // Semantic snapshot: touched only from the request loop.
  const std::int64_t semanticMaxNodes = 512;
  const std::int64_t semanticMaxDepth = 48;
  SemanticState semantic;

  // Activity watch.
  const std::int64_t watchProtocol = 1;
  SharedSlot<ActivityWatch> g_activeWatch;

  // File drop and drag probe.
  const std::int64_t filesProtocolVersion = 1;
  std::mutex fileDropLock;                   // held for one read or one write of the count only
  std::int64_t fileDropsRunning = 0;         // drops whose result is not written yet
  std::int64_t dragPasteboardBaseline = -1;  // request loop only
};

// Creates the process's state (once; later calls return the first).
HelperState& start_up(const StartupOptions& options);
// The process's state; created on standard output if start-up has not run.
HelperState& state();

// Test seam: a fresh state (output to the given descriptor) replaces the process's state while
// alive. Only one at a time, and no helper thread may outlive it.
class ScopedState {
 public:
  explicit ScopedState(const StartupOptions& options);
  ~ScopedState();
  ScopedState(const ScopedState&) = delete;
  ScopedState& operator=(const ScopedState&) = delete;
  HelperState& get() { return *state_; }

 private:
  std::unique_ptr<HelperState> state_;
  HelperState* previous_;
};

// The key table: the names of physical keys (as in keyboard events' "code") with their virtual
// key codes, in table order.
struct KeyCode {
  const char* name;
  std::uint16_t code;
};
const std::array<KeyCode, 106>& key_table();

// The number in VANTOR_CONTROL_CANCEL_FD: an optional sign and decimal digits, nothing else,
// within the signed 32-bit range; -1 otherwise.
std::int32_t parse_cancel_fd(std::string_view text);
// The cancel descriptor the helper will use: the parsed number, kept only when it is 3 or more
// (never one of the standard streams, whose bytes are requests and replies) and names a pipe
// or FIFO; -1 otherwise.
std::int32_t control_cancel_fd(const std::optional<std::string>& text);

// Reads every byte waiting on the cancel pipe without ever blocking, whatever the descriptor's
// mode. `open` is false once the writer has closed its end or the descriptor cannot be read.
struct CancelDrain {
  std::int64_t bytes = 0;
  bool open = true;
};
CancelDrain drain_cancel_pipe(int fd);

}  // namespace helper
