#include "app/foundation/company_setup.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <mutex>

#include "app/foundation/host_config.h"
#include "app/foundation/managed.h"
#include "common/env.h"
#include "common/files.h"

namespace company_setup {
namespace {

std::mutex& lookup_mutex() {
  static std::mutex m;
  return m;
}
SessionLookup& lookup() {
  static SessionLookup l;
  return l;
}

bool session_stored(const std::string& base) {
  SessionLookup l;
  {
    std::lock_guard lock(lookup_mutex());
    l = lookup();
  }
  return l && l(base);
}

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

SessionLookup set_session_lookup(SessionLookup l) {
  std::lock_guard lock(lookup_mutex());
  return std::exchange(lookup(), std::move(l));
}

std::optional<std::filesystem::path> support_dir() {
  const auto home = env::home();
  if (!home) return std::nullopt;
  return *home / "Library" / "Application Support" / "ai.vantorhq.quorlhost";
}

CompanySetup current(const std::string& base) {
  const auto company = managed::load();
  const bool token_forced = managed::cf::is_forced("EnrollmentToken");
  const auto host_id = host_config::current_host_id();
  if (!company.present || company.dedicated_agent_computer != true || !token_forced || host_id) {
    return CompanySetup::none;
  }
  if (session_stored(base)) return CompanySetup::ask_first;
  const auto dir = support_dir();
  if (!dir) return CompanySetup::automatic;
  std::error_code ec;
  return std::filesystem::is_regular_file(marker_in(*dir), ec) ? CompanySetup::ask_first : CompanySetup::automatic;
}

void record_personal_sign_in() {
  const auto dir = support_dir();
  if (!dir) return;
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) {
    std::fputs(fmt::format("[company-setup] create {}: {}\n", dir->string(), files::error_text(ec)).c_str(), stderr);
    return;
  }
  const auto path = marker_in(*dir);
  int error = 0;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = errno;
  } else {
    if (::write(fd, "1\n", 2) != 2) error = errno != 0 ? errno : EIO;
    if (::close(fd) != 0 && error == 0) error = errno;
  }
  if (error != 0) {
    std::fputs(fmt::format("[company-setup] remember the sign-in on this Mac: {}\n", files::error_text(error)).c_str(),
               stderr);
  }
}

}  // namespace company_setup
