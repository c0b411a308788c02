#include "helper/request.h"

#include <cmath>
#include <limits>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "helper/grapheme.h"
#include "helper/state.h"

namespace helper {
namespace {

const nlohmann::json* number(const nlohmann::json& request, std::string_view name) {
  const auto* value = member_of(request, name);
  return value && (value->is_number() || value->is_boolean()) ? value : nullptr;
}

// A double converted toward zero, held at the ends of the 64-bit range (the plain conversion of
// an out-of-range double is undefined).
std::int64_t saturate(double value) {
  constexpr double kTop = 9223372036854775808.0;  // 2^63
  if (value >= kTop) return std::numeric_limits<std::int64_t>::max();
  if (value <= -kTop) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(value));
}

// The compact JSON form of an array or object, as far as the cut can keep it. Written without
// recursion, since a request may nest without limit. Every token begins a user-perceived character
// of its own (each starts with an ASCII character that nothing joins to), so once the cut's
// number of tokens is written nothing further can be kept.
std::string structured_text(const nlohmann::json& root) {
  constexpr auto kLimit = static_cast<std::size_t>(kSemanticMaxText);
  std::string out;
  std::size_t tokens = 0;
  const auto put = [&](std::string_view token) {
    if (tokens == kLimit) return false;
    ++tokens;
    out += token;
    return true;
  };
  struct Level {
    const nlohmann::json* node;
    nlohmann::json::const_iterator next;
  };
  std::vector<Level> open;
  // A scalar whole, or a container's opening bracket with its members still to come.
  const auto begin = [&](const nlohmann::json& value) {
    if (!value.is_structured()) return put(json_text::to_compact(value));
    if (!put(value.is_object() ? "{" : "[")) return false;
    open.push_back({&value, value.cbegin()});
    return true;
  };
  if (!begin(root)) return out;
  while (!open.empty()) {
    const nlohmann::json& node = *open.back().node;
    auto& next = open.back().next;
    if (next == node.cend()) {
      open.pop_back();
      if (!put(node.is_object() ? "}" : "]")) break;
      continue;
    }
    if (next != node.cbegin() && !put(",")) break;
    const auto member = next++;
    if (node.is_object()) {
      if (!put(json_text::quoted(member.key())) || !put(":")) {
        break;
      }
    }
    if (!begin(*member)) break;
  }
  return out;
}

}  // namespace

const nlohmann::json* member_of(const nlohmann::json& request, std::string_view name) {
  if (!request.is_object()) return nullptr;
  const auto it = request.find(name);
  return it == request.end() ? nullptr : &*it;
}

double clamp_unit(double v) {
  if (!(v > 0)) return 0;  // also NaN
  return v > 1 ? 1 : v;
}

bool has_number(const nlohmann::json& request, std::string_view name) { return number(request, name) != nullptr; }

std::optional<std::int64_t> int_member(const nlohmann::json& request, std::string_view name) {
  const auto* value = number(request, name);
  if (!value) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return saturate(value->get<double>());
}

std::optional<std::uint32_t> id_member(const nlohmann::json& request, std::string_view name) {
  const auto* value = number(request, name);
  if (!value) return std::nullopt;
  // Integers keep their low 32 bits exactly, also above 2^63.
  if (value->is_number_unsigned()) return static_cast<std::uint32_t>(value->get<std::uint64_t>());
  const auto whole = int_member(request, name);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(*whole));
}

std::optional<double> double_member(const nlohmann::json& request, std::string_view name) {
  const auto* value = number(request, name);
  if (!value) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>() ? 1.0 : 0.0;
  return value->get<double>();
}

bool flag_member(const nlohmann::json& request, std::string_view name) {
  const auto value = double_member(request, name);
  return value && *value != 0.0;
}

std::optional<bool> strict_flag_member(const nlohmann::json& request, std::string_view name) {
  const auto* value = member_of(request, name);
  if (!value) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) {
    const double d = value->get<double>();
    if (d == 1.0) return true;
    if (d == 0.0) return false;
  }
  return std::nullopt;
}

const nlohmann::json* object_member(const nlohmann::json& request, std::string_view name) {
  const auto* value = member_of(request, name);
  return value && value->is_object() ? value : nullptr;
}

std::string semantic_text(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (const char c : text) {
    if (c != '\0') clean += c;
  }
  if (!::text::is_utf8(clean)) clean = ::text::utf8_lossy(clean);
  return truncate_graphemes(clean, static_cast<std::size_t>(kSemanticMaxText));
}

std::string semantic_text(const nlohmann::json* value) {
  if (!value || value->is_null()) return "";
  if (value->is_string()) return semantic_text(std::string_view(value->get_ref<const std::string&>()));
  if (value->is_boolean()) return value->get<bool>() ? "1" : "0";
  if (value->is_number_float()) {
    // Whole numbers read as integers: "42", not "42.0".
    const double d = value->get<double>();
    if (std::trunc(d) == d && std::fabs(d) < 1e15) return std::to_string(static_cast<std::int64_t>(d));
  }
  if (value->is_structured()) return semantic_text(std::string_view(structured_text(*value)));
  return semantic_text(std::string_view(value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

std::string text_member(const nlohmann::json& request, std::string_view name) {
  return semantic_text(member_of(request, name));
}

}  // namespace helper
