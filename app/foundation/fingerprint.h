#pragma once
// Who this machine is: the hardware UUID sent as the host's fingerprint at enrollment, the
// network host name, and the name shown to the owner. Each call runs its tool afresh; nothing
// is cached, except within one OneHostname scope.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/seam.h"

namespace fingerprint {

// How long `ioreg` and `hostname` may run: the host status asks on every poll, and a tool that
// hangs must not hold it. A run that outlives the limit is killed and counts as no answer.
// 5 s; tests shorten it.
class ScopedToolTimeLimit : seam::Scoped<std::chrono::milliseconds> {
 public:
  explicit ScopedToolTimeLimit(std::chrono::milliseconds limit);
};

// The platform UUID from the hardware registry (`ioreg`). Where that tool cannot be started
// (Linux), the platform layer's stable machine UUID answers instead. nullopt when neither has one.
std::optional<std::string> machine_uuid();
// The first non-empty value of an "IOPlatformUUID" line of `ioreg` output.
std::optional<std::string> uuid_from_ioreg(std::string_view output);

// `hostname`, trimmed; "Mac" when it prints nothing, cannot be started or runs out of time.
std::string hostname();
// The host name without one trailing ".local".
std::string computer_name();
std::string strip_local_suffix(std::string name);

// While alive, `hostname` (and so `computer_name`) on this thread runs the tool at most once and
// answers that name again: for a record built from several readers that each ask for it.
class OneHostname {
 public:
  OneHostname();
  ~OneHostname();
  OneHostname(const OneHostname&) = delete;
  OneHostname& operator=(const OneHostname&) = delete;

 private:
  friend std::string hostname();
  std::optional<std::string> name_;
  OneHostname* outer_;
};

}  // namespace fingerprint
