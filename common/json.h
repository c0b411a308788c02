#pragma once
// The JSON forms this system writes, the one strict reader every file, reply and request goes
// through, and typed reading of members with one wording for type errors.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace json_text {

// Two-space indentation, "{}" and "[]" for empties, ": " between key and value, no final line feed.
// nlohmann::json keeps object keys in ascending byte order, which the on-disk forms rely on.
std::string to_pretty(const nlohmann::json& value);
std::string to_pretty(const nlohmann::ordered_json& value);
// One line, no spaces.
std::string to_compact(const nlohmann::json& value);
std::string to_compact(const nlohmann::ordered_json& value);
// Text as a JSON string literal, quotes and escapes included (invalid UTF-8 replaced): how
// messages show a name that came from outside.
std::string quoted(std::string_view text);
// quoted() of text::shortened(text): how a message repeats a value that may be long; quoting
// escapes its control characters.
std::string shown(std::string_view text);

// Deeper nesting is refused before any value is built: copying, printing and freeing a value
// recurse once per level, so a hostile file could otherwise exhaust the stack.
inline constexpr int kMaxDepth = 256;

struct ParseOptions {
  bool refuse_duplicate_keys = true;
  // Objects, named by the keys that lead to them from the top (arrays on the way match none),
  // where a repeated key is no error and the later value counts: maps whose format says so.
  std::vector<std::vector<std::string>> later_key_wins_in;
};

// Parses exactly one JSON value (surrounding white space allowed). Integers stay integers and
// floats stay floats (7 and 7.0 differ). The error is the parser's own description of the fault,
// one line that never repeats the bytes read (they may be a peer's secret) nor the library's tag.
Result<nlohmann::json> parse(std::string_view text, ParseOptions options = {});
Result<nlohmann::ordered_json> parse_ordered(std::string_view text, ParseOptions options = {});

// ---- typed reading ------------------------------------------------------------------------------

// How a value shows in a type error: "null", "boolean `true`", "integer `7`", "floating point
// `1.5`", "string \"x\"" (cut as shown() cuts), "sequence", "map".
std::string describe(const nlohmann::json& value);
// "invalid type: {describe}, expected {expected}".
std::string type_error(const nlohmann::json& value, std::string_view expected);

Result<std::string> as_string(const nlohmann::json& value);
Result<bool> as_bool(const nlohmann::json& value);
// A non-negative integer up to `max`; `name` is what the errors say was expected ("u64", "u8").
Result<std::uint64_t> as_unsigned(const nlohmann::json& value,
                                  std::uint64_t max = std::numeric_limits<std::uint64_t>::max(),
                                  std::string_view name = "u64");

// A value of type T, one of those member() reads below, with member()'s wording but no key.
template <class T>
Result<T> as(const nlohmann::json& value);

// A member that may be absent: nullopt when the object lacks it (or, with null_is_absent, holds
// null there); an error naming the member when it has another type. T is one of std::string, bool,
// std::uint64_t, std::uint32_t ("u32" in errors), std::uint8_t ("u8"), nlohmann::json (any value),
// std::vector<std::string> (a sequence of strings) and std::map<std::string, std::string> (a map of
// strings).
template <class T>
Result<std::optional<T>> member(const nlohmann::json& object, std::string_view key, bool null_is_absent = false);

// A record whose format has the object form only; any other value is refused with a type error
// naming "struct {name}".
Status record_object(const nlohmann::json& value, std::string_view name);
// A record in either form its reader accepts: an object (keys it does not name are kept and
// ignored by the caller) or an array of exactly the record's values in field order, which becomes
// the object of those keys. Any other value is refused with a type error naming "struct {name}".
Result<nlohmann::json> record(const nlohmann::json& value, std::string_view name,
                              std::initializer_list<std::string_view> keys);
// A member the record cannot do without: "missing field `key`" when it is absent.
template <class T>
Result<T> required(const nlohmann::json& object, std::string_view key);
// The same for a member read by a reader of its own (member() with a range or a form of its own).
template <class T>
Result<T> present(Result<std::optional<T>> value, std::string_view key) {
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::unexpected("missing field `" + std::string(key) + "`");
  return std::move(**value);
}

// Text members the record cannot do without, each read into its place in the order given; the
// first failure is the answer.
struct TextMember {
  std::string_view key;
  std::string* into;
};
Status required_texts(const nlohmann::json& object, std::initializer_list<TextMember> members);

// Lenient reading of replies whose shape is not ours to insist on: the member's value when the
// object has it with that type, nullopt otherwise (also when `object` is no object).
std::optional<std::string> string_member(const nlohmann::json& object, std::string_view key);
std::optional<bool> bool_member(const nlohmann::json& object, std::string_view key);

}  // namespace json_text
