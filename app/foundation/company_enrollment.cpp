#include "app/foundation/company_enrollment.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace company_enrollment {
namespace {

constexpr std::array<std::string_view, 5> kStates = {"not_enrolled", "waiting_for_approval", "approved", "declined",
                                                     "needs_new_request"};

Status read_text(const nlohmann::json& obj, const char* key, std::string& out) {
  const auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (!it->is_string()) return fail(fmt::format("invalid type: {}, expected a string for `{}`", it->type_name(), key));
  out = it->get<std::string>();
  return {};
}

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
  if (!value.is_object()) {
    return fail(fmt::format("invalid type: {}, expected struct CompanyEnrollment", value.type_name()));
  }
  CompanyEnrollment e;
  for (auto [key, field] : {std::pair{"state", &e.state}, {"detail", &e.detail}, {"requestId", &e.requestId},
                            {"hostId", &e.hostId}, {"source", &e.source}}) {
    if (auto ok = read_text(value, key, *field); !ok) return std::unexpected(ok.error());
  }
  if (const auto it = value.find("nextCheckAt"); it != value.end()) {
    if (it->is_number_unsigned()) {
      e.nextCheckAt = it->get<std::uint64_t>();
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      e.nextCheckAt = static_cast<std::uint64_t>(it->get<std::int64_t>());
    } else {
      return fail(fmt::format("invalid value: {}, expected u64 for `nextCheckAt`", it->dump()));
    }
  }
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
