#include "app/platform/shell.h"

#include <fmt/format.h>

#include "app/platform/page_events.h"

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

void emit_setup_log(Shell& app, std::string_view step, std::string_view line) {
  nlohmann::ordered_json payload;
  payload["step"] = std::string(step);
  payload["line"] = std::string(line);
  app.emit(page_events::kSetupLog, payload);
}

bool opener_allows(std::string_view url) {
  for (std::string_view scheme : {"mailto:", "tel:", "http://", "https://"})
    if (url.starts_with(scheme)) return true;
  return false;
}

std::string opener_refusal(std::string_view url) { return fmt::format("Not allowed to open URL {}", url); }

}  // namespace platform::shell
