/*
 * Answers questions about running processes and brings their windows to the front. The facts about
 * a process (a digest of its executable, its start time) come from /proc, while the window methods
 * hold the shared X connection for as long as they work. The two window classes meet in the
 * connection's `raised` map: raise() notes which window of a process it brought up, and activate()
 * prefers that one later. Both go through activate_window, which asks the window manager or,
 * without one, acts itself.
 */
#include "helper/platform/libcrypto.h"
#include "helper/platform/x11/x11_desktop.h"

#include <X11/Xatom.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

#include "common/fd.h"

namespace helper::platform::x11 {
namespace {

// Takes the first word of each line as its key and skips the rest. The value is in whole seconds
// since the Unix epoch.
std::optional<double> boot_time() {
  std::ifstream stat("/proc/stat");
  std::string key;
  double value = 0;
  while (stat >> key) {
    if (key == "btime") return stat >> value ? std::optional(value) : std::nullopt;
    stat.ignore(1 << 20, '\n');
  }
  return std::nullopt;
}

}  // namespace

std::optional<CodeSigning> LinuxApplications::code_signing(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  char target[4096];
  const ssize_t length = ::readlink(exe.c_str(), target, sizeof target - 1);
  if (length <= 0) return std::nullopt;
  const std::string path(target, static_cast<std::size_t>(length));
  // The file the process started from is gone or was replaced: its code cannot be vouched for.
  if (path.ends_with(" (deleted)")) return std::nullopt;
  // Opened through the /proc link and not through `path`, so the file hashed is the one the
  // process runs even if another now has that name.
  fd::Owned file(::open(exe.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Names the file's content without reading it: a changed size or time makes a new key, so an old
  // digest is not used. Times are in nanoseconds: 5 s and 7 ns give 5000000007.
  const FileKey key{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
                    st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
  CodeSigning signing;
  signing.identifier = path.substr(path.rfind('/') + 1);
  {
    std::lock_guard hold(digests_lock_);
    if (const auto known = digests_.find(key); known != digests_.end()) {
      signing.unique = known->second;
      return signing;
    }
  }
  // Hashing runs without the lock, so that a large file does not hold up other lookups. Two
  // threads may then hash the same file; emplace keeps the first result.
  const auto digest = sha256_fd(file.get());
  if (!digest) return std::nullopt;
  std::vector<std::uint8_t> unique(digest->begin(), digest->end());
  std::lock_guard hold(digests_lock_);
  // Keeps the cache bounded; a dropped digest is computed again when next asked for.
  if (digests_.size() >= 512) digests_.clear();
  digests_.emplace(key, unique);
  signing.unique = std::move(unique);
  return signing;
}

std::optional<double> LinuxApplications::launch_time(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream text;
  text << file.rdbuf();
  const std::string stat = text.str();
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  unsigned long long start_ticks = 0;
  // Counting starts at 3 because the process number and the command name, fields 1 and 2, were cut
  // off above.
  for (int i = 3; i <= 22; ++i) {  // the start time is field 22
    if (!(fields >> field)) return std::nullopt;
    if (i == 22) {
      const auto end = field.data() + field.size();
      const auto parsed = std::from_chars(field.data(), end, start_ticks);
      if (parsed.ec != std::errc{} || parsed.ptr != end) return std::nullopt;
    }
  }
  const auto boot = boot_time();
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (!boot || ticks <= 0) return std::nullopt;
  // The start is counted in clock ticks since boot: with boot at 1700000000, 12345 ticks at 100
  // per second give 1700000123.45.
  return *boot + static_cast<double>(start_ticks) / static_cast<double>(ticks);
}

// True means that a window was found and activation was asked for, not that the window has the
// focus now.
bool LinuxApplications::activate(std::int32_t pid) {
  auto x = connection_.hold();
  if (!x || pid <= 0) return false;
  const auto windows = client_windows(*x);
  // A window whose process is unknown has an empty `pid`, which equals no number and so never
  // matches.
  const auto eligible = [&](const ClientWindow& w) { return w.pid == pid && w.viewable && w.layer == kNormalLayer; };
  if (const auto raised = x->raised.find(pid); raised != x->raised.end()) {
    for (const auto& w : windows) {
      if (w.client == raised->second && eligible(w)) {
        activate_window(*x, w);
        return true;
      }
    }
    x->raised.erase(raised);  // gone or hidden since
  }
  for (const auto& w : windows) {  // front to back
    if (eligible(w)) {
      activate_window(*x, w);
      return true;
    }
  }
  return false;
}

std::optional<std::int32_t> LinuxApplications::frontmost_pid() {
  auto x = connection_.hold();
  if (!x) return std::nullopt;
  const auto active = active_window(*x);
  if (!active) return std::nullopt;
  const auto w = describe(*x, *active, true);
  if (!w || !w->pid || *w->pid <= 0) return std::nullopt;
  return w->pid;
}

void activate_window(const Connection::Held& x, const ClientWindow& window) {
  // The window may vanish between its listing and these requests; the trap catches the X error
  // this causes.
  ErrorTrap trap(x.display);
  if (window_manager_running(x)) {
    XEvent message{};
    message.xclient.type = ClientMessage;
    message.xclient.window = window.client;
    message.xclient.message_type = x.atoms.net_active_window;
    message.xclient.format = 32;
    message.xclient.data.l[0] = 2;  // from a tool acting for the user, which the manager honours
    message.xclient.data.l[1] = CurrentTime;
    // Window managers listen on the root window with these two masks, so the request goes there,
    // with the client named inside.
    XSendEvent(x.display, x.root, False, SubstructureRedirectMask | SubstructureNotifyMask, &message);
  } else {
    XRaiseWindow(x.display, window.frame);
    // The X server answers with an error when the focus is set to a window that is not viewable.
    if (window.viewable) XSetInputFocus(x.display, window.client, RevertToPointerRoot, CurrentTime);
  }
  trap.failed();  // waits until the server has acted
}

// Nothing means that there is no X connection; a process without windows gives an empty list. The
// handle is the client window, which raise() takes back.
std::optional<std::vector<AccessibleWindow>> X11Accessibility::windows(std::int32_t pid) {
  auto x = connection_.hold();
  if (!x) return std::nullopt;
  std::vector<AccessibleWindow> out;
  for (const auto& w : client_windows(*x, false)) {  // minimised windows too
    if (w.pid != pid || w.layer != kNormalLayer) continue;
    out.push_back(AccessibleWindow{.handle = w.client,
                                   .position = Point{w.frame_rect.x, w.frame_rect.y},
                                   .size = Size{w.frame_rect.width, w.frame_rect.height}});
  }
  return out;
}

void X11Accessibility::raise(const AccessibleWindow& window) {
  auto x = connection_.hold();
  if (!x) return;
  const auto w = describe(*x, static_cast<Window>(window.handle), window_manager_running(*x));
  if (!w) return;
  activate_window(*x, *w);
  // Stored by process, so a later raise for the same process replaces the earlier choice.
  if (w->pid) x->raised[*w->pid] = w->client;
}

}  // namespace helper::platform::x11
