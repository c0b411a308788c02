#pragma once
// The way out for an owner who installs a new copy while this one runs: when a new installer
// volume appears, or the application is launched again from one, the installed copy offers to
// quit (or, while the Customer Cell supervisor keeps running from it, to update from within).
// One prompt at a time. At start it also ejects installer images left mounted.
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/shell.h"
#include "app/shell/tasks.h"
#include "common/seam.h"

namespace replace_prompt {

// True from the moment a prompt is decided until it has been answered.
bool offer_open();

inline constexpr std::string_view kBundleName = "Vantor Host.app";

// The running executable lies in the nearest "Vantor Host.app" above it, and that bundle lies
// directly in "/Applications" or in "Applications" of HOME.
bool running_installed_copy();

// "Vantor Host", or "Vantor Host " followed by one or more digits and points.
bool is_installer_volume(std::string_view name);

// The names of the installer volumes directly in `root`; empty when it cannot be listed.
std::set<std::string> installer_volumes(const std::filesystem::path& root);

// The mount points of `hdiutil info -plist` output, in order, their entities decoded.
std::vector<std::string> mount_points(std::string_view plist);

// The mount points, in order, that are installer volumes directly in "/Volumes" holding a
// "Vantor Host.app" folder (as `is_directory` sees it).
std::vector<std::string> installer_images_to_eject(
    const std::vector<std::string>& mount_points,
    const std::function<bool(const std::filesystem::path&)>& is_directory);

// Detaches every mounted installer image that holds the application, quietly; blocking.
void eject_installer_images();

// Opens the prompt unless one is open. Returns at once.
void offer(platform::shell::Shell& app, tasks::TaskSet& tasks = tasks::background());

// A later launch of the application, with its arguments (its executable first): prompts when
// this is the installed copy and that one runs from an installer volume or a translocated copy.
void second_launch(platform::shell::Shell& app, const std::vector<std::string>& args,
                   tasks::TaskSet& tasks = tasks::background());

// The installer-volume watch: ends at once unless this is the installed copy; otherwise ejects
// the images left mounted and then looks for new installer volumes every 3 s.
void watch(platform::shell::Shell& app, tasks::TaskSet& tasks = tasks::background());

// Whether the Customer Cell supervisor's service runs (the supervisor's own check); it picks the
// prompt's texts.
bool supervisor_service_running();
// Test seam.
class ScopedSupervisorProbe : seam::Scoped<std::function<bool()>> {
 public:
  explicit ScopedSupervisorProbe(std::function<bool()> probe);
};

}  // namespace replace_prompt
