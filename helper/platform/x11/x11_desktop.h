#pragma once
// The desktop layer on an X11 session.
//  - Windows: the window manager's client list (bottom-to-top stacking, listed front to back) when
//    one runs, otherwise the root's top-level children. A window's number is its client window's
//    id; its frame is the top-level window that holds it (decorations and border included), in
//    root coordinates, which are points (1 pixel per point).
//  - Displays: one per RandR monitor, the primary first; without RandR one of the screen's size.
//  - Code identity: the SHA-256 of the running executable (there is no code signing to ask).
//  - Launch time: the process's start from /proc.
//  - Capture: XComposite's copy of a redirected window, else the screen area it covers; XShm
//    where the server offers it. Input: XTest.
#include "common/seam.h"
#include "helper/platform/capture_stream.h"
#include "helper/platform/desktop.h"
#include "helper/platform/x11/x11_connection.h"
#include "helper/platform/x11/x11_permissions.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

namespace helper::platform::x11 {

struct SharedSegment;

class X11WindowServer final : public WindowServer {
 public:
  explicit X11WindowServer(Connection& connection) : connection_(connection) {}
  Result<ShareableContent> shareable_content(Parts parts) override;
  std::optional<WindowEntry> window_entry(std::uint32_t id) override;
  std::optional<double> display_mode_pixel_width(std::uint32_t display_id) override;
  std::optional<std::array<std::uint8_t, 16>> display_uuid(std::uint32_t display_id) override;
  Rect display_bounds(std::uint32_t display_id) override;
  std::uint32_t main_display() override;

 private:
  Connection& connection_;
};

class X11Capture final : public ScreenCapture {
 public:
  explicit X11Capture(Connection& connection);
  ~X11Capture() override;
  std::optional<WindowContent> window_content(std::uint32_t window_id) override;
  Result<Image> capture_window(std::uint32_t window_id, const CaptureConfig& config) override;
  Result<Image> capture_display(std::uint32_t display_id, const CaptureConfig& config) override;

 private:
  Connection& connection_;
  std::unique_ptr<SharedSegment> segment_;  // used under the connection's lock
};

// Live captures. Each stream has its own thread and its own connection to the display. A display
// is read from the root window, a window from the pixmap XComposite keeps of it (so covering
// windows do not show), named again whenever the window is resized or mapped. XDamage says when
// something changed: a sample is taken at once when the stream starts, then only after a change,
// and never sooner than the minimum frame interval after the last one. A stream whose window is
// destroyed, or whose display is lost, stops with an error.
class X11CaptureStreams final : public CaptureStreams {
 public:
  std::shared_ptr<CaptureStream> make_stream(const ContentFilter& filter, const StreamConfiguration& config,
                                             std::shared_ptr<CaptureDelegate> delegate) override;
};

// Raising goes through the window manager when one runs (it owns stacking and focus), else straight
// to the window. The element trees come from the accessibility bus (AT-SPI), see atspi_accessibility.cpp:
// roles, states, values and actions are mapped to the names the helper reads; a top-level window's
// position and size are those of its X frame, as the window listing gives them.
// A connection to an application's own socket still being made (atspi_accessibility.cpp).
class PeerConnect;
class Wire;

// What this process has learnt of one application from reading it.
struct AppRecord {
  // Its last snapshot's walk found a small window, and the picture it gave of itself, if any, was
  // small: it may be joined over its own connection and read whole in one call.
  std::atomic<bool> small{false};
};

class X11Accessibility final : public Accessibility {
 public:
  // `permissions` holds the connection to the accessibility bus.
  X11Accessibility(Connection& connection, X11Permissions& permissions)
      : connection_(connection), permissions_(permissions) {}
  std::optional<std::vector<AccessibleWindow>> windows(std::int32_t pid) override;
  void raise(const AccessibleWindow& window) override;
  AxElementPtr application(std::int32_t pid, AxPatience patience) override;
  AxElementPtr element_at(Point point) override;
  ~X11Accessibility() override;

 private:
  Connection& connection_;
  X11Permissions& permissions_;
  // The process behind each application's bus name: a name is never given to another
  // connection while the bus lasts, so it is asked once per bus.
  std::mutex owners_lock_;
  _GDBusConnection* owners_bus_ = nullptr;  // referenced while the names below are kept
  std::map<std::string, std::int32_t> owners_;
  // Each application's own connection, referenced, by its bus name; null for one that offers
  // none. Kept while the application is listed on the same bus.
  std::map<std::string, _GDBusConnection*> peers_;
  // Connections to applications' own sockets that ran out of their time, by bus name: at most one
  // per application goes on, and the next attempt takes it over once it has ended.
  std::map<std::string, std::shared_ptr<PeerConnect>> connecting_;
  // By bus name, kept while the application is listed on the same bus.
  std::map<std::string, std::shared_ptr<AppRecord>> records_;
  // The connections a snapshot reads over, on the thread that takes snapshots only: each
  // application's own, by bus name, and the accessibility bus, for those not joined.
  std::map<std::string, std::shared_ptr<Wire>> snapshot_peers_;
  std::shared_ptr<Wire> snapshot_bus_;
  std::string snapshot_bus_address_;
};

// Test seam: while alive, a snapshot's whole read ends at `limit` rather than kSnapshotReadLimit.
class ScopedSnapshotReadLimit : seam::Scoped<std::chrono::milliseconds> {
 public:
  explicit ScopedSnapshotReadLimit(std::chrono::milliseconds limit);
};

class LinuxApplications final : public Applications {
 public:
  explicit LinuxApplications(Connection& connection) : connection_(connection) {}
  std::optional<CodeSigning> code_signing(std::int32_t pid) override;
  std::optional<double> launch_time(std::int32_t pid) override;
  // Raises and focuses the application's front-most window.
  bool activate(std::int32_t pid) override;
  // The owner of the window manager's active window; nothing without a manager.
  std::optional<std::int32_t> frontmost_pid() override;

 private:
  Connection& connection_;
  // Digests of executables by file identity: a running executable cannot be written in place,
  // so the same identity is the same code.
  using FileKey = std::tuple<std::uint64_t, std::uint64_t, std::int64_t, std::int64_t, std::int64_t>;
  std::mutex digests_lock_;
  std::map<FileKey, std::vector<std::uint8_t>> digests_;
};

class XTestEvents final : public EventPoster {
 public:
  explicit XTestEvents(Connection& connection) : connection_(connection) {}
  bool post(const MouseEvent& event) override;
  bool post(const ScrollEvent& event) override;
  bool post(const KeyEvent& event) override;

 private:
  Connection& connection_;
};

// Pixels of wheel scrolling per click of the X wheel buttons.
inline constexpr int kPixelsPerWheelClick = 40;

// The key table's code of each X key code of the server's current keymap, by physical key.
std::map<unsigned, std::uint16_t> virtual_keys(Display* display);

// Asks the window manager to activate (raise and focus) the window, or does it directly without one.
void activate_window(const Connection::Held& x, const ClientWindow& window);

}  // namespace helper::platform::x11
