#pragma once
// Stand-ins for what the host-service lifecycle meets outside the system: the host-service source
// the application ships, launchd (through a fake launchctl with jobs of its own), uv with the
// Python environment it makes, codesign, and helper executables that behave well or badly.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/env.h"
#include "common/tools.h"

namespace fakes {

// A clock for tests whose waits meet real processes: every sleep passes its whole duration on the
// clock but only a few real milliseconds, so a 60-second readiness wait takes well under a second
// while a service started by the fake launchd still gets real time to come up.
class QuickClock final : public clocks::Clock {
 public:
  std::chrono::system_clock::time_point now() override;
  std::chrono::steady_clock::time_point steady_now() override;
  bool sleep_for(std::chrono::nanoseconds duration, clocks::Waker* waker = nullptr) override;
  std::vector<std::chrono::nanoseconds> sleeps();

 private:
  std::mutex mutex_;
  std::chrono::nanoseconds skipped_{0};
  std::vector<std::chrono::nanoseconds> sleeps_;
};

// ---- the shipped host-service source ---------------------------------------------------------

// The template the source ships: ProgramArguments start the interpreter as
// "__PYTHON__ -m quorl_agent host-daemon run", standard error goes to the launchd error log.
extern const std::string_view kDaemonPlistTemplate;
// The manifest the source ships (its sidecar_sha256 is replaced when the app writes its own).
extern const std::string_view kShippedManifest;

// Writes a host-service source folder at `folder`: pyproject.toml, .bundle-revision (when
// `revision` is given), the dependency lock, scripts/bootstrap-uv.sh (`bootstrap_script` as its
// body), the plist template, and the quorl_agent package with its probe file and shipped manifest.
void write_daemon_source(const std::filesystem::path& folder, std::optional<std::string> revision = "r1\n",
                         std::string_view bootstrap_script = "exit 1\n");

// ---- launchd -----------------------------------------------------------------------------------

// The fake launchctl for one test, found as "launchctl" through the tool table. Its jobs run as
// real process groups; the destructor kills every job still running.
class FakeLaunchd {
 public:
  explicit FakeLaunchd(const std::filesystem::path& folder);
  ~FakeLaunchd();
  FakeLaunchd(const FakeLaunchd&) = delete;
  FakeLaunchd& operator=(const FakeLaunchd&) = delete;

  // The next `times` bootstraps fail with `error` on standard error (-1: every one).
  void fail_bootstrap(int times, std::string_view error = {});
  void never_start();    // bootstraps succeed, but the job is never listed
  void bootout_stuck();  // bootouts leave the job running
  void clear_scenario();

  std::vector<std::vector<std::string>> calls() const;
  // Just the subcommands, in order ("bootout", "print", …).
  std::vector<std::string> verbs() const;
  // The process of the job, while it runs.
  std::optional<pid_t> running(std::string_view label) const;
  // The arguments the job was started with.
  std::vector<std::string> job_arguments(std::string_view label) const;
  const std::filesystem::path& folder() const { return dir_; }

 private:
  std::filesystem::path dir_;
  tools::ScopedOverride override_;
  env::ScopedVar daemon_;
};

// ---- uv ----------------------------------------------------------------------------------------

// The fake uv copied to `path` (one of the places the installer probes, or a staging folder).
// Environments it makes hold a stand-in interpreter whose preflight exits with the chosen status
// and whose "host-daemon run" starts vh-fake-host-daemon in the chosen mode.
class FakeUv {
 public:
  explicit FakeUv(const std::filesystem::path& path);
  void fail(std::string_view subcommand, std::string_view error);  // "venv", "sync" or "install"
  void preflight_status(int status);
  // The preflight prints each line of `file`, as one that reads the settings file may.
  void preflight_reads(const std::filesystem::path& file);
  void service_mode(std::string_view mode);  // see vh-fake-host-daemon
  std::vector<std::vector<std::string>> calls() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// ---- codesign and helper executables -------------------------------------------------------------

// The fake codesign for one test, found as /usr/bin/codesign through the tool table.
class FakeCodesign {
 public:
  explicit FakeCodesign(const std::filesystem::path& folder);
  std::size_t call_count() const;

 private:
  std::filesystem::path dir_;
  tools::ScopedOverride override_;
};

enum class HelperBehaviour {
  Pong,         // answers the ping; exits 0 on --sidecar-smoke-test
  Silent,       // reads its input to the end and exits without a word
  ExitsOne,     // exits 1 at once
  KillsSelf,    // ends itself with SIGKILL at once
  Sleeps,       // sleeps far past the smoke-test limit
  HalfLine,     // writes part of its answer, without a line feed, and hangs
  LeavesChild,  // on --sidecar-smoke-test exits at once, leaving a child (pid in "{path}.child") on its output
};

// A helper executable; `version` makes otherwise equal helpers differ, `signature` is what the
// fake codesign reports for it ("adhoc", "identity", or "" for unsigned).
std::string helper_script(HelperBehaviour behaviour, std::string_view version = "1", std::string_view signature = "");
void write_executable(const std::filesystem::path& path, std::string_view content);

}  // namespace fakes
