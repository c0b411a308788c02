#pragma once
// Values built into the program. The shipped program reads no environment variable for them;
// tests replace them through `build_constants::Override`.
#include <optional>
#include <string>

namespace build_constants {

std::string coordinator_base();           // current coordinator base address
std::string previous_coordinator_base();  // the address earlier releases stored, for the start-up migration
std::string host_key_prefix();            // five characters that begin every host key
std::string revision();                   // BUILD_REVISION
std::string version();                    // the application's version

// Test seam: replaces the named values while alive. Not for concurrent use with other overrides.
class Override {
 public:
  struct Values {
    std::optional<std::string> coordinator_base;
    std::optional<std::string> host_key_prefix;
  };
  explicit Override(Values values);
  ~Override();
  Override(const Override&) = delete;
  Override& operator=(const Override&) = delete;

 private:
  Values previous_;
};

}  // namespace build_constants
