#pragma once
// The programs behind windows: what their code is (its signature), when they started, and
// bringing them to the front.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace helper::platform {

// The signing information of a running program whose code passed the validity check.
struct CodeSigning {
  std::optional<std::string> identifier;
  std::optional<std::string> team_identifier;
  bool anchored_to_system = false;                  // the code satisfies the system vendor's anchor
  std::optional<std::vector<std::uint8_t>> unique;  // the code's own hash
};

class Applications {
 public:
  virtual ~Applications() = default;
  // Nothing when the process has no code to look at, or its code is unsigned, broken or modified.
  virtual std::optional<CodeSigning> code_signing(std::int32_t pid) = 0;
  // Seconds since 1970 at which the application was launched; nothing when it is not a known
  // running application or its launch time is unknown.
  virtual std::optional<double> launch_time(std::int32_t pid) = 0;
  // Brings the application to the front; false when it is not a known running application.
  virtual bool activate(std::int32_t pid) = 0;
  // The process of the application the user is working in (its window is the active one);
  // nothing when no application is frontmost.
  virtual std::optional<std::int32_t> frontmost_pid() = 0;
};

}  // namespace helper::platform
