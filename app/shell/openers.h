#pragma once
// The commands that open a page of the coordinator's web application, or the maker's website, in
// the owner's default browser. Each builds one address from the fixed base and answers null, or
// the URL opener's error text.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/platform/shell.h"
#include "common/result.h"

namespace openers {

// The address each command opens, built from the coordinator base in force.
std::string hire_agent_url(const std::optional<std::string>& host_id);
std::string agent_chat_url(const std::optional<std::string>& agent);
// "Invalid console URL" when the base cannot take path segments.
Result<std::string> agent_settings_url(std::string_view agent);

// The commands.
Status open_coordinator_ui(platform::shell::Shell& app);
Status open_connected_applications_ui(platform::shell::Shell& app);
Status open_hire_agent_ui(platform::shell::Shell& app);
Status open_agent_chat_ui(platform::shell::Shell& app, const std::optional<std::string>& agent);
Status open_signup_ui(platform::shell::Shell& app);
Status open_models_ui(platform::shell::Shell& app);
Status open_agent_settings_ui(platform::shell::Shell& app, const std::string& agent);
Status open_download_page(platform::shell::Shell& app);
Status open_voice_settings(platform::shell::Shell& app);

}  // namespace openers
