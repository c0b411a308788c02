/*
 * Builds page addresses as text on the coordinator's base, or takes the website constant, and
 * hands each to the shell's URL opener. Ids from outside are either checked against a small
 * character set and dropped when they fail, or percent-encoded as a path segment. Builders that
 * can fail return before anything is opened, so a page is never opened from half an address.
 */
#include "app/shell/openers.h"

#include <fmt/format.h>

#include "app/coordinator/coordinator.h"
#include "app/foundation/host_config.h"
#include "common/ascii.h"
#include "common/build_constants.h"

namespace openers {
namespace {

// Ids that go into a query unencoded: only characters that need no encoding there.
bool accepted_agent(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id)
    if (!ascii::alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

// The prefix check comes first; the allowed characters then keep the id from adding a second
// parameter with "&" or starting a fragment with "#".
bool accepted_host_id(std::string_view id) {
  if (id.size() < 5 || !id.starts_with(build_constants::host_id_prefix())) return false;
  for (char c : id)
    if (!ascii::alnum(c) && c != '_' && c != '-') return false;
  return true;
}

// One path segment: controls, non-ASCII and the characters that would end or split a segment.
std::string encode_segment(std::string_view segment) {
  // "%" is in the set, so text that already looks encoded stays literal: "a/b" becomes "a%2Fb",
  // while "a%2Fb" becomes "a%252Fb".
  static constexpr std::string_view kEncoded = " \"#<>?`{}/%";
  std::string out;
  // The unsigned type matters: a plain char may be negative for bytes from 0x80 up.
  for (unsigned char c : segment) {
    if (c < 0x20 || c >= 0x7f || kEncoded.find(static_cast<char>(c)) != std::string_view::npos)
      out += fmt::format("%{:02X}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

Status open(platform::shell::Shell& app, const std::string& url) { return app.open_url(url); }

std::string base() { return coordinator::base(); }

}  // namespace

std::string hire_agent_url(const std::optional<std::string>& host_id) {
  std::string url = base() + "/agents?hire=1&placement=host";
  // An id that fails the check is left out, and the page still opens.
  if (host_id && accepted_host_id(*host_id)) url += "&host_id=" + *host_id;
  return url;
}

std::string agent_chat_url(const std::optional<std::string>& agent) {
  std::string url = base() + "/chat";
  if (agent && accepted_agent(*agent)) url += "?agent=" + *agent;
  return url;
}

// Splits the base into origin, path and fragment, then adds the segments to the path. The base's
// own query is dropped and its fragment goes last: path "/console" with fragment "#top" and agent
// "a b" gives "/console/agents/a%20b?profile=apps#top".
Result<std::string> agent_settings_url(std::string_view agent) {
  const std::string url = base();
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos || scheme_end == 0) return fail("Invalid console URL");
  const auto path_start = url.find_first_of("/?#", scheme_end + 3);
  const std::string origin = url.substr(0, path_start);
  std::string path, fragment;
  if (path_start != std::string::npos) {
    const auto path_end = url.find_first_of("?#", path_start);
    // Without a query or fragment path_end is npos; the difference is still huge and substr stops
    // at the end of the text.
    path = url.substr(path_start, path_end - path_start);
    if (const auto hash = url.find('#', path_start); hash != std::string::npos) fragment = url.substr(hash);
  }
  // A bare "/" would otherwise give "//agents".
  if (path == "/") path.clear();
  // A segment of "." or ".." would be a step, not a name; such segments are left out.
  for (std::string_view segment : {std::string_view("agents"), agent}) {
    if (segment == "." || segment == "..") continue;
    path += '/';
    path += encode_segment(segment);
  }
  if (path.empty()) path.push_back('/');
  return origin + path + "?profile=apps" + fragment;
}

Status open_coordinator_ui(platform::shell::Shell& app) { return open(app, base()); }

Status open_connected_applications_ui(platform::shell::Shell& app) {
  return open(app, base() + "/settings?section=apps#connected-applications");
}

Status open_hire_agent_ui(platform::shell::Shell& app) {
  // A refused settings file may name this host: opening the page without it would hire elsewhere.
  auto host_id = host_config::read_host_id();
  if (!host_id) return fail(std::move(host_id.error()));
  return open(app, hire_agent_url(*host_id));
}

Status open_agent_chat_ui(platform::shell::Shell& app, const std::optional<std::string>& agent) {
  return open(app, agent_chat_url(agent));
}

Status open_signup_ui(platform::shell::Shell& app) { return open(app, base() + "/signup"); }

Status open_models_ui(platform::shell::Shell& app) { return open(app, base() + "/models/deployments/local"); }

Status open_agent_settings_ui(platform::shell::Shell& app, const std::string& agent) {
  auto url = agent_settings_url(agent);
  if (!url) return fail(url.error());
  return open(app, *url);
}

Status open_download_page(platform::shell::Shell& app) { return open(app, build_constants::website()); }

Status open_voice_settings(platform::shell::Shell& app) { return open(app, base() + "/settings?section=voice"); }

}  // namespace openers
