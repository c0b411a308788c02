#pragma once
// One table per wire record: it gives the reader, the writer and the key order, so that a key is
// spelt once and the three cannot drift apart. The reader keeps the wording of json_text's typed
// readers ("missing field `k`", "{type error} for `k`", "struct {name}").
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace json_fields {

// What the reader does when the object lacks the key. The same holds for an optional: an absent
// key is refused unless the field keeps it (then the optional stays empty); a null reads as empty.
enum class Absent {
  refused,  // "missing field `key`"
  kept,     // the field keeps its default
};

// How a nested record's errors are worded.
enum class Nested {
  pathed,     // the key that leads to the fault: "missing field `inner.a`", "... for `list[1].a`"
  own_words,  // as the nested record words them alone, for formats whose errors name the bare key
};

// A field's value is read and written by its type: a string, a path (as its text), bool, u64, u32,
// u16, u8, i64, a sequence of strings, a map of strings, any JSON value, an optional of one of these (written as
// null when empty), or a record (or a sequence of records) whose type has a table:
// `json_table(const R*)`, found in the record's namespace, answers it. A type that reads itself (a
// static `Result<T> T::read(const nlohmann::json&)`) is read by it, its errors named by the key as
// a plain value's are. A type that writes itself is written by its own
// `to_ordered_json()`/`to_json()`, as a member or, for a type that cannot carry one, as a function
// in its namespace (`to_json(const T&)`). A type that cannot carry a reader (an enumeration read by
// its names) is read by `Result<T> json_read(const nlohmann::json&, const T*)` in its namespace,
// and written by its `to_json` there; writing an enumeration that has none stops the build.
// Reading a table with a field of any other type stops the build at the table.
template <class Record, class T>
struct Field {
  std::string_view key;
  T Record::*member;
  Absent absent = Absent::refused;
  Nested nested = Nested::pathed;
};
// Spelt out for compilers without deduction for aggregates (clang before 17, which the fuzz build uses).
template <class Record, class T>
Field(std::string_view, T Record::*) -> Field<Record, T>;
template <class Record, class T>
Field(std::string_view, T Record::*, Absent) -> Field<Record, T>;
template <class Record, class T>
Field(std::string_view, T Record::*, Absent, Nested) -> Field<Record, T>;

// The forms a reader accepts.
enum class Form {
  object,           // a JSON object only (keys the table does not name are ignored)
  object_or_array,  // also an array of exactly the record's values, in table order
};

// How a field's faults are worded.
enum class Wording {
  named,  // a value's fault names its field: "{type error} for `key`", paths to nested faults
  bare,   // the fault alone, as nested records and values word it: for formats whose errors never
          // named the field (a missing key is still "missing field `key`")
};

template <class Record, class... Fields>
struct Table {
  std::string_view name;  // type errors name "struct {name}"
  Form form = Form::object;
  std::tuple<Fields...> fields;
  Wording wording = Wording::named;
};

namespace detail {

// Stands for any member in a brace initializer, so that counting how many a record takes counts
// its members.
struct AnyMember {
  template <class T>
  constexpr operator T&() const&& noexcept;  // never called: only asked in unevaluated contexts
};

template <class Record, class... A>
concept BracesTake = requires {
  Record{std::declval<A>()...};
};

template <class Record, class... A>
consteval std::size_t member_count() {
  if constexpr (BracesTake<Record, A..., AnyMember>)
    return member_count<Record, A..., AnyMember>();
  else
    return sizeof...(A);
}

template <class A, class B>
consteval bool same_member(const A& a, const B& b) {
  if constexpr (std::is_same_v<decltype(a.member), decltype(b.member)>)
    return a.member == b.member;
  else
    return false;
}

template <class F, class... Rest>
consteval bool member_named_twice(const F& first, const Rest&... rest) {
  if ((same_member(first, rest) || ...)) return true;
  if constexpr (sizeof...(Rest) > 0)
    return member_named_twice(rest...);
  else
    return false;
}

}  // namespace detail

// A table checked as it is built: it names every member of its record once (a member left out
// would be neither read nor written, and lost at the next write), and a key named twice stops the
// build.
template <class Record, class... T>
consteval Table<Record, Field<Record, T>...> record(std::string_view name, Form form, Field<Record, T>... fields) {
  static_assert(std::is_aggregate_v<Record>, "a table's record is a plain aggregate, so its members can be counted");
  static_assert(detail::member_count<Record>() == sizeof...(T), "the table must name every member of its record");
  const std::string_view keys[] = {fields.key...};
  for (std::size_t i = 0; i < sizeof...(T); ++i)
    for (std::size_t j = i + 1; j < sizeof...(T); ++j)
      if (keys[i] == keys[j]) throw "a key is named twice";
  if constexpr (sizeof...(T) > 0)
    if (detail::member_named_twice(fields...)) throw "a member is named twice";
  return {name, form, {fields...}};
}

// A record that is only ever written.
template <class Record, class... T>
consteval Table<Record, Field<Record, T>...> record(Field<Record, T>... fields) {
  return record<Record>("", Form::object, fields...);
}

// The table, its faults worded bare.
template <class Record, class... F>
consteval Table<Record, F...> bare(Table<Record, F...> table) {
  table.wording = Wording::bare;
  return table;
}

// Reads a record by its table; the first field that fails, in table order, gives the error.
template <class Record, class... F>
Result<Record> read(const nlohmann::json& value, const Table<Record, F...>& table);

// The record as a JSON object, its keys in table order (ordered_json) or in byte order (json).
template <class Json = nlohmann::ordered_json, class Record, class... F>
Json write(const Record& record, const Table<Record, F...>& table);

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class R>
concept HasTable = requires(const R* record) {
  json_table(record);
};

template <class T>
concept ReadsItself = requires(const nlohmann::json& value) {
  { T::read(value) } -> std::same_as<Result<T>>;
};

template <class T>
concept ReadByFunction = requires(const nlohmann::json& value) {
  { json_read(value, static_cast<const T*>(nullptr)) } -> std::same_as<Result<T>>;
};

template <class T>
concept RecordList = is_vector<T>::value &&(HasTable<typename T::value_type> || ReadsItself<typename T::value_type>);

template <class T>
inline constexpr bool is_plain_value =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::filesystem::path> || std::is_same_v<T, bool> ||
    std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint16_t> ||
    std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int64_t> || std::is_same_v<T, nlohmann::json> ||
    std::is_same_v<T, std::vector<std::string>> || std::is_same_v<T, std::map<std::string, std::string>>;

template <class F>
struct field_type;
template <class Record, class T>
struct field_type<Field<Record, T>> {
  using type = T;
};

// What read_value can read; a table whose field is anything else is refused where it is read.
template <class T>
struct readable
    : std::bool_constant<HasTable<T> || RecordList<T> || ReadsItself<T> || ReadByFunction<T> || is_plain_value<T>> {};
template <class T>
struct readable<std::optional<T>> : readable<T> {};

template <class T>
constexpr std::string_view unsigned_name() {
  if constexpr (sizeof(T) == 1) return "u8";
  if constexpr (sizeof(T) == 2) return "u16";
  if constexpr (sizeof(T) == 4) return "u32";
  return "u64";
}

template <class T>
Result<T> read_plain(const nlohmann::json& value) {
  if constexpr (std::is_same_v<T, std::int64_t>) {
    if (value.is_number_unsigned()) {
      const auto n = value.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail(fmt::format("invalid value: integer `{}`, expected i64", n));
      return static_cast<std::int64_t>(n);
    }
    if (!value.is_number_integer()) return fail(json_text::type_error(value, "i64"));
    return value.get<std::int64_t>();
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    auto text = json_text::as_string(value);
    if (!text) return fail(std::move(text.error()));
    return std::filesystem::path(std::move(*text));
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    auto n = json_text::as_unsigned(value, std::numeric_limits<T>::max(), unsigned_name<T>());
    if (!n) return fail(std::move(n.error()));
    return static_cast<T>(*n);
  } else {
    return json_text::as<T>(value);
  }
}

template <class Record, class... F>
Result<Record> read_record(const nlohmann::json& value, const Table<Record, F...>& table, const std::string& path);

// How a fault in `name` shows: after a nested record's own words when it is one.
inline std::string named(std::string_view error, std::string_view name) {
  return name.empty() ? std::string(error) : fmt::format("{} for `{}`", error, name);
}

// `name` is the key, or the path of keys that leads to the value, that errors name.
template <class T>
Status read_value(const nlohmann::json& value, const std::string& name, Nested nested, T& field) {
  if constexpr (HasTable<T>) {
    auto record =
        read_record(value, json_table(static_cast<const T*>(nullptr)), nested == Nested::pathed ? name : std::string());
    if (!record) return fail(std::move(record.error()));
    field = std::move(*record);
  } else if constexpr (RecordList<T>) {
    if (!value.is_array()) return fail(named(json_text::type_error(value, "a sequence"), name));
    T items;
    items.reserve(value.size());
    for (const auto& item : value) {
      // Every item's faults name its place in the list, whether its table or itself reads it.
      const std::string item_name = name.empty() ? name : fmt::format("{}[{}]", name, items.size());
      if (auto read = read_value(item, item_name, nested, items.emplace_back()); !read) return read;
    }
    field = std::move(items);
  } else if constexpr (ReadsItself<T>) {
    auto read = T::read(value);
    if (!read) return fail(named(read.error(), name));
    field = std::move(*read);
  } else if constexpr (ReadByFunction<T>) {
    auto read = json_read(value, static_cast<const T*>(nullptr));
    if (!read) return fail(named(read.error(), name));
    field = std::move(*read);
  } else if constexpr (is_optional<T>::value) {
    if (value.is_null()) {
      field.reset();
      return {};
    }
    typename T::value_type inner{};
    if (auto read = read_value(value, name, nested, inner); !read) return read;
    field = std::move(inner);
  } else {
    static_assert(is_plain_value<T>, "read_value: no reader for this field's type");
    auto read = read_plain<T>(value);
    if (!read) return fail(named(read.error(), name));
    field = std::move(*read);
  }
  return {};
}

template <class Record, class T>
Status read_field(const nlohmann::json& object, const std::string& path, Wording wording, const Field<Record, T>& field,
                  Record& out) {
  const std::string name = path.empty() ? std::string(field.key) : fmt::format("{}.{}", path, field.key);
  const auto it = object.find(field.key);
  if (it == object.end()) {
    if (field.absent == Absent::kept) return {};
    return fail(fmt::format("missing field `{}`", name));
  }
  // Bare words hold for a record read alone; inside a pathed record the path still says where.
  if (wording == Wording::bare && path.empty())
    return read_value(*it, std::string(), Nested::own_words, out.*field.member);
  return read_value(*it, name, field.nested, out.*field.member);
}

// Reads a record; `path` leads to it from the top record (empty at the top), and errors name it.
template <class Record, class... F>
Result<Record> read_record(const nlohmann::json& value, const Table<Record, F...>& table, const std::string& path) {
  static_assert((readable<typename field_type<F>::type>::value && ...),
                "a field of this table has a type the reader cannot read");
  const nlohmann::json* object = &value;
  nlohmann::json from_array;
  if (table.form == Form::object_or_array && value.is_array()) {
    auto keyed =
        std::apply([&](const auto&... f) { return json_text::record(value, table.name, {f.key...}); }, table.fields);
    if (!keyed) return fail(named(keyed.error(), path));
    from_array = std::move(*keyed);
    object = &from_array;
  } else if (auto form = json_text::record_object(value, table.name); !form) {
    return fail(named(form.error(), path));
  }
  Record out{};
  Status read_all;
  std::apply([&](const auto&... f) { (void)((read_all = read_field(*object, path, table.wording, f, out)) && ...); },
             table.fields);
  if (!read_all) return fail(std::move(read_all.error()));
  return out;
}

template <class Json, class T>
Json put(const T& value) {
  if constexpr (HasTable<T>) {
    return write<Json>(value, json_table(static_cast<const T*>(nullptr)));
  } else if constexpr (std::is_same_v<Json, nlohmann::ordered_json> && requires { value.to_ordered_json(); }) {
    return value.to_ordered_json();
  } else if constexpr (requires { Json(value.to_json()); }) {
    return Json(value.to_json());
  } else if constexpr (is_optional<T>::value) {
    return value ? put<Json>(*value) : Json(nullptr);
  } else if constexpr (is_vector<T>::value) {
    Json items = Json::array();
    for (const auto& item : value) items.push_back(put<Json>(item));
    return items;
  } else if constexpr (std::is_same_v<Json, nlohmann::ordered_json> && requires { to_ordered_json(value); }) {
    return to_ordered_json(value);
  } else if constexpr (requires { Json(to_json(value)); }) {
    return Json(to_json(value));
  } else {
    // An enumeration is read by its names, so it must be written by them too: as its number a
    // reading table would refuse the written record.
    static_assert(
        !std::is_enum_v<T> || requires(Json & json) { to_json(json, value); },
        "an enumeration is written by its name: give it a to_json in its namespace");
    return Json(value);
  }
}

}  // namespace detail

// ---- describing a record ------------------------------------------------------------------------
//
// A written value's shape, as the interface's contract names it:
//   "null" | "text" | "boolean" | "number" | "value" (any JSON) | {"nullable": S} | {"list": S}
//   | {"map": S} | {"record": {key: S, …}}
// Taken from the types of a record's table, never from the values of an empty record: an empty
// optional or an empty list would say nothing of its kind.

// While one lives on a thread, write() answers, for each member of its table, a marker carrying
// the member's shape instead of its value. A record that writes itself by its table is so
// described through its own writer; a member its writer adds by hand is described from its value.
class Describing {
 public:
  Describing();
  ~Describing();
  Describing(const Describing&) = delete;
  Describing& operator=(const Describing&) = delete;
};

// The shape of a value written while describing: markers give their shapes, other values their kind
// (null, an empty list's element: "value").
nlohmann::ordered_json shape_of_written(const nlohmann::ordered_json& value);

// The shape of a member of type T.
template <class T>
nlohmann::ordered_json shape_of();

namespace detail {

inline thread_local int describing = 0;

// The subtype of the binary value that marks a described member; JSON text never holds one.
inline constexpr std::uint8_t kShapeMark = 0x5a;

template <class T>
struct is_string_map : std::false_type {};
template <class V>
struct is_string_map<std::map<std::string, V>> : std::true_type {};

template <class Json>
Json shape_mark(const nlohmann::ordered_json& shape) {
  const std::string text = shape.dump();
  return Json::binary(typename Json::binary_t::container_type(text.begin(), text.end()), kShapeMark);
}

template <class Json, class Record, class... F>
Json described(const Table<Record, F...>& table) {
  Json out = Json::object();
  std::apply(
      [&](const auto&... f) {
        ((out[std::string(f.key)] =
              shape_mark<Json>(shape_of<std::remove_cvref_t<decltype(std::declval<Record&>().*(f.member))>>())),
         ...);
      },
      table.fields);
  return out;
}

}  // namespace detail

template <class T>
nlohmann::ordered_json shape_of() {
  if constexpr (detail::is_optional<T>::value) {
    return {{"nullable", shape_of<typename T::value_type>()}};
  } else if constexpr (std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>) {
    return "value";
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::filesystem::path>) {
    return "text";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return "number";
  } else if constexpr (detail::is_vector<T>::value && !detail::HasTable<T>) {
    return {{"list", shape_of<typename T::value_type>()}};
  } else if constexpr (detail::is_string_map<T>::value) {
    return {{"map", shape_of<typename T::mapped_type>()}};
  } else {
    // A record, or a value that writes itself: write an empty one and read the markers back.
    const Describing describing;
    return shape_of_written(detail::put<nlohmann::ordered_json>(T{}));
  }
}

inline Describing::Describing() { ++detail::describing; }
inline Describing::~Describing() { --detail::describing; }

inline nlohmann::ordered_json shape_of_written(const nlohmann::ordered_json& value) {
  using Type = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case Type::binary:
      if (value.get_binary().has_subtype() && value.get_binary().subtype() == detail::kShapeMark) {
        const auto& bytes = value.get_binary();
        return nlohmann::ordered_json::parse(std::string(bytes.begin(), bytes.end()));
      }
      return "value";
    case Type::string: return "text";
    case Type::boolean: return "boolean";
    case Type::number_integer:
    case Type::number_unsigned:
    case Type::number_float: return "number";
    case Type::array: return {{"list", value.empty() ? nlohmann::ordered_json("value") : shape_of_written(value[0])}};
    case Type::object: {
      auto members = nlohmann::ordered_json::object();
      for (const auto& [key, member] : value.items()) members[key] = shape_of_written(member);
      return {{"record", std::move(members)}};
    }
    default: return "value";  // null written by hand says nothing of its kind
  }
}

template <class Record, class... F>
Result<Record> read(const nlohmann::json& value, const Table<Record, F...>& table) {
  return detail::read_record(value, table, std::string());
}

// Reads the record from text by the strict reader, with its options.
template <class Record, class... F>
Result<Record> parse(std::string_view text, const Table<Record, F...>& table, json_text::ParseOptions options = {}) {
  auto value = json_text::parse(text, std::move(options));
  if (!value) return fail(std::move(value.error()));
  return read(*value, table);
}

// One value as a field of its type is written.
template <class Json = nlohmann::ordered_json, class T>
Json write_value(const T& value) {
  return detail::put<Json>(value);
}

template <class Json, class Record, class... F>
Json write(const Record& record, const Table<Record, F...>& table) {
  if (detail::describing > 0) return detail::described<Json>(table);
  Json out = Json::object();
  std::apply([&](const auto&... f) { ((out[std::string(f.key)] = detail::put<Json>(record.*f.member)), ...); },
             table.fields);
  return out;
}

}  // namespace json_fields
