#pragma once
// ICU's C functions that the helper calls (cutting text to user-perceived characters, lower case,
// UTF-16 for typed text), opened at their first use rather than when the helper starts: ICU's
// libraries were among those loaded before the first reply, which needs none of them. Within
// namespace helper they are called by their usual names (see platform/lazy_call.h); ICU's
// versioned names ("ubrk_open_72") are those its headers give them.
#include <unicode/ubrk.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>

#include <string>
#include <string_view>

#include "helper/platform/lazy_call.h"
#include "helper/platform/shared_libraries.h"

// clang-format off
#define VH_ICU_FUNCTIONS(X) \
  X(u_strFromUTF8WithSub)   \
  X(u_strToLower)           \
  X(u_strToUTF8)            \
  X(ubrk_clone)             \
  X(ubrk_close)             \
  X(ubrk_next)              \
  X(ubrk_open)              \
  X(ubrk_setUText)          \
  X(utext_close)            \
  X(utext_openUTF8)
// clang-format on

namespace helper {

struct Icu {
  VH_ICU_FUNCTIONS(VH_SHARED_FUNCTION)
};

// Opened at the first call and kept; null when ICU or one of the functions is missing.
const Icu* icu();

#define VH_ICU_CALL(name) VH_LAZY_CALL(icu, Icu, name)
VH_ICU_FUNCTIONS(VH_ICU_CALL)
#undef VH_ICU_CALL

// UTF-16 of UTF-8 text; each sequence that is not UTF-8 reads as U+FFFD.
std::u16string utf16_of(std::string_view utf8);
// The lower case of UTF-8 text, in the process's locale, as UTF-8 (bad sequences as U+FFFD).
std::string unicode_lower(std::string_view utf8);

}  // namespace helper
