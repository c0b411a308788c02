/*
 * Identifies this Mac by its hardware UUID and its host name, both read from system tools that run
 * under a shared time limit. machine_uuid passes the tool's output to uuid_from_ioreg, and
 * computer_name shortens what hostname answers. While a OneHostname is alive, hostname runs its
 * tool at most once for it on that thread.
 */
#include "app/foundation/fingerprint.h"

#include <utility>

#include "app/platform/machine_id.h"
#include "common/process.h"
#include "common/text.h"
#include "common/tools.h"

namespace fingerprint {

namespace {
seam::Slot<std::chrono::milliseconds> tool_time_limit{std::chrono::seconds(5)};
}  // namespace

ScopedToolTimeLimit::ScopedToolTimeLimit(std::chrono::milliseconds limit) : Scoped(tool_time_limit, limit) {}

std::optional<std::string> uuid_from_ioreg(std::string_view output) {
  const std::string decoded = text::utf8_lossy(output);
  std::string_view rest = decoded;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a line feed leaves nothing over, which ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find("IOPlatformUUID") == std::string_view::npos) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // From "IOPlatformUUID" = "12-AB" the part after the equals sign is trimmed and loses its
    // quotes, leaving 12-AB. An empty value does not end the search.
    std::string_view value = line.substr(eq + 1);
    value = value.substr(0, value.find('='));
    value = text::trim(value);
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> machine_uuid() {
  auto out = process::run({std::string(tools::kIoreg), "-rd1", "-c", "IOPlatformExpertDevice"},
                          {.time_limit = tool_time_limit.get()});
  // The platform call stands in only when the tool gave no result at all; a timeout answers none.
  if (!out) return platform::machine_id::platform_uuid();
  if (out->timed_out) return std::nullopt;
  return uuid_from_ioreg(out->out);
}

namespace {

// Heads a per-thread chain of scopes linked through outer_. Scopes must end in reverse order on
// the thread that created them, or this pointer is left pointing at a destroyed one.
thread_local OneHostname* innermost = nullptr;

std::string read_hostname() {
  auto out = process::run({std::string(tools::kHostname)}, {.time_limit = tool_time_limit.get()});
  if (!out || out->timed_out) return "Mac";
  std::string name(text::trim(text::utf8_lossy(out->out)));
  return name.empty() ? "Mac" : name;
}

}  // namespace

OneHostname::OneHostname() : outer_(std::exchange(innermost, this)) {}
OneHostname::~OneHostname() { innermost = outer_; }

std::string hostname() {
  if (innermost == nullptr) return read_hostname();
  auto& name = innermost->name_;
  // The fallback "Mac" is kept like a real name, so a failed read is not repeated within the
  // scope.
  if (!name) name = read_hostname();
  return *name;
}

std::string strip_local_suffix(std::string name) {
  constexpr std::string_view suffix = ".local";
  // "studio.local" becomes "studio"; the match is case-sensitive and removes one suffix at most.
  if (name.ends_with(suffix)) name.erase(name.size() - suffix.size());
  return name;
}

std::string computer_name() { return strip_local_suffix(hostname()); }

}  // namespace fingerprint
