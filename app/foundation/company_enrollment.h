#pragma once
// Where the company's approval of this Mac stands, as the host service reports it. The application
// only passes it on; it checks nothing but `state`.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"

namespace company_enrollment {

struct CompanyEnrollment {
  std::string state;
  std::string detail;
  std::string requestId;
  std::string hostId;
  std::string source;
  std::uint64_t nextCheckAt = 0;

  // The record when `value` reads as one and its state is one of the known states; never fails.
  static std::optional<CompanyEnrollment> parse(const nlohmann::json& value);
  // The plain read, without the state filter: an object whose present keys have the right types
  // (absent keys take their defaults, other keys are ignored). Used where the record is a field of
  // another record. Both give `detail`, which the owner reads, as a peer's words: cut to an excerpt,
  // our secrets withheld (secrets::peer_text).
  static Result<CompanyEnrollment> read(const nlohmann::json& value);

  // Every key, in declaration order.
  nlohmann::ordered_json to_ordered_json() const;
  // The same keys, in ascending order.
  nlohmann::json to_json() const;

  bool operator==(const CompanyEnrollment&) const = default;
};

// An absent record is written as null.
nlohmann::ordered_json to_ordered_json(const std::optional<CompanyEnrollment>& record);
nlohmann::json to_json(const std::optional<CompanyEnrollment>& record);

}  // namespace company_enrollment
