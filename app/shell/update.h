#pragma once
// The application's own updates: a signed release published behind the coordinator replaces the
// application's folder, unattended in the background or when the owner asks, and the application
// then starts again from it.
//
// The release manifest at the endpoint is a JSON object with `version` (a semantic version),
// optional `notes` and `pub_date`, and `platforms`, keyed by "linux-" and the machine name, each
// entry giving the archive's `url` and its minisign `signature` (the signature text, or that text
// in base64). The archive is a gzip tar of the application's folder: the executable, its companion
// programs and `resources/`.
//
// One update runs at a time, also across processes: the check, the download and the swap all
// happen under one lock, and a run that had to wait checks again once it holds it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/platform/shell.h"
#include "app/shell/tasks.h"
#include "app/shell/update_install.h"
#include "common/result.h"

namespace update {

// A semantic version (MAJOR.MINOR.PATCH, optional pre-release and build parts).
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // identifiers after "-"
  std::string build;             // after "+"; never compared

  static std::optional<Version> parse(std::string_view text);
  std::string text() const;  // the canonical form
  // Precedence: <0, 0 or >0.
  int compare(const Version& other) const;
};

// The answer of check_for_update.
struct UpdateCheck {
  bool available = false;
  std::string current_version;
  std::string latest_version;
  std::optional<std::string> notes;
  nlohmann::ordered_json to_json() const;  // available, currentVersion, latestVersion, notes
};

// The coordinator base and "/app-updates/quorl-host/manifest".
std::string endpoint();
// "linux-" and the machine name the system reports ("linux-x86_64").
std::string platform_key();
// Why a check found nothing to offer. `no_release` when there is simply none for this computer
// (the endpoint answered 404, or the newer manifest has no entry for this platform): not a fault
// to report, and the check answers "not available".
struct CheckFailure {
  std::string message;
  bool no_release = false;
};

// The manifest read against the running version: nothing when its version is not newer, the
// release for `platform` when it is; fails when the manifest cannot be read or has no entry for
// `platform` (saying it "was not found", a failure of no release).
std::expected<std::optional<Release>, CheckFailure> read_manifest(std::string_view body, const Version& current,
                                                                  std::string_view platform);

// What one run works with: the endpoint, checked to be an address, and the running version.
struct Updater {
  std::string endpoint;
  Version current;
  std::string platform;
};
// "bad update endpoint {}: {}" when the endpoint is not an absolute http(s) address.
Result<Updater> updater();

// GET of the endpoint, within 30 s in all: nothing for 204 or no newer version, else the release.
std::expected<std::optional<Release>, CheckFailure> check(const Updater& updater);

// One run: check, and install what is offered. True when it installed, false when there was
// nothing to install, or the message ("update check failed: …", "update install failed: …").
Result<bool> download_and_install_available(platform::shell::Shell& app);

// The unattended task: first run after 60 s, then 600 s after each run ends, only while the
// computer has a host id and is not being removed; an install restarts the application unless
// its removal started meanwhile.
void run_unattended_updates(platform::shell::Shell& app, tasks::TaskSet& tasks = tasks::background());

// Command check_for_update. A failed check answers "update check failed: " and the cause, as
// install_update does.
Result<UpdateCheck> check_for_update();
// Command install_update: installs and restarts; answers only when that failed.
Status install_update(platform::shell::Shell& app);

// Forgets what this process installed (tests).
void reset_for_tests();

}  // namespace update
