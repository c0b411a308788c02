#include "app/foundation/company_enrollment.h"

#include <array>
#include <string_view>

#include "common/json.h"

namespace company_enrollment {
namespace {

constexpr std::array<std::string_view, 5> kStates = {"not_enrolled", "waiting_for_approval", "approved", "declined",
                                                     "needs_new_request"};

template <class Json>
Json write(const CompanyEnrollment& e) {
  Json out = Json::object();
  out["state"] = e.state;
  out["detail"] = e.detail;
  out["requestId"] = e.requestId;
  out["hostId"] = e.hostId;
  out["source"] = e.source;
  out["nextCheckAt"] = e.nextCheckAt;
  return out;
}

}  // namespace

Result<CompanyEnrollment> CompanyEnrollment::read(const nlohmann::json& value) {
  if (!value.is_object()) return fail(json_text::type_error(value, "struct CompanyEnrollment"));
  CompanyEnrollment e;
  for (auto [key, field] : {std::pair{"state", &e.state},
                            {"detail", &e.detail},
                            {"requestId", &e.requestId},
                            {"hostId", &e.hostId},
                            {"source", &e.source}}) {
    auto text = json_text::member<std::string>(value, key);
    if (!text) return std::unexpected(text.error());
    if (*text) *field = std::move(**text);
  }
  auto next = json_text::member<std::uint64_t>(value, "nextCheckAt");
  if (!next) return std::unexpected(next.error());
  if (*next) e.nextCheckAt = **next;
  return e;
}

std::optional<CompanyEnrollment> CompanyEnrollment::parse(const nlohmann::json& value) {
  auto e = read(value);
  if (!e) return std::nullopt;
  for (const auto state : kStates) {
    if (e->state == state) return *e;
  }
  return std::nullopt;
}

nlohmann::ordered_json CompanyEnrollment::to_ordered_json() const { return write<nlohmann::ordered_json>(*this); }
nlohmann::json CompanyEnrollment::to_json() const { return write<nlohmann::json>(*this); }

nlohmann::ordered_json to_ordered_json(const std::optional<CompanyEnrollment>& record) {
  return record ? record->to_ordered_json() : nlohmann::ordered_json(nullptr);
}
nlohmann::json to_json(const std::optional<CompanyEnrollment>& record) {
  return record ? record->to_json() : nlohmann::json(nullptr);
}

}  // namespace company_enrollment
