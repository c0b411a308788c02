#pragma once
// A page host that answers every question the shell asks with "nothing": no page, no icon, no
// script, no permission, no reply. The tests' own page hosts say only what they add to it.
#include <optional>
#include <string>
#include <string_view>

#include "app/platform/page_host.h"
#include "common/json.h"

namespace platform_gtk_test {

class QuietPages : public platform::page_host::PageHost {
 public:
  Result<platform::page_host::Asset> serve(std::string_view) override { return fail("no pages"); }
  std::optional<std::string> window_icon() override { return std::nullopt; }
  platform::page_host::WindowLook window_look(std::string_view) override { return {}; }
  std::string product_name() override { return "Quiet"; }
  std::string channel() override { return "quiet"; }
  std::string page_script() override { return ""; }
  std::string event_script(std::string_view, const nlohmann::ordered_json&) override { return ""; }
  void handle_message(platform::shell::Shell&, platform::page_host::Message) override {}
  bool permission_granted(std::string_view, std::string_view, platform::page_host::Permission) override {
    return false;
  }
  void before_restart() override {}
};

}  // namespace platform_gtk_test
