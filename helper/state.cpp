#include "helper/state.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace helper {
namespace {

constexpr std::array<KeyCode, 106> kKeyTable{{
    {"KeyA", 0},
    {"KeyS", 1},
    {"KeyD", 2},
    {"KeyF", 3},
    {"KeyH", 4},
    {"KeyG", 5},
    {"KeyZ", 6},
    {"KeyX", 7},
    {"KeyC", 8},
    {"KeyV", 9},
    {"KeyB", 11},
    {"KeyQ", 12},
    {"KeyW", 13},
    {"KeyE", 14},
    {"KeyR", 15},
    {"KeyY", 16},
    {"KeyT", 17},
    {"Digit1", 18},
    {"Digit2", 19},
    {"Digit3", 20},
    {"Digit4", 21},
    {"Digit6", 22},
    {"Digit5", 23},
    {"Equal", 24},
    {"Digit9", 25},
    {"Digit7", 26},
    {"Minus", 27},
    {"Digit8", 28},
    {"Digit0", 29},
    {"BracketRight", 30},
    {"KeyO", 31},
    {"KeyU", 32},
    {"BracketLeft", 33},
    {"KeyI", 34},
    {"KeyP", 35},
    {"Enter", 36},
    {"KeyL", 37},
    {"KeyJ", 38},
    {"Quote", 39},
    {"KeyK", 40},
    {"Semicolon", 41},
    {"Backslash", 42},
    {"Comma", 43},
    {"Slash", 44},
    {"KeyN", 45},
    {"KeyM", 46},
    {"Period", 47},
    {"Tab", 48},
    {"Space", 49},
    {"Backquote", 50},
    {"Backspace", 51},
    {"Escape", 53},
    {"MetaRight", 54},
    {"MetaLeft", 55},
    {"ShiftLeft", 56},
    {"CapsLock", 57},
    {"AltLeft", 58},
    {"ControlLeft", 59},
    {"ShiftRight", 60},
    {"AltRight", 61},
    {"ControlRight", 62},
    {"NumpadDecimal", 65},
    {"NumpadMultiply", 67},
    {"NumpadAdd", 69},
    {"NumLock", 71},
    {"NumpadDivide", 75},
    {"NumpadEnter", 76},
    {"NumpadSubtract", 78},
    {"NumpadEqual", 81},
    {"Numpad0", 82},
    {"Numpad1", 83},
    {"Numpad2", 84},
    {"Numpad3", 85},
    {"Numpad4", 86},
    {"Numpad5", 87},
    {"Numpad6", 88},
    {"Numpad7", 89},
    {"Numpad8", 91},
    {"Numpad9", 92},
    {"F5", 96},
    {"F6", 97},
    {"F7", 98},
    {"F3", 99},
    {"F8", 100},
    {"F9", 101},
    {"F11", 103},
    {"F13", 105},
    {"F16", 106},
    {"F14", 107},
    {"F10", 109},
    {"ContextMenu", 110},
    {"F12", 111},
    {"F15", 113},
    {"Insert", 114},
    {"Home", 115},
    {"PageUp", 116},
    {"Delete", 117},
    {"F4", 118},
    {"End", 119},
    {"F2", 120},
    {"PageDown", 121},
    {"F1", 122},
    {"ArrowLeft", 123},
    {"ArrowRight", 124},
    {"ArrowDown", 125},
    {"ArrowUp", 126},
}};

// The state in force: read by every writer of a message, so an atomic, not a locked slot.
constinit std::atomic<HelperState*> g_current_state{nullptr};

}  // namespace

HelperState::HelperState(const StartupOptions& options)
    : out(options.output_fd), errorFd(options.error_fd), controlCancelFD(options.cancel_fd) {}

const std::array<KeyCode, 106>& key_table() { return kKeyTable; }

std::optional<std::uint16_t> KeyMap::find(std::string_view name) const {
  for (const auto& key : kKeyTable) {
    if (key.name == name) return key.code;
  }
  return std::nullopt;
}

HelperState& start_up(const StartupOptions& options) {
  static HelperState* const process_state = [&] {
    auto* created = new HelperState(options);  // lives as long as the process
    g_current_state.exchange(created);
    return created;
  }();
  return *process_state;
}

HelperState& state() {
  if (HelperState* current = g_current_state.load(std::memory_order_acquire)) return *current;
  return start_up(StartupOptions{});
}

ScopedState::ScopedState(const StartupOptions& options)
    : state_(std::make_unique<HelperState>(options)), previous_(g_current_state.exchange(state_.get())) {}

ScopedState::~ScopedState() { g_current_state.exchange(previous_); }

std::int32_t parse_cancel_fd(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return -1;
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
    if (value > 2147483648LL) return -1;  // beyond the range whatever the sign; stops overflow
  }
  if (negative) value = -value;
  if (value > 2147483647LL) return -1;
  return static_cast<std::int32_t>(value);
}

std::int32_t control_cancel_fd(const std::optional<std::string>& text) {
  if (!text) return -1;
  const std::int32_t fd = parse_cancel_fd(*text);
  if (fd < 3) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return -1;
  return fd;
}

CancelDrain drain_cancel_pipe(int fd) {
  CancelDrain result;
  if (fd < 0) {
    result.open = false;
    return result;
  }
  char buffer[64];
  for (;;) {
    // Asking first keeps a blocking descriptor from stalling the caller when nothing is pending.
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 0);
    if (ready < 0) {
      if (errno == EINTR) continue;
      result.open = false;
      return result;
    }
    if (ready == 0) return result;
    if (p.revents & POLLNVAL) {
      result.open = false;
      return result;
    }
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      result.bytes += n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return result;
    } else {
      result.open = false;  // end of file: the host closed its end; or the descriptor is unusable
      return result;
    }
  }
}

}  // namespace helper
