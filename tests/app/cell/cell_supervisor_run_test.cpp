// The built program in its supervisor mode, with the fake Cell as its child: it supervises the
// Cell and answers the client, and SIGKILL at any moment of a mode change, and of the Cell's
// restart that follows it, leaves whole files, no Cell behind, and a socket the next supervisor
// binds over.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <random>
#include <thread>

#include "app/cell/cell_supervisor_internal.h"
#include "common/env.h"
#include "common/files.h"
#include "common/process.h"
#include "tests/app/cell/cell_fixture.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gone, or ended and only waiting for a parent to collect it.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto state = line.substr(line.rfind(')') + 2, 1);
  return state == "Z" || state == "X";
}

using test_support::wait_until;

// The program's supervisor mode, as launchd starts it, in the test's HOME.
process::Child start_program(const fs::path& config) {
  auto child = process::start({VH_APP_BIN, "--cell-supervisor", config.string()}, {.env = env::child_environment()});
  EXPECT_TRUE(child) << child.error();
  return std::move(*child);
}

TEST(CellProgram, FailedSupervisorSaysWhyExitsOneAndKeepsItsSignal) {
  test_support::TempDir dir;
  env::ScopedHome home(dir.path());
  auto ran =
      process::run({VH_APP_BIN, "--cell-supervisor", (dir.path() / "elsewhere.json").string()}, {.time_limit = 30s});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->exit_code, 1);
  EXPECT_EQ(ran->err,
            "Customer Cell supervisor failed: the service supplied an unexpected Customer Cell config path\n");
  const auto spool = files::read_file(dir.path() / ".quorl" / "cell_supervisor_signals.json");
  ASSERT_TRUE(spool) << spool.error();
  EXPECT_NE(spool->find("cell_supervisor.process.exit_failed"), std::string::npos) << *spool;
}

// The real program keeps the Cell's secrets in the system's store: the test session's keyring.
class CellProgramWithKeyring : public cell_test::KeyringCellTest {
 protected:
  void SetUp() override {
    cell_test::KeyringCellTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(cell_supervisor::atomic_private_write(config_file(), *cell_supervisor::config_to_json(config_)));
    ASSERT_TRUE(cell_supervisor::save_bootstrap_secrets(config_.cellId, cell_test::valid_secrets()));
  }
  std::vector<pid_t> cell_pids() {
    std::vector<pid_t> pids;
    std::ifstream starts(home() / "fake-cell" / "starts");
    for (pid_t pid; starts >> pid;) pids.push_back(pid);
    return pids;
  }
};

TEST_F(CellProgramWithKeyring, SupervisesTheCellAndFollowsModeChanges) {
  auto program = start_program(config_file());
  ASSERT_TRUE(wait_until([] {
    auto s = cell_supervisor::current_status();
    return s && s->state == "ready";
  })) << "the supervisor never reported a ready Cell";
  const auto drained = cell_supervisor::drain_and_wait();
  ASSERT_TRUE(drained) << drained.error();
  EXPECT_EQ(cell_supervisor::read_config(config_file())->migrationMode, "source");
  ASSERT_TRUE(drained->childPid);
  const auto cell = static_cast<pid_t>(*drained->childPid);
  EXPECT_FALSE(ended(cell));

  program.kill();
  (void)program.wait();
  EXPECT_TRUE(wait_until([&] { return ended(cell); }, 5s)) << "the Cell outlived its supervisor";
}

TEST_F(CellProgramWithKeyring, KilledAtAnyMomentOfAModeChangeItLeavesWholeFilesAndNoCell) {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> wait_ms(0, 300);
  const struct {
    std::string_view path, mode;
  } changes[] = {{"/drain", "source"}, {"/target", "target"}, {"/activate", "off"}};
  for (int round = 0; round < 40; ++round) {
    auto program = start_program(config_file());
    // Aimed at the change, not at start-up: the program first answers on its socket.
    ASSERT_TRUE(wait_until([] { return cell_supervisor::ipc_request("GET", "/status").has_value(); }, 60s))
        << "round " << round << ": the supervisor never answered";
    const auto before = cell_supervisor::read_config(config_file());
    ASSERT_TRUE(before) << before.error();
    // A mode it is not in, so that the write of the change shows on disk.
    auto change = changes[round % 3];
    if (before->migrationMode == change.mode) change = changes[(round + 1) % 3];
    const std::string_view path = change.path, mode = change.mode;
    std::thread request([path] { (void)cell_supervisor::ipc_request("POST", path); });
    // Even rounds kill at a random moment after the request went out: before, during or just after
    // the write of the new mode. Odd rounds wait until the new mode is on disk and kill during
    // the restart of the Cell that follows it.
    if (round % 2 == 1) {
      EXPECT_TRUE(wait_until([&] {
        const auto now = cell_supervisor::read_config(config_file());
        return now && now->migrationMode == mode;
      })) << "round "
          << round << ": " << path << " never reached the disk";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms(random)));
    ::kill(program.pid(), SIGKILL);
    (void)program.wait();
    request.join();

    const auto config = cell_supervisor::read_config(config_file());
    ASSERT_TRUE(config) << "round " << round << ": " << config.error();
    EXPECT_TRUE(config->migrationMode == before->migrationMode || config->migrationMode == mode)
        << "round " << round << ": " << config->migrationMode;
    if (auto text = files::read_file(cells() / "supervisor-status.json")) {
      EXPECT_TRUE(cell_supervisor::status_from_json(*text)) << "round " << round << ": " << *text;
    }
    for (pid_t pid : cell_pids()) {
      ASSERT_TRUE(wait_until([&] { return ended(pid); }, 5s)) << "round " << round << ": Cell " << pid << " survived";
    }
  }
  // The next supervisor binds over the socket the last one left.
  ASSERT_TRUE(fs::is_socket(cells() / "supervisor.sock"));
  auto program = start_program(config_file());
  EXPECT_TRUE(wait_until([] { return cell_supervisor::ipc_request("GET", "/status").has_value(); }));
}

}  // namespace
