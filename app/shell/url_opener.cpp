/*
 * Hands an address to the desktop's opener as a detached process once the shell module's rule
 * allows it; a refusal or failed start is returned as the error.
 */
#include "app/shell/url_opener.h"

#include <fmt/format.h>

#include <string>

#include "app/shell/shell.h"
#include "common/process.h"
#include "common/tools.h"

namespace url_opener {

Status open(std::string_view url) {
  if (!shell::opener_allows(url)) return fail(shell::opener_refusal(url));
  auto started = process::start_detached({std::string(tools::kXdgOpen), std::string(url)});
  if (!started) return fail(fmt::format("Failed to open URL: {}", started.error()));
  return {};
}

}  // namespace url_opener
