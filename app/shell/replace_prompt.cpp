/*
 * Notices when a new copy of the program is about to replace the running one, and asks the user to
 * quit or update first. Two paths lead there: watch polls the volumes folder for a newly mounted
 * installer, and second_launch judges where another launch came from. Both act only when this
 * program runs from an Applications folder, and both end in offer, which lets one prompt through
 * at a time and shows it from a task. The flag behind that is held until the dialog is answered.
 * Separately, watch starts one task that detaches installer images left mounted.
 */
#include "app/shell/replace_prompt.h"

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <system_error>

#include "app/cell/cell_supervisor.h"
#include "app/foundation/removal_flag.h"
#include "app/platform/bundle.h"
#include "app/platform/page_events.h"
#include "common/env.h"
#include "common/fd.h"
#include "common/files.h"
#include "common/process.h"
#include "common/text.h"
#include "common/tools.h"

namespace replace_prompt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kWatchEvery = 3s;
constexpr std::string_view kVolumeName = "Vantor Host";
constexpr std::string_view kTranslocated = "/AppTranslocation/";

// True from the moment offer claims it until the dialog's answer arrives; offers made in between
// are dropped.
std::atomic<bool> offer_open_flag{false};
void forget_offer() { offer_open_flag.store(false); }
const seam::RegisterReset registered_reset(&forget_offer);

seam::Slot<std::function<bool()>>& supervisor_probe() {
  // Allocated once and never freed, so the slot stays usable while other statics are destroyed at
  // exit.
  static auto& slot = *new seam::Slot<std::function<bool()>>(cell_supervisor::supervisor_service_running);
  return slot;
}

// The nearest ancestor of `path` (the path itself first) named like the bundle.
std::optional<fs::path> enclosing_bundle(const fs::path& path) {
  // The climb ends at the root, which has no relative part, or at the empty path left after the
  // last component of a relative one.
  for (fs::path p = path;; p = p.parent_path()) {
    if (p.filename() == kBundleName) return p;
    if (!p.has_relative_path() || p == p.parent_path()) return std::nullopt;
  }
}

// The first component of `path` below `folder`, when `path` lies below it.
std::optional<std::string> first_below(const fs::path& path, const fs::path& folder) {
  // Comparing whole components keeps "/Volumes2/x" from counting as below "/Volumes".
  // "/Volumes/Vantor Host 1/a" gives "Vantor Host 1", and the folder itself gives nothing.
  auto it = path.begin();
  for (const auto& part : folder) {
    if (it == path.end() || *it != part) return std::nullopt;
    ++it;
  }
  if (it == path.end()) return std::nullopt;
  return it->string();
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Shows the prompt; its answer arrives on the dialog's thread.
void prompt(platform::shell::Shell& app) {
  // Asked once, so the text, the button label and the action on accepting agree even if the
  // service starts or stops while the dialog is open.
  const bool supervisor_running = supervisor_service_running();
  platform::shell::show_window(app);
  platform::shell::MessageDialog dialog;
  dialog.title = "Installing a new Vantor Host?";
  if (supervisor_running) {
    dialog.message =
        "This Mac keeps workspace data for Vantor, which keeps running from Vantor Host even after you quit it, so "
        "Finder may not be able to replace the app.\n\nUpdate from Vantor Host instead.";
    dialog.accept_label = "Check for Updates";
  } else {
    dialog.message =
        "Vantor Host is open, so Finder can't replace it yet.\n\nQuit Vantor Host, then drag the new copy into "
        "Applications again.";
    dialog.accept_label = "Quit Vantor Host";
  }
  dialog.decline_label = "Not Now";
  app.message_dialog(dialog, [&app, supervisor_running](bool accepted) {
    // Cleared before the answer is looked at, so declining also leaves room for a later offer.
    offer_open_flag.store(false, std::memory_order_release);
    if (!accepted) return;
    if (supervisor_running) {
      app.emit(platform::page_events::kTrayCheckUpdate, nullptr);
    } else {
      app.exit(0);
    }
  });
}

// The task and the dialog's callback both hold the shell by reference, so it must outlive them.
void start_prompt(platform::shell::Shell& app, tasks::TaskSet& tasks) {
  tasks.start("replace prompt", [&app] { prompt(app); });
}

}  // namespace

bool offer_open() { return offer_open_flag.load(std::memory_order_acquire); }

bool supervisor_service_running() {
  // An empty probe counts as not running.
  const auto probe = supervisor_probe().get();
  return probe && probe();
}

ScopedSupervisorProbe::ScopedSupervisorProbe(std::function<bool()> probe)
    : seam::Scoped<std::function<bool()>>(supervisor_probe(), std::move(probe)) {}

bool running_installed_copy() {
  const fs::path exe = platform::bundle::executable_path();
  if (exe.empty()) return false;
  const auto bundle = enclosing_bundle(exe);
  if (!bundle) return false;
  const fs::path folder = bundle->parent_path();
  // Only a bundle directly inside the folder counts, not one in a subfolder.
  if (folder == env::system_path("/Applications")) return true;
  const auto home = env::home();
  return home && folder == *home / "Applications";
}

bool is_installer_volume(std::string_view name) {
  if (name == kVolumeName) return true;
  // The minimum length asks for a space and at least one character after the name. "Vantor Host 1"
  // and "Vantor Host 1.2" pass; "Vantor Host " and "Vantor Host Beta" do not.
  if (!name.starts_with(kVolumeName) || name.size() < kVolumeName.size() + 2 || name[kVolumeName.size()] != ' ')
    return false;
  for (char c : name.substr(kVolumeName.size() + 1))
    if ((c < '0' || c > '9') && c != '.') return false;
  return true;
}

std::set<std::string> installer_volumes(const fs::path& root) {
  std::set<std::string> names;
  fd::Owned dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder that cannot be opened reads as having no installer volumes.
  if (!dir) return names;
  for (auto& name : files::list_names(dir.get()).names)
    if (text::is_utf8(name) && is_installer_volume(name)) names.insert(std::move(name));
  return names;
}

// Scans the text for each mount-point key and takes the string element after it, with only white
// space allowed between them. An entry of another shape is skipped and the search resumes after
// its key.
std::vector<std::string> mount_points(std::string_view plist) {
  static constexpr std::string_view kKey = "<key>mount-point</key>";
  static constexpr std::string_view kOpen = "<string>";
  static constexpr std::string_view kClose = "</string>";
  const std::string text = text::utf8_lossy(plist);
  std::vector<std::string> found;
  for (std::size_t key = text.find(kKey); key != std::string::npos; key = text.find(kKey, key + kKey.size())) {
    std::size_t at = key + kKey.size();
    while (at < text.size() && is_space(text[at])) ++at;
    if (text.compare(at, kOpen.size(), kOpen) != 0) continue;
    at += kOpen.size();
    const std::size_t end = text.find(kClose, at);
    if (end == std::string::npos) continue;
    std::string point = text.substr(at, end - at);
    text::replace_all(point, "&lt;", "<");
    text::replace_all(point, "&gt;", ">");
    text::replace_all(point, "&quot;", "\"");
    text::replace_all(point, "&apos;", "'");
    // Decoded last, so that "&amp;lt;" ends as "&lt;"; decoding it first would turn that into "<".
    text::replace_all(point, "&amp;", "&");
    found.push_back(std::move(point));
  }
  return found;
}

std::vector<std::string> installer_images_to_eject(const std::vector<std::string>& points,
                                                   const std::function<bool(const fs::path&)>& is_directory) {
  const fs::path volumes = env::system_path("/Volumes");
  std::vector<std::string> chosen;
  for (const auto& point : points) {
    const fs::path path(point);
    if (!path.has_parent_path() || path.parent_path() != volumes) continue;
    const std::string name = path.filename().string();
    if (!text::is_utf8(name) || !is_installer_volume(name)) continue;
    // The name alone is not enough: a volume without the bundle at its top level stays mounted.
    if (!is_directory(path / kBundleName)) continue;
    chosen.push_back(point);
  }
  return chosen;
}

void eject_installer_images() {
  const auto info = process::run({std::string(tools::kHdiutil), "info", "-plist"});
  if (!info || !info->success()) return;
  const auto chosen = installer_images_to_eject(mount_points(info->out), [](const fs::path& p) {
    // The error code overload does not throw; a path that cannot be examined counts as no
    // directory.
    std::error_code ec;
    return fs::is_directory(p, ec);
  });
  // Results are ignored, so an image that will not detach does not keep the others from being
  // tried.
  for (const auto& point : chosen)
    (void)process::run({std::string(tools::kHdiutil), "detach", "-quiet", point}, {.discard_output = true});
}

void offer(platform::shell::Shell& app, tasks::TaskSet& tasks) {
  // The exchange sets the flag and reads its old value in one step, so of two simultaneous callers
  // only one starts a prompt.
  if (offer_open_flag.exchange(true)) return;
  start_prompt(app, tasks);
}

void second_launch(platform::shell::Shell& app, const std::vector<std::string>& args, tasks::TaskSet& tasks) {
  if (!running_installed_copy()) return;
  if (args.empty() || factory_uninstall::uninstalling()) return;
  const fs::path exe(args.front());
  if (!exe.is_absolute()) return;
  // The tests below compare path text only; a ".." could make a path look as if it lay on a volume
  // while leading elsewhere.
  for (const auto& part : exe)
    if (part == "..") return;
  const auto bundle = enclosing_bundle(exe);
  if (!bundle) return;
  bool on_installer = false;
  if (const auto volume = first_below(*bundle, env::system_path("/Volumes")))
    on_installer = text::is_utf8(*volume) && is_installer_volume(*volume);
  // macOS may run a freshly downloaded app from a randomised translocation path, which does not
  // show the volume it came from.
  if (!on_installer) on_installer = args.front().find(kTranslocated) != std::string::npos;
  if (!on_installer) return;
  offer(app, tasks);
}

// Blocks its caller until sleep_for returns false.
void watch(platform::shell::Shell& app, tasks::TaskSet& tasks) {
  if (!running_installed_copy()) return;
  const fs::path volumes = env::system_path("/Volumes");
  // Taken before anything is ejected: volumes already there never prompt.
  auto known = installer_volumes(volumes);
  tasks.start("eject installer images", [] { eject_installer_images(); });
  while (tasks.sleep_for(kWatchEvery)) {
    auto current = installer_volumes(volumes);
    bool arrived = false;
    for (const auto& name : current) arrived = arrived || !known.contains(name);
    if (arrived && !factory_uninstall::uninstalling()) offer(app, tasks);
    // Replaced on every round, prompt or not. A volume seen once does not prompt again while it
    // stays mounted, but one that is gone for a round and then returns counts as new.
    known = std::move(current);
  }
}

}  // namespace replace_prompt
