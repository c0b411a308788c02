#pragma once
// Small rules shared by the files of the signals module; not part of its interface.
#include <cstdint>
#include <string_view>

namespace signals::detail {

// Now in Unix seconds with a fraction, from the clock in force; 0 before the epoch.
double now_seconds();
// 1 to 64 characters of letters, digits, "+", "-", "." and "_".
bool valid_version(std::string_view s);
// a + b, at most `cap`.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b, std::uint64_t cap);

}  // namespace signals::detail
