#pragma once
// The install half of the application's updates: a release, its download with progress and
// signature check, and the swap of the application's folder. It knows nothing of checks, runs
// or schedules, which the update module above it drives.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/platform/shell.h"
#include "common/result.h"

namespace update {

// The payload of "update://progress": bytes received so far, and the length the server announced.
struct Progress {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  nlohmann::ordered_json to_json() const;  // downloaded, total
};

// A release the manifest offers for this computer.
struct Release {
  std::string version;  // canonical text
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
  bool operator==(const Release&) const = default;
};

// The application's folder as an update replaces it: the running executable's folder, which must
// hold `resources/` and otherwise only files (the executable and its companion programs).
Result<std::filesystem::path> application_folder();

// Unpacks the (already verified) archive beside `folder` and swaps it in: the new folder must
// hold `executable` and `resources/`, and the executable must be a program for this computer (the
// running program's ELF class, byte order and processor) that carries `version` (see
// build_constants::kVersionNoteName), newer than the running one. The old folder is removed; on
// failure `folder` is as it was.
Status install_archive(const std::filesystem::path& archive, const std::filesystem::path& folder,
                       std::string_view executable, std::string_view version);

// Downloads the release (an HTTPS address only) to a private file, announcing "update://progress",
// checks its signature with the built-in key, then installs it over the application's folder.
Status download_and_install(platform::shell::Shell& app, const Release& release);

}  // namespace update
