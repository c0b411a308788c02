#pragma once
// What the two halves of the update module share.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/http.h"
#include "common/result.h"

namespace update::internal {

enum class Schemes { HttpOrHttps, HttpsOnly };
// Why `url` is not an absolute address of the schemes allowed, or nothing when it is one.
std::optional<std::string> address_problem(std::string_view url, Schemes schemes = Schemes::HttpOrHttps);

// The version the program `executable` of the opened folder carries (the ELF note of
// build_constants::kVersionNoteName); fails with why it shows none.
Result<std::string> program_version(int dir, std::string_view executable);
// Why the program `executable` of the opened folder cannot run here: an ELF program whose class,
// byte order or processor differs from this program's own. A file that is no ELF program is left to
// version_problem; when this program's own kind cannot be read, every program is refused.
std::optional<std::string> machine_problem(int dir, std::string_view executable);
// Why the program `executable` of the opened folder is not the release `offered`: it must carry
// that version, and one newer than the running program's.
std::optional<std::string> version_problem(int dir, std::string_view executable, std::string_view offered);

// Why the opened folder is not an application folder: it must hold `executable` (a file its owner
// may run) and `resources/`, and nothing but files beside them.
std::optional<std::string> folder_problem(int dir, std::string_view executable);

// The limits of every update transfer: a stalled server must not hold the update lock for ever,
// while a long download on a slow line must still finish.
void set_transfer_limits(http::Request& request);
// A download that still runs after this (bytes trickling in) is given up all the same.
inline constexpr std::chrono::hours kDownloadLimit{1};

}  // namespace update::internal
