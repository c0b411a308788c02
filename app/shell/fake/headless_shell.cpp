#include "app/shell/fake/headless_shell.h"

#include <memory>

#include "app/shell/url_opener.h"

namespace shell::fake {

HeadlessShell::HeadlessShell() : HeadlessShell(Options{}) {}

HeadlessShell::HeadlessShell(Options options) : options_(std::move(options)) {
  // Like the desktop shell: the main window exists from the start, hidden.
  windows_[std::string(kMainWindow)] = WindowRecord{std::string(kMainPage), false, 0};
}

void HeadlessShell::run_on_main(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  pending_.push_back(std::move(work));
}

void HeadlessShell::run_pending() {
  for (;;) {
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(pending_);
    }
    if (batch.empty()) return;
    for (auto& work : batch) work();
  }
}

void HeadlessShell::show_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  log_.push_back("show " + std::string(label));
  auto it = windows_.find(std::string(label));
  if (it == windows_.end()) return;
  it->second.visible = true;
  ++it->second.shown;
}

void HeadlessShell::hide_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  log_.push_back("hide " + std::string(label));
  auto it = windows_.find(std::string(label));
  if (it != windows_.end()) it->second.visible = false;
}

void HeadlessShell::open_window(std::string_view label, std::string_view page) {
  std::lock_guard lock(mutex_);
  log_.push_back("open window " + std::string(label));
  auto& window = windows_[std::string(label)];
  if (window.page.empty()) window.page = std::string(page);
  window.visible = true;
  ++window.shown;
}

void HeadlessShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  std::lock_guard lock(mutex_);
  log_.push_back("emit " + std::string(event));
  events_.emplace_back(std::string(event), payload);
}

Status HeadlessShell::open_url(std::string_view url) {
  {
    std::lock_guard lock(mutex_);
    log_.push_back("open " + std::string(url));
    urls_.emplace_back(url);
  }
  if (!opener_allows(url)) return fail(opener_refusal(url));
  if (options_.real_opener) return url_opener::open(url);
  if (options_.opener_error) return fail(*options_.opener_error);
  return {};
}

Status HeadlessShell::create_tray(const TraySpec& spec) {
  std::lock_guard lock(mutex_);
  log_.push_back("tray");
  if (options_.tray_error) return fail(*options_.tray_error);
  tray_ = spec;
  return {};
}

void HeadlessShell::exit(int code) {
  std::lock_guard lock(mutex_);
  log_.push_back("exit " + std::to_string(code));
  exit_code_ = code;
}

std::future<router::Answer> HeadlessShell::call(std::string name, router::Arguments args,
                                                std::optional<std::string> window, std::string page) {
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

void HeadlessShell::pick_tray_item(std::string_view id) {
  std::function<void(std::string_view)> handler;
  {
    std::lock_guard lock(mutex_);
    if (tray_) handler = tray_->on_item;
  }
  if (handler) handler(id);
}

std::map<std::string, WindowRecord> HeadlessShell::windows() const {
  std::lock_guard lock(mutex_);
  return windows_;
}

std::vector<std::pair<std::string, nlohmann::ordered_json>> HeadlessShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> HeadlessShell::opened_urls() const {
  std::lock_guard lock(mutex_);
  return urls_;
}

std::optional<TraySpec> HeadlessShell::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

std::optional<int> HeadlessShell::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

std::vector<std::string> HeadlessShell::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

}  // namespace shell::fake
