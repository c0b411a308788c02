#pragma once
// The record that the application installed uv itself, so that the factory uninstall may remove it
// later. It lives here, below the uninstall that reads it, because the host-service installer
// writes it just before it installs uv.
#include <string_view>

#include "common/result.h"

namespace factory_uninstall {

inline constexpr std::string_view kUvMarkerName = "host-installed-uv";
inline constexpr std::string_view kUvMarkerContent = "vantor-host-owned-v1\n";

// Creates ~/.quorl/host-installed-uv (0600, the 21 bytes above) unless it is there already; an
// existing marker is accepted only when it is a private regular file of the home's owner holding
// exactly those bytes. The marker appears whole or not at all.
Status record_host_uv_ownership();

}  // namespace factory_uninstall
