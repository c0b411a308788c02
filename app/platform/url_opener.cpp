#include "app/platform/url_opener.h"

#include <fmt/format.h>

#include <string>

#include "app/platform/shell.h"
#include "common/process.h"
#include "common/text.h"
#include "common/tools.h"

namespace platform::url_opener {

namespace {

Status start(std::string_view url) {
  auto started = process::start_detached({std::string(tools::kXdgOpen), std::string(url)});
  if (!started) return fail(fmt::format("Failed to open URL: {}", started.error()));
  return {};
}

}  // namespace

Status open(std::string_view url) {
  if (!platform::shell::opener_allows(url)) return fail(platform::shell::opener_refusal(url));
  return start(url);
}

Status open_vnc(std::string_view url) {
  if (text::ascii_lower(url.substr(0, 4)) != "vnc:") return fail(platform::shell::opener_refusal(url));
  return start(url);
}

}  // namespace platform::url_opener
