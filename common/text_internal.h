#pragma once
// Steps of the excerpt that the withholding (text_withheld.cpp) shares with it.
#include <cstddef>
#include <string>
#include <string_view>

namespace text::internal {

// What excerpt() reads of a long value: enough bytes for `max_chars` characters and one more.
std::size_t excerpt_bytes(std::size_t max_chars);
// excerpt(), with "…" also when `more` says something followed `bytes`, and control characters
// replaced only with `replace_controls`.
std::string excerpt_of(std::string_view bytes, bool more, std::size_t max_chars, bool replace_controls);

}  // namespace text::internal
