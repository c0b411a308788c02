#pragma once
// How request members are read. Every reader of a request member uses one of these rules, so a
// wrongly typed member behaves the same everywhere: it counts as absent.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace helper {

// Number rule: the member counts when it is a number, or true or false (as 1 and 0). A string,
// even "5", null, an array, an object or a missing member is absent.
bool has_number(const nlohmann::json& request, std::string_view name);
// Toward zero; a value beyond the 64-bit range saturates at its end.
std::optional<std::int64_t> int_member(const nlohmann::json& request, std::string_view name);
// Window and display ids: the 64-bit value's low 32 bits, so -1 becomes 4294967295.
std::optional<std::uint32_t> id_member(const nlohmann::json& request, std::string_view name);
std::optional<double> double_member(const nlohmann::json& request, std::string_view name);

// Flag rule: true when the member counts as a number and is not zero.
bool flag_member(const nlohmann::json& request, std::string_view name);
// Strict flag rule: only true, false, 1 and 0 count.
std::optional<bool> strict_flag_member(const nlohmann::json& request, std::string_view name);

// The member whatever its type; nullptr when it is missing or the request is not an object.
const nlohmann::json* member_of(const nlohmann::json& request, std::string_view name);
// The member when it is a JSON object.
const nlohmann::json* object_member(const nlohmann::json& request, std::string_view name);

// Text normalisation: absent gives ""; a string as it is; a number in decimal form (true and false
// as 1 and 0); every NUL removed; cut to the first 256 user-perceived characters.
std::string semantic_text(const nlohmann::json* value);
std::string semantic_text(std::string_view text);
std::string text_member(const nlohmann::json& request, std::string_view name);

// A normalised coordinate held to [0, 1]; NaN gives 0.
double clamp_unit(double v);

}  // namespace helper
