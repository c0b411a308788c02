#include "common/json.h"

#include <set>
#include <vector>

namespace json_text {
namespace {

template <class Json>
std::string dump(const Json& value, int indent) {
  // Replace rather than throw: a text we hold that is not UTF-8 must not abort a write.
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct DuplicateKey {
  std::string key;
};

template <class Json>
Result<Json> parse_with(std::string_view text, ParseOptions options) {
  std::vector<std::set<std::string>> open_objects;
  typename Json::parser_callback_t check = [&](int, nlohmann::json::parse_event_t event, Json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) {
      open_objects.emplace_back();
    } else if (event == E::object_end) {
      open_objects.pop_back();
    } else if (event == E::key && !open_objects.empty()) {
      auto key = parsed.template get<std::string>();
      if (!open_objects.back().insert(key).second) throw DuplicateKey{key};
    }
    return true;
  };
  try {
    if (options.refuse_duplicate_keys) return Json::parse(text.begin(), text.end(), check);
    return Json::parse(text.begin(), text.end());
  } catch (const DuplicateKey& d) {
    return fail("duplicate field `" + d.key + "`");
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

std::string to_pretty(const nlohmann::json& value) { return dump(value, 2); }
std::string to_pretty(const nlohmann::ordered_json& value) { return dump(value, 2); }
std::string to_compact(const nlohmann::json& value) { return dump(value, -1); }
std::string to_compact(const nlohmann::ordered_json& value) { return dump(value, -1); }

Result<nlohmann::json> parse(std::string_view text, ParseOptions options) {
  return parse_with<nlohmann::json>(text, options);
}
Result<nlohmann::ordered_json> parse_ordered(std::string_view text, ParseOptions options) {
  return parse_with<nlohmann::ordered_json>(text, options);
}

}  // namespace json_text
