#pragma once
// The functions of Xlib and its extensions that the platform layer calls, opened when the layer
// first reaches for the display rather than when the helper starts (see shared_libraries.h): the
// X libraries were a dozen of the libraries loaded before the first reply, though a helper that
// is only asked "ping" never touches the display.
//
// The layer's code calls them by their usual names: for code in helper::platform (and the
// namespaces within it) each name is an object of that namespace that calls through the opened
// table, which hides the library's own function. Without the libraries every call does nothing
// and answers zero or null, so opening the display fails and nothing else is reached.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/record.h>

#include "helper/platform/lazy_call.h"
#include "helper/platform/shared_libraries.h"

// clang-format off
#define VH_XLIB_FUNCTIONS(X)        \
  X(XChangeKeyboardMapping)         \
  X(XCheckTypedEvent)               \
  X(XCheckTypedWindowEvent)         \
  X(XCloseDisplay)                  \
  X(XConvertSelection)              \
  X(XCreateSimpleWindow)            \
  X(XDeleteProperty)                \
  X(XDisplayKeycodes)               \
  X(XFlush)                         \
  X(XFree)                          \
  X(XFreeModifiermap)               \
  X(XFreePixmap)                    \
  X(XFreeStringList)                \
  X(XGetAtomName)                   \
  X(XGetClassHint)                  \
  X(XGetImage)                      \
  X(XGetInputFocus)                 \
  X(XGetKeyboardMapping)            \
  X(XGetModifierMapping)            \
  X(XGetSelectionOwner)             \
  X(XGetWMName)                     \
  X(XGetWindowAttributes)           \
  X(XGetWindowProperty)             \
  X(XInternAtom)                    \
  X(XKeysymToKeycode)               \
  X(XNextEvent)                     \
  X(XOpenDisplay)                   \
  X(XPending)                       \
  X(XQLength)                       \
  X(XQueryExtension)                \
  X(XQueryPointer)                  \
  X(XQueryTree)                     \
  X(XRaiseWindow)                   \
  X(XSelectInput)                   \
  X(XSendEvent)                     \
  X(XSetErrorHandler)               \
  X(XSetIOErrorExitHandler)         \
  X(XSetIOErrorHandler)             \
  X(XSetInputFocus)                 \
  X(XSync)                          \
  X(XTranslateCoordinates)          \
  X(Xutf8TextPropertyToTextList)    \
  X(XkbFreeKeyboard)                \
  X(XkbGetMap)                      \
  X(XkbGetNames)                    \
  X(XkbKeycodeToKeysym)             \
  X(XShmAttach)                     \
  X(XShmCreateImage)                \
  X(XShmDetach)                     \
  X(XShmGetImage)                   \
  X(XShmQueryVersion)               \
  X(XTestFakeButtonEvent)           \
  X(XTestFakeKeyEvent)              \
  X(XTestFakeMotionEvent)           \
  X(XTestQueryExtension)            \
  X(XRecordAllocRange)              \
  X(XRecordCreateContext)           \
  X(XRecordDisableContext)          \
  X(XRecordEnableContextAsync)      \
  X(XRecordFreeContext)             \
  X(XRecordFreeData)                \
  X(XRecordProcessReplies)          \
  X(XRecordQueryVersion)            \
  X(XIQueryVersion)                 \
  X(XCompositeNameWindowPixmap)     \
  X(XCompositeQueryExtension)       \
  X(XCompositeQueryVersion)         \
  X(XCompositeRedirectWindow)       \
  X(XCompositeUnredirectWindow)     \
  X(XDamageCreate)                  \
  X(XDamageDestroy)                 \
  X(XDamageQueryExtension)          \
  X(XDamageSubtract)                \
  X(XFixesGetCursorImage)           \
  X(XFixesQueryExtension)           \
  X(XFixesSelectSelectionInput)     \
  X(XRRFreeMonitors)                \
  X(XRRFreeOutputInfo)              \
  X(XRRFreeScreenResources)         \
  X(XRRGetMonitors)                 \
  X(XRRGetOutputInfo)               \
  X(XRRGetOutputProperty)           \
  X(XRRGetScreenResourcesCurrent)   \
  X(XRRQueryExtension)              \
  X(XRRQueryVersion)                \
  X(XRRSelectInput)                 \
  X(XRRUpdateConfiguration)         \
  X(XResClientIdsDestroy)           \
  X(XResGetClientPid)               \
  X(XResQueryClientIds)             \
  X(XResQueryExtension)
// clang-format on

namespace helper::platform {

struct Xlib {
  VH_XLIB_FUNCTIONS(VH_SHARED_FUNCTION)
};

// Opened at the first call and kept; null when a library or function is missing.
const Xlib* xlib();

#define VH_XLIB_CALL(name) VH_LAZY_CALL(xlib, Xlib, name)
VH_XLIB_FUNCTIONS(VH_XLIB_CALL)
#undef VH_XLIB_CALL

}  // namespace helper::platform
