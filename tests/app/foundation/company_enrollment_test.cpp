/*
 * Checks how a company enrollment record is read from JSON and written back. Two ways in are
 * compared: parse drops a record it cannot accept by returning nothing, while the reader of the
 * host controls keeps an unknown state and answers bad input with an exact error message. The
 * writing side is pinned to a fixed key order, and the last test sends one record out and back in.
 */
#include "app/foundation/company_enrollment.h"

#include <gtest/gtest.h>

#include "app/foundation/host_config.h"
#include "common/json.h"
#include "tests/support/round_trip.h"

namespace {

using company_enrollment::CompanyEnrollment;

// The state must match a known name exactly, so "Approved" and "pending" lose the whole record.
// Extra keys are ignored, but a known key of the wrong type is not: a null detail or a nextCheckAt
// of 5.0 drops the record although its state is good.
TEST(CompanyEnrollmentParse, KeepsKnownStatesAndDropsUnreadableRecords) {
  const struct {
    const char* json;
    bool kept;
  } cases[] = {
      {R"({"state": "approved"})", true},
      {R"({"state": "not_enrolled"})", true},
      {R"({"state": "waiting_for_approval", "detail": "asked", "nextCheckAt": 1800000000})", true},
      {R"({"state": "needs_new_request", "requestId": "r", "hostId": "h", "source": "mdm"})", true},
      {R"({"state": "declined", "extra": 1})", true},
      {R"({"state": "Approved"})", false},
      {R"({"state": "pending"})", false},
      {R"({})", false},
      {R"({"state": "declined", "detail": null})", false},
      {R"({"state": "declined", "nextCheckAt": -1})", false},
      {R"({"state": "declined", "nextCheckAt": 5.0})", false},
      {R"({"state": "declined", "nextCheckAt": "5"})", false},
      {R"({"state": 3})", false},
      {R"(["approved"])", false},
      {R"(null)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompanyEnrollment::parse(nlohmann::json::parse(c.json)).has_value(), c.kept) << c.json;
  }

  const auto e = CompanyEnrollment::parse(nlohmann::json::parse(R"({"state": "approved"})"));
  ASSERT_TRUE(e);
  // Keys left out of the JSON come back as the members' defaults, empty strings and 0.
  EXPECT_EQ(*e, (CompanyEnrollment{.state = "approved"}));
  const auto full = CompanyEnrollment::parse(nlohmann::json::parse(
      R"({"state": "declined", "detail": "d", "requestId": "r", "hostId": "h", "source": "s", "nextCheckAt": 18446744073709551615})"));
  ASSERT_TRUE(full);
  // The time is 2^64 - 1, the largest unsigned 64-bit number, so a detour through a signed or
  // floating type would show.
  EXPECT_EQ(*full, (CompanyEnrollment{"declined", "d", "r", "h", "s", 18446744073709551615ull}));
}

TEST(CompanyEnrollmentJson, WritesEveryKeyInOrderAndNullWhenAbsent) {
  EXPECT_EQ(json_text::to_compact(CompanyEnrollment{.state = "approved"}.to_ordered_json()),
            R"({"state":"approved","detail":"","requestId":"","hostId":"","source":"","nextCheckAt":0})");
  EXPECT_EQ(json_text::to_compact(company_enrollment::to_ordered_json(std::nullopt)), "null");
  EXPECT_TRUE(company_enrollment::to_json(std::nullopt).is_null());
}

TEST(CompanyEnrollmentAsControlsField, ReadsWithoutStateFilterAndRefusesDuplicates) {
  const struct {
    const char* json;
    const char* error;  // nullptr: reads
    // A null enrollment gives nullopt here, while an empty object gives an enrollment whose state
    // is "".
    std::optional<std::string> state;
  } cases[] = {
      {R"({"enrollment": null})", nullptr, std::nullopt},
      {R"({"enrollment": {"state": "pending"}})", nullptr, "pending"},
      {R"({"enrollment": {}})", nullptr, ""},
      {R"({"enrollment": {"state": "approved", "state": "declined"}})", "duplicate field `state`", std::nullopt},
      {R"({"enrollment": {"state": "approved", "detail": null}})",
       "invalid type: null, expected a string for `detail` for `enrollment`", std::nullopt},
      {R"({"enrollment": {"nextCheckAt": -1}})",
       "invalid value: integer `-1`, expected u64 for `nextCheckAt` for `enrollment`", std::nullopt},
      {R"({"enrollment": "approved"})",
       "invalid type: string \"approved\", expected struct CompanyEnrollment for `enrollment`", std::nullopt},
  };
  for (const auto& c : cases) {
    // The raw text is handed over because nlohmann::json::parse keeps only one of two equal keys,
    // after which the duplicate could no longer be noticed.
    const auto controls = host_config::HostControls::from_json_text(c.json);
    if (c.error == nullptr) {
      ASSERT_TRUE(controls) << c.json << ": " << controls.error();
      EXPECT_EQ(controls->enrollment.has_value(), c.state.has_value()) << c.json;
      if (c.state && controls->enrollment) {
        EXPECT_EQ(controls->enrollment->state, *c.state) << c.json;
      }
    } else {
      ASSERT_FALSE(controls) << c.json;
      if (*c.error != '\0') {
        EXPECT_EQ(controls.error(), c.error) << c.json;
      }
    }
  }
}

TEST(CompanyEnrollmentRead, EveryMemberRoundTrips) {
  // Each member has a value other than its default, so one forgotten on the way cannot pass by
  // coming back as empty or 0.
  test_support::expect_every_member_round_trips(
      CompanyEnrollment{.state = "approved",
                        .detail = "d",
                        .requestId = "req_1",
                        .hostId = "host_1",
                        .source = "mdm",
                        .nextCheckAt = 7},
      [](const CompanyEnrollment& e) { return e.to_json().dump(); },
      [](const std::string& text) { return CompanyEnrollment::read(nlohmann::json::parse(text)); });
}

}  // namespace
