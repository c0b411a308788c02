#pragma once
// The first look at a request line: is it one JSON object, and which command does it name. Every
// line the host sends passes here, most of them pings that need nothing more, so the line is read
// in place, without building a tree or copying it.
#include <optional>
#include <string>
#include <string_view>

namespace helper {

// The top-level "cmd" of a line that is exactly one JSON object (a byte order mark and JSON white
// space around it allowed), when that "cmd" is a string; of several "cmd" members the last counts.
// Nothing when the line is not such an object, nests deeper than json_text::kMaxDepth, or its
// "cmd" is missing or not a string. A line is accepted exactly when the tree reader that later
// reads the request's members accepts it. The name points into `line`, or into `storage` when
// it was written with escapes.
std::optional<std::string_view> request_command(std::string_view line, std::string& storage);

}  // namespace helper
