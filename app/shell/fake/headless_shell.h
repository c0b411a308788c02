#pragma once
// The shell without a display: records what the application asks of its windows, tray and
// opener, and drives calls through the real router as the main window's page would.
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/shell/router.h"
#include "app/shell/shell.h"

namespace shell::fake {

struct WindowRecord {
  std::string page;
  bool visible = false;
  int shown = 0;  // how often show_window reached it
};

class HeadlessShell : public Shell {
 public:
  struct Options {
    // With a value, create_tray fails with it.
    std::optional<std::string> tray_error;
    // Opens addresses with the real URL opener (the tool table's xdg-open) instead of only
    // recording them.
    bool real_opener = false;
    // The URL opener's answer when it only records.
    std::optional<std::string> opener_error;
  };

  HeadlessShell();
  explicit HeadlessShell(Options options);

  void run_on_main(std::function<void()> work) override;
  void show_window(std::string_view label) override;
  void hide_window(std::string_view label) override;
  void open_window(std::string_view label, std::string_view page) override;
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  Status open_url(std::string_view url) override;
  Status create_tray(const TraySpec& spec) override;
  void exit(int code) override;

  // Runs the work handed to the main thread so far (and what it hands over meanwhile), on the
  // calling thread.
  void run_pending();

  // Sends a call as the page of `window` would, through the IPC layer and the router, and
  // answers with its future.
  std::future<router::Answer> call(std::string name, router::Arguments args = nlohmann::json::object(),
                                   std::optional<std::string> window = std::string(kMainWindow),
                                   std::string page = page_url(kMainPage));
  // The same, waiting for the answer (async commands included).
  router::Answer call_and_wait(std::string name, router::Arguments args = nlohmann::json::object());

  // Picks a tray menu item as the owner would.
  void pick_tray_item(std::string_view id);

  std::map<std::string, WindowRecord> windows() const;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events() const;
  std::vector<std::string> opened_urls() const;
  std::optional<TraySpec> tray() const;
  std::optional<int> exit_code() const;
  // Every request in the order it came: "show main", "hide main", "emit setup://log", "tray",
  // "open https://…", "exit 0".
  std::vector<std::string> log() const;

 private:
  Options options_;
  mutable std::mutex mutex_;
  std::vector<std::function<void()>> pending_;
  std::map<std::string, WindowRecord> windows_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
  std::vector<std::string> urls_;
  std::optional<TraySpec> tray_;
  std::optional<int> exit_code_;
  std::vector<std::string> log_;
};

}  // namespace shell::fake
