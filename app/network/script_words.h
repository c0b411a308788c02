#pragma once
// How the network scripts name what they touch. System paths go through the system root and tools
// through the tool table, so a test runs the same text against a temporary root with its fakes;
// the shipped program writes the fixed paths unchanged.
#include <string>
#include <string_view>

#include "common/env.h"
#include "common/text.h"
#include "common/tools.h"

namespace network_script {

// A value as one single-quoted word (invalid UTF-8 replaced).
inline std::string single_quoted(std::string_view value) { return text::shell_quote(text::utf8_lossy(value)); }
// A system path as the script writes it: always quoted.
inline std::string system_quoted(std::string_view absolute) { return single_quoted(env::system_path(absolute).string()); }
// A system path written bare when it is a plain word.
inline std::string system_word(std::string_view absolute) {
  return text::shell_word(text::utf8_lossy(env::system_path(absolute).string()));
}
// A system tool, written bare when it is a plain word.
inline std::string tool(std::string_view absolute) { return text::shell_word(tools::resolve(absolute)); }

// Builds a script one line at a time, each ending with a line feed.
class Lines {
 public:
  Lines& operator()(std::string_view line) {
    text_ += line;
    text_ += '\n';
    return *this;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace network_script
