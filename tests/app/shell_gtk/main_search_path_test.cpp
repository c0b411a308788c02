// The built program started from a folder that holds a "dbus-launch" of a stranger's, with an empty
// entry in PATH (which a shell reads as the working folder) and no session bus address: the
// libraries it loads (GTK's accessibility bridge with libdbus, GLib for the tray) start a session
// bus by that name, and must never find the planted one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/skip.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class MainSearchPath : public test_support::TempHomeTest {};

// The program, started in `folder` with exactly `vars` as its environment and its standard error
// in `errors`; stopped and waited for when dropped.
class StartedIn {
 public:
  StartedIn(const fs::path& folder, const std::map<std::string, std::string>& vars, const fs::path& errors) {
    std::vector<std::string> entries;
    for (const auto& [name, value] : vars) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = VH_APP_BIN;
    char* argv[] = {program.data(), nullptr};
    const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(err, STDERR_FILENO);
      if (::chdir(folder.c_str()) != 0) ::_exit(126);
      ::execve(program.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::close(err);
  }
  ~StartedIn() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  StartedIn(const StartedIn&) = delete;
  StartedIn& operator=(const StartedIn&) = delete;

 private:
  pid_t pid_ = -1;
};

TEST_F(MainSearchPath, APlantedDbusLaunchInTheWorkingFolderNeverRuns) {
  VH_SKIP_UNLESS_PRIVATE_SESSION();
  for (const char* real : {"/usr/local/bin/dbus-launch", "/usr/bin/dbus-launch", "/bin/dbus-launch"}) {
    if (fs::exists(real)) GTEST_SKIP() << real << " is installed: the libraries start it, not a planted one";
  }
  const fs::path folder = home() / "downloads";
  const fs::path ran = home() / "planted-dbus-launch-ran";
  test_support::write_text(folder / "dbus-launch", "#!/bin/sh\necho \"$@\" >> '" + ran.string() + "'\nexit 1\n");
  fs::permissions(folder / "dbus-launch", fs::perms::owner_all);

  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (const auto eq = entry.find('='); eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // No session bus to be found, and the accessibility bridge loaded.
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "NO_AT_BRIDGE"}) vars.erase(name);
  vars["HOME"] = home().string();
  vars["XDG_DATA_HOME"] = (home() / ".local/share").string();
  vars["XDG_CACHE_HOME"] = (home() / ".cache").string();
  vars["XDG_CONFIG_HOME"] = (home() / ".config").string();
  const fs::path errors = home() / "program-errors.txt";
  // An empty entry, a PATH of nothing or of relative folders only, and none at all (which GLib
  // reads as the system's folders and then the working folder).
  for (const std::optional<std::string>& path :
       {std::optional<std::string>(":/usr/bin:/bin"), std::optional<std::string>(""),
        std::optional<std::string>("bin:."), std::optional<std::string>()}) {
    SCOPED_TRACE(path ? "PATH=" + *path : "no PATH");
    if (path) {
      vars["PATH"] = *path;
    } else {
      vars.erase("PATH");
    }
    StartedIn app(folder, vars, errors);
    // The tray asks for the session bus once the application has started, after the accessibility
    // bridge did: its warning that none could be started says both looked.
    const auto looked = [&] {
      return test_support::read_text(errors).find("Unable to get the session bus") != std::string::npos;
    };
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!looked() && !fs::exists(ran) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(looked()) << test_support::read_text(errors);
    EXPECT_FALSE(fs::exists(ran)) << "the planted dbus-launch ran: " << test_support::read_text(ran);
    fs::remove(ran);
  }
}

}  // namespace
