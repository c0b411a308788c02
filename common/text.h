#pragma once
// Text helpers: lossy UTF-8 decoding and truncation by characters.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace text {

bool is_utf8(std::string_view bytes);
// Each maximal invalid subsequence becomes one U+FFFD, as a lossy decoder does.
std::string utf8_lossy(std::string_view bytes);
// Number of Unicode scalar values in valid UTF-8.
std::size_t char_count(std::string_view utf8);
// The first `max_chars` characters of valid UTF-8, never splitting a character.
std::string truncate_chars(std::string_view utf8, std::size_t max_chars);
// Removes Unicode white space at both ends.
std::string_view trim(std::string_view utf8);
// The words of valid UTF-8 text separated by runs of Unicode white space.
std::vector<std::string_view> split_whitespace(std::string_view utf8);

}  // namespace text
