/*
 * Decides how this Mac is set up from the managed preferences, the host id, the stored session and
 * a marker file. current and read differ only in how they obtain the host id; both leave the
 * decision to mode_for. record_personal_sign_in writes the marker that later calls of mode_for
 * find.
 */
#include "app/foundation/company_setup.h"

#include <fmt/format.h>

#include <cstdio>

#include "app/foundation/host_config.h"
#include "app/foundation/managed.h"
#include "common/build_constants.h"
#include "common/env.h"
#include "common/files.h"

namespace company_setup {
namespace {

std::filesystem::path marker_in(const std::filesystem::path& dir) { return dir / "personal-sign-in"; }

}  // namespace

std::string_view to_string(CompanySetup mode) {
  switch (mode) {
    case CompanySetup::automatic: return "automatic";
    case CompanySetup::ask_first: return "ask_first";
    case CompanySetup::none: break;
  }
  return "none";
}

std::optional<std::filesystem::path> support_dir() {
  const auto home = env::home();
  if (!home) return std::nullopt;
  return *home / "Library" / "Application Support" / std::string(build_constants::kBundleId);
}

namespace {

CompanySetup mode_for(const std::string& base, const std::optional<std::string>& host_id,
                      const SessionLookup& session_stored) {
  const auto company = managed::load();
  const bool token_forced = managed::cf::is_forced("EnrollmentToken");
  // Each of these alone rules setup out: no company preferences, no explicit true for the
  // dedicated computer, a token that is not forced, or a host id that already exists.
  if (!company.present || company.dedicated_agent_computer != true || !token_forced || host_id) {
    return CompanySetup::none;
  }
  // An empty lookup is skipped, since calling an empty std::function throws.
  if (session_stored && session_stored(base)) return CompanySetup::ask_first;
  const auto dir = support_dir();
  if (!dir) return CompanySetup::automatic;
  std::error_code ec;
  // A marker that is missing or cannot be examined counts as no sign-in, so the answer is
  // automatic.
  return std::filesystem::is_regular_file(marker_in(*dir), ec) ? CompanySetup::ask_first : CompanySetup::automatic;
}

}  // namespace

CompanySetup current(const std::string& base, const SessionLookup& session_stored) {
  return mode_for(base, host_config::current_host_id(), session_stored);
}

Result<CompanySetup> read(const std::string& base, const SessionLookup& session_stored) {
  auto host_id = host_config::read_host_id();
  // Only a failed read stops here; a settings file without a host id is a success holding none and
  // goes on to mode_for.
  if (!host_id) return fail(std::move(host_id.error()));
  return mode_for(base, *host_id, session_stored);
}

void record_personal_sign_in() {
  const auto dir = support_dir();
  if (!dir) return;
  std::error_code ec;
  files::create_private_directories(*dir, ec);
  if (ec) {
    std::fputs(fmt::format("[company-setup] create {}: {}\n", dir->string(), files::error_text(ec)).c_str(), stderr);
    return;
  }
  auto options = files::AtomicOptions::plain();
  options.mode = 0600;                    // whether the owner signed in is theirs alone to read
  options.remove_temp_on_failure = true;  // a failed write leaves no stray file beside the marker
  // mode_for checks only that the marker is a regular file, so its content carries no meaning.
  if (auto written = files::write_atomic(marker_in(*dir), "1\n", options); !written) {
    std::fputs(
        fmt::format("[company-setup] remember the sign-in on this Mac: {}\n", files::error_text(written.error().error))
            .c_str(),
        stderr);
  }
}

}  // namespace company_setup
