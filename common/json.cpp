#include "common/json.h"

#include <fmt/format.h>

#include "common/text.h"

#include <set>
#include <vector>

namespace json_text {
namespace {

template <class Json>
std::string dump(const Json& value, int indent) {
  // Replace rather than throw: a text we hold that is not UTF-8 must not abort a write.
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The library's message without its tag and without the bytes it stopped at, which are the
// peer's (possibly a secret, possibly not UTF-8), cut like any repeated outside text.
std::string failure_text(std::string_view message) {
  if (auto at = message.find("; last read: "); at != std::string_view::npos) message = message.substr(0, at);
  if (message.starts_with("[json.exception.")) {
    if (auto end = message.find("] "); end != std::string_view::npos) message.remove_prefix(end + 2);
  }
  return ::text::excerpt(message);
}

struct Refused {
  std::string message;
};

// One open container while parsing: which keys an object has had, and where it sits.
struct Frame {
  bool object = false;
  bool later_key_wins = false;
  bool reachable = true;  // reached through objects only, so a path can name it
  std::set<std::string> keys;
  std::string last_key;
  std::vector<std::string> path;
};

template <class Json>
Result<Json> parse_with(std::string_view text, const ParseOptions& options) {
  std::vector<Frame> open;
  typename Json::parser_callback_t check = [&](int depth, nlohmann::json::parse_event_t event, Json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start || event == E::array_start) {
      // `depth` counts the containers already open around this one.
      if (depth >= kMaxDepth) throw Refused{fmt::format("nesting deeper than {} levels", kMaxDepth)};
      Frame frame;
      frame.object = event == E::object_start;
      if (!open.empty()) {
        const Frame& parent = open.back();
        frame.reachable = parent.reachable && parent.object;
        frame.path = parent.path;
        if (parent.object) frame.path.push_back(parent.last_key);
      }
      if (frame.object && frame.reachable) {
        for (const auto& path : options.later_key_wins_in) {
          if (path == frame.path) frame.later_key_wins = true;
        }
      }
      open.push_back(std::move(frame));
    } else if (event == E::object_end || event == E::array_end) {
      if (!open.empty()) open.pop_back();
    } else if (event == E::key && !open.empty()) {
      Frame& frame = open.back();
      frame.last_key = parsed.template get<std::string>();
      if (options.refuse_duplicate_keys && !frame.later_key_wins && !frame.keys.insert(frame.last_key).second)
        throw Refused{"duplicate field `" + frame.last_key + "`"};
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), check);
  } catch (const Refused& r) {
    return fail(::text::excerpt(r.message));
  } catch (const nlohmann::json::exception& e) {
    return fail(failure_text(e.what()));
  }
}

}  // namespace

std::string to_pretty(const nlohmann::json& value) { return dump(value, 2); }
std::string to_pretty(const nlohmann::ordered_json& value) { return dump(value, 2); }
std::string to_compact(const nlohmann::json& value) { return dump(value, -1); }
std::string to_compact(const nlohmann::ordered_json& value) { return dump(value, -1); }
std::string quoted(std::string_view text) { return dump(nlohmann::json(std::string(text)), -1); }
std::string shown(std::string_view text) { return json_text::quoted(::text::excerpt(text)); }


Result<nlohmann::json> parse(std::string_view text, ParseOptions options) {
  return parse_with<nlohmann::json>(text, options);
}
Result<nlohmann::ordered_json> parse_ordered(std::string_view text, ParseOptions options) {
  return parse_with<nlohmann::ordered_json>(text, options);
}

std::string describe(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null: return "null";
    case T::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case T::number_integer:
    case T::number_unsigned: return fmt::format("integer `{}`", to_compact(v));
    case T::number_float: return fmt::format("floating point `{}`", to_compact(v));
    case T::string: return fmt::format("string {}", shown(v.get_ref<const std::string&>()));
    case T::array: return "sequence";
    case T::object: return "map";
    default: return v.type_name();
  }
}

std::string type_error(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

Result<std::string> as_string(const nlohmann::json& value) {
  if (!value.is_string()) return fail(type_error(value, "a string"));
  return value.get<std::string>();
}

Result<bool> as_bool(const nlohmann::json& value) {
  if (!value.is_boolean()) return fail(type_error(value, "a boolean"));
  return value.get<bool>();
}

Result<std::uint64_t> as_unsigned(const nlohmann::json& value, std::uint64_t max, std::string_view name) {
  std::uint64_t n;
  if (value.is_number_unsigned()) {
    n = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    if (value.get<std::int64_t>() < 0)
      return fail(fmt::format("invalid value: integer `{}`, expected {}", value.get<std::int64_t>(), name));
    n = static_cast<std::uint64_t>(value.get<std::int64_t>());
  } else {
    return fail(type_error(value, name));
  }
  if (n > max) return fail(fmt::format("invalid value: integer `{}`, expected {}", n, name));
  return n;
}

namespace {
template <class T>
Result<T> read_as(const nlohmann::json& value) {
  if constexpr (std::is_same_v<T, std::string>) return as_string(value);
  else if constexpr (std::is_same_v<T, bool>) return as_bool(value);
  else if constexpr (std::is_same_v<T, std::uint64_t>) return as_unsigned(value);
  else return value;  // nlohmann::json: any value
}
}  // namespace

template <class T>
Result<std::optional<T>> member(const nlohmann::json& object, std::string_view key, bool null_is_absent) {
  if (!object.is_object()) return std::optional<T>();
  const auto it = object.find(key);
  if (it == object.end() || (null_is_absent && it->is_null())) return std::optional<T>();
  auto value = read_as<T>(*it);
  if (!value) return fail(fmt::format("{} for `{}`", value.error(), key));
  return std::optional<T>(std::move(*value));
}

Result<nlohmann::json> record(const nlohmann::json& value, std::string_view name,
                              std::initializer_list<std::string_view> keys) {
  if (value.is_object()) return value;
  if (!value.is_array()) return fail(type_error(value, fmt::format("struct {}", name)));
  if (value.size() != keys.size()) {
    return fail(fmt::format("invalid length {}, expected struct {} with {} elements", value.size(), name, keys.size()));
  }
  nlohmann::json object = nlohmann::json::object();
  std::size_t i = 0;
  for (const auto key : keys) object[std::string(key)] = value[i++];
  return object;
}

template <class T>
Result<T> required(const nlohmann::json& object, std::string_view key) {
  auto value = member<T>(object, key);
  if (!value) return fail(std::move(value.error()));
  if (!*value) return fail(fmt::format("missing field `{}`", key));
  return std::move(**value);
}

std::optional<std::string> string_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> bool_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

template Result<std::optional<std::string>> member(const nlohmann::json&, std::string_view, bool);
template Result<std::optional<bool>> member(const nlohmann::json&, std::string_view, bool);
template Result<std::optional<std::uint64_t>> member(const nlohmann::json&, std::string_view, bool);
template Result<std::optional<nlohmann::json>> member(const nlohmann::json&, std::string_view, bool);
template Result<std::string> required(const nlohmann::json&, std::string_view);
template Result<bool> required(const nlohmann::json&, std::string_view);
template Result<std::uint64_t> required(const nlohmann::json&, std::string_view);
template Result<nlohmann::json> required(const nlohmann::json&, std::string_view);

}  // namespace json_text
