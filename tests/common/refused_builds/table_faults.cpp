// Compiled by tests, never linked: each fault a table can be written with, chosen by a macro, must
// stop the build with the table's own words; with none chosen the same table must compile.
#include "common/json_fields.h"

namespace refused_build {

struct NoReader {
  int n = 0;
};

struct Pair {
  std::string first;
  std::string second;
#if defined(NO_READER)
  NoReader third;
#elif defined(NO_READER_OPTIONAL)
  std::optional<NoReader> third;
#elif defined(MEMBER_LEFT_OUT)
  std::string third;  // a member the table below forgets: lost at the record's next write
#endif
};

using json_fields::Field;
#if defined(KEY_TWICE)
constexpr auto kPair = json_fields::record<Pair>("pair", json_fields::Form::object, Field{"first", &Pair::first},
                                                 Field{"first", &Pair::second});
#elif defined(MEMBER_TWICE)
constexpr auto kPair = json_fields::record<Pair>("pair", json_fields::Form::object, Field{"first", &Pair::first},
                                                 Field{"second", &Pair::first});
#elif defined(NO_READER) || defined(NO_READER_OPTIONAL)
constexpr auto kPair = json_fields::record<Pair>("pair", json_fields::Form::object, Field{"first", &Pair::first},
                                                 Field{"second", &Pair::second}, Field{"third", &Pair::third});
#else
constexpr auto kPair = json_fields::record<Pair>("pair", json_fields::Form::object, Field{"first", &Pair::first},
                                                 Field{"second", &Pair::second});
#endif

Result<Pair> read(const nlohmann::json& value) { return json_fields::read(value, kPair); }

}  // namespace refused_build
