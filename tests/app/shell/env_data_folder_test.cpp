// The data folder (~/.quorl) is the owner's alone from its first write, whichever writer comes
// first in a fresh home: the folder and every folder in it are 0700, and no file in it is open to
// the group or to others.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/cell/cell_supervisor_internal.h"
#include "app/foundation/host_config.h"
#include "app/host_service/daemon_update.h"
#include "app/host_service/runtime_manifest.h"
#include "app/runtimes/runtime_install.h"
#include "app/shell/fake/headless_shell.h"
#include "app/shell/tasks.h"
#include "app/signals/signals.h"
#include "app/voice/voice_runtime.h"
#include "common/build_constants.h"
#include "common/env.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Every folder and file under `folder`, with what is wrong with its mode; empty when all is private.
std::vector<std::string> open_to_others(const fs::path& folder) {
  std::vector<std::string> open;
  const auto look = [&](const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    const unsigned mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode) ? mode != 0700 : (mode & 077) != 0)
      open.push_back(fmt::format("{} {:o}", fs::relative(path, folder.parent_path()).string(), mode));
  };
  look(folder);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    look(it->path());
  return open;
}

class DataFolder : public test_support::TempHomeTest {
 protected:
  // The commands run on the process's task set: they end before the home they write in goes.
  ~DataFolder() override {
    tasks::background().stop_and_wait();
    signals::reset_for_tests();
  }
};

TEST_F(DataFolder, EveryWriterMakesItPrivateFromTheFirstWrite) {
  const fs::path data = data_dir();
  const fs::path cells = data / "cells";
  const struct {
    const char* writer;
    std::function<void()> write;
  } writers[] = {
      {"settings", [] { ASSERT_TRUE(host_config::write_obj(nlohmann::json::object())); }},
      {"network marker", [] { ASSERT_TRUE(host_config::set_network_enrollment("host_x", false)); }},
      {"signals spool",
       [] {
         signals::init(signals::Component::HostApp, build_constants::version());
         signals::report_detailed(signals::Component::HostApp, "host_app.test.private", signals::Severity::Warning,
                                  std::nullopt, {}, nlohmann::json::object());
         signals::persist_if_dirty();
       }},
      {"host runtime manifest",
       [&] {
         ASSERT_TRUE(refresh_host_runtime_manifest_at(data / "host-app-runtime-manifest.json",
                                                      HostRuntimeManifest{.schema = 1, .host_app_version = "1"}));
       }},
      {"host-service update failure", [] { (void)surface_daemon_update_failure("r1", "failed"); }},
      {"runtime status", [&] { runtime_install::write_status_record(data / "exo", "{}"); }},
      {"voice folder", [&] { ASSERT_TRUE(voice_runtime::private_directory(cells / "voice" / "runtimes")); }},
      {"Cell file", [&] { ASSERT_TRUE(cell_supervisor::atomic_mode_write(cells / "cell_a" / "config.json", "{}")); }},
      {"update lock",
       [] {
         shell::fake::HeadlessShell app;
         build_constants::Override nowhere({.coordinator_base = "https://127.0.0.1:1"});
         (void)app.call_and_wait("install_update");
       }},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.writer);
    fs::remove_all(data);
    w.write();
    ASSERT_TRUE(fs::exists(data));
    EXPECT_EQ(open_to_others(data), std::vector<std::string>{});
  }
}

}  // namespace
