#pragma once
// Whether this Mac sets itself up for its company: automatically, after asking the person at it,
// or not at all.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace company_setup {

enum class CompanySetup { none, automatic, ask_first };

// "none", "automatic" or "ask_first".
std::string_view to_string(CompanySetup mode);
inline void to_json(nlohmann::json& j, CompanySetup mode) { j = std::string(to_string(mode)); }
inline void to_json(nlohmann::ordered_json& j, CompanySetup mode) { j = std::string(to_string(mode)); }

// Whether a sign-in session is stored for a coordinator base address (the coordinator client's
// store, which sits above this module). Asked only on a Mac its company prepared; a failed lookup
// answers false.
using SessionLookup = std::function<bool(const std::string& base)>;

// Never fails: the company preferences, the settings file, the stored sign-in session for `base`
// and the personal-sign-in marker decide.
CompanySetup current(const std::string& base, const SessionLookup& session_stored);
// The same, with a settings file that is there but refused as host_config::read_host_id's failure:
// a Mac whose registration cannot be read is not set up again.
Result<CompanySetup> read(const std::string& base, const SessionLookup& session_stored);
// Remembers that a person signed in on this Mac; failures go to standard error only.
void record_personal_sign_in();
// ~/Library/Application Support/ai.vantorhq.quorlhost; none without HOME.
std::optional<std::filesystem::path> support_dir();

}  // namespace company_setup
