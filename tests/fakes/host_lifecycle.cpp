#include "tests/fakes/host_lifecycle.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "tests/fakes/tool_scenario.h"
#include "tests/support/temp_dir.h"

namespace fakes {
namespace fs = std::filesystem;

namespace {

// Returns the target so that a constructor can install the tool and pass its path on within the
// initializer list.
fs::path install_fake(std::string_view tool, const fs::path& target) {
  fs::create_directories(target.parent_path());
  // Without overwrite_existing, installing a second time at the same path would throw.
  fs::copy_file(fake_bin(tool), target, fs::copy_options::overwrite_existing);
  // Sets mode 0755 outright, whatever mode the copied file came with.
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  return target;
}

// Reads the state letter from /proc. A zombie counts as dead here, whereas kill(pid, 0) would
// still succeed for one that nobody has reaped.
bool alive(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself contain ") ", so the last match is the
  // one that ends it: in "12 (a) b) S 1" the state is S. The fields after it hold no parenthesis.
  const auto close = content.rfind(") ");
  // A process that is gone has no stat file, so the content is empty and this returns false.
  if (close == std::string::npos) return false;
  const char state = content[close + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace

// ---- QuickClock ---------------------------------------------------------------------------------

std::chrono::system_clock::time_point QuickClock::now() {
  std::lock_guard lock(mutex_);
  return std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(skipped_);
}

// Adds the same offset as now(), so both clocks jump forward together.
std::chrono::steady_clock::time_point QuickClock::steady_now() {
  std::lock_guard lock(mutex_);
  return std::chrono::steady_clock::now() + skipped_;
}

// A 60 s sleep really waits 5 ms and adds the other 59.995 s to skipped_; a 3 ms sleep is entirely
// real and adds nothing. The waker is looked at once, before sleeping, and a wake found there
// returns at once without moving the clock or recording the sleep.
bool QuickClock::sleep_for(std::chrono::nanoseconds duration, clocks::Waker* waker) {
  if (waker != nullptr && waker->take()) return true;
  const auto real = std::min<std::chrono::nanoseconds>(duration, std::chrono::milliseconds(5));
  // Sleeps without the lock, so other threads can go on reading the clock meanwhile.
  std::this_thread::sleep_for(real);
  std::lock_guard lock(mutex_);
  skipped_ += duration - real;
  sleeps_.push_back(duration);
  return false;
}

// Gives the durations that were asked for, not the shortened real ones, as a copy made under the
// lock.
std::vector<std::chrono::nanoseconds> QuickClock::sleeps() {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

// The header's extern declaration gives this constant, and the manifest below, external linkage; a
// namespace-scope const would otherwise stay private to this translation unit. __HOME__ occurs
// twice, so filling in the template means replacing every occurrence.
const std::string_view kDaemonPlistTemplate = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>Label</key>
  <string>ai.vantorhq.quorl-host-daemon</string>
  <key>ProgramArguments</key>
  <array>
    <string>__PYTHON__</string>
    <string>-m</string>
    <string>quorl_agent</string>
    <string>host-daemon</string>
    <string>run</string>
  </array>
  <key>WorkingDirectory</key>
  <string>__REPO_ROOT__</string>
  <key>EnvironmentVariables</key>
  <dict>
    <key>HOME</key>
    <string>__HOME__</string>
  </dict>
  <key>StandardErrorPath</key>
  <string>__HOME__/Library/Logs/quorl-host-daemon.launchd.error.log</string>
  <key>KeepAlive</key>
  <true/>
</dict>
</plist>
)";

const std::string_view kShippedManifest = R"({
  "schema": 1,
  "host_app_version": "0.2.330",
  "host_app_commit": "a1b2c3d",
  "daemon_source_commit": "d4e5f6a",
  "built_at": "2025-06-01T12:00:00Z",
  "sidecar_sha256": {}
}
)";

void write_daemon_source(const fs::path& folder, std::optional<std::string> revision,
                         std::string_view bootstrap_script) {
  using test_support::write_text;
  write_text(folder / "pyproject.toml", "[project]\nname = \"quorl-agent\"\nversion = \"0.1.0\"\n");
  // Without a revision nothing is written, and a file left by an earlier call on the same folder
  // is not removed.
  if (revision) write_text(folder / ".bundle-revision", *revision);
  write_text(folder / "requirements-host-daemon.lock", "httpx==0.27.0 --hash=sha256:00\n");
  // The shebang is added here, so the caller passes only the body. The default body makes the
  // script fail with status 1.
  write_text(folder / "scripts" / "bootstrap-uv.sh", "#!/bin/bash\n" + std::string(bootstrap_script));
  write_text(folder / "resources" / "ai.vantorhq.quorl-host-daemon.plist", kDaemonPlistTemplate);
  write_text(folder / "quorl_agent" / "__init__.py", "");
  write_text(folder / "quorl_agent" / "fleet_client.py", "# the package's probe file\n");
  write_text(folder / "quorl_agent" / "_host_runtime_manifest.json", kShippedManifest);
}

// ---- FakeLaunchd --------------------------------------------------------------------------------

FakeLaunchd::FakeLaunchd(const fs::path& folder)
    : dir_(folder),
      override_("launchctl", install_fake("launchctl", folder / "launchctl")),
      daemon_("VH_FAKE_HOST_DAEMON", VH_FAKE_HOST_DAEMON_BIN) {}

// Runs before the members are destroyed, so the jobs are ended while the launchctl override and
// the daemon variable are still in place.
FakeLaunchd::~FakeLaunchd() {
  // With an error code, a missing jobs folder yields an empty iteration instead of an exception
  // thrown from a destructor.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_ / "jobs", ec)) {
    if (entry.path().extension() != ".pid") continue;
    std::ifstream in(entry.path());
    pid_t pid = 0;
    // The check for pid <= 0 matters because the kill negates the number: a 0 would signal the
    // test's own process group.
    if (!(in >> pid) || pid <= 0 || !alive(pid)) continue;
    ::kill(-pid, SIGKILL);
    // SIGKILL takes effect asynchronously, so this waits for the process to go, for at most about
    // one second (500 rounds of 2 ms).
    for (int i = 0; i < 500 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Writes the count as decimal text, or "always" for a negative one. An empty error leaves any
// bootstrap.err from an earlier call as it was.
void FakeLaunchd::fail_bootstrap(int times, std::string_view error) {
  test_support::write_text(dir_ / "bootstrap.fail", times < 0 ? std::string("always") : std::to_string(times));
  if (!error.empty()) test_support::write_text(dir_ / "bootstrap.err", error);
}

void FakeLaunchd::never_start() { test_support::write_text(dir_ / "bootstrap.no-start", ""); }
void FakeLaunchd::bootout_stuck() { test_support::write_text(dir_ / "bootout.stuck", ""); }

// Removes just the control files; the call log and the jobs stay. fs::remove returns false for a
// file that does not exist, so it does not matter which settings were made.
void FakeLaunchd::clear_scenario() {
  for (const char* name : {"bootstrap.fail", "bootstrap.err", "bootstrap.no-start", "bootout.stuck"})
    fs::remove(dir_ / name);
}

std::vector<std::vector<std::string>> FakeLaunchd::calls() const { return read_calls(dir_ / "launchctl.args"); }

// A call without arguments becomes an empty string, which keeps the positions in step with
// calls().
std::vector<std::string> FakeLaunchd::verbs() const {
  std::vector<std::string> out;
  for (const auto& call : calls()) out.push_back(call.empty() ? std::string() : call.front());
  return out;
}

// A missing or unreadable pid file, and one whose process has ended, all give nullopt.
std::optional<pid_t> FakeLaunchd::running(std::string_view label) const {
  std::ifstream in(dir_ / "jobs" / (std::string(label) + ".pid"));
  pid_t pid = 0;
  if (!(in >> pid) || pid <= 0 || !alive(pid)) return std::nullopt;
  return pid;
}

std::vector<std::string> FakeLaunchd::job_arguments(std::string_view label) const {
  std::vector<std::string> out;
  std::ifstream in(dir_ / "jobs" / (std::string(label) + ".argv"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// ---- FakeUv -------------------------------------------------------------------------------------

FakeUv::FakeUv(const fs::path& path) : path_(install_fake("uv", path)) {}

// Each subcommand has a file of its own, so failures for "venv" and "sync" can be set side by
// side.
void FakeUv::fail(std::string_view subcommand, std::string_view error) {
  test_support::write_text(path_.parent_path() / fmt::format("uv.fail.{}", subcommand), error);
}

void FakeUv::preflight_status(int status) {
  test_support::write_text(path_.parent_path() / "preflight.status", std::to_string(status));
}

// Stores the path of the file, not its content.
void FakeUv::preflight_reads(const fs::path& file) {
  test_support::write_text(path_.parent_path() / "preflight.reads", file.string());
}

void FakeUv::service_mode(std::string_view mode) {
  test_support::write_text(path_.parent_path() / "service.mode", mode);
}

std::vector<std::vector<std::string>> FakeUv::calls() const { return read_calls(path_.parent_path() / "uv.args"); }

// ---- FakeCodesign -------------------------------------------------------------------------------

FakeCodesign::FakeCodesign(const fs::path& folder)
    : dir_(folder), override_("codesign", install_fake("codesign", folder / "codesign")) {}

std::size_t FakeCodesign::call_count() const { return read_calls(dir_ / "codesign.args").size(); }

// ---- helper executables -------------------------------------------------------------------------

std::string helper_script(HelperBehaviour behaviour, std::string_view version, std::string_view signature) {
  // Version and signature go into shell comments: they change the bytes of the file but not what
  // the script does.
  std::string script = fmt::format("#!/bin/sh\n# fake helper version {}\n", version);
  if (!signature.empty()) script += fmt::format("# fake-signature: {}\n", signature);
  switch (behaviour) {
    case HelperBehaviour::Pong:
      // The smoke test exits before any read; otherwise one line is read, then answered.
      script += "[ \"$1\" = --sidecar-smoke-test ] && exit 0\nread -r request\necho '{\"type\":\"pong\"}'\n";
      break;
    case HelperBehaviour::Silent: script += "cat >/dev/null\nexit 0\n"; break;
    case HelperBehaviour::ExitsOne: script += "exit 1\n"; break;
    case HelperBehaviour::KillsSelf: script += "kill -9 $$\n"; break;
    // With exec, sleep takes over the shell's process, so killing the helper leaves no child
    // behind.
    case HelperBehaviour::Sleeps: script += "exec sleep 60\n"; break;
    case HelperBehaviour::HalfLine: script += "read -r request\nprintf '{\"type\":'\nexec sleep 60\n"; break;
    // The background sleep inherits standard output, so a reader waiting for end of file is held
    // up after the script itself has exited.
    case HelperBehaviour::LeavesChild: script += "sleep 60 &\necho $! >\"$0.child\"\nexit 0\n"; break;
  }
  return script;
}

// The content needs its own shebang line, as helper_script provides.
void write_executable(const fs::path& path, std::string_view content) {
  test_support::write_text(path, content);
  ::chmod(path.c_str(), 0755);
}

}  // namespace fakes
