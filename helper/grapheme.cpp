#include "helper/grapheme.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

#include "helper/icu.h"

namespace helper {
namespace {

// ICU reads at most this many bytes of UTF-8 in one go (its lengths are 32-bit), so longer text
// is walked in windows. Each window after the first starts at a boundary already found, where the
// cluster rules start afresh, so windows change no boundary.
constexpr std::size_t kMaxWindow = std::numeric_limits<std::int32_t>::max();
// The first window is smaller: most text is short, and a window only grows when one cluster
// fills it.
constexpr std::size_t kFirstWindow = std::size_t{1} << 20;

struct CloseIterator {
  void operator()(UBreakIterator* it) const { ubrk_close(it); }
};
using Iterator = std::unique_ptr<UBreakIterator, CloseIterator>;

// Creating a break iterator costs about a millisecond the first time (ICU loads its rules) and
// still several times what a short text takes to walk after that, so the process creates one and
// every thread clones its own from it once; a call then only sets the text.
UBreakIterator* thread_iterator() {
  static const Iterator prototype = [] {
    UErrorCode status = U_ZERO_ERROR;
    Iterator made(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  thread_local const Iterator mine = [] {
    UErrorCode status = U_ZERO_ERROR;
    Iterator made(prototype ? ubrk_clone(prototype.get(), &status) : nullptr);
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  return mine.get();
}

// The end of the last whole code point within `limit` bytes of `s`, so that a window never ends
// inside a character (a cut character would read as another and could move the boundary before
// it). Text that is not UTF-8 after all is cut where it is.
std::size_t window_end(std::string_view s, std::size_t limit) {
  if (limit >= s.size()) return s.size();
  std::size_t end = limit;
  while (end > 0 && end > limit - 3 && (static_cast<std::uint8_t>(s[end]) & 0xC0) == 0x80) --end;
  return end > 0 ? end : limit;
}

// Boundaries of one code point after another: used only if ICU could not give an iterator, so the
// limits still hold and a character is never split.
template <class F>
void each_code_point(std::string_view s, F on_cluster) {
  for (std::size_t i = 1; i <= s.size(); ++i) {
    if (i == s.size() || (static_cast<std::uint8_t>(s[i]) & 0xC0) != 0x80) {
      if (!on_cluster(i)) return;
    }
  }
}

// Walks the clusters of `s`, calling `on_cluster(end_byte)` after each; stops when it returns false.
template <class F>
void each_cluster(std::string_view s, F on_cluster) {
  UBreakIterator* it = thread_iterator();
  std::size_t base = 0;  // a boundary: where the current window starts
  std::size_t window = kFirstWindow;
  while (base < s.size()) {
    const auto from_base = [&](std::size_t at) { return on_cluster(base + at); };
    const std::string_view rest = s.substr(base);
    const std::size_t end = window_end(rest, window);
    const bool last = end == rest.size();
    UErrorCode status = U_ZERO_ERROR;
    UText text = UTEXT_INITIALIZER;
    if (it) {
      utext_openUTF8(&text, rest.data(), static_cast<std::int64_t>(end), &status);
      ubrk_setUText(it, &text, &status);
    }
    if (!it || U_FAILURE(status)) {
      utext_close(&text);
      return each_code_point(rest, from_base);
    }
    std::size_t found = 0;  // the last boundary in this window that is a boundary of the whole text
    bool stopped = false;
    for (std::int32_t b = ubrk_next(it); b != UBRK_DONE; b = ubrk_next(it)) {
      const auto at = static_cast<std::size_t>(b);
      if (at == end && !last) break;  // only the end of the window, not of the text
      found = at;
      if (!from_base(at)) {
        stopped = true;
        break;
      }
    }
    utext_close(&text);
    if (stopped || last) return;
    if (found == 0) {
      // One cluster fills the window: read it again in a larger one, or cut it where even the
      // largest window ends.
      if (window < kMaxWindow) {
        window = std::min(window * 2, kMaxWindow);
        continue;
      }
      found = end;
      if (!from_base(found)) return;
    }
    base += found;
  }
}

}  // namespace

std::size_t grapheme_count(std::string_view utf8) {
  std::size_t n = 0;
  each_cluster(utf8, [&](std::size_t) {
    ++n;
    return true;
  });
  return n;
}

std::string truncate_graphemes(std::string_view utf8, std::size_t max_clusters) {
  if (max_clusters == 0) return {};
  std::size_t n = 0, end = utf8.size();
  each_cluster(utf8, [&](std::size_t boundary) {
    if (++n < max_clusters) return true;
    end = boundary;
    return false;
  });
  return std::string(utf8.substr(0, end));
}

}  // namespace helper
