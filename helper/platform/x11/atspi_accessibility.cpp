// The element trees of applications, read from the accessibility bus (AT-SPI) with plain calls on
// the bus connection the accessibility check keeps, or on the application's own connection where it
// offers one: no cache kept between requests and no event handling, so every read is what the
// application says now, and an application that stops answering costs one call. A snapshot's walk
// reads no more of an application than the walk keeps: an element's many children one by one, as
// many as it may still visit. What it will ask is asked ahead of it, many calls in flight
// together (as many as the application answers quickly), and the walk's calls are answered from
// their replies. An application whose window a walk found small (a thousand elements or so,
// counting those its limits left out) is joined over its own connection and read from one picture
// of its roles, names, descriptions, states, interfaces and children that its cache interface
// gives in one call, taken as the walk starts and dropped when it ends.
// A larger one, or one not read yet, is asked for neither: both make it go through every element
// it has, in a time that grows with its size (GTK 3: with the square of a container's length).
//
// One table maps what AT-SPI offers to the names the helper reads:
//  - roles ("push button" → "AXButton", "text" → "AXTextField" or, multi-line, "AXTextArea",
//    "password text" → "AXTextField" with the subrole "AXSecureTextField", "frame" → "AXWindow",
//    "page tab" → "AXTab", …; a role outside the table becomes "AX" and its words run together);
//  - names: the name is "AXTitle", the description both "AXDescription" and "AXHelp", the
//    "placeholder-text" attribute "AXPlaceholderValue";
//  - states: enabled and sensitive → "AXEnabled", focused → "AXFocused", selected (checked, for
//    radio buttons) → "AXSelected", expanded (when expandable) → "AXExpanded";
//  - values: a text's characters, checked as 1 or 0, or the value interface's number;
//  - actions: "click", "press", "toggle", "jump" → "AXPress", "activate" → "AXConfirm",
//    "showmenu", "show-menu", "popup", "menu" → "AXShowMenu", "increment" and "decrement" →
//    "AXIncrement", "AXDecrement"; a window also offers "AXRaise", done by the desktop layer.
// Elements are the same when they have the same bus name and object path. Every call to an
// application is limited as its caller's patience says (AxPatience); one that runs out answers
// TimedOut. A snapshot's read is bounded as a whole besides: it ends once the application has
// answered nothing for the per-call limit, or at the read's deadline: no call waits past either,
// none is made once one has passed, and calls made ahead are abandoned then, so that an
// application that stops answering costs the read one limit, however many calls were still to
// make. A top-level window's
// position and size are those of its X frame (the window listing's frame), found by owner and
// geometry, so that frames are compared like with like: toolkits differ in whether they count the
// window manager's decorations.
// The library only for its role numbers and names, opened for a name outside the table.
#include <atspi/atspi.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "common/seam.h"
#include "common/thread.h"
#include "helper/platform/x11/atspi_picture.h"
#include "helper/platform/x11/dbus_wire.h"
#include "helper/platform/x11/gio_functions.h"
#include "helper/platform/x11/x11_desktop.h"

namespace helper::platform::x11 {
namespace {

// The one call that reads a whole application for a snapshot may take longer than a plain read.
constexpr int kPictureLimitMs = 1000;
// A picture holding more elements than this costs the application more than reading what a
// snapshot keeps element by element: such an application is read element by element.
constexpr std::size_t kPictureItemsMax = 2048;
// A window that a walk found to have at most this many elements (read, or counted among the
// children its limits left out) belongs to an application small enough to be read from its
// picture. What the walk counted is a floor of the window's size (the children it left out may
// have children of their own): half the picture's bound leaves room for them.
constexpr std::size_t kSmallWindowSeen = kPictureItemsMax / 2;
constexpr std::size_t kMaxChildrenRead = 1024;
// An element with more children than this is asked for them one by one, only as many as the
// reader needs: toolkits may take time that grows with the square of a list's length to answer
// it whole (GTK 3 does for a container's children), and some containers hold tens of thousands.
constexpr std::int32_t kListedChildrenMax = 64;
// Elements looked at for an application's focused element.
constexpr std::size_t kMaxFocusSearch = 600;
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
// Calls made ahead of a walk that may be in flight at once: enough to keep the application busy,
// few enough that none waits behind so many others that it runs out of its time. A walk starts
// with the first number and moves up to the second while the application answers each call
// within a tenth of the limit; see Bus::read_ahead.
constexpr int kCallsInFlightFirst = 16;
constexpr int kCallsInFlight = 128;
// How often a snapshot's read made ahead looks at the time, to end when its application stopped
// answering or its deadline passed.
constexpr guint kLookAtTimeMs = 50;
// The end offset of a text that stands for its end, so that the whole text is one call.
constexpr gint32 kToTheEnd = -1;
// A walk reads at most this many elements, this deep, and this many children of each: the
// snapshot's limits, which bound what is read ahead for it.
constexpr std::size_t kMaxWalked = 512;
constexpr int kMaxWalkDepth = 48;
constexpr std::size_t kMaxWalkChildren = 256;
// The walk reads many children this many at a time.
constexpr std::size_t kChildSlice = 16;

// The longest a snapshot's whole read takes: kSnapshotReadLimit, which tests shorten.
seam::Slot<std::chrono::milliseconds>& snapshot_read_limit() {
  static auto& slot = *new seam::Slot<std::chrono::milliseconds>(kSnapshotReadLimit);
  return slot;
}

AxError verdict(const Gio& gio, const GError* error) {
  const GQuark io = gio.g_io_error_quark(), dbus = gio.g_dbus_error_quark();
  const bool late =
      error &&
      (g_error_matches(error, io, G_IO_ERROR_TIMED_OUT) || g_error_matches(error, dbus, G_DBUS_ERROR_NO_REPLY) ||
       g_error_matches(error, dbus, G_DBUS_ERROR_TIMEOUT) || g_error_matches(error, dbus, G_DBUS_ERROR_TIMED_OUT));
  return late ? AxError::TimedOut : AxError::Failed;
}

// The same for an error reply's name.
AxError verdict_of_name(const char* name) {
  const std::string_view n = name ? name : "";
  const bool late = n == "org.freedesktop.DBus.Error.NoReply" || n == "org.freedesktop.DBus.Error.Timeout" ||
                    n == "org.freedesktop.DBus.Error.TimedOut";
  return late ? AxError::TimedOut : AxError::Failed;
}

// The name the library gives a role, as words ("push button"); empty when it has none.
std::string role_words(AtspiRole role) {
  struct Atspi {
    VH_SHARED_FUNCTION(atspi_role_get_name)
  };
  static const Atspi* const atspi =
      SharedLibraries::open_table<Atspi>({"libatspi.so.0"}, [](const SharedLibraries& libraries, Atspi& table) {
        return true VH_BIND_SHARED_FUNCTION(atspi_role_get_name);
      }).release();
  if (!atspi) return "";
  gchar* words = atspi->atspi_role_get_name(role);
  std::string text = words ? words : "";
  g_free(words);
  return text;
}

class Bus;

// A call made ahead of a walk: its target and arguments as the walk will make it, and what to ask
// next once its reply is in.
struct AheadQueue;
struct Ahead {
  Ref ref;
  const char* interface;
  const char* method;
  GVariant* params;  // floating, as for a plain call
  const char* reply_type;
  void (*then)(const Ahead& asked, const Variant& reply, AheadQueue& next) = nullptr;
  // What `then` needs to know of the element besides the reply: its depth in the walk, its role.
  int depth = 0;
  AtspiRole role = ATSPI_ROLE_INVALID;
  const Picture* picture = nullptr;  // the walk's, when it has one
  // A child asked for by its index: its index, the number of children, and the slice it belongs
  // to, whose children are asked for in their order once all of it is in.
  std::size_t index = 0, count = 0;
  std::shared_ptr<struct Slice> slice;
};
struct Slice {
  std::size_t first = 0;
  std::vector<std::optional<Ref>> children;
  std::size_t answered = 0;
};
// The calls still to make, and how many elements they were asked for so far.
struct AheadQueue {
  std::deque<Ahead> calls;
  std::size_t elements = 0;
  // Children whose number is known and whose list is asked for, not yet asked for themselves: a
  // long list's next slice leaves room for them, or it would ask for more elements than the walk
  // keeps.
  std::size_t promised = 0;
};

class Bus {
 public:
  // A bus was reached, so GIO is there. Each call waits up to `limit` for its answer.
  Bus(GDBusConnection* connection, std::chrono::milliseconds limit)
      : gio_(*gio()), c_(connection), limit_ms_(static_cast<int>(limit.count())) {}
  ~Bus() {
    gio_.g_object_unref(c_);
    if (peer_) gio_.g_object_unref(peer_);
  }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // From now until `deadline`, the bus reads for one snapshot: no call waits past the deadline,
  // nor past the per-call limit after the application's last answer. None when that read ended.
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    deadline_ = deadline;
    last_answer_ = std::chrono::steady_clock::now();
  }
  // How long a call made now may wait for its answer: the per-call limit, or, within a snapshot's
  // read, what is left of it since the application's last answer or of the read's deadline when
  // that is less; 0 once either has passed.
  int wait_ms() const {
    if (!deadline_) return limit_ms_;
    const auto now = std::chrono::steady_clock::now();
    const auto end = std::min(*deadline_, last_answer_ + std::chrono::milliseconds(limit_ms_));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
    return static_cast<int>(std::clamp<long long>(left, 0, limit_ms_));
  }
  // The application said something: a reply or an error.
  void answered() { last_answer_ = std::chrono::steady_clock::now(); }

  AxResult<Variant> call(const Ref& ref, const char* interface, const char* method, GVariant* params,
                         const char* reply_type) {
    // Within a walk, a call made before (ahead of it, or by it) is answered from its reply.
    std::string key;
    if (walking) {
      key = call_key(ref, interface, method, params);
      if (const auto known = ahead_.find(key); known != ahead_.end()) {
        if (params) g_variant_unref(g_variant_ref_sink(params));  // the call would have taken it
        if (!known->second) return std::unexpected(AxError::Failed);
        return Variant(g_variant_ref(known->second->v));
      }
    }
    const int wait = wait_ms();
    if (wait <= 0) {
      if (params) g_variant_unref(g_variant_ref_sink(params));  // the call would have taken it
      return std::unexpected(AxError::TimedOut);
    }
    if (Wire* wire = wire_for(ref.bus)) {
      auto reply =
          wire_call(*wire, wire_destination(ref.bus), ref.path.c_str(), interface, method, params, reply_type, wait);
      if (walking && reply) ahead_.insert_or_assign(std::move(key), Variant(g_variant_ref(reply->v)));
      if (walking && !reply && reply.error() == AxError::Failed) ahead_.emplace(std::move(key), std::nullopt);
      return reply;
    }
    GError* error = nullptr;
    const Route to = route(ref.bus);
    GVariant* reply = gio_.g_dbus_connection_call_sync(to.connection, to.name, ref.path.c_str(), interface, method,
                                                       params, G_VARIANT_TYPE(reply_type),
                                                       G_DBUS_CALL_FLAGS_NO_AUTO_START, wait, nullptr, &error);
    if (reply || verdict(gio_, error) == AxError::Failed) answered();
    if (!reply) {
      const AxError kind = verdict(gio_, error);
      if (error) g_error_free(error);
      if (walking && kind == AxError::Failed) ahead_.emplace(std::move(key), std::nullopt);
      return std::unexpected(kind);
    }
    if (walking) ahead_.insert_or_assign(std::move(key), Variant(g_variant_ref(reply)));
    return Variant(reply);
  }
  // Whether the calls of a walk's element were made ahead of it (its role was asked for).
  bool asked_ahead(const Ref& ref) const { return ahead_.contains(call_key(ref, kAccessible, "GetRole", nullptr)); }
  AxResult<Variant> property(const Ref& ref, const char* interface, const char* name) {
    // A walk asks for all of an interface's properties at once.
    if (walking) {
      GVariant* params = g_variant_ref_sink(g_variant_new("(s)", interface));
      const auto all = ahead_.find(call_key(ref, kProperties, "GetAll", params));
      g_variant_unref(params);
      if (all != ahead_.end() && all->second) {
        const Variant properties = all->second->child(0);
        if (GVariant* value = g_variant_lookup_value(properties.v, name, nullptr)) return Variant(value);
      }
    }
    auto reply = call(ref, kProperties, "Get", g_variant_new("(ss)", interface, name), "(v)");
    if (!reply) return std::unexpected(reply.error());
    return reply->child(0).unboxed();
  }
  // From now on, calls go over `wire`: those to the application `name` alone when it is the
  // application's own connection (`peer`), every call when it is the bus.
  void use_wire(std::string name, std::shared_ptr<Wire> wire, bool peer) {
    wire_name_ = std::move(name);
    wire_ = std::move(wire);
    wire_is_peer_ = peer;
  }
  // From now on, calls to the application `name` go over `peer`, its own connection.
  void use_peer(std::string name, GDBusConnection* peer) {
    if (peer_) gio_.g_object_unref(peer_);
    peer_name_ = std::move(name);
    // In parentheses: GObject's header has a macro of the same name.
    peer_ = static_cast<GDBusConnection*>((gio_.g_object_ref)(peer));
  }
  // The picture that elements of this bus read while a walk lasts; null outside one.
  std::shared_ptr<const Picture> picture;
  // One reading of the application's cache, in one call; nothing when it has none or it fails.
  std::shared_ptr<const Picture> take_picture(const std::string& bus_name);

  AxResult<std::uint32_t> pid_of(const std::string& bus_name) {
    auto reply = call(Ref{"org.freedesktop.DBus", "/org/freedesktop/DBus"}, "org.freedesktop.DBus",
                      "GetConnectionUnixProcessID", g_variant_new("(s)", bus_name.c_str()), "(u)");
    if (!reply) return std::unexpected(reply.error());
    return g_variant_get_uint32(reply->child(0).v);
  }

  // Makes the calls, several at once, and keeps their replies until forget_ahead():
  // a call made meanwhile with the same target and arguments is answered from them. An error
  // reply is kept as a failure; a call that ran out of time is not kept, so that the caller asks
  // again itself, within its own limit.
  void read_ahead(AheadQueue calls);
  void forget_ahead() { ahead_.clear(); }
  // While a walk lasts: its replies are kept.
  bool walking = false;
  int limit_ms() const { return limit_ms_; }
  // What is known of the application this bus reads, shared with the accessibility layer.
  std::shared_ptr<AppRecord> record;

 private:
  // The connection a call to `bus_name` goes over, and the destination it names there (none on
  // an application's own connection, where there is only the application).
  struct Route {
    GDBusConnection* connection;
    const char* name;
  };
  Route route(const std::string& bus_name) const {
    if (peer_ && bus_name == peer_name_) return {peer_, nullptr};
    return {c_, bus_name.c_str()};
  }
  Wire* wire_for(const std::string& bus_name) const {
    if (!wire_ || wire_->closed()) return nullptr;
    return !wire_is_peer_ || bus_name == wire_name_ ? wire_.get() : nullptr;
  }
  const char* wire_destination(const std::string& bus_name) const { return wire_is_peer_ ? nullptr : bus_name.c_str(); }
  // The reply to a call over `wire` as a plain call answers it; `reply_type` null takes any.
  AxResult<Variant> wire_call(Wire& wire, const char* destination, const char* path, const char* interface,
                              const char* method, GVariant* params, const char* reply_type, int wait);
  AxResult<Variant> wire_reply(GDBusMessage* message, const char* reply_type);
  void read_ahead_on_wire(AheadQueue& queue);
  struct InFlight;
  static void on_reply(GObject*, GAsyncResult* result, gpointer data);
  static std::string call_key(const Ref& ref, const char* interface, const char* method, GVariant* params) {
    std::string key = ref.bus + ' ' + ref.path + ' ' + interface + '.' + method;
    if (params) {
      gchar* text = g_variant_print(params, FALSE);
      key += text;
      g_free(text);
    }
    return key;
  }

  const Gio& gio_;
  GDBusConnection* c_;
  int limit_ms_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::chrono::steady_clock::time_point last_answer_;
  std::string peer_name_;
  GDBusConnection* peer_ = nullptr;
  std::string wire_name_;
  std::shared_ptr<Wire> wire_;
  bool wire_is_peer_ = false;
  // Replies to calls made ahead, by call_key; nothing for an error reply.
  std::map<std::string, std::optional<Variant>> ahead_;
};

// How many calls a walk keeps in flight, and how many are.
struct Flight {
  int allowed = kCallsInFlightFirst;
  int count = 0;
};

struct Bus::InFlight {
  Bus& bus;
  GDBusConnection* connection;  // the one it went over
  Ahead asked;
  std::string key;
  AheadQueue& queue;
  Flight& flight;
  std::chrono::steady_clock::time_point sent;
  GCancellable* abandon;  // cancelled when the read's deadline passes
};

void Bus::on_reply(GObject*, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<InFlight> call(static_cast<InFlight*>(data));
  Bus& bus = call->bus;
  Flight& flight = call->flight;
  --flight.count;
  GError* error = nullptr;
  GVariant* reply = bus.gio_.g_dbus_connection_call_finish(call->connection, result, &error);
  // A call answered quickly lets one more go out at once; a slow one halves how many may, and one
  // that ran out of time leaves one: an application that answers slowly (a busy one, on a loaded
  // machine) is never sent more than it answers within the limit, which calls queued behind
  // others would run out of.
  const auto waited = std::chrono::steady_clock::now() - call->sent;
  const auto limit = std::chrono::milliseconds(bus.limit_ms_);
  if (!reply && verdict(bus.gio_, error) == AxError::TimedOut) {
    flight.allowed = 1;
  } else if (waited > limit / 5) {
    flight.allowed = std::max(flight.allowed / 2, 1);
  } else if (waited < limit / 10) {
    flight.allowed = std::min(flight.allowed + 1, kCallsInFlight);
  }
  const bool abandoned = bus.gio_.g_cancellable_is_cancelled(call->abandon);
  if (reply || (!abandoned && verdict(bus.gio_, error) == AxError::Failed)) bus.answered();
  if (!reply) {
    // An abandoned call is no answer: the walk's own call of it runs out of time as well.
    if (!abandoned && verdict(bus.gio_, error) == AxError::Failed) bus.ahead_.emplace(call->key, std::nullopt);
    if (error) g_error_free(error);
    return;
  }
  const auto kept = bus.ahead_.insert_or_assign(call->key, Variant(reply)).first;
  if (call->asked.then) call->asked.then(call->asked, *kept->second, call->queue);
}

AxResult<Variant> Bus::wire_reply(GDBusMessage* message, const char* reply_type) {
  if (gio_.g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_ERROR) {
    return std::unexpected(verdict_of_name(gio_.g_dbus_message_get_error_name(message)));
  }
  GVariant* body = gio_.g_dbus_message_get_body(message);
  Variant value(body ? g_variant_ref(body) : g_variant_ref_sink(g_variant_new_tuple(nullptr, 0)));
  if (reply_type && !g_variant_is_of_type(value.v, G_VARIANT_TYPE(reply_type))) return std::unexpected(AxError::Failed);
  return value;
}

AxResult<Variant> Bus::wire_call(Wire& wire, const char* destination, const char* path, const char* interface,
                                 const char* method, GVariant* params, const char* reply_type, int wait) {
  const std::uint32_t serial = wire.send(destination, path, interface, method, params);
  if (serial == 0) return std::unexpected(AxError::Failed);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    GDBusMessage* message = wire.receive(static_cast<int>(std::max<long long>(left.count(), 0)));
    if (!message) return std::unexpected(wire.closed() ? AxError::Failed : AxError::TimedOut);
    // Replies to calls given up on come late: they answer nothing now.
    if (gio_.g_dbus_message_get_reply_serial(message) != serial) {
      gio_.g_object_unref(message);
      continue;
    }
    auto reply = wire_reply(message, reply_type);
    gio_.g_object_unref(message);
    if (reply || reply.error() == AxError::Failed) answered();
    return reply;
  }
}

// As read_ahead, over the bus's own wire: the calls go out as the application answers, and each
// reply is read here as it comes.
void Bus::read_ahead_on_wire(AheadQueue& queue) {
  auto& calls = queue.calls;
  struct Flying {
    Ahead asked;
    std::string key;
    std::chrono::steady_clock::time_point sent;
  };
  std::map<std::uint32_t, Flying> flying;
  int allowed = kCallsInFlightFirst;
  const auto limit = std::chrono::milliseconds(limit_ms_);
  const auto drop = [](Ahead& call) {
    if (call.params) g_variant_unref(g_variant_ref_sink(call.params));
    call.params = nullptr;
  };
  while (!calls.empty() || !flying.empty()) {
    if (deadline_ && wait_ms() <= 0) {
      // Out of time: what was not asked yet never is, and the replies still to come answer nothing.
      for (auto& call : calls) drop(call);
      calls.clear();
      break;
    }
    while (static_cast<int>(flying.size()) < allowed && !calls.empty()) {
      Ahead next = std::move(calls.front());
      calls.pop_front();
      std::string key = call_key(next.ref, next.interface, next.method, next.params);
      Wire* wire = wire_for(next.ref.bus);
      if (!wire) {
        // Another connection's call (the owner's process, on an application's own one): made now.
        const bool was = walking;
        walking = true;
        auto reply = call(next.ref, next.interface, next.method, next.params, next.reply_type);
        walking = was;
        next.params = nullptr;
        if (reply && next.then) next.then(next, *reply, queue);
        continue;
      }
      const std::uint32_t serial =
          wire->send(wire_destination(next.ref.bus), next.ref.path.c_str(), next.interface, next.method, next.params);
      next.params = nullptr;  // the call took them
      if (serial == 0) {
        ahead_.emplace(std::move(key), std::nullopt);
        continue;
      }
      flying.emplace(serial, Flying{std::move(next), std::move(key), std::chrono::steady_clock::now()});
    }
    if (flying.empty()) continue;
    Wire* wire = wire_.get();
    GDBusMessage* message = wire->closed() ? nullptr : wire->receive(static_cast<int>(kLookAtTimeMs));
    const auto now = std::chrono::steady_clock::now();
    if (!message) {
      if (wire->closed()) {
        flying.clear();
        continue;
      }
      // A call that ran out of its own time is not kept: the walk asks again within its limit.
      std::erase_if(flying, [&](const auto& entry) {
        if (now - entry.second.sent < limit) return false;
        allowed = 1;
        return true;
      });
      continue;
    }
    const auto found = flying.find(gio_.g_dbus_message_get_reply_serial(message));
    if (found == flying.end()) {
      gio_.g_object_unref(message);
      continue;
    }
    Flying done = std::move(found->second);
    flying.erase(found);
    auto reply = wire_reply(message, done.asked.reply_type);
    gio_.g_object_unref(message);
    const auto waited = now - done.sent;
    if (!reply && reply.error() == AxError::TimedOut) {
      allowed = 1;
    } else if (waited > limit / 5) {
      allowed = std::max(allowed / 2, 1);
    } else if (waited < limit / 10) {
      allowed = std::min(allowed + 1, kCallsInFlight);
    }
    if (!reply) {
      if (reply.error() == AxError::Failed) {
        answered();
        ahead_.emplace(std::move(done.key), std::nullopt);
      }
      continue;
    }
    answered();
    const auto kept = ahead_.insert_or_assign(std::move(done.key), std::move(*reply)).first;
    if (done.asked.then) done.asked.then(done.asked, *kept->second, queue);
  }
}

void Bus::read_ahead(AheadQueue queue) {
  if (wire_ && !wire_->closed()) return read_ahead_on_wire(queue);
  auto& calls = queue.calls;
  // The replies come to a context of this thread's own, turned only here.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GCancellable* abandon = gio_.g_cancellable_new();
  // Wakes the loop now and then to look at the time, whatever is in flight.
  GSource* alarm = nullptr;
  if (deadline_) {
    alarm = g_timeout_source_new(kLookAtTimeMs);
    g_source_set_callback(
        alarm, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(alarm, context);
  }
  Flight flight;
  while (!calls.empty() || flight.count > 0) {
    if (deadline_ && wait_ms() <= 0) {
      // Out of time: what was not asked yet never is, and what is in flight ends at once.
      for (auto& call : calls) {
        if (call.params) g_variant_unref(g_variant_ref_sink(call.params));
      }
      calls.clear();
      if (!gio_.g_cancellable_is_cancelled(abandon)) gio_.g_cancellable_cancel(abandon);
    }
    while (flight.count < flight.allowed && !calls.empty()) {
      Ahead next = std::move(calls.front());
      calls.pop_front();
      std::string key = call_key(next.ref, next.interface, next.method, next.params);
      const Route to = route(next.ref.bus);
      auto* call = new InFlight{
          *this, to.connection, next, std::move(key), queue, flight, std::chrono::steady_clock::now(), abandon};
      call->asked.params = nullptr;  // the call takes them
      // Its own limit in full: while the application answers other calls, this one may wait.
      gio_.g_dbus_connection_call(to.connection, to.name, next.ref.path.c_str(), next.interface, next.method,
                                  next.params, G_VARIANT_TYPE(next.reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                  limit_ms_, abandon, &Bus::on_reply, call);
      ++flight.count;
    }
    if (!calls.empty() || flight.count > 0) g_main_context_iteration(context, TRUE);
  }
  if (alarm) {
    g_source_destroy(alarm);
    g_source_unref(alarm);
  }
  gio_.g_object_unref(abandon);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

std::shared_ptr<const Picture> Bus::take_picture(const std::string& bus_name) {
  GError* error = nullptr;
  const Route to = route(bus_name);
  const int wait = deadline_ ? wait_ms() : std::max(kPictureLimitMs, limit_ms_);
  if (wait <= 0) return nullptr;
  if (Wire* wire = wire_for(bus_name)) {
    auto whole = wire_call(*wire, wire_destination(bus_name), "/org/a11y/atspi/cache", "org.a11y.atspi.Cache",
                           "GetItems", nullptr, nullptr, wait);
    if (!whole || g_variant_n_children(whole->v) != 1) return nullptr;
    return read_picture(whole->child(0).v, bus_name);
  }
  GVariant* reply = gio_.g_dbus_connection_call_sync(to.connection, to.name, "/org/a11y/atspi/cache",
                                                     "org.a11y.atspi.Cache", "GetItems", nullptr, nullptr,
                                                     G_DBUS_CALL_FLAGS_NO_AUTO_START, wait, nullptr, &error);
  if (error) g_error_free(error);
  if (!reply) return nullptr;
  const Variant whole(reply);
  if (g_variant_n_children(whole.v) != 1) return nullptr;
  return read_picture(whole.child(0).v, bus_name);
}

bool is_window_role(AtspiRole role) {
  return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG ||
         role == ATSPI_ROLE_ALERT || role == ATSPI_ROLE_FILE_CHOOSER;
}
bool is_text_role(AtspiRole role) {
  return role == ATSPI_ROLE_TEXT || role == ATSPI_ROLE_ENTRY || role == ATSPI_ROLE_PASSWORD_TEXT;
}
bool is_checkable_role(AtspiRole role) {
  return role == ATSPI_ROLE_CHECK_BOX || role == ATSPI_ROLE_RADIO_BUTTON || role == ATSPI_ROLE_TOGGLE_BUTTON ||
         role == ATSPI_ROLE_CHECK_MENU_ITEM || role == ATSPI_ROLE_RADIO_MENU_ITEM;
}

// The number in a "(v)" reply that holds an int32; 0 for anything else.
gint32 boxed_int(const Variant& reply) {
  const Variant value = reply.child(0).unboxed();
  return g_variant_is_of_type(value.v, G_VARIANT_TYPE_INT32) ? g_variant_get_int32(value.v) : 0;
}
void ask_action_names(const Ahead& asked, const Variant& reply, AheadQueue& next) {
  for (gint32 i = 0; i < boxed_int(reply); ++i) {
    next.calls.push_back({asked.ref, "org.a11y.atspi.Action", "GetName", g_variant_new("(i)", i), "(s)"});
  }
}

// The calls the walk makes of an element of this role and these interfaces beyond its role,
// name, description, states, interfaces and children: its frame, its action names, its value or
// text, and its attributes when it has neither name nor description (`unnamed`).
void ask_reads(const Ref& ref, AtspiRole role, const std::vector<std::string>& interfaces, bool unnamed,
               AheadQueue& next) {
  const auto has = [&](std::string_view interface) {
    return std::find(interfaces.begin(), interfaces.end(), interface) != interfaces.end();
  };
  auto& calls = next.calls;
  if (has("org.a11y.atspi.Component")) {
    calls.push_back({ref, "org.a11y.atspi.Component", "GetExtents",
                     g_variant_new("(u)", static_cast<guint32>(ATSPI_COORD_TYPE_SCREEN)), "((iiii))"});
  }
  if (has("org.a11y.atspi.Action")) {
    calls.push_back({ref, kProperties, "Get", g_variant_new("(ss)", "org.a11y.atspi.Action", "NActions"), "(v)",
                     &ask_action_names});
  }
  if (unnamed) calls.push_back({ref, kAccessible, "GetAttributes", nullptr, "(a{ss})"});
  if (is_checkable_role(role)) {
    // Its value is a state.
  } else if (has("org.a11y.atspi.Value")) {
    calls.push_back({ref, kProperties, "Get", g_variant_new("(ss)", "org.a11y.atspi.Value", "CurrentValue"), "(v)"});
  } else if ((is_text_role(role) || role == ATSPI_ROLE_LABEL || role == ATSPI_ROLE_STATIC) &&
             has("org.a11y.atspi.Text")) {
    calls.push_back({ref, "org.a11y.atspi.Text", "GetText", g_variant_new("(ii)", 0, kToTheEnd), "(s)"});
  }
}

// The owner's process, which the frames of windows need.
Ahead owner_call(const std::string& bus) {
  return {Ref{"org.freedesktop.DBus", "/org/freedesktop/DBus"}, "org.freedesktop.DBus", "GetConnectionUnixProcessID",
          g_variant_new("(s)", bus.c_str()), "(u)"};
}

// Without a picture the walk reads every element from the application, and the calls are found
// as the replies come: an element's role, then its interfaces and the reads they call for; its
// name, description and number of children together (all the properties of the element), then its
// attributes when it has neither name nor description, and its children, whose own calls follow,
// in the walk's order and within its limits; its states.
void ask_element(const Ref& ref, int depth, AheadQueue& next);
void ask_pictured(const Picture& picture, const Ref& ref, int depth, AheadQueue& next);

// The calls of children found below `parent` (a call of the parent's, which carries its depth and
// the walk's picture), then `after`. They go ahead of every call still to make, so that the
// elements are asked for in the walk's own order (an element before its descendants, those before
// its later siblings) and those the walk's limits leave out are not asked for at all.
void ask_children_first(const Ahead& parent, const std::vector<Ref>& children, std::deque<Ahead> after,
                        AheadQueue& next) {
  AheadQueue first{{}, next.elements, next.promised};
  for (const Ref& child : children) {
    if (parent.picture) {
      ask_pictured(*parent.picture, child, parent.depth + 1, first);
    } else {
      ask_element(child, parent.depth + 1, first);
    }
  }
  next.elements = first.elements;
  next.promised = first.promised;
  std::move(after.begin(), after.end(), std::back_inserter(first.calls));
  std::move(next.calls.begin(), next.calls.end(), std::back_inserter(first.calls));
  next.calls = std::move(first.calls);
}
void ask_listed_children(const Ahead& asked, const Variant& reply, AheadQueue& next) {
  next.promised -= std::min(next.promised, asked.count);
  const Variant list = reply.child(0);
  std::vector<Ref> children;
  for (std::size_t i = 0; i < g_variant_n_children(list.v) && i < kMaxWalkChildren; ++i) {
    if (auto child = ref_of(list.child(i).v)) children.push_back(std::move(*child));
  }
  ask_children_first(asked, children, {}, next);
}
void ask_indexed_child(const Ahead& asked, const Variant& reply, AheadQueue& next);
// Many children are asked for by their indices, a slice at a time; the calls of its children, and
// then of the next slice while the walk may still visit more elements, once all of it is in.
std::deque<Ahead> indexed_children(const Ahead& element, std::size_t count, std::size_t first, const AheadQueue& next) {
  const std::size_t room = kMaxWalked - std::min(next.elements + next.promised, kMaxWalked);
  const std::size_t end = std::min({count, kMaxWalkChildren, first + std::min(room, kChildSlice)});
  std::deque<Ahead> calls;
  if (first >= end) return calls;
  Ahead call{element.ref, kAccessible, "GetChildAtIndex", nullptr, "((so))", &ask_indexed_child};
  call.depth = element.depth;
  call.picture = element.picture;
  call.count = count;
  call.slice = std::make_shared<Slice>();
  call.slice->first = first;
  call.slice->children.resize(end - first);
  for (std::size_t i = first; i < end; ++i) {
    call.params = g_variant_new("(i)", static_cast<gint32>(i));
    call.index = i;
    calls.push_back(call);
  }
  return calls;
}
void ask_indexed_child(const Ahead& asked, const Variant& reply, AheadQueue& next) {
  Slice& slice = *asked.slice;
  slice.children[asked.index - slice.first] = ref_of(reply.child(0).v);
  if (++slice.answered < slice.children.size()) return;
  std::vector<Ref> children;
  for (auto& child : slice.children) {
    if (child) children.push_back(std::move(*child));
  }
  const std::size_t end = slice.first + slice.children.size();
  // The next slice counts what this one adds.
  AheadQueue counted{{}, next.elements + children.size(), next.promised};
  ask_children_first(asked, children, indexed_children(asked, asked.count, end, counted), next);
}
// The calls the walk makes for the `count` children of `element` (a call of the element's, which
// carries its reference, depth and picture): their list when they are few; otherwise each child
// by its index, as many as the walk may still visit. Below its deepest level the walk reads only
// their number.
void ask_children_of(const Ahead& element, std::int32_t count, AheadQueue& next) {
  if (count <= 0 || element.depth >= kMaxWalkDepth) return;
  if (count > kListedChildrenMax) {
    auto slice = indexed_children(element, static_cast<std::size_t>(count), 0, next);
    std::move(slice.begin(), slice.end(), std::back_inserter(next.calls));
    return;
  }
  Ahead call{element.ref, kAccessible, "GetChildren", nullptr, "(a(so))", &ask_listed_children};
  call.depth = element.depth;
  call.picture = element.picture;
  call.count = static_cast<std::size_t>(count);
  next.promised += call.count;
  next.calls.push_back(std::move(call));
}
void ask_child_count(const Ahead& asked, const Variant& reply, AheadQueue& next) {
  ask_children_of(asked, boxed_int(reply), next);
}
Ahead child_count_call(const Ref& ref, int depth, const Picture* picture) {
  Ahead call{ref, kProperties, "Get", g_variant_new("(ss)", kAccessible, "ChildCount"), "(v)", &ask_child_count};
  call.depth = depth;
  call.picture = picture;
  return call;
}
// The element's name, description and number of children came in one reply: its attributes when
// it has neither name nor description, and its children.
void ask_after_properties(const Ahead& asked, const Variant& reply, AheadQueue& next) {
  const Variant properties = reply.child(0);
  const auto text = [&](const char* name) {
    const char* value = nullptr;
    return g_variant_lookup(properties.v, name, "&s", &value) && value && *value;
  };
  if (!text("Name") && !text("Description")) {
    next.calls.push_back({asked.ref, kAccessible, "GetAttributes", nullptr, "(a{ss})"});
  }
  gint32 count = 0;
  if (g_variant_lookup(properties.v, "ChildCount", "i", &count)) ask_children_of(asked, count, next);
}

void ask_interface_reads(const Ahead& asked, const Variant& reply, AheadQueue& next) {
  std::vector<std::string> interfaces;
  const Variant list = reply.child(0);
  for (std::size_t i = 0; i < g_variant_n_children(list.v); ++i) {
    interfaces.emplace_back(g_variant_get_string(list.child(i).v, nullptr));
  }
  ask_reads(asked.ref, asked.role, interfaces, false, next);  // the attributes follow the texts
}
void ask_interfaces(const Ahead& asked, const Variant& reply, AheadQueue& next) {
  Ahead interfaces{asked.ref, kAccessible, "GetInterfaces", nullptr, "(as)", &ask_interface_reads};
  interfaces.role = static_cast<AtspiRole>(g_variant_get_uint32(reply.child(0).v));
  next.calls.push_back(std::move(interfaces));
}
void ask_element(const Ref& ref, int depth, AheadQueue& next) {
  if (depth > kMaxWalkDepth || next.elements >= kMaxWalked) return;
  ++next.elements;
  auto& calls = next.calls;
  calls.push_back({ref, kAccessible, "GetRole", nullptr, "(u)", &ask_interfaces});
  Ahead properties{ref, kProperties, "GetAll", g_variant_new("(s)", kAccessible), "(a{sv})", &ask_after_properties};
  properties.depth = depth;
  calls.push_back(std::move(properties));
  calls.push_back({ref, kAccessible, "GetState", nullptr, "(au)"});
}

// Whether the walk takes an element's children from the picture: only when it holds all of them,
// each one known to it, in the application's order.
bool children_pictured(const Picture& picture, const PictureItem& item) {
  return item.ordered && item.child_count == static_cast<std::int32_t>(item.children.size()) &&
         std::all_of(item.children.begin(), item.children.end(),
                     [&](const std::string& path) { return picture.items.contains(path); });
}

// The calls a snapshot's walk makes of the elements below `root`, as the picture tells them: the
// elements are those it visits, in its order and within its limits, and the calls those that the
// element's reads make beyond the picture, with the same arguments. Where the picture cannot tell
// an element's children, the walk asks the application for them, and so are they asked ahead.
void ask_pictured(const Picture& picture, const Ref& ref, int depth, AheadQueue& next) {
  const auto found = ref.bus == picture.bus ? picture.items.find(ref.path) : picture.items.end();
  if (found == picture.items.end()) return ask_element(ref, depth, next);
  if (depth > kMaxWalkDepth || next.elements >= kMaxWalked) return;
  ++next.elements;
  const PictureItem& item = found->second;
  ask_reads(ref, item.role, item.interfaces, item.name.empty() && item.description.empty(), next);
  if (!children_pictured(picture, item)) {
    Ahead count = child_count_call(ref, depth, &picture);
    if (item.child_count < 0) {
      next.calls.push_back(std::move(count));
    } else {
      g_variant_unref(g_variant_ref_sink(count.params));  // the picture says it
      ask_children_of(count, item.child_count, next);
    }
    return;
  }
  for (std::size_t i = 0; i < item.children.size() && i < kMaxWalkChildren; ++i) {
    ask_pictured(picture, Ref{picture.bus, item.children[i]}, depth + 1, next);
  }
}

AheadQueue walk_calls(const Picture& picture, const Ref& root) {
  AheadQueue next;
  next.calls.push_back(owner_call(picture.bus));
  ask_pictured(picture, root, 0, next);
  return next;
}

struct RoleName {
  AtspiRole role;
  const char* name;
};
constexpr RoleName kRoles[] = {
    {ATSPI_ROLE_PUSH_BUTTON, "AXButton"},
    {ATSPI_ROLE_PUSH_BUTTON_MENU, "AXMenuButton"},
    {ATSPI_ROLE_TOGGLE_BUTTON, "AXCheckBox"},
    {ATSPI_ROLE_CHECK_BOX, "AXCheckBox"},
    {ATSPI_ROLE_TEXT, "AXTextField"},
    {ATSPI_ROLE_RADIO_BUTTON, "AXRadioButton"},
    {ATSPI_ROLE_ENTRY, "AXTextField"},
    {ATSPI_ROLE_PASSWORD_TEXT, "AXTextField"},
    {ATSPI_ROLE_FRAME, "AXWindow"},
    {ATSPI_ROLE_WINDOW, "AXWindow"},
    {ATSPI_ROLE_DIALOG, "AXWindow"},
    {ATSPI_ROLE_ALERT, "AXWindow"},
    {ATSPI_ROLE_FILE_CHOOSER, "AXWindow"},
    {ATSPI_ROLE_PAGE_TAB_LIST, "AXTabGroup"},
    {ATSPI_ROLE_PAGE_TAB, "AXTab"},
    {ATSPI_ROLE_LABEL, "AXStaticText"},
    {ATSPI_ROLE_STATIC, "AXStaticText"},
    {ATSPI_ROLE_PANEL, "AXGroup"},
    {ATSPI_ROLE_FILLER, "AXGroup"},
    {ATSPI_ROLE_SECTION, "AXGroup"},
    {ATSPI_ROLE_LINK, "AXLink"},
    {ATSPI_ROLE_IMAGE, "AXImage"},
    {ATSPI_ROLE_ICON, "AXImage"},
    {ATSPI_ROLE_MENU_BAR, "AXMenuBar"},
    {ATSPI_ROLE_MENU, "AXMenu"},
    {ATSPI_ROLE_MENU_ITEM, "AXMenuItem"},
    {ATSPI_ROLE_CHECK_MENU_ITEM, "AXMenuItem"},
    {ATSPI_ROLE_RADIO_MENU_ITEM, "AXMenuItem"},
    {ATSPI_ROLE_COMBO_BOX, "AXComboBox"},
    {ATSPI_ROLE_LIST, "AXList"},
    {ATSPI_ROLE_LIST_BOX, "AXList"},
    {ATSPI_ROLE_LIST_ITEM, "AXRow"},
    {ATSPI_ROLE_TABLE, "AXTable"},
    {ATSPI_ROLE_TREE_TABLE, "AXOutline"},
    {ATSPI_ROLE_TREE, "AXOutline"},
    {ATSPI_ROLE_TABLE_CELL, "AXCell"},
    {ATSPI_ROLE_TABLE_ROW, "AXRow"},
    {ATSPI_ROLE_SCROLL_PANE, "AXScrollArea"},
    {ATSPI_ROLE_SCROLL_BAR, "AXScrollBar"},
    {ATSPI_ROLE_SLIDER, "AXSlider"},
    {ATSPI_ROLE_SPIN_BUTTON, "AXIncrementor"},
    {ATSPI_ROLE_PROGRESS_BAR, "AXProgressIndicator"},
    {ATSPI_ROLE_TOOL_BAR, "AXToolbar"},
    {ATSPI_ROLE_DOCUMENT_WEB, "AXWebArea"},
    {ATSPI_ROLE_DOCUMENT_FRAME, "AXWebArea"},
    {ATSPI_ROLE_HEADING, "AXHeading"},
    {ATSPI_ROLE_APPLICATION, "AXApplication"},
    {ATSPI_ROLE_SEPARATOR, "AXSplitter"},
    {ATSPI_ROLE_STATUS_BAR, "AXGroup"},
};

struct ActionName {
  const char* atspi;
  const char* platform;
};
constexpr ActionName kActions[] = {
    {"click", "AXPress"},      {"press", "AXPress"},         {"toggle", "AXPress"},        {"jump", "AXPress"},
    {"activate", "AXConfirm"}, {"showmenu", "AXShowMenu"},   {"show-menu", "AXShowMenu"},  {"popup", "AXShowMenu"},
    {"menu", "AXShowMenu"},    {"increment", "AXIncrement"}, {"decrement", "AXDecrement"},
};

std::string platform_action(const std::string& atspi) {
  for (const auto& a : kActions) {
    if (atspi == a.atspi) return a.platform;
  }
  return atspi;
}

// "page tab list" → "AXPageTabList".
std::string role_from_words(const std::string& words) {
  std::string out = "AX";
  bool upper = true;
  for (const char c : words) {
    if (c == ' ' || c == '-' || c == '_') {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

class AtspiElement final : public AxElement {
 public:
  AtspiElement(std::shared_ptr<Bus> bus, Ref ref, Connection& connection)
      : bus_(std::move(bus)), ref_(std::move(ref)), connection_(connection) {}

  std::unique_ptr<AxPictureHold> hold_picture() override;
  AxResult<std::optional<AxValue>> attribute(std::string_view name) override;
  AxResult<AxChildren> children(std::size_t first, std::size_t max) override;
  AxResult<bool> settable(std::string_view name) override;
  AxResult<std::vector<std::string>> action_names() override;
  AxResult<void> perform(std::string_view action) override;
  AxResult<void> set_value(std::string_view attribute, const std::string& value) override;
  bool same_as(const AxElement& other) const override;

  const Ref& ref() const { return ref_; }
  AxResult<std::optional<Rect>> extents();
  AxResult<std::optional<Rect>> read_extents();
  AxResult<std::optional<AxElementPtr>> at_point(int x, int y);
  // A child the toolkit's own hit test passed over: a shown one over the point, or the selected
  // tab, whose page is what shows (a tab's own extents are only its label).
  std::optional<AxElementPtr> shown_child_at(int x, int y);

 private:
  AxResult<AtspiRole> role();
  AxResult<std::uint64_t> states();
  AxResult<bool> state(AtspiStateType type);
  AxResult<bool> has(const char* interface);
  AxResult<std::string> string_property(const char* interface, const char* name);
  AxResult<std::optional<AxValue>> value(AtspiRole role);
  // The first `max` children, however many there are.
  AxResult<std::vector<AxElementPtr>> first_children(std::size_t max);
  // In a walk, children whose calls were not made ahead of it are asked for now, together, with
  // what the walk reads below them, as far as `room` elements.
  void read_ahead_of(const std::vector<AxElementPtr>& children, std::size_t room);
  AxResult<std::optional<AxValue>> parent();
  AxResult<std::optional<AxValue>> focused_descendant();
  AxResult<std::vector<std::string>> raw_actions();
  // The X window of a top-level whose toolkit reports `reported` as its frame.
  std::optional<ClientWindow> x_window(const Rect& reported);
  AxElementPtr wrap(Ref ref) { return std::make_shared<AtspiElement>(bus_, std::move(ref), connection_); }
  // This element in the picture of a walk under way; null outside one.
  const PictureItem* pictured() const {
    const auto& picture = bus_->picture;
    if (!picture || picture->bus != ref_.bus) return nullptr;
    const auto it = picture->items.find(ref_.path);
    return it == picture->items.end() ? nullptr : &it->second;
  }

  std::shared_ptr<Bus> bus_;
  Ref ref_;
  Connection& connection_;
  std::optional<AtspiRole> role_;                       // read afresh for "AXRole" itself
  std::optional<std::vector<std::string>> interfaces_;  // an object's interfaces do not change
  // Within one walk the frame is read once for both "AXPosition" and "AXSize".
  std::weak_ptr<const Picture> extents_picture_;
  std::optional<AxResult<std::optional<Rect>>> extents_;
};

class PictureHold final : public AxPictureHold {
 public:
  explicit PictureHold(std::shared_ptr<Bus> bus) : bus_(std::move(bus)) {}
  ~PictureHold() override {
    bus_->picture.reset();
    bus_->walking = false;
    bus_->forget_ahead();
    bus_->set_deadline(std::nullopt);
  }
  // A walk that found a small window read an application small enough to be read whole, unless
  // its picture already said it is not.
  void walked(std::size_t seen) override {
    if (!bus_->record) return;
    const auto& picture = bus_->picture;
    bus_->record->small =
        seen > 0 && seen <= kSmallWindowSeen && (!picture || picture->items.size() <= kPictureItemsMax);
  }

 private:
  std::shared_ptr<Bus> bus_;
};

std::unique_ptr<AxPictureHold> AtspiElement::hold_picture() {
  auto hold = std::make_unique<PictureHold>(bus_);
  bus_->walking = true;
  // Only an application known to be small is asked for a picture of itself: the picture holds
  // every element it has, and a large one takes long to give it (GTK 3: 27 s for 50,000).
  const bool small = bus_->record && bus_->record->small;
  if (auto picture = small ? bus_->take_picture(ref_.bus) : nullptr; picture && picture->items.contains(ref_.path)) {
    bus_->picture = std::move(picture);
    bus_->read_ahead(walk_calls(*bus_->picture, ref_));
  } else {
    AheadQueue calls;
    calls.calls.push_back(owner_call(ref_.bus));
    ask_element(ref_, 0, calls);
    bus_->read_ahead(std::move(calls));
  }
  return hold;
}

AxResult<AtspiRole> AtspiElement::role() {
  if (const auto* item = pictured()) return item->role;
  if (role_) return *role_;
  auto reply = bus_->call(ref_, kAccessible, "GetRole", nullptr, "(u)");
  if (!reply) return std::unexpected(reply.error());
  role_ = static_cast<AtspiRole>(g_variant_get_uint32(reply->child(0).v));
  return *role_;
}

AxResult<std::uint64_t> AtspiElement::states() {
  if (const auto* item = pictured()) return item->states;
  auto reply = bus_->call(ref_, kAccessible, "GetState", nullptr, "(au)");
  if (!reply) return std::unexpected(reply.error());
  const Variant words = reply->child(0);
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < g_variant_n_children(words.v) && i < 2; ++i) {
    const Variant word = words.child(i);
    bits |= static_cast<std::uint64_t>(g_variant_get_uint32(word.v)) << (32 * i);
  }
  return bits;
}

AxResult<bool> AtspiElement::state(AtspiStateType type) {
  const auto bits = states();
  if (!bits) return std::unexpected(bits.error());
  return ((*bits >> static_cast<unsigned>(type)) & 1) != 0;
}

AxResult<bool> AtspiElement::has(const char* interface) {
  if (const auto* item = pictured(); item && !interfaces_) interfaces_ = item->interfaces;
  if (!interfaces_) {
    auto reply = bus_->call(ref_, kAccessible, "GetInterfaces", nullptr, "(as)");
    if (!reply) return std::unexpected(reply.error());
    std::vector<std::string> names;
    const Variant list = reply->child(0);
    for (std::size_t i = 0; i < g_variant_n_children(list.v); ++i) {
      names.push_back(g_variant_get_string(list.child(i).v, nullptr));
    }
    interfaces_ = std::move(names);
  }
  return std::find(interfaces_->begin(), interfaces_->end(), interface) != interfaces_->end();
}

AxResult<std::string> AtspiElement::string_property(const char* interface, const char* name) {
  if (const auto* item = pictured(); item && std::string_view(interface) == kAccessible) {
    if (std::string_view(name) == "Name") return item->name;
    if (std::string_view(name) == "Description") return item->description;
  }
  auto value = bus_->property(ref_, interface, name);
  if (!value) return std::unexpected(value.error());
  if (!g_variant_is_of_type(value->v, G_VARIANT_TYPE_STRING)) return std::string();
  return std::string(g_variant_get_string(value->v, nullptr));
}

AxResult<std::optional<Rect>> AtspiElement::extents() {
  const auto picture = pictured() ? bus_->picture : nullptr;
  if (picture && extents_ && extents_picture_.lock() == picture) return *extents_;
  auto read = read_extents();
  if (picture) {
    extents_picture_ = picture;
    extents_ = read;
  }
  return read;
}

AxResult<std::optional<Rect>> AtspiElement::read_extents() {
  const auto component = has("org.a11y.atspi.Component");
  if (!component) return std::unexpected(component.error());
  if (!*component) return std::optional<Rect>();
  auto reply = bus_->call(ref_, "org.a11y.atspi.Component", "GetExtents",
                          g_variant_new("(u)", static_cast<guint32>(ATSPI_COORD_TYPE_SCREEN)), "((iiii))");
  if (!reply) return std::unexpected(reply.error());
  gint32 x = 0, y = 0, w = 0, h = 0;
  g_variant_get(reply->v, "((iiii))", &x, &y, &w, &h);
  return std::optional<Rect>(Rect{double(x), double(y), double(w), double(h)});
}

AxResult<std::optional<AxElementPtr>> AtspiElement::at_point(int x, int y) {
  const auto component = has("org.a11y.atspi.Component");
  if (!component) return std::unexpected(component.error());
  if (!*component) return std::optional<AxElementPtr>();
  auto reply = bus_->call(ref_, "org.a11y.atspi.Component", "GetAccessibleAtPoint",
                          g_variant_new("(iiu)", x, y, static_cast<guint32>(ATSPI_COORD_TYPE_SCREEN)), "((so))");
  if (!reply) return std::unexpected(reply.error());
  const auto found = ref_of(reply->child(0).v);
  if (!found) return std::optional<AxElementPtr>();
  return std::optional<AxElementPtr>(wrap(*found));
}

std::optional<AxElementPtr> AtspiElement::shown_child_at(int x, int y) {
  auto kids = first_children(kMaxChildrenRead);
  if (!kids) return std::nullopt;
  std::optional<AxElementPtr> selected_tab;
  for (auto& kid : *kids) {
    auto& element = static_cast<AtspiElement&>(*kid);
    const auto bits = element.states();
    if (!bits || !((*bits >> ATSPI_STATE_SHOWING) & 1)) continue;
    const auto frame = element.extents();
    if (frame && *frame) {
      const Rect& f = **frame;
      if (x >= f.x && y >= f.y && x < f.x + f.width && y < f.y + f.height) return kid;
    }
    if (element.role().value_or(ATSPI_ROLE_INVALID) == ATSPI_ROLE_PAGE_TAB && ((*bits >> ATSPI_STATE_SELECTED) & 1)) {
      selected_tab = kid;
    }
  }
  return selected_tab;
}

// The X window of a top-level: the owner's window whose frame or client area lies within 3
// points of what the toolkit reports.
std::optional<ClientWindow> AtspiElement::x_window(const Rect& r) {
  const auto pid = bus_->pid_of(ref_.bus);
  if (!pid) return std::nullopt;
  auto x = connection_.hold();
  if (!x) return std::nullopt;
  const auto near = [](const Rect& a, const Rect& b) {
    return std::abs(a.x - b.x) < 3 && std::abs(a.y - b.y) < 3 && std::abs(a.width - b.width) < 3 &&
           std::abs(a.height - b.height) < 3;
  };
  for (const auto& w : client_windows(*x, false)) {
    if (w.pid != static_cast<std::int32_t>(*pid) || w.layer != kNormalLayer) continue;
    if (near(w.frame_rect, r)) return w;
    int cx = 0, cy = 0;
    Window child = 0;
    XWindowAttributes a{};
    ErrorTrap trap(x->display);
    if (!XGetWindowAttributes(x->display, w.client, &a)) continue;
    if (!XTranslateCoordinates(x->display, w.client, x->root, 0, 0, &cx, &cy, &child)) continue;
    if (near(Rect{double(cx), double(cy), double(a.width), double(a.height)}, r)) return w;
  }
  return std::nullopt;
}

AxResult<AxChildren> AtspiElement::children(std::size_t first, std::size_t max) {
  AxChildren out;
  const PictureItem* item = pictured();
  if (item && children_pictured(*bus_->picture, *item)) {
    out.count = item->children.size();
    for (std::size_t i = first; i < item->children.size() && i - first < max; ++i) {
      out.elements.push_back(wrap(Ref{ref_.bus, item->children[i]}));
    }
    return out;
  }
  std::int32_t count = item ? item->child_count : -1;
  if (count < 0) {
    auto reply = bus_->property(ref_, kAccessible, "ChildCount");
    if (!reply) return std::unexpected(reply.error());
    count = g_variant_is_of_type(reply->v, G_VARIANT_TYPE_INT32) ? g_variant_get_int32(reply->v) : 0;
  }
  out.count = static_cast<std::size_t>(std::max(count, 0));
  if (out.count == 0 || max == 0 || first >= out.count) return out;
  if (count <= kListedChildrenMax) {
    auto reply = bus_->call(ref_, kAccessible, "GetChildren", nullptr, "(a(so))");
    if (!reply) return std::unexpected(reply.error());
    const Variant list = reply->child(0);
    out.count = g_variant_n_children(list.v);  // the list is what the application has now
    for (std::size_t i = first; i < out.count && i - first < max; ++i) {
      const auto child = ref_of(list.child(i).v);
      out.elements.push_back(child ? wrap(*child) : nullptr);
    }
    read_ahead_of(out.elements, max);
    return out;
  }
  for (std::size_t i = first; i < out.count && i - first < max; ++i) {
    auto reply =
        bus_->call(ref_, kAccessible, "GetChildAtIndex", g_variant_new("(i)", static_cast<gint32>(i)), "((so))");
    if (!reply) return std::unexpected(reply.error());
    const auto child = ref_of(reply->child(0).v);
    out.elements.push_back(child ? wrap(*child) : nullptr);
  }
  read_ahead_of(out.elements, max);
  return out;
}

void AtspiElement::read_ahead_of(const std::vector<AxElementPtr>& children, std::size_t room) {
  if (!bus_->walking || children.empty() || !children.front()) return;
  if (bus_->asked_ahead(static_cast<const AtspiElement&>(*children.front()).ref_)) return;
  AheadQueue calls{{}, kMaxWalked - std::min(room, kMaxWalked)};
  for (const auto& child : children) {
    if (child) ask_element(static_cast<const AtspiElement&>(*child).ref_, 0, calls);
  }
  bus_->read_ahead(std::move(calls));
}

AxResult<std::vector<AxElementPtr>> AtspiElement::first_children(std::size_t max) {
  auto kids = children(0, max);
  if (!kids) return std::unexpected(kids.error());
  std::erase(kids->elements, nullptr);
  return std::move(kids->elements);
}

AxResult<std::optional<AxValue>> AtspiElement::parent() {
  auto value = bus_->property(ref_, kAccessible, "Parent");
  if (!value) return std::unexpected(value.error());
  if (!g_variant_is_of_type(value->v, G_VARIANT_TYPE("(so)"))) return std::optional<AxValue>();
  const auto parent = ref_of(value->v);
  // An application's parent is the desktop, which is no element of it.
  if (!parent || (parent->path == "/org/a11y/atspi/accessible/root" && parent->bus != ref_.bus)) {
    return std::optional<AxValue>();
  }
  return std::optional<AxValue>(wrap(*parent));
}

AxResult<std::optional<AxValue>> AtspiElement::value(AtspiRole r) {
  if (is_checkable_role(r)) {
    const auto checked = state(ATSPI_STATE_CHECKED);
    if (!checked) return std::unexpected(checked.error());
    return std::optional<AxValue>(*checked ? 1.0 : 0.0);
  }
  const auto value_iface = has("org.a11y.atspi.Value");
  if (!value_iface) return std::unexpected(value_iface.error());
  if (*value_iface) {
    auto current = bus_->property(ref_, "org.a11y.atspi.Value", "CurrentValue");
    if (!current) return std::unexpected(current.error());
    if (!g_variant_is_of_type(current->v, G_VARIANT_TYPE_DOUBLE)) return std::optional<AxValue>();
    return std::optional<AxValue>(g_variant_get_double(current->v));
  }
  if (!is_text_role(r) && r != ATSPI_ROLE_LABEL && r != ATSPI_ROLE_STATIC) return std::optional<AxValue>();
  const auto text_iface = has("org.a11y.atspi.Text");
  if (!text_iface) return std::unexpected(text_iface.error());
  if (!*text_iface) return std::optional<AxValue>();
  auto text = bus_->call(ref_, "org.a11y.atspi.Text", "GetText", g_variant_new("(ii)", 0, kToTheEnd), "(s)");
  if (!text) return std::unexpected(text.error());
  return std::optional<AxValue>(std::string(g_variant_get_string(text->child(0).v, nullptr)));
}

AxResult<std::optional<AxValue>> AtspiElement::attribute(std::string_view name) {
  if (name == "AXRole") role_.reset();
  const auto r = role();
  if (!r) return std::unexpected(r.error());
  const auto text_value = [](std::string text) {
    return text.empty() ? std::optional<AxValue>() : std::optional<AxValue>(std::move(text));
  };
  const auto flag = [&](AtspiStateType type) -> AxResult<std::optional<AxValue>> {
    const auto on = state(type);
    if (!on) return std::unexpected(on.error());
    return std::optional<AxValue>(*on);
  };

  if (name == "AXRole") {
    if (*r == ATSPI_ROLE_TEXT) {
      const auto multi = state(ATSPI_STATE_MULTI_LINE);
      if (!multi) return std::unexpected(multi.error());
      return std::optional<AxValue>(std::string(*multi ? "AXTextArea" : "AXTextField"));
    }
    for (const auto& entry : kRoles) {
      if (entry.role == *r) return std::optional<AxValue>(std::string(entry.name));
    }
    const std::string role_name = role_words(*r);
    return text_value(role_name.empty() ? std::string() : role_from_words(role_name));
  }
  if (name == "AXSubrole") {
    if (*r == ATSPI_ROLE_PASSWORD_TEXT) return std::optional<AxValue>(std::string("AXSecureTextField"));
    if (*r == ATSPI_ROLE_DIALOG || *r == ATSPI_ROLE_ALERT) return std::optional<AxValue>(std::string("AXDialog"));
    return std::optional<AxValue>();
  }
  if (name == "AXTitle" || name == "AXDescription" || name == "AXHelp") {
    auto text = string_property(kAccessible, name == "AXTitle" ? "Name" : "Description");
    if (!text) return std::unexpected(text.error());
    return text_value(std::move(*text));
  }
  if (name == "AXPlaceholderValue") {
    auto reply = bus_->call(ref_, kAccessible, "GetAttributes", nullptr, "(a{ss})");
    if (!reply) return std::unexpected(reply.error());
    const Variant map = reply->child(0);
    const gchar* placeholder = nullptr;
    std::string text;
    if (g_variant_lookup(map.v, "placeholder-text", "&s", &placeholder) && placeholder) text = placeholder;
    return text_value(std::move(text));
  }
  if (name == "AXValue") return value(*r);
  if (name == "AXEnabled") {
    const auto bits = states();
    if (!bits) return std::unexpected(bits.error());
    const bool enabled = (*bits >> ATSPI_STATE_ENABLED) & 1, sensitive = (*bits >> ATSPI_STATE_SENSITIVE) & 1;
    return std::optional<AxValue>(enabled && sensitive);
  }
  if (name == "AXFocused") return flag(ATSPI_STATE_FOCUSED);
  if (name == "AXSelected") {
    const bool radio = *r == ATSPI_ROLE_RADIO_BUTTON || *r == ATSPI_ROLE_RADIO_MENU_ITEM;
    return flag(radio ? ATSPI_STATE_CHECKED : ATSPI_STATE_SELECTED);
  }
  if (name == "AXExpanded") {
    const auto bits = states();
    if (!bits) return std::unexpected(bits.error());
    if (!((*bits >> ATSPI_STATE_EXPANDABLE) & 1)) return std::optional<AxValue>();
    return std::optional<AxValue>(((*bits >> ATSPI_STATE_EXPANDED) & 1) != 0);
  }
  if (name == "AXPosition" || name == "AXSize") {
    const auto reported = extents();
    if (!reported) return std::unexpected(reported.error());
    std::optional<Rect> frame = *reported;
    if (frame && is_window_role(*r)) {
      if (const auto w = x_window(*frame)) frame = w->frame_rect;
    }
    if (!frame) return std::optional<AxValue>();
    if (name == "AXPosition") return std::optional<AxValue>(Point{frame->x, frame->y});
    return std::optional<AxValue>(Size{frame->width, frame->height});
  }
  if (name == "AXChildren") {
    auto kids = first_children(kMaxChildrenRead);
    if (!kids) return std::unexpected(kids.error());
    if (kids->empty()) return std::optional<AxValue>();
    return std::optional<AxValue>(std::move(*kids));
  }
  if (name == "AXParent") return parent();
  if (name == "AXFocusedUIElement") return focused_descendant();
  if (name == "AXWindows" || name == "AXFocusedWindow") {
    auto kids = first_children(kMaxChildrenRead);
    if (!kids) return std::unexpected(kids.error());
    std::vector<AxElementPtr> windows;
    for (auto& kid : *kids) {
      auto& element = static_cast<AtspiElement&>(*kid);
      const auto kid_role = element.role();
      if (!kid_role || !is_window_role(*kid_role)) continue;
      if (name == "AXFocusedWindow") {
        if (element.state(ATSPI_STATE_ACTIVE).value_or(false)) return std::optional<AxValue>(kid);
        continue;
      }
      windows.push_back(kid);
    }
    if (name == "AXFocusedWindow") return std::optional<AxValue>();
    return std::optional<AxValue>(std::move(windows));
  }
  return std::optional<AxValue>();
}

// AT-SPI has no call for an application's focused element: it is searched for, breadth first,
// in the active window's shown elements, with a bound so a huge tree costs a known number of calls.
AxResult<std::optional<AxValue>> AtspiElement::focused_descendant() {
  auto window = attribute("AXFocusedWindow");
  if (!window) return std::unexpected(window.error());
  if (!*window) return std::optional<AxValue>();
  const auto* start = std::get_if<AxElementPtr>(&**window);
  if (!start || !*start) return std::optional<AxValue>();
  std::deque<AxElementPtr> queue{*start};
  for (std::size_t visited = 0; !queue.empty() && visited < kMaxFocusSearch; ++visited) {
    auto element = std::move(queue.front());
    queue.pop_front();
    auto& e = static_cast<AtspiElement&>(*element);
    if (e.state(ATSPI_STATE_FOCUSED).value_or(false)) return std::optional<AxValue>(element);
    if (!e.state(ATSPI_STATE_SHOWING).value_or(false) && visited > 0) continue;
    // No more children than the search can still look at.
    const std::size_t room = kMaxFocusSearch - visited - 1;
    if (queue.size() >= room) continue;
    auto kids = e.first_children(room - queue.size());
    if (!kids) continue;
    for (auto& kid : *kids) queue.push_back(std::move(kid));
  }
  return std::optional<AxValue>();
}

AxResult<bool> AtspiElement::settable(std::string_view name) {
  if (name != "AXValue") return false;
  const auto editable = has("org.a11y.atspi.EditableText");
  if (!editable) return std::unexpected(editable.error());
  if (*editable) return state(ATSPI_STATE_EDITABLE);
  return has("org.a11y.atspi.Value");
}

AxResult<std::vector<std::string>> AtspiElement::raw_actions() {
  const auto action = has("org.a11y.atspi.Action");
  if (!action) return std::unexpected(action.error());
  std::vector<std::string> names;
  if (!*action) return names;
  // The names in the toolkit's own language would not match the table: ask for each plain name.
  auto count = bus_->property(ref_, "org.a11y.atspi.Action", "NActions");
  if (!count) return std::unexpected(count.error());
  const gint32 n = g_variant_is_of_type(count->v, G_VARIANT_TYPE_INT32) ? g_variant_get_int32(count->v) : 0;
  for (gint32 i = 0; i < n; ++i) {
    auto name = bus_->call(ref_, "org.a11y.atspi.Action", "GetName", g_variant_new("(i)", i), "(s)");
    if (!name) return std::unexpected(name.error());
    names.emplace_back(g_variant_get_string(name->child(0).v, nullptr));
  }
  return names;
}

AxResult<std::vector<std::string>> AtspiElement::action_names() {
  auto raw = raw_actions();
  if (!raw) return std::unexpected(raw.error());
  std::vector<std::string> names;
  for (const auto& name : *raw) names.push_back(platform_action(name));
  const auto r = role();
  if (r && is_window_role(*r)) names.push_back("AXRaise");
  return names;
}

AxResult<void> AtspiElement::perform(std::string_view wanted) {
  const auto r = role();
  if (!r) return std::unexpected(r.error());
  if (wanted == "AXRaise" && is_window_role(*r)) {
    const auto reported = extents();
    if (!reported) return std::unexpected(reported.error());
    const auto w = *reported ? x_window(**reported) : std::nullopt;
    if (!w) return std::unexpected(AxError::Failed);
    auto x = connection_.hold();
    if (!x) return std::unexpected(AxError::Failed);
    activate_window(*x, *w);
    if (w->pid) x->raised[*w->pid] = w->client;
    return {};
  }
  auto raw = raw_actions();
  if (!raw) return std::unexpected(raw.error());
  for (std::size_t i = 0; i < raw->size(); ++i) {
    if (platform_action((*raw)[i]) != wanted) continue;
    auto done =
        bus_->call(ref_, "org.a11y.atspi.Action", "DoAction", g_variant_new("(i)", static_cast<gint32>(i)), "(b)");
    if (!done) return std::unexpected(done.error());
    if (!g_variant_get_boolean(done->child(0).v)) return std::unexpected(AxError::Failed);
    return {};
  }
  return std::unexpected(AxError::Failed);
}

AxResult<void> AtspiElement::set_value(std::string_view attribute, const std::string& text) {
  if (attribute != "AXValue") return std::unexpected(AxError::Failed);
  const auto editable = has("org.a11y.atspi.EditableText");
  if (!editable) return std::unexpected(editable.error());
  AxResult<Variant> done = std::unexpected(AxError::Failed);
  if (*editable) {
    done =
        bus_->call(ref_, "org.a11y.atspi.EditableText", "SetTextContents", g_variant_new("(s)", text.c_str()), "(b)");
  } else if (has("org.a11y.atspi.Value").value_or(false)) {
    double number = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), number);
    if (parsed.ec != std::errc{} || parsed.ptr != text.data() + text.size()) return std::unexpected(AxError::Failed);
    auto set =
        bus_->call(ref_, "org.freedesktop.DBus.Properties", "Set",
                   g_variant_new("(ssv)", "org.a11y.atspi.Value", "CurrentValue", g_variant_new_double(number)), "()");
    if (!set) return std::unexpected(set.error());
    return {};
  }
  if (!done) return std::unexpected(done.error());
  if (!g_variant_get_boolean(done->child(0).v)) return std::unexpected(AxError::Failed);
  return {};
}

bool AtspiElement::same_as(const AxElement& other) const {
  const auto* o = dynamic_cast<const AtspiElement*>(&other);
  return o && o->ref_.bus == ref_.bus && o->ref_.path == ref_.path;
}

}  // namespace

// A connect() to a Unix socket made on a thread of its own. Connecting to a path resolves it in
// the kernel, which can block whatever the socket's flags: a path on a FUSE file system waits for
// as long as that file system takes to answer, maybe for ever. A caller waits within its limit;
// a connection that runs later goes on alone, and its socket is kept for whoever asks next, or
// closed when nobody does.
class PeerConnect {
 public:
  // `name` as unix_socket_name gives it.
  static std::shared_ptr<PeerConnect> start(const std::string& name) {
    auto self = std::make_shared<PeerConnect>();
    threads::spawn("peer-connect", [self, name] { self->connect(name); }).detach();
    return self;
  }
  ~PeerConnect() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Waits up to `limit` for the attempt to end: then the connected socket, now the caller's, or
  // -1 when it failed. Nothing while it still runs.
  std::optional<int> take(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!ended_.wait_for(lock, limit, [&] { return done_; })) return std::nullopt;
    return std::exchange(fd_, -1);
  }

 private:
  void connect(const std::string& name) {
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    std::memcpy(where.sun_path, name.data(), name.size());
    const bool abstract = name.front() == '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Not waiting for the listener: one whose queue is full (a stopped application) refuses at once.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&where), length) != 0) {
      ::close(fd);
      fd = -1;
    }
    std::lock_guard lock(mutex_);
    fd_ = fd;
    done_ = true;
    ended_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  int fd_ = -1;
};

namespace {

// An application's own connection (GetApplicationBusAddress), over which its calls skip the bus
// daemon that would otherwise pass on every request and reply of a walk. Only a Unix socket is
// joined, and only when the process listening on it is the application's own (`pid`) and runs as
// this user, checked before a byte is written to it. The connect and the handshake are each
// limited like a call (`limit_ms`), so neither a path that does not resolve nor a stopped application holds
// the caller longer; a connect still under way is kept in `pending`, and no other is started for
// the application until it has ended. Null when the application offers no such connection;
// nothing when joining failed or is still under way, and may be tried again.
// The application's own socket, connected and checked as open_peer says, not yet signed in to:
// -1 when the application offers none, nothing when it failed or is still under way.
std::optional<int> open_peer_socket(const Gio& gio, GDBusConnection* bus, const std::string& name, std::int32_t pid,
                                    std::shared_ptr<PeerConnect>& pending, int limit_ms) {
  // One that ran out of its time before is only looked at: it had its wait.
  auto wait = std::chrono::milliseconds(0);
  if (!pending) {
    GError* error = nullptr;
    GVariant* reply = gio.g_dbus_connection_call_sync(
        bus, name.c_str(), "/org/a11y/atspi/accessible/root", "org.a11y.atspi.Application", "GetApplicationBusAddress",
        nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, limit_ms, nullptr, &error);
    if (!reply) {
      const bool failed = verdict(gio, error) == AxError::Failed;  // no such call: it offers none
      if (error) g_error_free(error);
      return failed ? std::optional<int>(-1) : std::nullopt;
    }
    const Variant answer(reply);
    const auto socket_name = unix_socket_name(g_variant_get_string(answer.child(0).v, nullptr));
    if (!socket_name) return -1;
    pending = PeerConnect::start(*socket_name);
    wait = std::chrono::milliseconds(limit_ms);
  }
  const auto connected = pending->take(wait);
  if (!connected) return std::nullopt;  // still resolving: the application is read over the bus
  pending.reset();
  const int fd = *connected;
  if (fd < 0) return std::nullopt;
  ucred listener{};
  socklen_t size = sizeof listener;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &listener, &size) != 0 || listener.pid != pid ||
      listener.uid != ::getuid()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<GDBusConnection*> open_peer(const Gio& gio, GDBusConnection* bus, const std::string& name,
                                          std::int32_t pid, std::shared_ptr<PeerConnect>& pending, int limit_ms) {
  const auto opened = open_peer_socket(gio, bus, name, pid, pending, limit_ms);
  if (!opened) return std::nullopt;
  if (*opened < 0) return nullptr;
  const int fd = *opened;
  GSocket* socket = gio.g_socket_new_from_fd(fd, nullptr);
  if (!socket) {
    ::close(fd);
    return std::nullopt;
  }
  GSocketConnection* stream = gio.g_socket_connection_factory_create_connection(socket);
  gio.g_object_unref(socket);  // the stream holds it

  struct Joining {
    const Gio& gio;
    GDBusConnection* connection = nullptr;
    bool done = false;
  } joining{gio};
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GCancellable* cancel = gio.g_cancellable_new();
  gio.g_dbus_connection_new(
      reinterpret_cast<GIOStream*>(stream), nullptr, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, cancel,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto& j = *static_cast<Joining*>(data);
        j.connection = j.gio.g_dbus_connection_new_finish(result, nullptr);
        j.done = true;
      },
      &joining);
  GSource* limit = g_timeout_source_new(static_cast<guint>(limit_ms));
  g_source_set_callback(
      limit,
      [](gpointer data) -> gboolean {
        x11::gio()->g_cancellable_cancel(static_cast<GCancellable*>(data));
        return G_SOURCE_REMOVE;
      },
      cancel, nullptr);
  g_source_attach(limit, context);
  while (!joining.done) g_main_context_iteration(context, TRUE);
  g_source_destroy(limit);
  g_source_unref(limit);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  gio.g_object_unref(cancel);
  gio.g_object_unref(stream);  // the connection holds it
  if (!joining.connection) return std::nullopt;
  return joining.connection;
}

}  // namespace

namespace {

// The connections snapshots read over (X11Accessibility's), and the application's connect under
// way.
struct SnapshotWires {
  std::map<std::string, std::shared_ptr<Wire>>& peers;
  std::shared_ptr<Wire>& bus;
  std::string& bus_address;
  std::shared_ptr<PeerConnect>& connecting;
};

bool set_up_for_clients(Bus& bus, const std::string& name);

// Has a snapshot's `bus` read application `name` over the application's own connection, when it
// may be joined (as application() says), or else over a connection of its own to the
// accessibility bus at `address`.
void use_snapshot_wire(Bus& bus, GDBusConnection* names, const std::string& name, std::int32_t pid,
                       const AppRecord& record, const std::string& address, SnapshotWires wires) {
  const Gio& gio = *x11::gio();  // a bus was reached
  auto peer = wires.peers.find(name);
  if (peer != wires.peers.end() && peer->second->closed()) {
    wires.peers.erase(peer);
    peer = wires.peers.end();
  }
  if (peer == wires.peers.end() && (record.small || set_up_for_clients(bus, name)) && bus.wait_ms() > 0) {
    const auto socket = open_peer_socket(gio, names, name, pid, wires.connecting, bus.wait_ms());
    if (socket && *socket >= 0) {
      // The wire takes the socket, and closes it when signing in fails.
      if (auto wire = Wire::open(*socket, false, std::max(bus.wait_ms(), 1))) {
        peer = wires.peers.emplace(name, std::shared_ptr<Wire>(std::move(wire))).first;
      }
    }
  }
  if (peer != wires.peers.end()) return bus.use_wire(name, peer->second, true);
  if (wires.bus && (wires.bus->closed() || address != wires.bus_address)) wires.bus.reset();
  if (!wires.bus && !address.empty() && bus.wait_ms() > 0) {
    wires.bus = Wire::open(connect_unix(address), true, bus.wait_ms());
    wires.bus_address = address;
  }
  if (wires.bus) bus.use_wire(name, wires.bus, false);
}

// Whether the application has set itself up for clients: then it describes the cache interface it
// keeps (its picture of itself), which it does not before. Asking for the description costs it
// nothing.
bool set_up_for_clients(Bus& bus, const std::string& name) {
  const auto described =
      bus.call(Ref{name, "/org/a11y/atspi/cache"}, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, "(s)");
  if (!described) return false;
  const std::string_view xml = g_variant_get_string(described->child(0).v, nullptr);
  return xml.find("org.a11y.atspi.Cache") != std::string_view::npos;
}

}  // namespace

ScopedSnapshotReadLimit::ScopedSnapshotReadLimit(std::chrono::milliseconds limit)
    : Scoped(snapshot_read_limit(), limit) {}

AxElementPtr X11Accessibility::application(std::int32_t pid, AxPatience patience) {
  if (pid <= 0) return nullptr;
  GDBusConnection* connection = permissions_.accessibility_bus();
  if (!connection) return nullptr;
  auto bus = std::make_shared<Bus>(connection, patience == AxPatience::Snapshot ? kSnapshotCallLimit : kBriefCallLimit);
  auto apps = bus->call(Ref{"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"}, kAccessible, "GetChildren",
                        nullptr, "(a(so))");
  if (!apps) return nullptr;
  const Variant list = apps->child(0);
  std::lock_guard hold(owners_lock_);
  // A snapshot's whole read is bounded from here, once the lock is held.
  if (patience == AxPatience::Snapshot)
    bus->set_deadline(std::chrono::steady_clock::now() + snapshot_read_limit().get());
  const Gio& gio = *x11::gio();  // a bus was reached
  const auto drop_peers = [&](const auto& gone) {
    std::erase_if(peers_, [&](const auto& entry) {
      if (!gone(entry.first)) return false;
      if (entry.second) gio.g_object_unref(entry.second);
      return true;
    });
  };
  if (owners_bus_ != connection) {
    if (owners_bus_) gio.g_object_unref(owners_bus_);
    // In parentheses: GObject's header has a macro of the same name.
    owners_bus_ = static_cast<GDBusConnection*>((gio.g_object_ref)(connection));
    owners_.clear();
    connecting_.clear();
    records_.clear();
    drop_peers([](const std::string&) { return true; });
  }
  // Names of applications that have gone are dropped.
  std::set<std::string> listed;
  for (std::size_t i = 0; i < g_variant_n_children(list.v); ++i) {
    if (const auto app = ref_of(list.child(i).v)) listed.insert(app->bus);
  }
  std::erase_if(owners_, [&](const auto& entry) { return !listed.contains(entry.first); });
  std::erase_if(connecting_, [&](const auto& entry) { return !listed.contains(entry.first); });
  std::erase_if(records_, [&](const auto& entry) { return !listed.contains(entry.first); });
  drop_peers([&](const std::string& name) { return !listed.contains(name); });
  for (std::size_t i = 0; i < g_variant_n_children(list.v); ++i) {
    const Variant item = list.child(i);
    const auto app = ref_of(item.v);
    if (!app) continue;
    auto known = owners_.find(app->bus);
    if (known == owners_.end()) {
      const auto owner = bus->pid_of(app->bus);
      if (!owner) continue;
      known = owners_.emplace(app->bus, static_cast<std::int32_t>(*owner)).first;
    }
    if (known->second != pid) continue;
    auto& record = records_[app->bus];
    if (!record) record = std::make_shared<AppRecord>();
    bus->record = record;
    auto peer = peers_.find(app->bus);
    if (peer != peers_.end() && peer->second && gio.g_dbus_connection_is_closed(peer->second)) {
      gio.g_object_unref(peer->second);
      peers_.erase(peer);
      peer = peers_.end();
    }
    // Asking an application for its own connection makes it set itself up for a new client, which
    // reads every element it has (GTK 3: 24 s for 50,000): only one known to be small is asked, or
    // one already set up for another client, to which joining costs nothing more.
    if (patience == AxPatience::Snapshot) {
      SnapshotWires wires{snapshot_peers_, snapshot_bus_, snapshot_bus_address_, connecting_[app->bus]};
      use_snapshot_wire(*bus, owners_bus_, app->bus, pid, *record, permissions_.accessibility_bus_address(), wires);
      if (!connecting_[app->bus]) connecting_.erase(app->bus);
      return std::make_shared<AtspiElement>(bus, *app, connection_);
    }
    if (peer == peers_.end() && (record->small || set_up_for_clients(*bus, app->bus)) && bus->wait_ms() > 0) {
      if (const auto opened = open_peer(gio, connection, app->bus, pid, connecting_[app->bus], bus->wait_ms())) {
        peer = peers_.emplace(app->bus, *opened).first;
      }
      if (!connecting_[app->bus]) connecting_.erase(app->bus);
    }
    if (peer != peers_.end() && peer->second) bus->use_peer(app->bus, peer->second);
    return std::make_shared<AtspiElement>(bus, *app, connection_);
  }
  return nullptr;
}

X11Accessibility::~X11Accessibility() {
  const Gio* gio = x11::gio();
  if (owners_bus_) gio->g_object_unref(owners_bus_);  // a bus was reached: GIO is there
  for (const auto& [name, peer] : peers_) {
    if (peer) gio->g_object_unref(peer);
  }
}

AxElementPtr X11Accessibility::element_at(Point point) {
  std::optional<std::int32_t> pid;
  {
    auto x = connection_.hold();
    if (!x) return nullptr;
    for (const auto& w : client_windows(*x)) {  // front to back
      const Rect& f = w.frame_rect;
      if (w.layer != kNormalLayer || !w.pid) continue;
      if (point.x >= f.x && point.y >= f.y && point.x < f.x + f.width && point.y < f.y + f.height) {
        pid = w.pid;
        break;
      }
    }
  }
  if (!pid) return nullptr;
  const auto app = application(*pid, AxPatience::Brief);
  if (!app) return nullptr;
  const auto windows = app->attribute("AXWindows");
  if (!windows || !*windows) return nullptr;
  const auto* list = std::get_if<std::vector<AxElementPtr>>(&**windows);
  if (!list) return nullptr;
  const int px = static_cast<int>(std::floor(point.x)), py = static_cast<int>(std::floor(point.y));
  for (const auto& window : *list) {
    auto& w = static_cast<AtspiElement&>(*window);
    const auto frame = w.extents();
    if (!frame || !*frame) continue;
    const Rect& f = **frame;
    if (!(px >= f.x && py >= f.y && px < f.x + f.width && py < f.y + f.height)) continue;
    AxElementPtr found = window;
    // Down to the deepest element at the point.
    for (int depth = 0; depth < 64; ++depth) {
      auto& here = static_cast<AtspiElement&>(*found);
      auto next = here.at_point(px, py);
      if (!next) break;
      if (!*next) *next = here.shown_child_at(px, py);
      if (!*next || (**next)->same_as(*found)) break;
      found = **next;
    }
    return found;
  }
  return nullptr;
}

}  // namespace helper::platform::x11
