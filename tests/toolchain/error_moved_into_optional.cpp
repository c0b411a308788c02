// GCC 12 at -O2 frees the error text of an std::expected twice when the expected, returned by a
// call, is moved into an empty std::optional and the error's move constructor is out of line (as
// std::string's was in the host status, whose threaded reads fill such optionals). Its partial-
// redundancy pass takes the temporary's first word, the vector's begin pointer to the list's
// destructor and the string's data pointer to the error's, for one value, and asks under the
// vector's alias sets only whether the move constructor writes it: the moved-from string is then
// destroyed through its pointer from before the move. The build's -fno-strict-aliasing on GCC
// before 13 is there for this; without it, this check fails. The code breaks no language rule:
// only the live member is ever read. Built with VH_LEAVE_IT_TO_THE_ALLOCATOR, the check leaves the
// second free to happen, for a checked allocator to see.
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The last block given back, so the check can tell whether the text it holds was freed. operator
// new is replaced too, so that a sanitizer's allocator sees malloc and free paired.
static void* last_freed;

void* operator new(std::size_t size) {
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  last_freed = p;
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

// An error whose move constructor stays out of line, as the inliner left std::string's in the
// host status's translation unit.
struct Why {
  std::string text;
  explicit Why(std::string t) : text(std::move(t)) {}
  [[gnu::noinline]] Why(Why&& other) noexcept : text(std::move(other.text)) {}
  Why& operator=(Why&&) noexcept = default;
};
using Hosts = std::expected<std::vector<std::string>, Why>;

// Longer than the string's inline buffer, so that it lives on the heap.
const std::string kReason(40, 'x');

[[gnu::noinline]] Hosts read_hosts() { return std::unexpected(Why(kReason)); }

[[gnu::noinline]] void fill(std::optional<Hosts>& out) { out = read_hosts(); }

int main() {
  struct Case {
    const char* before;
    std::optional<Hosts> out;
  };
  Case cases[] = {
      {"empty", std::nullopt},
      {"a list", Hosts(std::vector<std::string>{kReason, kReason})},
      {"an error", Hosts(std::unexpected(Why(kReason + kReason)))},
  };
  int failures = 0;
  for (auto& c : cases) {
    last_freed = nullptr;
    fill(c.out);
    if (!c.out || c.out->has_value()) {
      std::fprintf(stderr, "optional that was %s: the error was not moved in\n", c.before);
      ++failures;
#ifndef VH_LEAVE_IT_TO_THE_ALLOCATOR
    } else if (last_freed == c.out->error().text.data()) {
      std::fprintf(stderr, "optional that was %s: the error text it now holds was freed\n", c.before);
      // Its destructor would free the text a second time.
      std::_Exit(1);
#endif
    } else if (c.out->error().text != kReason) {
      std::fprintf(stderr, "optional that was %s: the error text is \"%s\"\n", c.before, c.out->error().text.c_str());
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
