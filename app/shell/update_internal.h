#pragma once
// What the two halves of the update module share.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/http.h"

namespace update::internal {

// Why `url` is not an absolute http(s) address, or nothing when it is one.
std::optional<std::string> address_problem(std::string_view url);

// Why the opened folder is not an application folder: it must hold `executable` (a file its owner
// may run) and `resources/`, and nothing but files beside them.
std::optional<std::string> folder_problem(int dir, std::string_view executable);

// The limits of every update transfer: a stalled server must not hold the update lock for ever,
// while a long download on a slow line must still finish.
void set_transfer_limits(http::Request& request);
// A download that still runs after this (bytes trickling in) is given up all the same.
inline constexpr std::chrono::hours kDownloadLimit{1};

}  // namespace update::internal
