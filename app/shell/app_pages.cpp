/*
 * Answers what the page host asks of the application: page assets, window looks, bridge scripts,
 * permissions and messages from a page. A message is parsed by the bridge, then either handed to
 * the router as a command or answered here, and each answer goes back through the message's own
 * reply function. Most other methods pass straight through to the assets, bridge or router code.
 */
#include "app/shell/app_pages.h"

#include <utility>
#include <variant>

#include "app/shell/assets.h"
#include "app/shell/bridge.h"
#include "app/shell/embedded_assets.h"
#include "app/shell/router.h"
#include "app/signals/signals.h"

namespace app_pages {
namespace {

constexpr std::string_view kBrandImage = "/vantor-touch-icon.png";

}  // namespace

AppPages::AppPages(app_context::Context context, tasks::TaskSet& tasks) : context_(std::move(context)), tasks_(tasks) {}

Result<platform::page_host::Asset> AppPages::serve(std::string_view target) {
  auto served = assets::serve(target);
  if (!served) return fail(served.error());
  return platform::page_host::Asset{std::move(served->bytes), std::string(served->content_type),
                                    std::move(served->policy)};
}

std::optional<std::string> AppPages::window_icon() {
  // Without this image in the embedded table the result is empty rather than an error.
  for (const auto& asset : embedded_assets::table())
    if (asset.path == kBrandImage) return assets::decompress(asset);
  return std::nullopt;
}

platform::page_host::WindowLook AppPages::window_look(std::string_view label) {
  // The procedure copilot is a small window of its own; every other window looks like the main one.
  if (label == platform::shell::kApprenticeWindow) return {.title = "Procedure copilot", .width = 380, .height = 280};
  const auto& main = context_.main_window;
  return {.title = main.title,
          .width = main.width,
          .height = main.height,
          .min_width = main.min_width,
          .min_height = main.min_height};
}

std::string AppPages::product_name() { return context_.identity.product_name; }

std::string AppPages::channel() { return std::string(bridge::kChannel); }

std::string AppPages::page_script() { return std::string(bridge::script()); }

std::string AppPages::event_script(std::string_view event, const nlohmann::ordered_json& payload) {
  return bridge::event_script(event, payload);
}

void AppPages::handle_message(platform::shell::Shell& app, platform::page_host::Message message) {
  // Takes over the reply function and is itself copied into the router call and the dialog
  // callback, so an answer can still be sent after this method has returned.
  auto respond = [reply = std::move(message.reply)](const router::Answer& answer) { reply(bridge::reply(answer)); };
  auto parsed = bridge::parse_message(message.text);
  if (!parsed) {
    respond(fail(parsed.error()));
    return;
  }
  // This branch moves the window and page out of the message, so it has to return before the check
  // below reads them.
  if (auto* invoke = std::get_if<bridge::Invoke>(&*parsed)) {
    router::invoke(app,
                   router::Call{std::move(invoke->command), std::move(invoke->args), std::move(message.window),
                                std::move(message.page), respond},
                   tasks_);
    return;
  }
  // The shell's own operations answer the same windows and pages the commands answer.
  if (!router::caller_allowed(message.window, message.page)) {
    respond(fail("not allowed"));
    return;
  }
  if (std::holds_alternative<bridge::AppVersion>(*parsed)) {
    respond(nlohmann::ordered_json(context_.identity.version));
    return;
  }
  // Only ShowDialog is expected to be left at this point. A further message kind needs its own
  // branch above, or std::get throws std::bad_variant_access.
  auto& asked = std::get<bridge::ShowDialog>(*parsed).dialog;
  // An empty title falls back to the product name.
  platform::page_host::Dialog dialog{.title = asked.title.empty() ? context_.identity.product_name : asked.title,
                                     .text = std::move(asked.text),
                                     .kind = asked.kind,
                                     .buttons = std::move(asked.buttons)};
  message.show_dialog(dialog, [respond](std::string label) { respond(nlohmann::ordered_json(std::move(label))); });
}

bool AppPages::permission_granted(std::string_view window, std::string_view page,
                                  platform::page_host::Permission asked) {
  return router::permission_granted(std::string(window), page, asked);
}

void AppPages::before_restart() { signals::persist_if_dirty(); }

}  // namespace app_pages
