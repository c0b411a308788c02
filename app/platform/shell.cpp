/*
 * Builds and recognises addresses of the application's own origin, and decides by scheme which
 * addresses the opener accepts.
 */
#include "app/platform/shell.h"

#include <fmt/format.h>

namespace platform::shell {

std::string page_url(std::string_view page) {
  std::string url(kOrigin);
  if (!page.starts_with('/')) url += '/';
  url += page;
  return url;
}

bool is_own_page(std::string_view url) {
  if (!url.starts_with(kOrigin)) return false;
  const auto rest = url.substr(kOrigin.size());
  // Only a path may follow the host: "vantor://app.evil" or "vantor://app@x" are other origins.
  return rest.empty() || rest.front() == '/';
}

void show_window(Shell& app) { app.show_window(kMainWindow); }

bool opener_allows(std::string_view url) {
  for (std::string_view scheme : {"mailto:", "tel:", "http://", "https://"})
    if (url.starts_with(scheme)) return true;
  return false;
}

std::string opener_refusal(std::string_view url) { return fmt::format("Not allowed to open URL {}", url); }

}  // namespace platform::shell
