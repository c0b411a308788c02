#pragma once
// The JSON forms this system writes and the strict reader some records need.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/result.h"

namespace json_text {

// Two-space indentation, "{}" and "[]" for empties, ": " between key and value, no final line feed.
// nlohmann::json keeps object keys in ascending byte order, which the on-disk forms rely on.
std::string to_pretty(const nlohmann::json& value);
std::string to_pretty(const nlohmann::ordered_json& value);
// One line, no spaces.
std::string to_compact(const nlohmann::json& value);
std::string to_compact(const nlohmann::ordered_json& value);

struct ParseOptions {
  bool refuse_duplicate_keys = true;
};

// Parses exactly one JSON value (surrounding white space allowed). Integers stay integers and
// floats stay floats (7 and 7.0 differ). The error is the parser's own message.
Result<nlohmann::json> parse(std::string_view text, ParseOptions options = {});
Result<nlohmann::ordered_json> parse_ordered(std::string_view text, ParseOptions options = {});

}  // namespace json_text
