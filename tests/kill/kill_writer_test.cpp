// Kills each writer of persisted state with SIGKILL at random moments, a few hundred times:
// afterwards its file must read back as one whole version, and the next write must leave no
// temporary file of a dead writer behind.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "app/signals/signals.h"
#include "common/fd.h"
#include "common/files.h"
#include "tests/kill/writers.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr int kTrials = 300;

// Starts the driver and waits until it has finished its first write.
pid_t start_writer(std::string_view writer, const fs::path& home) {
  fd::Owned ready_read, ready_write;
  if (!fd::make_pipe(ready_read, ready_write)) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(ready_write.get(), 1);
    ::execl(VH_KILL_WRITER_BIN, VH_KILL_WRITER_BIN, std::string(writer).c_str(), home.c_str(), nullptr);
    ::_exit(127);
  }
  // The child holds the other copy of the write end. With this one closed, the read end reports
  // end of file as soon as the driver exits, so a driver that fails at once is noticed without
  // waiting out the ten seconds.
  ready_write.reset();
  pollfd p{ready_read.get(), POLLIN, 0};
  char byte = 0;
  if (::poll(&p, 1, 10'000) != 1 || ::read(ready_read.get(), &byte, 1) != 1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

std::vector<std::string> temporary_files(const fs::path& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  // The error-code form turns a folder that is missing or cannot be opened into an empty walk, so
  // it counts as holding no temporary files.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const auto name = entry.path().filename().string();
    if (name.ends_with(".tmp") || name.find(".next-") != std::string::npos) found.push_back(name);
  }
  return found;
}

class KillTest : public test_support::TempHomeTest, public ::testing::WithParamInterface<kill_test::Writer> {};

TEST_P(KillTest, EveryKillLeavesOneWholeVersionAndTheNextWriteCleansUp) {
  const auto& writer = GetParam();
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> wait_us(0, 5'000);
  int killed_mid_run = 0, left_temporary = 0;
  std::uint64_t last_seen = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    const pid_t pid = start_writer(writer.name, home());
    ASSERT_GT(pid, 0) << writer.name << ": the driver did not get through its first write";
    std::this_thread::sleep_for(std::chrono::microseconds(wait_us(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A driver whose write failed has already returned 1 and waits as a zombie; the kill does
    // nothing to it and waitpid reports an exit, not a signal, so the failure shows here.
    ASSERT_TRUE(WIFSIGNALED(status)) << writer.name << ": the writer stopped by itself, status " << status;
    // Another signal, such as an abort in the writer, passes the check above but is not counted,
    // and the final comparison with kTrials then fails.
    killed_mid_run += WTERMSIG(status) == SIGKILL;

    auto version = writer.read_back();
    ASSERT_TRUE(version) << writer.name << " after kill " << trial << ": " << version.error();
    last_seen = std::max(last_seen, *version);
    left_temporary += !temporary_files(writer.file().parent_path()).empty();

    // The next write, by a live process, takes up what the dead one left.
    ASSERT_TRUE(writer.write(*version + 1)) << writer.name;
    EXPECT_EQ(temporary_files(writer.file().parent_path()), std::vector<std::string>{})
        << writer.name << " after kill " << trial;
  }
  signals::reset_for_tests();
  EXPECT_EQ(killed_mid_run, kTrials);
  std::printf("%s: %d kills, %d left a temporary file, last version seen %llu\n", std::string(writer.name).c_str(),
              kTrials, left_temporary, static_cast<unsigned long long>(last_seen));
  // Guards against an empty success: a reader that answered 0 after each kill would pass the loop
  // without having checked a file.
  EXPECT_GT(last_seen, 0u) << writer.name << ": no kill came after a finished write";
}

// GoogleTest accepts only letters, digits and underscores in a parameter name, so the names in the
// table must keep to them and differ from each other.
INSTANTIATE_TEST_SUITE_P(Writers, KillTest,
                         ::testing::ValuesIn(kill_test::all_writers().begin(), kill_test::all_writers().end()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
