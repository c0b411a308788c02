#pragma once
// Who this machine is: the hardware UUID sent as the host's fingerprint at enrollment, the
// network host name, and the name shown to the owner. Each call runs its tool afresh; nothing
// is cached.
#include <optional>
#include <string>
#include <string_view>

namespace fingerprint {

// The platform UUID from the hardware registry (`ioreg`). Where that tool cannot be started
// (Linux), the platform layer's stable machine UUID answers instead. nullopt when neither has one.
std::optional<std::string> machine_uuid();
// The first non-empty value of an "IOPlatformUUID" line of `ioreg` output.
std::optional<std::string> uuid_from_ioreg(std::string_view output);

// `hostname`, trimmed; "Mac" when it prints nothing or cannot be started.
std::string hostname();
// The host name without one trailing ".local".
std::string computer_name();
std::string strip_local_suffix(std::string name);

}  // namespace fingerprint
