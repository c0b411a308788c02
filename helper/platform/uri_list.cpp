#include "helper/platform/uri_list.h"

namespace helper::platform {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> file_paths_from_uri_list(std::string_view list, std::size_t limit) {
  std::vector<std::string> paths;
  std::size_t at = 0;
  while (at < list.size() && paths.size() < limit) {
    auto end = list.find('\n', at);
    if (end == std::string_view::npos) end = list.size();
    std::string_view line = list.substr(at, end - at);
    at = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.find('\0') != std::string_view::npos) continue;  // no path holds a NUL
    if (!starts_with_ignoring_case(line, "file://")) continue;
    line.remove_prefix(7);
    if (starts_with_ignoring_case(line, "localhost/")) line.remove_prefix(9);
    if (!line.starts_with('/')) continue;  // another host's file
    // The path ends where a query or fragment would begin.
    line = line.substr(0, line.find_first_of("?#"));
    std::string path;
    bool sound = true;
    for (std::size_t i = 0; i < line.size() && sound; ++i) {
      if (line[i] != '%') {
        path += line[i];
        continue;
      }
      const int hi = i + 2 < line.size() ? hex_digit(line[i + 1]) : -1;
      const int lo = hi >= 0 ? hex_digit(line[i + 2]) : -1;
      if (lo < 0) {
        path += '%';  // not an escape: kept as written
        continue;
      }
      const char decoded = static_cast<char>(hi * 16 + lo);
      if (decoded == '\0') sound = false;
      path += decoded;
      i += 2;
    }
    if (sound) paths.push_back(std::move(path));
  }
  return paths;
}

}  // namespace helper::platform
