#pragma once
// The shell without a display: records what the application asks of its windows, tray and
// opener.
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/platform/shell.h"

namespace platform::shell {

struct WindowRecord {
  std::string page;
  bool visible = false;
  int shown = 0;  // how often show_window reached it
};

class RecordingShell : public Shell {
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

  // What a message dialog was asked to show, and whether it is still waiting for its answer.
  struct DialogRecord {
    MessageDialog dialog;
    bool open = true;
  };

  RecordingShell();
  explicit RecordingShell(Options options);

  void run_on_main(std::function<void()> work) override;
  void show_window(std::string_view label) override;
  void hide_window(std::string_view label) override;
  void open_window(std::string_view label, std::string_view page) override;
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  Status open_url(std::string_view url) override;
  Status create_tray(const TraySpec& spec) override;
  bool has_tray(std::string_view id) override;
  Status set_tray_icon(std::string_view id, const TrayImage& image) override;
  Status set_tray_tooltip(std::string_view id, std::string_view tooltip) override;
  void message_dialog(const MessageDialog& dialog, std::function<void(bool accepted)> answer) override;
  void exit(int code) override;
  Status restart(const std::filesystem::path& executable) override;

  // The next `count` changes of the tray's picture (or tooltip) fail with `message`.
  void fail_tray_icon(int count, std::string message);
  void fail_tray_tooltip(int count, std::string message);
  // The pictures and tooltips set so far, in order (create_tray's first ones included).
  std::vector<TrayImage> tray_icons() const;
  std::vector<std::string> tray_tooltips() const;

  // Every dialog shown so far, in order.
  std::vector<DialogRecord> dialogs() const;
  // Answers the oldest open dialog as the owner would, on the calling thread; false when none is open.
  bool answer_dialog(bool accept);
  // The executables restart() was asked to start, in order.
  std::vector<std::filesystem::path> restarts() const;

  // Runs the work handed to the main thread so far (and what it hands over meanwhile), on the
  // calling thread.
  void run_pending();

  // Picks a tray menu item as the owner would.
  void pick_tray_item(std::string_view id);

  std::map<std::string, WindowRecord> windows() const;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events() const;
  std::vector<std::string> opened_urls() const;
  std::optional<TraySpec> tray() const;
  std::optional<int> exit_code() const;
  // Every request in the order it came: "show main", "hide main", "emit setup://log", "tray",
  // "tray icon", "tray tooltip Vantor Host", "dialog {title}", "open https://…", "exit 0",
  // "restart {path}".
  std::vector<std::string> log() const;

 private:
  Options options_;
  mutable std::mutex mutex_;
  std::vector<std::function<void()>> pending_;
  std::map<std::string, WindowRecord> windows_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
  std::vector<std::string> urls_;
  std::optional<TraySpec> tray_;
  std::vector<TrayImage> tray_icons_;
  std::vector<std::string> tray_tooltips_;
  int icon_failures_ = 0, tooltip_failures_ = 0;
  std::string icon_failure_, tooltip_failure_;
  std::vector<DialogRecord> dialogs_;
  std::vector<std::function<void(bool)>> dialog_answers_;
  std::vector<std::filesystem::path> restarts_;
  std::optional<int> exit_code_;
  std::vector<std::string> log_;
};

}  // namespace platform::shell
