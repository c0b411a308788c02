// What a spinner that turns for minutes costs the real window: the processor time of the program
// and its WebKit processes over a minute of the dashboard with the host agent's software being
// prepared (one spinner turning), against the same screen with the desktop's animations turned
// off, where the page holds every animation still.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/app/shell_gtk/desktop_program.h"

namespace {

using namespace desktop_program;

// Processor time (user and system), in seconds, used so far by `root` and every process below it.
double cpu_seconds(pid_t root) {
  long ticks = 0;
  for (const pid_t pid : family(root)) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    // utime and stime are the 14th and 15th fields; the first two (pid, name) are behind `close`.
    for (int i = 3; i <= 15 && rest >> field; ++i)
      if (i == 14 || i == 15) ticks += std::atol(field.c_str());
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

class SpinnerCostTest : public SignedInTest {
 protected:
  // The processor seconds the program used over a minute of the dashboard whose host-agent card
  // shows its software being prepared, with the desktop's animations on or off.
  double minute_of_preparing(bool animations) {
    fakes::FakeHostService service;
    set_up_signed_in(service, R"({"hostProfile":"personal","slotCapacity":1,"hostAgentEnabled":true})");
    service.on(
        "GET", "/host-agent",
        fakes::HostServiceReply::json(200, R"({"phase":"preparing","runtime_ready":false,"detail":"Downloading"})"));
    test_support::write_text(home() / ".config" / "gtk-3.0" / "settings.ini",
                             std::string("[Settings]\ngtk-enable-animations=") + (animations ? "1" : "0") + "\n");
    ShownProgram app(environment(), home());
    EXPECT_TRUE(app.show());
    EXPECT_TRUE(wait_shows(app.pid(), "Preparing this computer\u2026")) << "the software is not being prepared";
    // The start's own work (reads, layout, the first paints) settles first.
    std::this_thread::sleep_for(5s);
    app.save(animations ? "spinner-turning" : "spinner-still");
    const double from = cpu_seconds(app.pid());
    std::this_thread::sleep_for(60s);
    return cpu_seconds(app.pid()) - from;
  }
};

TEST_F(SpinnerCostTest, ASpinnerTurningForMinutesCostsAtMostAProcessorSecondAMinute) {
  VH_SKIP_UNLESS_PRIVATE_SESSION();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  const double still = minute_of_preparing(false);
  ASSERT_FALSE(HasFailure());
  const double turning = minute_of_preparing(true);
  ASSERT_FALSE(HasFailure());
  std::printf(
      "processor seconds over a minute: %.2f with the spinner turning, %.2f with it still: %.2f for the spinner\n",
      turning, still, turning - still);
  EXPECT_LE(turning - still, 1.0);
}

}  // namespace
