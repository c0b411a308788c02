#pragma once
// The round trip every record read by a field table keeps: a sample that sets each member apart
// from the default record is written, read back and written again, unchanged. A member its table
// drops, or reads into the wrong place, shows as a key of the sample left at its default or as a
// difference after the trip.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <initializer_list>
#include <string>
#include <string_view>

namespace test_support {

// `write` answers the record's JSON text, `read` the record read from such text (a Result).
// `fixed` names the keys whose one accepted value is the default's.
template <class Record, class Write, class Read>
void expect_every_member_round_trips(const Record& sample, Write write, Read read,
                                     std::initializer_list<std::string_view> fixed = {}) {
  const auto written = nlohmann::json::parse(write(sample));
  const auto empty = nlohmann::json::parse(write(Record{}));
  ASSERT_TRUE(written.is_object()) << written.dump();
  for (const auto& [key, value] : written.items()) {
    bool is_fixed = false;
    for (const auto f : fixed) is_fixed = is_fixed || key == f;
    if (!is_fixed) {
      EXPECT_NE(value, empty.value(key, nlohmann::json())) << "the sample leaves `" << key << "` as is";
    }
  }
  auto back = read(write(sample));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(nlohmann::json::parse(write(*back)), written);
}

}  // namespace test_support
