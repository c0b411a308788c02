#pragma once
// A function of a library opened on first use, called by the function's own name (see
// xlib_functions.h): an object named like the function, in the namespace of the code that calls
// it, which calls through the library's table. Being an object, not a function, its name hides
// the library's own declaration from that code, argument-dependent lookup included.
#include <type_traits>
#include <utility>

namespace helper::platform {

// `Open` gives the table (null when the library is missing) and `Member` is the function's slot.
// Without the table a call does nothing and answers a zero value: null, 0 or False.
template <auto Open, auto Member>
struct LazyCall {
  template <class... Args>
  auto operator()(Args&&... args) const {
    const auto* table = Open();
    using R = decltype((table->*Member)(std::forward<Args>(args)...));
    if constexpr (std::is_void_v<R>) {
      if (table) (table->*Member)(std::forward<Args>(args)...);
    } else {
      return table ? (table->*Member)(std::forward<Args>(args)...) : R{};
    }
  }
};

}  // namespace helper::platform

// Within an X-macro list of functions (see shared_libraries.h): the object for one of them, for
// the table `Table` that `open` gives.
#define VH_LAZY_CALL(open, Table, name) inline constexpr ::helper::platform::LazyCall<&open, &Table::name> name{};
