#pragma once
// The GIO functions of the layer's D-Bus exchanges (the accessibility bus, logind), opened at the
// first exchange rather than when the helper starts (see shared_libraries.h), with GObject's
// reference counting of the connections they give. GLib is opened as glib_functions.h says.
#include <gio/gio.h>

#include "helper/platform/glib_functions.h"

#include "helper/platform/shared_libraries.h"

// clang-format off
#define VH_GIO_FUNCTIONS(X)                        \
  X(g_bus_get_sync)                                \
  X(g_cancellable_cancel)                          \
  X(g_cancellable_is_cancelled)                    \
  X(g_cancellable_new)                             \
  X(g_dbus_connection_new)                         \
  X(g_dbus_connection_new_finish)                  \
  X(g_dbus_connection_new_for_address_sync)        \
  X(g_dbus_connection_call)                        \
  X(g_dbus_connection_call_finish)                 \
  X(g_dbus_connection_call_sync)                   \
  X(g_dbus_connection_close_sync)                  \
  X(g_dbus_connection_is_closed)                   \
  X(g_dbus_connection_set_exit_on_close)           \
  X(g_dbus_error_quark)                            \
  X(g_dbus_message_bytes_needed)                   \
  X(g_dbus_message_get_body)                       \
  X(g_dbus_message_get_error_name)                 \
  X(g_dbus_message_get_message_type)               \
  X(g_dbus_message_get_reply_serial)               \
  X(g_dbus_message_new_from_blob)                  \
  X(g_dbus_message_new_method_call)                \
  X(g_dbus_message_set_body)                       \
  X(g_dbus_message_set_flags)                      \
  X(g_dbus_message_set_serial)                     \
  X(g_dbus_message_to_blob)                        \
  X(g_io_error_quark)                              \
  X(g_object_ref)                                  \
  X(g_object_unref)                                \
  X(g_socket_connection_factory_create_connection) \
  X(g_socket_new_from_fd)
// clang-format on

namespace helper::platform::x11 {

struct Gio {
  VH_GIO_FUNCTIONS(VH_SHARED_FUNCTION)
};

// Opened at the first call and kept; null when GIO cannot be, and then no bus is reached.
const Gio* gio();

}  // namespace helper::platform::x11
