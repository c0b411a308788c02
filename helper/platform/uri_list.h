#pragma once
// The "text/uri-list" that drag sources offer: one URI per line (CR LF, or LF alone), lines
// beginning "#" are comments. Only local file URIs count.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace helper::platform {

// The decoded paths of the list's file URIs ("file:///p" or "file://localhost/p"), in order, at
// most `limit`. Other schemes, other hosts, and paths that decode to a NUL are left out.
std::vector<std::string> file_paths_from_uri_list(std::string_view list, std::size_t limit);

}  // namespace helper::platform
