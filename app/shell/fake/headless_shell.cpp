/*
 * Runs calls through the real router against the recording shell, turning the router's reply
 * callback into a future the caller can wait on.
 */
#include "app/shell/fake/headless_shell.h"

#include <memory>

namespace shell::fake {

std::future<router::Answer> HeadlessShell::call(std::string name, router::Arguments args,
                                                std::optional<std::string> window, std::string page) {
  // The callback shares ownership, so the promise outlives this function when the answer comes
  // later.
  auto promise = std::make_shared<std::promise<router::Answer>>();
  auto future = promise->get_future();
  router::Call call{std::move(name), std::move(args), std::move(window), std::move(page),
                    [promise](router::Answer answer) { promise->set_value(std::move(answer)); }};
  router::invoke(*this, std::move(call));
  return future;
}

router::Answer HeadlessShell::call_and_wait(std::string name, router::Arguments args) {
  return call(std::move(name), std::move(args)).get();
}

}  // namespace shell::fake
