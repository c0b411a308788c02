#pragma once
// A stand-in for a desktop's status area as StatusNotifier clients see it: it owns the watcher's
// name on a bus and takes the items that register. It runs on a thread and a connection of its
// own, so that a test's own main loop (or another program) is free to answer it. Dropping it
// releases the name, as a panel that ends does.
//
//   fakes::StatusNotifierWatcher watcher;             // on the session bus, any item
//   fakes::StatusNotifierWatcher watcher(address);    // on the bus at `address`
//   ASSERT_TRUE(watcher.ready());
//   watcher.wait_for_items(1, 60s);
//   watcher.set_host(false);                          // its panel (the host) goes; the watcher stays
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace fakes {

class StatusNotifierWatcher {
 public:
  // `bus_address` empty: the session bus. `sender` not empty: only items of that connection count
  // (other programs on the same bus may run trays of their own).
  // `host`: whether a host (the panel that draws the items) is registered with it from the start.
  explicit StatusNotifierWatcher(std::string bus_address = {}, std::string sender = {}, bool host = true)
      : address_(std::move(bus_address)),
        sender_(std::move(sender)),
        host_(host),
        context_(g_main_context_new()),
        loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    // Another watcher on the bus may hold the name a while: the name comes once it lets go.
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return state_ != State::Starting; });
  }
  ~StatusNotifierWatcher() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  StatusNotifierWatcher(const StatusNotifierWatcher&) = delete;
  StatusNotifierWatcher& operator=(const StatusNotifierWatcher&) = delete;

  bool ready() {
    std::lock_guard lock(mutex_);
    return state_ == State::Ready;
  }
  // The sender and the object path of the first item that registered.
  std::optional<std::pair<std::string, std::string>> item() {
    std::lock_guard lock(mutex_);
    return item_;
  }
  // How many registrations of items that count came.
  std::size_t registrations() {
    std::lock_guard lock(mutex_);
    return registrations_;
  }
  bool wait_for_items(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return registrations_ >= count; });
  }
  // A host registers with the watcher, or the last one goes: the watcher says so on the bus, as a
  // panel's does, and answers its property from then on.
  void set_host(bool host) {
    {
      std::lock_guard lock(mutex_);
      host_ = host;
    }
    g_dbus_connection_emit_signal(connection_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  host ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", nullptr,
                                  nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }
  // Calls a method on the bus from the watcher's connection, waiting for the answer; null on a
  // failure, whose message goes to `failure`.
  GVariant* call(const std::string& name, const std::string& path, const char* interface, const char* method,
                 GVariant* args, std::string* failure = nullptr) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_, name.c_str(), path.c_str(), interface, method, args,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr && failure != nullptr) *failure = error != nullptr ? error->message : "no reply";
    if (error != nullptr) g_error_free(error);
    return reply;
  }

 private:
  enum class State { Starting, Ready, Failed };

  static constexpr const char* kXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)";

  void run() {
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    gchar* address = address_.empty() ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error)
                                      : g_strdup(address_.c_str());
    if (address != nullptr)
      connection_ =
          g_dbus_connection_new_for_address_sync(address,
                                                 GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                 nullptr, nullptr, &error);
    g_free(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        &StatusNotifierWatcher::on_call, &StatusNotifierWatcher::on_get, nullptr, {}};
    guint owner = 0;
    if (connection_ != nullptr &&
        g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                          nullptr, nullptr) != 0) {
      owner = g_bus_own_name_on_connection(connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                           &StatusNotifierWatcher::on_acquired, nullptr, this, nullptr);
    }
    if (error != nullptr) g_error_free(error);
    // Without the name there is nothing to serve: the destructor only waits for this thread.
    if (owner != 0) {
      g_main_loop_run(loop_);
    } else {
      set_state(State::Failed);
    }
    if (owner != 0) g_bus_unown_name(owner);
    g_dbus_node_info_unref(node);
    if (connection_ != nullptr) {
      // Closed at once: the bus drops the name now, as it does for a panel that ends.
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    g_main_context_pop_thread_default(context_);
  }

  void set_state(State state) {
    {
      std::lock_guard lock(mutex_);
      if (state_ == State::Starting) state_ = state;
    }
    changed_.notify_all();
  }

  static void on_acquired(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<StatusNotifierWatcher*>(self)->set_state(State::Ready);
  }
  static void on_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StatusNotifierWatcher*>(data);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      bool counted = false;
      {
        std::lock_guard lock(self->mutex_);
        if (self->sender_.empty() || self->sender_ == sender) {
          counted = true;
          ++self->registrations_;
          // An item names either its object path (on the caller's connection) or a bus name.
          std::string path = service[0] == '/' ? service : "/StatusNotifierItem";
          if (!self->item_) self->item_ = std::make_pair(std::string(sender), path);
        }
      }
      if (counted) {
        g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                      "StatusNotifierItemRegistered", g_variant_new("(s)", sender), nullptr);
        self->changed_.notify_all();
      }
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer data) {
    auto* self = static_cast<StatusNotifierWatcher*>(data);
    const std::string_view name = property;
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    std::lock_guard lock(self->mutex_);
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(self->host_);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    if (self->item_) g_variant_builder_add(&items, "s", self->item_->first.c_str());
    return g_variant_builder_end(&items);
  }

  std::string address_;
  std::string sender_;
  bool host_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::Starting;
  std::size_t registrations_ = 0;
  std::optional<std::pair<std::string, std::string>> item_;
  GMainContext* context_;
  GMainLoop* loop_;
  GDBusConnection* connection_ = nullptr;
};

}  // namespace fakes
