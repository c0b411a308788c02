#pragma once
// How the network scripts name what they touch. System paths go through the system root and tools
// through the tool table, so a test runs the same text against a temporary root with its fakes;
// the shipped program writes the fixed paths unchanged.
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/env.h"
#include "common/text.h"
#include "common/tools.h"

namespace network_script {

// A value as one single-quoted word (invalid UTF-8 replaced).
inline std::string single_quoted(std::string_view value) { return text::shell_quote(text::utf8_lossy(value)); }
// A system path as the script writes it: always quoted.
inline std::string system_quoted(std::string_view absolute) {
  return single_quoted(env::system_path(absolute).string());
}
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

// The lines that make a folder only root can write ($WORK, removed on exit) and define
// `checked_copy NAME DIGEST`: copies "$<source_var>/NAME" (at most `max_bytes`) into it and stops the
// script unless the copy has that SHA-256. What gets installed is then the copy that was checked,
// not the user's file, which can change while the password prompt waits.
inline void checked_copy_lines(Lines& line, std::string_view work_prefix, std::string_view source_var,
                               std::uint64_t max_bytes) {
  line(fmt::format(R"sh(WORK="$({} -d {}/{}.XXXXXX)")sh", tool("/usr/bin/mktemp"), system_word("/private/var/tmp"),
                   work_prefix));
  line(fmt::format(R"sh(trap '{} -rf "$WORK"' EXIT)sh", tool("/bin/rm")));
  line("checked_copy() {");
  line(fmt::format(R"sh(  if [ ! -f "${0}/$1" ] || [ -L "${0}/$1" ]; then)sh", source_var));
  line(R"sh(    echo "The staged $1 is missing; nothing was installed." >&2)sh");
  line("    exit 1");
  line("  fi");
  line(fmt::format(R"sh(  {} -c {} "${}/$1" > "$WORK/$1")sh", tool("/usr/bin/head"), max_bytes, source_var));
  line(fmt::format(R"sh(  if [ "$({} -a 256 "$WORK/$1" | {} '{{print $1}}')" != "$2" ]; then)sh",
                   tool("/usr/bin/shasum"), tool("/usr/bin/awk")));
  line(R"sh(    echo "The staged $1 changed before approval; nothing was installed." >&2)sh");
  line("    exit 1");
  line("  fi");
  line("}");
}

// The lines that unload the system service named by "$<label_var>" and wait up to ten seconds
// for it to be gone; a service still loaded then stops the script before anything is removed,
// saying `still_loaded`.
inline void bootout_lines(Lines& line, std::string_view label_var, std::string_view still_loaded) {
  const std::string launchctl = tool(tools::kLaunchctl);
  line(fmt::format(R"sh({} bootout "system/${}" >/dev/null 2>&1 || true)sh", launchctl, label_var));
  line("for _ in {1..40}; do");
  line(fmt::format(R"sh(  {} print "system/${}" >/dev/null 2>&1 || break)sh", launchctl, label_var));
  line(fmt::format("  {} 0.25", tool("/bin/sleep")));
  line("done");
  line(fmt::format(R"sh(if {} print "system/${}" >/dev/null 2>&1; then)sh", launchctl, label_var));
  line(fmt::format(R"sh(  echo "{}" >&2)sh", still_loaded));
  line("  exit 1");
  line("fi");
}

}  // namespace network_script
