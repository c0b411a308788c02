#pragma once
// The helper executables that ship beside the application and that the host service runs from
// ~/.quorl: the screen-relay helper, the media publisher and the service launcher. The application
// owns those copies and replaces one only through a staged copy that first passes a smoke test;
// an identity-signed copy is never replaced by an ad-hoc-signed one, because macOS ties the
// screen-recording permission to the signing identity.
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace glassport {

inline constexpr std::string_view kHelper = "glassport-helper";
inline constexpr std::string_view kPublisher = "relay-publisher";
inline constexpr std::string_view kLauncher = "vantor-service-launcher";

// ~/.quorl/vantor-service-launcher when it is a regular file (links followed) with an execute bit.
std::optional<std::filesystem::path> service_launcher();

enum class SmokeTest { Ping, Exec };

// Brings the three copies in ~/.quorl up to date from the folder of the running executable; one
// summary line, or the failures of the required helpers joined by "; ". A development build
// (not run from an application bundle) leaves them alone. Blocks for up to 6 s per smoke test.
Result<std::string> sync_bundled_sidecars_to_home();
// Runs the delivery above on a worker thread of its own and waits for it. The outer failure is the
// worker's own (it could not start, or the delivery threw).
std::expected<Result<std::string>, std::string> sync_on_worker();
// One helper: "up-to-date", "kept — existing copy is identity-signed, bundled copy is ad-hoc",
// "updated", or a failure message.
Result<std::string> sync_one(std::string_view name, SmokeTest smoke);

// Starts the program with "--sidecar-smoke-test"; it passes when it exits by itself within 6 s.
Status exec_smoke(const std::filesystem::path& executable);
// Sends {"cmd":"ping"} and passes when the helper answers a line within 6 s.
Status helper_smoke(const std::filesystem::path& executable);
// "Signature=adhoc" in codesign's description; none when codesign cannot tell.
std::optional<bool> is_adhoc_signed(const std::filesystem::path& executable);

// SHA-256 (lower-case hex) of ~/.quorl/glassport-helper and ~/.quorl/relay-publisher, read in
// 1 MiB chunks.
Result<std::map<std::string, std::string>> active_sidecar_sha256();

}  // namespace glassport
