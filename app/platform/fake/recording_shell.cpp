/*
 * Plays the desktop shell in memory: requests for windows, the tray, dialogs, links and exit
 * update records under one mutex and leave a line in a log, and tests read both back as copies.
 * Work given to run_on_main waits until run_pending is called, and a dialog's callback waits until
 * answer_dialog. Queued work, dialog answers and tray handlers are called with the mutex released,
 * because they may call back into the shell, which would otherwise deadlock.
 */
#include "app/platform/fake/recording_shell.h"

#include "app/platform/url_opener.h"

namespace platform::shell {

RecordingShell::RecordingShell() : RecordingShell(Options{}) {}

RecordingShell::RecordingShell(Options options) : options_(std::move(options)) {
  // Like the desktop shell: the main window exists from the start, hidden.
  windows_[std::string(kMainWindow)] = WindowRecord{std::string(kMainPage), false, 0};
}

void RecordingShell::run_on_main(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  pending_.push_back(std::move(work));
}

// Runs the queue in batches until it is empty. Work queued by running work lands in the next batch
// and still runs within this call, so work that always queues more would keep it from returning.
void RecordingShell::run_pending() {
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

void RecordingShell::show_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  log_.push_back("show " + std::string(label));
  auto it = windows_.find(std::string(label));
  // An unknown label is logged but creates no window; only open_window adds one.
  if (it == windows_.end()) return;
  it->second.visible = true;
  ++it->second.shown;
}

void RecordingShell::hide_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  log_.push_back("hide " + std::string(label));
  auto it = windows_.find(std::string(label));
  if (it != windows_.end()) it->second.visible = false;
}

void RecordingShell::open_window(std::string_view label, std::string_view page) {
  std::lock_guard lock(mutex_);
  log_.push_back("open window " + std::string(label));
  auto& window = windows_[std::string(label)];
  // An existing window keeps its first page: opening a new label with page A and then with page B
  // leaves A, with `shown` at 2.
  if (window.page.empty()) window.page = std::string(page);
  window.visible = true;
  ++window.shown;
}

void RecordingShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  std::lock_guard lock(mutex_);
  log_.push_back("emit " + std::string(event));
  events_.emplace_back(std::string(event), payload);
}

Status RecordingShell::open_url(std::string_view url) {
  {
    // Recorded before the check, so a refused address also appears in the log and in
    // opened_urls(). The inner scope releases the mutex before the real opener may run.
    std::lock_guard lock(mutex_);
    log_.push_back("open " + std::string(url));
    urls_.emplace_back(url);
  }
  // The refusal comes ahead of both options, so even with the real opener enabled a disallowed
  // address is not opened.
  if (!opener_allows(url)) return fail(opener_refusal(url));
  if (options_.real_opener) return url_opener::open(url);
  if (options_.opener_error) return fail(*options_.opener_error);
  return {};
}

Status RecordingShell::create_tray(const TraySpec& spec) {
  std::lock_guard lock(mutex_);
  log_.push_back("tray");
  // A configured error leaves the tray and its histories unchanged; only the log shows the
  // attempt.
  if (options_.tray_error) return fail(*options_.tray_error);
  tray_ = spec;
  // The histories start with the values given at creation, and the setters append to them only on
  // success.
  tray_icons_.push_back(spec.icon);
  tray_tooltips_.push_back(spec.tooltip);
  return {};
}

bool RecordingShell::has_tray(std::string_view id) {
  std::lock_guard lock(mutex_);
  return tray_ && tray_->id == id;
}

Status RecordingShell::set_tray_icon(std::string_view id, const TrayImage& image) {
  std::lock_guard lock(mutex_);
  log_.push_back("tray icon");
  // Checked before the failure counter, so a call with the wrong id does not use up a planned
  // failure.
  if (!tray_ || tray_->id != id) return fail("no tray icon " + std::string(id));
  // With a count of 2, the next two calls fail and the third succeeds. Failed calls are logged but
  // do not reach tray_icons().
  if (icon_failures_ > 0) {
    --icon_failures_;
    return fail(icon_failure_);
  }
  tray_->icon = image;
  tray_icons_.push_back(image);
  return {};
}

Status RecordingShell::set_tray_tooltip(std::string_view id, std::string_view tooltip) {
  std::lock_guard lock(mutex_);
  log_.push_back("tray tooltip " + std::string(tooltip));
  if (!tray_ || tray_->id != id) return fail("no tray icon " + std::string(id));
  if (tooltip_failures_ > 0) {
    --tooltip_failures_;
    return fail(tooltip_failure_);
  }
  tray_->tooltip = std::string(tooltip);
  tray_tooltips_.emplace_back(tooltip);
  return {};
}

// The count replaces what was left of an earlier one rather than adding to it; 0 ends the
// failures.
void RecordingShell::fail_tray_icon(int count, std::string message) {
  std::lock_guard lock(mutex_);
  icon_failures_ = count;
  icon_failure_ = std::move(message);
}

// Has its own counter, so icon and tooltip failures can be planned independently.
void RecordingShell::fail_tray_tooltip(int count, std::string message) {
  std::lock_guard lock(mutex_);
  tooltip_failures_ = count;
  tooltip_failure_ = std::move(message);
}

std::vector<TrayImage> RecordingShell::tray_icons() const {
  std::lock_guard lock(mutex_);
  return tray_icons_;
}

std::vector<std::string> RecordingShell::tray_tooltips() const {
  std::lock_guard lock(mutex_);
  return tray_tooltips_;
}

void RecordingShell::message_dialog(const MessageDialog& dialog, std::function<void(bool accepted)> answer) {
  std::lock_guard lock(mutex_);
  log_.push_back("dialog " + dialog.title);
  // This list and dialog_answers_ grow together under the lock, because answer_dialog pairs them
  // by index.
  dialogs_.push_back(DialogRecord{dialog, true});
  dialog_answers_.push_back(std::move(answer));
}

std::vector<RecordingShell::DialogRecord> RecordingShell::dialogs() const {
  std::lock_guard lock(mutex_);
  return dialogs_;
}

bool RecordingShell::answer_dialog(bool accept) {
  std::function<void(bool)> answer;
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < dialogs_.size(); ++i) {
      // Dialogs are answered oldest first. Answered ones stay in the list, marked closed, so the
      // indexes remain valid.
      if (!dialogs_[i].open) continue;
      dialogs_[i].open = false;
      // Moved out under the lock, so each callback can be taken only once.
      answer = std::move(dialog_answers_[i]);
      break;
    }
  }
  if (!answer) return false;
  answer(accept);
  return true;
}

// Only records the code and returns, so the test process keeps running; a later call overwrites
// the code.
void RecordingShell::exit(int code) {
  std::lock_guard lock(mutex_);
  log_.push_back("exit " + std::to_string(code));
  exit_code_ = code;
}

// Starts nothing and reports success; the paths are kept in call order.
Status RecordingShell::restart(const std::filesystem::path& executable) {
  std::lock_guard lock(mutex_);
  log_.push_back("restart " + executable.string());
  restarts_.push_back(executable);
  return {};
}

std::vector<std::filesystem::path> RecordingShell::restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

void RecordingShell::pick_tray_item(std::string_view id) {
  std::function<void(std::string_view)> handler;
  {
    std::lock_guard lock(mutex_);
    // Copied rather than moved, so the tray keeps its handler for later picks. The id is passed on
    // without being checked against the tray's items.
    if (tray_) handler = tray_->on_item;
  }
  if (handler) handler(id);
}

std::map<std::string, WindowRecord> RecordingShell::windows() const {
  std::lock_guard lock(mutex_);
  return windows_;
}

std::vector<std::pair<std::string, nlohmann::ordered_json>> RecordingShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> RecordingShell::opened_urls() const {
  std::lock_guard lock(mutex_);
  return urls_;
}

std::optional<TraySpec> RecordingShell::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

std::optional<int> RecordingShell::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

std::vector<std::string> RecordingShell::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

}  // namespace platform::shell
