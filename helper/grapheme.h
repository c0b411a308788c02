#pragma once
// User-perceived characters (extended grapheme clusters) for the helper's text limits.
#include <cstddef>
#include <string>
#include <string_view>

namespace helper {

// Number of user-perceived characters in valid UTF-8.
std::size_t grapheme_count(std::string_view utf8);
// The first `max_clusters` user-perceived characters of valid UTF-8; a cluster is never split,
// so an emoji sequence, a flag or a letter with its marks stays whole or goes whole.
std::string truncate_graphemes(std::string_view utf8, std::size_t max_clusters);

}  // namespace helper
