// The helper started with "--file-drop x y path…": one drag of the files onto the point, one
// result line, exit status 0 whatever happened.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/files.h"
#include "helper/entry.h"
#include "helper/output.h"
#include "helper/platform/drag_session.h"

namespace helper {
namespace {

using ojson = nlohmann::ordered_json;

// The whole text must be a number: no leading white space, nothing after it.
std::optional<double> whole_number(const std::string& text) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

std::string file_uri(const std::string& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  static const char hex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const unsigned char c : absolute.lexically_normal().string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += hex[c >> 4];
      uri += hex[c & 15];
    }
  }
  return uri;
}

int finish(const ojson& result) {
  if (auto line = serialize(result)) {
    *line += '\n';
    files::write_all(STDOUT_FILENO, *line);  // one write: the line is the whole output
  }
  return 0;
}

ojson failure(const char* reason) { return ojson{{"ok", false}, {"reason", reason}}; }

}  // namespace

int run_file_drop_child(const std::vector<std::string>& args) {
  // The result line is the child's only output: what the libraries beneath would print goes nowhere.
  if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }
  if (args.size() < 3) return finish(failure("bad_arguments"));
  const auto x = whole_number(args[0]);
  const auto y = whole_number(args[1]);
  if (!x || !y) return finish(failure("bad_arguments"));
  std::vector<std::string> uris;
  for (std::size_t i = 2; i < args.size(); ++i) uris.push_back(file_uri(args[i]));
  switch (platform::run_drag_session({*x, *y}, uris)) {
    case platform::DragOutcome::Dropped: return finish(ojson{{"ok", true}});
    case platform::DragOutcome::DidNotStart: return finish(failure("drag_did_not_start"));
    case platform::DragOutcome::Refused: return finish(failure("drop_refused"));
    case platform::DragOutcome::TimedOut: return finish(failure("drop_timed_out"));
    case platform::DragOutcome::Failed: break;
  }
  return finish(failure("drop_failed"));
}

}  // namespace helper
