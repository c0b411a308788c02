// Live capture streams on X11: one thread and one connection per stream.
// Project headers first: Xlib defines Result<void> as a macro.
#include "common/fd.h"
#include "common/thread.h"
#include "helper/platform/encoder.h"
#include "helper/platform/serial_queue.h"
#include "helper/platform/x11/x11_desktop.h"
#include "helper/platform/x11/x11_pixels.h"

#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <future>
#include <string>
#include <vector>

namespace helper::platform::x11 {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Wakes the capture thread: to stop it, or when a picture it handed out is let go.
struct Wakeup {
  fd::Owned fd{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(fd.get(), &one, sizeof one);
  }
  void clear() const {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto n = ::read(fd.get(), &count, sizeof count);
  }
};

// The stream's pictures still held anywhere: queued for the output, kept as the last picture, or
// being encoded. Shared with the pictures, which may outlive the stream.
struct Holds {
  std::atomic<std::int64_t> count = 0;
  std::shared_ptr<Wakeup> wakeup;
};

std::chrono::nanoseconds interval_of(const MediaTime& interval) {
  const double seconds = interval.seconds();
  if (!std::isfinite(seconds) || seconds <= 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(seconds, 3600.0) * 1e9));
}

// The capture thread's side: the connection, what is read, and what changed.
class Capturer {
 public:
  Capturer(const ContentFilter& filter, const StreamConfiguration& config)
      : filter_(filter), config_(config), converter_(make_picture_converter()) {}
  ~Capturer() { close(); }
  Capturer(const Capturer&) = delete;
  Capturer& operator=(const Capturer&) = delete;

  // Connects and sets up the capture; the reason it cannot.
  Result<void> open() {
    auto held = connection_.hold();
    if (!held) return fail(held.error());
    held_.emplace(std::move(*held));
    Display* d = held_->display;
    int error_base = 0;
    if (!XDamageQueryExtension(d, &damage_event_, &error_base)) {
      return fail("the X server cannot report screen changes (no DAMAGE extension)");
    }
    Drawable watched = held_->root;
    if (filter_.kind == ContentFilter::Kind::Display) {
      const auto m = monitor(*held_, filter_.id);
      if (!m) return fail("display " + std::to_string(filter_.id) + " is gone");
      area_ = IntRect{static_cast<int>(m->rect.x), static_cast<int>(m->rect.y), static_cast<int>(m->rect.width),
                      static_cast<int>(m->rect.height)};
      const int screen = DefaultScreen(d);
      visual_ = DefaultVisual(d, screen);
      depth_ = DefaultDepth(d, screen);
      viewable_ = true;
    } else {
      if (auto opened = open_window(); !opened) return opened;
      watched = frame_;
    }
    ErrorTrap trap(d);
    damage_ = XDamageCreate(d, watched, XDamageReportNonEmpty);
    if (trap.failed()) {
      damage_ = 0;
      return fail(gone());
    }
    return {};
  }

  int fd() const { return ConnectionNumber(held_->display); }
  bool lost() const { return connection_.lost(); }
  // The server hung up, seen on the socket before Xlib reads from it (see Connection::abandon).
  bool hung_up() {
    if (!gone_) {
      char byte;
      const ssize_t n = ::recv(fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      gone_ = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
    return gone_;
  }
  // Sends what is buffered; true when nothing is left to handle before sleeping on the socket.
  // Flushing also reads whatever the server sent meanwhile into Xlib's queue, where a poll on
  // the socket cannot see it: an event that came just after handle_events would wait forever.
  bool flush_idle() {
    XFlush(held_->display);
    return XQLength(held_->display) == 0;
  }

  // Takes the events that arrived; `changed` is set when the picture may differ. Answers the
  // reason the stream must stop.
  std::optional<std::string> handle_events(bool& changed) {
    Display* d = held_->display;
    if (hung_up()) return "the X display was lost";
    while (!lost() && XPending(d) > 0 && !lost()) {
      XEvent event{};
      XNextEvent(d, &event);
      if (lost()) break;
      if (event.type == damage_event_ + XDamageNotify) {
        changed = true;
        continue;
      }
      if (filter_.kind != ContentFilter::Kind::Window) continue;
      switch (event.type) {
        case DestroyNotify:
          if (event.xdestroywindow.window == frame_ || event.xdestroywindow.window == client_) {
            return "window " + std::to_string(filter_.id) + " was closed";
          }
          break;
        case ConfigureNotify:
          if (event.xconfigure.window == frame_) {
            const auto& c = event.xconfigure;
            const bool resized =
                c.width + 2 * c.border_width != area_.width || c.height + 2 * c.border_width != area_.height;
            area_ = IntRect{c.x, c.y, c.width + 2 * c.border_width, c.height + 2 * c.border_width};
            if (resized) name_pixmap();  // the old pixmap keeps the old size and contents
            changed = true;
          }
          break;
        case MapNotify:
          if (event.xmap.window == frame_) {
            viewable_ = true;
            name_pixmap();  // a mapped window gets new storage
            changed = true;
          }
          break;
        case UnmapNotify:
          if (event.xunmap.window == frame_) viewable_ = false;
          break;
        default: break;
      }
    }
    if (lost()) return "the X display was lost";
    return std::nullopt;
  }

  // Forgets the changes so far: what changes from here on comes in a new event.
  void clear_damage() {
    if (damage_) XDamageSubtract(held_->display, damage_, None, None);
  }

  // The picture as it is now, converted for the encoder; nothing when it cannot be read now.
  ImageBuffer grab() {
    Display* d = held_->display;
    if (!viewable_) return nullptr;
    IntRect read;
    Drawable source = held_->root;
    if (filter_.kind == ContentFilter::Kind::Display) {
      const int screen = DefaultScreen(d);
      read = clip(area_, DisplayWidth(d, screen), DisplayHeight(d, screen));
    } else {
      if (!pixmap_) return nullptr;
      source = pixmap_;
      read = IntRect{0, 0, area_.width, area_.height};
    }
    const auto image = read_image(d, &segment_, source, visual_, depth_, read);
    if (!image || !usual_layout(image.get())) return nullptr;
    auto* pixels = reinterpret_cast<std::uint8_t*>(image->data);
    if (config_.shows_cursor) {
      const IntRect on_screen = filter_.kind == ContentFilter::Kind::Display ? read : area_;
      draw_cursor(d, on_screen, pixels, image->width, image->height, image->bytes_per_line);
    }
    return converter_->convert(pixels, image->width, image->height, image->bytes_per_line, config_.width,
                               config_.height);
  }

 private:
  std::string gone() const {
    return (filter_.kind == ContentFilter::Kind::Window ? "window " : "display ") + std::to_string(filter_.id) +
           " is gone";
  }

  Result<void> open_window() {
    Display* d = held_->display;
    int event_base = 0, error_base = 0, major = 0, minor = 2;
    if (!XCompositeQueryExtension(d, &event_base, &error_base) || !XCompositeQueryVersion(d, &major, &minor) ||
        (major == 0 && minor < 2)) {
      return fail("the X server cannot keep a window's picture (no Composite extension)");
    }
    const auto w = describe(*held_, filter_.id, window_manager_running(*held_));
    if (!w) return fail(gone());
    client_ = w->client;
    frame_ = w->frame;
    ErrorTrap trap(d);
    // Kept off screen by the server whatever covers it; the screen looks the same as before.
    XCompositeRedirectWindow(d, frame_, CompositeRedirectAutomatic);
    redirected_ = true;
    XSelectInput(d, frame_, StructureNotifyMask);
    if (client_ != frame_) XSelectInput(d, client_, StructureNotifyMask);
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(d, frame_, &attributes) || trap.failed()) return fail(gone());
    visual_ = attributes.visual;
    depth_ = attributes.depth;
    area_ = IntRect{attributes.x, attributes.y, attributes.width + 2 * attributes.border_width,
                    attributes.height + 2 * attributes.border_width};
    viewable_ = attributes.map_state == IsViewable;
    if (viewable_) name_pixmap();
    return {};
  }

  void name_pixmap() {
    Display* d = held_->display;
    ErrorTrap trap(d);
    if (pixmap_) XFreePixmap(d, pixmap_);
    pixmap_ = XCompositeNameWindowPixmap(d, frame_);
    if (trap.failed()) pixmap_ = 0;
  }

  void close() {
    if (!held_) return;
    Display* d = held_->display;
    if (gone_ || lost()) {
      segment_.forget();
      if (gone_) connection_.abandon();
    } else {
      ErrorTrap trap(d);  // the window may be gone
      if (damage_) XDamageDestroy(d, damage_);
      if (pixmap_) XFreePixmap(d, pixmap_);
      if (redirected_) XCompositeUnredirectWindow(d, frame_, CompositeRedirectAutomatic);
      segment_.release();
      trap.failed();
    }
    held_.reset();
  }

  ContentFilter filter_;
  StreamConfiguration config_;
  std::unique_ptr<PictureConverter> converter_;
  Connection connection_;
  std::optional<Connection::Held> held_;
  SharedSegment segment_;
  int damage_event_ = 0;
  Damage damage_ = 0;
  Window client_ = 0, frame_ = 0;
  Pixmap pixmap_ = 0;
  bool redirected_ = false;
  bool viewable_ = false;
  bool gone_ = false;
  Visual* visual_ = nullptr;
  int depth_ = 24;
  IntRect area_;  // root coordinates
};

class X11CaptureStream final : public CaptureStream, public std::enable_shared_from_this<X11CaptureStream> {
 public:
  X11CaptureStream(const ContentFilter& filter, const StreamConfiguration& config,
                   std::shared_ptr<CaptureDelegate> delegate)
      : filter_(filter), config_(config), delegate_(std::move(delegate)) {
    holds_->wakeup = wakeup_;
  }
  ~X11CaptureStream() override { (void)stop_capture(); }

  Result<void> add_stream_output(std::shared_ptr<CaptureOutput> output, OutputType type,
                                 std::shared_ptr<SerialQueue> queue) override {
    if (!output || !queue) return fail("no output to add");
    std::lock_guard hold(mutex_);
    if (started_) return fail("the capture is running");
    outputs_.push_back({std::move(output), type, std::move(queue)});
    return {};
  }

  Result<void> start_capture() override {
    std::lock_guard hold(mutex_);
    if (started_) return fail("the capture was started already");
    started_ = true;
    std::promise<Result<void>> started;
    auto result = started.get_future();
    thread_ = threads::spawn("cast-capture", [this, &started] { run(started); });
    Result<void> status = result.get();
    if (!status) thread_.join();
    return status;
  }

  Result<void> stop_capture() override {
    stopping_ = true;
    wakeup_->wake();
    std::lock_guard hold(mutex_);
    if (thread_.joinable()) thread_.join();
    return {};
  }

 private:
  struct Output {
    std::shared_ptr<CaptureOutput> output;
    OutputType type;
    std::shared_ptr<SerialQueue> queue;
  };

  void run(std::promise<Result<void>>& started) {
    Capturer capturer(filter_, config_);
    if (auto opened = capturer.open(); !opened) return started.set_value(opened);
    started.set_value({});
    const auto interval = interval_of(config_.minimum_frame_interval);
    const std::int64_t depth = std::max<std::int64_t>(config_.queue_depth, 1);
    bool changed = true;  // the first sample is taken at once
    auto next = SteadyClock::now();
    std::optional<std::string> failure;
    while (!stopping_) {
      if ((failure = capturer.handle_events(changed))) break;
      const auto now = SteadyClock::now();
      const bool room = holds_->count.load() < depth;
      if (changed && room && now >= next) {
        changed = false;
        capturer.clear_damage();
        if (auto picture = capturer.grab()) {
          deliver(std::move(picture), now);
          // Pictures are due on the interval's grid, so that waking late does not slow the rate;
          // after a pause the grid starts again from this picture.
          next += interval;
          if (next <= now) next = now + interval;
        }
        continue;
      }
      // Sleeps until the interval ends, something changes, the stream stops or a picture is let go.
      if (!capturer.flush_idle()) continue;
      pollfd fds[2] = {{capturer.fd(), POLLIN, 0}, {wakeup_->fd.get(), POLLIN, 0}};
      timespec wait{};
      timespec* timeout = nullptr;
      if (changed && room) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(next - now).count();
        wait.tv_sec = left / 1'000'000'000;
        wait.tv_nsec = left % 1'000'000'000;
        timeout = &wait;
      }
      ::ppoll(fds, 2, timeout, nullptr);
      if (fds[1].revents & POLLIN) wakeup_->clear();
    }
    if (failure && !stopping_ && delegate_) delegate_->did_stop_with_error(*this, *failure);
  }

  void deliver(ImageBuffer picture, SteadyClock::time_point at) {
    ++holds_->count;
    const auto* raw = picture.get();
    ImageBuffer held(raw, [picture = std::move(picture), holds = holds_](const platform::Picture*) mutable {
      picture.reset();
      --holds->count;
      holds->wakeup->wake();
    });
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    const ScreenSample sample{std::move(held), MediaTime::make(ns, 1'000'000'000)};
    for (const auto& o : outputs_) {
      if (o.type != OutputType::Screen) continue;
      o.queue->async([stream = weak_from_this(), output = o.output, sample] {
        if (auto self = stream.lock()) output->did_output_sample_buffer(*self, sample, OutputType::Screen);
      });
    }
  }

  const ContentFilter filter_;
  const StreamConfiguration config_;
  const std::shared_ptr<CaptureDelegate> delegate_;
  std::mutex mutex_;
  std::vector<Output> outputs_;  // fixed once started
  bool started_ = false;
  std::atomic<bool> stopping_ = false;
  std::shared_ptr<Wakeup> wakeup_ = std::make_shared<Wakeup>();
  std::shared_ptr<Holds> holds_ = std::make_shared<Holds>();
  std::thread thread_;
};

}  // namespace

std::shared_ptr<CaptureStream> X11CaptureStreams::make_stream(const ContentFilter& filter,
                                                              const StreamConfiguration& config,
                                                              std::shared_ptr<CaptureDelegate> delegate) {
  return std::make_shared<X11CaptureStream>(filter, config, std::move(delegate));
}

}  // namespace helper::platform::x11

namespace helper::platform {

CaptureStreams& system_capture_streams() {
  static auto* streams = new x11::X11CaptureStreams;  // threads may still use it at exit
  return *streams;
}

}  // namespace helper::platform
