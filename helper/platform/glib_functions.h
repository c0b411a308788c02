#pragma once
// The functions of GLib that the platform layer calls (the accessibility bus's values and
// errors, the main loops of its exchanges and of the drag), opened at their first use rather than
// when the helper starts (see shared_libraries.h), and called by their usual names (see
// lazy_call.h).
#include <glib.h>

#include "helper/platform/lazy_call.h"
#include "helper/platform/shared_libraries.h"

// clang-format off
#define VH_GLIB_FUNCTIONS(X)              \
  X(g_error_free)                         \
  X(g_error_matches)                      \
  X(g_free)                               \
  X(g_log_set_writer_func)                \
  X(g_main_context_iteration)             \
  X(g_main_context_new)                   \
  X(g_main_context_pop_thread_default)    \
  X(g_main_context_push_thread_default)   \
  X(g_main_context_unref)                 \
  X(g_main_loop_new)                      \
  X(g_main_loop_quit)                     \
  X(g_main_loop_run)                      \
  X(g_source_attach)                      \
  X(g_source_destroy)                     \
  X(g_source_set_callback)                \
  X(g_source_unref)                       \
  X(g_timeout_add_full)                   \
  X(g_timeout_source_new)                 \
  X(g_variant_get)                        \
  X(g_variant_get_boolean)                \
  X(g_variant_get_child_value)            \
  X(g_variant_get_double)                 \
  X(g_variant_get_int32)                  \
  X(g_variant_get_string)                 \
  X(g_variant_get_type_string)            \
  X(g_variant_get_uint32)                 \
  X(g_variant_get_variant)                \
  X(g_variant_is_of_type)                 \
  X(g_variant_lookup)                     \
  X(g_variant_lookup_value)               \
  X(g_variant_n_children)                 \
  X(g_variant_new)                        \
  X(g_variant_new_double)                 \
  X(g_variant_new_tuple)                  \
  X(g_variant_print)                      \
  X(g_variant_ref)                        \
  X(g_variant_ref_sink)                   \
  X(g_variant_type_checked_)              \
  X(g_variant_unref)
// clang-format on

namespace helper::platform {

struct Glib {
  VH_GLIB_FUNCTIONS(VH_SHARED_FUNCTION)
};

// Opened at the first call and kept; null when GLib or one of the functions is missing.
const Glib* glib();

#define VH_GLIB_CALL(name) VH_LAZY_CALL(glib, Glib, name)
VH_GLIB_FUNCTIONS(VH_GLIB_CALL)
#undef VH_GLIB_CALL

}  // namespace helper::platform
