#pragma once
// The application's own pages as the desktop shell hosts them: the embedded interface with its
// policy, the bridge script and its messages (commands through the router, the version, message
// dialogs), the pages' permissions and how the two windows look.
#include <string>
#include <string_view>

#include "app/platform/page_host.h"
#include "app/shell/app_context.h"
#include "app/shell/tasks.h"

namespace app_pages {

class AppPages final : public platform::page_host::PageHost {
 public:
  // Asynchronous commands run as tasks of `tasks`.
  explicit AppPages(app_context::Context context, tasks::TaskSet& tasks = tasks::background());

  Result<platform::page_host::Asset> serve(std::string_view target) override;
  std::optional<std::string> window_icon() override;
  platform::page_host::WindowLook window_look(std::string_view label) override;
  std::string product_name() override;
  std::string channel() override;
  std::string page_script() override;
  std::string event_script(std::string_view event, const nlohmann::ordered_json& payload) override;
  void handle_message(platform::shell::Shell& app, platform::page_host::Message message) override;
  bool permission_granted(std::string_view window, std::string_view page,
                          platform::page_host::Permission asked) override;
  void before_restart() override;

 private:
  app_context::Context context_;
  tasks::TaskSet& tasks_;
};

}  // namespace app_pages
