#include "common/json.h"

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/json_internal.h"
#include "common/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace json_text {
namespace {

// The key of this process's index hash, drawn once: keys a peer chose cannot be made to share
// their places in the index without knowing it.
const crypto::ShortHashKey& index_key() {
  static const crypto::ShortHashKey key = [] {
    std::random_device device;  // the system's generator, without OpenSSL in the helper
    crypto::ShortHashKey k{};
    for (auto& byte : k) byte = static_cast<std::uint8_t>(device());
    return k;
  }();
  return key;
}

}  // namespace

namespace internal {

std::uint64_t key_hash(std::string_view text, std::uint64_t k0, std::uint64_t k1) {
  crypto::ShortHashKey key{};
  std::memcpy(key.data(), &k0, 8);
  std::memcpy(key.data() + 8, &k1, 8);
  return crypto::short_hash(text, key);
}

std::uint64_t key_hash(std::string_view text) { return crypto::short_hash(text, index_key()); }

}  // namespace internal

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

// Where a reader stands once it has read `consumed` bytes of `text`, named as the library names
// places in its own messages: "line L, column C".
std::string place_in(std::string_view text, std::size_t consumed) {
  const std::string_view read = text.substr(0, std::min(consumed, text.size()));
  const std::size_t lines = static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
  const std::size_t line_start = lines == 0 ? 0 : read.rfind('\n') + 1;
  return fmt::format("line {}, column {}", lines + 1, read.size() - line_start);
}

// Builds the value from the parser's events in one pass, refusing too deep nesting before the
// container is made and a key an object already has (unless its path says the later one wins).
// The library's own filtering parser would rescan a container at the end of each child object,
// which makes an array of many objects quadratic.
template <class Json>
class StrictBuilder {
 public:
  using Integer = typename Json::number_integer_t;
  using Unsigned = typename Json::number_unsigned_t;
  using Float = typename Json::number_float_t;
  using String = typename Json::string_t;
  using Binary = typename Json::binary_t;
  using Object = typename Json::object_t;

  StrictBuilder(Json& root, std::string_view text, const ParseOptions& options)
      : root_(root), text_(text), options_(options) {}

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(Integer value) { return put(value); }
  bool number_unsigned(Unsigned value) { return put(value); }
  bool number_float(Float value, const String&) { return put(value); }
  bool string(String& value) { return put(std::move(value)); }
  bool binary(Binary& value) { return put(Json::binary(std::move(value))); }

  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(String& key) {
    Frame& frame = top();
    if (!options_.later_key_wins_in.empty()) frame.last_key = key;
    Json* earlier = nullptr;
    if constexpr (kInsertionOrder) {
      const std::size_t hash = internal::key_hash(key);
      if (const auto at = frame.find(key, hash)) {
        earlier = &frame.members[*at].second;
      } else {
        frame.add(std::move(key), hash);
        slot_ = &frame.members.back().second;
        return true;
      }
    } else {
      auto& members = frame.value->template get_ref<Object&>();
      auto [at, added] = members.try_emplace(std::move(key));  // a key already there is not moved from
      if (added) {
        slot_ = &at->second;
        return true;
      }
      earlier = &at->second;
    }
    if (options_.refuse_duplicate_keys && !frame.later_key_wins) {
      error_ = ::text::excerpt("duplicate field `" + key + "`");
      return false;
    }
    slot_ = earlier;  // a repeat that is allowed lands on the earlier member
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& e) {
    // The library's wording of an overflow repeats the number as read.
    if (dynamic_cast<const nlohmann::json::out_of_range*>(&e) != nullptr && e.id == 406) {
      error_ = fmt::format("parse error at {}: number overflow", place_in(text_, position));
    } else {
      error_ = failure_text(e.what());
    }
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // An object kept in insertion order is a vector of (const key, value) underneath: its own lookup
  // walks every member, and growing it copies every key and value. Its members are gathered in a
  // list of their own instead, found through an index once there are many, and moved into the
  // object when it closes.
  static constexpr bool kInsertionOrder = requires { typename Object::Container; };
  // Members before the index is built: below this a walk is cheaper.
  static constexpr std::size_t kIndexFrom = 16;

  struct Frame {
    Json* value = nullptr;
    bool later_key_wins = false;
    bool reachable = true;  // reached through objects only, so that a path can name it
    String last_key;
    // For an ordered object: its members so far, and open addressing over their positions (the
    // upper half of a slot is the key's hash, the lower half its position plus one; 0 is empty).
    std::vector<std::pair<String, Json>> members;
    std::vector<std::uint64_t> slots;

    std::optional<std::size_t> find(std::string_view key, std::size_t hash) const {
      if (slots.empty()) {
        for (std::size_t i = 0; i < members.size(); ++i)
          if (members[i].first == key) return i;
        return std::nullopt;
      }
      const std::uint64_t tag = static_cast<std::uint32_t>(hash);
      for (std::size_t i = tag & (slots.size() - 1);; i = (i + 1) & (slots.size() - 1)) {
        const std::uint64_t slot = slots[i];
        if (slot == 0) return std::nullopt;
        const std::size_t at = (slot & 0xffffffffu) - 1;
        if (slot >> 32 == tag && members[at].first == key) return at;
      }
    }

    void add(String&& key, std::size_t hash) {
      members.emplace_back(std::move(key), Json());
      if (members.size() < kIndexFrom) return;
      if (members.size() * 2 > slots.size()) {
        // Grown (or built) from the stored hashes: no key is hashed twice.
        std::vector<std::uint64_t> old =
            std::exchange(slots, std::vector<std::uint64_t>(slots.empty() ? 64 : slots.size() * 2));
        for (const std::uint64_t slot : old)
          if (slot != 0) insert(slot);
        if (old.empty()) {
          for (std::size_t i = 0; i + 1 < members.size(); ++i)
            insert(static_cast<std::uint64_t>(static_cast<std::uint32_t>(internal::key_hash(members[i].first))) << 32 |
                   (i + 1));
        }
      }
      insert(static_cast<std::uint64_t>(static_cast<std::uint32_t>(hash)) << 32 | members.size());
    }

    void insert(std::uint64_t slot) {
      std::size_t i = (slot >> 32) & (slots.size() - 1);
      while (slots[i] != 0) i = (i + 1) & (slots.size() - 1);
      slots[i] = slot;
    }
  };

  Frame& top() { return open_[depth_ - 1]; }

  // Where the next value goes: the top, the end of the open array, or the member just keyed.
  Json* place(Json&& value) {
    if (depth_ == 0) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *top().value;
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }

  template <class T>
  bool put(T&& value) {
    place(Json(std::forward<T>(value)));
    return true;
  }

  bool open(typename Json::value_t type) {
    if (depth_ >= static_cast<std::size_t>(kMaxDepth)) {
      error_ = fmt::format("nesting deeper than {} levels", kMaxDepth);
      return false;
    }
    Json* value = place(Json(type));
    const bool reachable = depth_ == 0 || (top().reachable && top().value->is_object());
    bool later_key_wins = false;
    if (type == Json::value_t::object && reachable && !options_.later_key_wins_in.empty()) {
      for (const auto& path : options_.later_key_wins_in) {
        if (path.size() != depth_) continue;
        bool same = true;
        for (std::size_t i = 0; i < path.size() && same; ++i) same = path[i] == open_[i].last_key;
        if (same) later_key_wins = true;
      }
    }
    // Frames are kept for the next container at their depth, with the room their lists have.
    if (depth_ == open_.size()) open_.emplace_back();
    Frame& frame = open_[depth_++];
    frame.value = value;
    frame.later_key_wins = later_key_wins;
    frame.reachable = reachable;
    frame.last_key.clear();
    return true;
  }

  bool close() {
    Frame& frame = top();
    if constexpr (kInsertionOrder) {
      if (frame.value->is_object()) {
        auto& list = static_cast<typename Object::Container&>(frame.value->template get_ref<Object&>());
        list.reserve(frame.members.size());
        for (auto& [key, value] : frame.members) list.emplace_back(std::move(key), std::move(value));
        frame.members.clear();
        frame.slots.clear();
      }
    }
    --depth_;
    return true;
  }

  Json& root_;
  std::string_view text_;
  const ParseOptions& options_;
  std::vector<Frame> open_;
  std::size_t depth_ = 0;
  Json* slot_ = nullptr;
  std::string error_;
};

template <class Json>
Result<Json> parse_with(std::string_view text, const ParseOptions& options) {
  Json root;
  StrictBuilder<Json> builder(root, text, options);
  try {
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) return fail(builder.error());
  } catch (const std::exception&) {  // out of memory: no exception leaves a reader
    return fail("out of memory reading JSON");
  }
  // The library takes a NUL for the end of the input; whatever follows it would pass unread.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return fail(
        fmt::format("parse error at {}: syntax error while parsing value - unexpected NUL; expected end of input",
                    place_in(text, nul + 1)));
  }
  return root;
}

}  // namespace

std::string to_pretty(const nlohmann::json& value) { return dump(value, 2); }
std::string to_pretty(const nlohmann::ordered_json& value) { return dump(value, 2); }
std::string to_compact(const nlohmann::json& value) { return dump(value, -1); }
std::string to_compact(const nlohmann::ordered_json& value) { return dump(value, -1); }
std::string quoted(std::string_view text) { return dump(nlohmann::json(std::string(text)), -1); }
std::string shown(std::string_view text) { return json_text::quoted(::text::shortened(text)); }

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
  if constexpr (std::is_same_v<T, std::string>)
    return as_string(value);
  else if constexpr (std::is_same_v<T, bool>)
    return as_bool(value);
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return as_unsigned(value);
  else if constexpr (std::is_same_v<T, std::uint32_t>) {
    auto n = as_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!n) return fail(std::move(n.error()));
    return static_cast<std::uint32_t>(*n);
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    auto n = as_unsigned(value, std::numeric_limits<std::uint8_t>::max(), "u8");
    if (!n) return fail(std::move(n.error()));
    return static_cast<std::uint8_t>(*n);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (!value.is_array()) return fail(type_error(value, "a sequence"));
    T out;
    out.reserve(value.size());
    for (const auto& item : value) {
      auto text = as_string(item);
      if (!text) return fail(std::move(text.error()));
      out.push_back(std::move(*text));
    }
    return out;
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    if (!value.is_object()) return fail(type_error(value, "a map"));
    T out;
    for (const auto& [name, item] : value.items()) {
      auto text = as_string(item);
      if (!text) return fail(std::move(text.error()));
      out.emplace(name, std::move(*text));
    }
    return out;
  } else {
    return value;  // nlohmann::json: any value
  }
}
}  // namespace

template <class T>
Result<T> as(const nlohmann::json& value) {
  return read_as<T>(value);
}

template <class T>
Result<std::optional<T>> member(const nlohmann::json& object, std::string_view key, bool null_is_absent) {
  if (!object.is_object()) return std::optional<T>();
  const auto it = object.find(key);
  if (it == object.end() || (null_is_absent && it->is_null())) return std::optional<T>();
  auto value = read_as<T>(*it);
  if (!value) return fail(fmt::format("{} for `{}`", value.error(), key));
  return std::optional<T>(std::move(*value));
}

Status record_object(const nlohmann::json& value, std::string_view name) {
  if (!value.is_object()) return fail(type_error(value, fmt::format("struct {}", name)));
  return {};
}

Result<nlohmann::json> record(const nlohmann::json& value, std::string_view name,
                              std::initializer_list<std::string_view> keys) {
  if (!value.is_array()) {
    if (auto object = record_object(value, name); !object) return fail(std::move(object.error()));
    return value;
  }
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
  return present(member<T>(object, key), key);
}

Status required_texts(const nlohmann::json& object, std::initializer_list<TextMember> members) {
  for (const auto& m : members) {
    auto text = required<std::string>(object, m.key);
    if (!text) return fail(std::move(text.error()));
    *m.into = std::move(*text);
  }
  return {};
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
template Result<std::optional<std::uint32_t>> member(const nlohmann::json&, std::string_view, bool);
template Result<std::optional<std::uint8_t>> member(const nlohmann::json&, std::string_view, bool);
template Result<std::optional<std::vector<std::string>>> member(const nlohmann::json&, std::string_view, bool);
template Result<std::optional<std::map<std::string, std::string>>> member(const nlohmann::json&, std::string_view,
                                                                          bool);
template Result<std::string> as(const nlohmann::json&);
template Result<bool> as(const nlohmann::json&);
template Result<std::uint64_t> as(const nlohmann::json&);
template Result<std::uint32_t> as(const nlohmann::json&);
template Result<std::uint8_t> as(const nlohmann::json&);
template Result<nlohmann::json> as(const nlohmann::json&);
template Result<std::vector<std::string>> as(const nlohmann::json&);
template Result<std::map<std::string, std::string>> as(const nlohmann::json&);
template Result<std::string> required(const nlohmann::json&, std::string_view);
template Result<bool> required(const nlohmann::json&, std::string_view);
template Result<std::uint64_t> required(const nlohmann::json&, std::string_view);
template Result<nlohmann::json> required(const nlohmann::json&, std::string_view);
template Result<std::uint32_t> required(const nlohmann::json&, std::string_view);
template Result<std::vector<std::string>> required(const nlohmann::json&, std::string_view);
template Result<std::map<std::string, std::string>> required(const nlohmann::json&, std::string_view);

}  // namespace json_text
