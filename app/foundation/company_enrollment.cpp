/*
 * Converts the enrollment record from and to JSON through one field table, kEnrollmentRecord, so
 * that reading and writing share the same keys. parse builds on read and adds the check of the
 * state, so the detail has been through secrets::peer_text on both paths. Nothing is stored here.
 */
#include "app/foundation/company_enrollment.h"

#include <array>
#include <string_view>

#include "app/foundation/secrets.h"
#include "common/json.h"
#include "common/json_fields.h"

namespace company_enrollment {
namespace {

// A state added to the service must be added here too, or parse drops the whole record while read
// still lets it through.
constexpr std::array<std::string_view, 5> kStates = {"not_enrolled", "waiting_for_approval", "approved", "declined",
                                                     "needs_new_request"};

using json_fields::Absent;
using json_fields::Field;

// Every key may be absent and keeps its default.
constexpr auto kEnrollmentRecord = json_fields::record<CompanyEnrollment>(
    "CompanyEnrollment", json_fields::Form::object, Field{"state", &CompanyEnrollment::state, Absent::kept},
    Field{"detail", &CompanyEnrollment::detail, Absent::kept},
    Field{"requestId", &CompanyEnrollment::requestId, Absent::kept},
    Field{"hostId", &CompanyEnrollment::hostId, Absent::kept},
    Field{"source", &CompanyEnrollment::source, Absent::kept},
    Field{"nextCheckAt", &CompanyEnrollment::nextCheckAt, Absent::kept});

}  // namespace

Result<CompanyEnrollment> CompanyEnrollment::read(const nlohmann::json& value) {
  auto record = json_fields::read(value, kEnrollmentRecord);
  // The detail is shown to the owner as the host service words it, and that service reads the host
  // key: withheld as any peer's words are.
  if (record) record->detail = secrets::peer_text(record->detail);
  return record;
}

std::optional<CompanyEnrollment> CompanyEnrollment::parse(const nlohmann::json& value) {
  // A read error is dropped here; callers that need the reason use read. An empty object reads
  // well, with defaults, but its empty state matches none below, so the answer is none.
  auto e = read(value);
  if (!e) return std::nullopt;
  for (const auto state : kStates) {
    // The comparison is exact: "approved" passes, "Approved" does not.
    if (e->state == state) return *e;
  }
  return std::nullopt;
}

nlohmann::ordered_json CompanyEnrollment::to_ordered_json() const {
  return json_fields::write(*this, kEnrollmentRecord);
}
nlohmann::json CompanyEnrollment::to_json() const {
  return json_fields::write<nlohmann::json>(*this, kEnrollmentRecord);
}

nlohmann::ordered_json to_ordered_json(const std::optional<CompanyEnrollment>& record) {
  return record ? record->to_ordered_json() : nlohmann::ordered_json(nullptr);
}
nlohmann::json to_json(const std::optional<CompanyEnrollment>& record) {
  return record ? record->to_json() : nlohmann::json(nullptr);
}

}  // namespace company_enrollment
