#include "app/host_service/daemon_install_commands.h"

#include <fmt/format.h>

#include "app/host_service/daemon.h"
#include "app/host_service/daemon_install.h"
#include "common/files.h"
#include "common/http.h"
#include "common/text.h"

namespace fs = std::filesystem;

Result<std::string> install_managed_daemon(bool replace_running) {
  // Bounded like every probe taken near the install locks; the installer checks again under its lock.
  if (!replace_running && host_daemon::reachable(kReadinessProbeLimit)) return std::string("daemon already running");
  const auto source = daemon_source_dir();
  if (!source)
    return fail(
        "daemon source not found (not bundled in this .app and no dev checkout) \u2014 build staging is the remaining "
        "packaging step");
  auto stamped = files::read_file(*source / ".bundle-revision", files::Links::Follow);
  if (!stamped || !text::is_utf8(*stamped)) stamped = std::string("development");
  const std::string revision(text::trim(*stamped));
  return install_daemon_release(*source, revision, replace_running);
}

namespace daemon_install_commands {

Result<std::string> setup_install_daemon() { return install_managed_daemon(false); }

Result<std::string> setup_migrate_daemon() {
  auto permissions = [] {
    // The check answers within a command's time; the installation it may lead to keeps the bounded
    // waits of every installation.
    const http::ScopedDeadline check(host_daemon::kCommandLimit);
    return host_daemon::desktop_permissions_reply(false);
  }();
  if (permissions) return std::string("host service already supports this app");
  // Only the service's own 404 says it predates the document, whatever a message's words are.
  if (permissions.error().status == 404) return install_managed_daemon(true);
  return fail(fmt::format("the host service is not reporting a version mismatch: {}", permissions.error().message));
}

}  // namespace daemon_install_commands
