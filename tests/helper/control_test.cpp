// The control gate with a real cancel pipe and an injected clock.
#include "helper/control.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "common/clock.h"
#include "fakes.h"
#include "helper/platform/events.h"
#include "helper/state.h"
#include "tests/support/fake_clock.h"

namespace {

using namespace helper::platform;

// Asks control_current whether control is allowed, over a fresh state, an injected clock, scripted
// permissions and a scripted session. The starting values pass, so a test can change one condition
// and put the refusal down to it. Cancelling uses a real pipe: bytes written to fds[1] are added
// to the state's controlCancelEpoch when the gate next runs, and the caller's epoch has to match
// that count.
class FakeSession : public ControlSession {
 public:
  std::optional<SessionState> state = SessionState{false, true};
  std::uint64_t modifiers = 0;
  bool buttons[3] = {false, false, false};
  std::optional<SessionState> session_state() override { return state; }
  std::uint64_t held_modifiers() override { return modifiers; }
  bool button_down(int button) override { return buttons[button]; }
};

// A gate over a fresh process state whose cancel descriptor is the read end of a real pipe.
struct Gate : ::testing::Test {
  int fds[2] = {-1, -1};
  std::optional<helper::ScopedState> scoped;
  clocks::FakeClock clock{false};
  std::optional<clocks::ScopedClock> use_clock;
  helper_test::FakePermissions permissions;
  FakeSession session;

  void SetUp() override {
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    make_state(fds[0]);
    use_clock.emplace(clock);
    permissions.accessibility = true;
  }
  // The state was given fds[0], so it goes before that descriptor is closed. An end set to -1 has
  // been closed by the test itself and is skipped.
  void TearDown() override {
    scoped.reset();
    if (fds[0] >= 0) ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
  }
  void make_state(int fd) {
    scoped.reset();
    scoped.emplace(helper::StartupOptions{.output_fd = -1, .error_fd = -1, .cancel_fd = fd});
  }
  double now() { return clocks::unix_seconds(); }
  bool gate(double deadline, std::int64_t epoch = 0) {
    return helper::control_current(permissions, session, deadline, epoch);
  }
  bool gate() { return gate(now() + 1); }
  // The literal has ten characters, so bytes may be at most 10; more takes several calls.
  void cancel(int bytes) { ASSERT_EQ(::write(fds[1], "xxxxxxxxxx", bytes), bytes); }
};

TEST_F(Gate, TheDeadlineWindowIsOpenBelowAndClosedAbove) {
  // A deadline equal to n is refused, n + 3.1 seconds still passes and n + 3.101 does not.
  const double n = now();
  EXPECT_FALSE(gate(n));
  EXPECT_TRUE(gate(n + 3.1));
  EXPECT_FALSE(gate(n + 3.1 + 1e-3));
  EXPECT_TRUE(gate(n + 1e-3));
  EXPECT_FALSE(gate(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(gate(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(gate(-std::numeric_limits<double>::infinity()));
  clock.advance(std::chrono::seconds(2));
  EXPECT_FALSE(gate(n + 1));  // the time has passed
}

TEST_F(Gate, CancelBytesMoveTheEpochEvenWhenTheCallFails) {
  cancel(3);
  EXPECT_FALSE(gate(now()));  // refused on its deadline, but the bytes are counted
  EXPECT_EQ(scoped->get().controlCancelEpoch, 3);
  EXPECT_FALSE(gate(now() + 1, 0));
  EXPECT_TRUE(gate(now() + 1, 3));
  // The one call below takes in both writes, which brings the epoch from 3 to 3 + 10 + 10 = 23.
  cancel(10);
  cancel(10);
  EXPECT_TRUE(gate(now() + 1, 23));
}

TEST_F(Gate, BytesThenEndOfFileCountAndCloseControlForGood) {
  cancel(2);
  ::close(fds[1]);
  fds[1] = -1;
  // Epoch 2 matches the two bytes and the deadline is good, so it is the end of file that refuses
  // this call and the later one.
  EXPECT_FALSE(gate(now() + 1, 2));
  EXPECT_EQ(scoped->get().controlCancelEpoch, 2);
  EXPECT_FALSE(gate(now() + 1, 2));
}

TEST_F(Gate, NoPipeOrAClosedDescriptorRefusesEverything) {
  make_state(-1);
  EXPECT_FALSE(gate());
  const int spare = ::dup(fds[0]);
  ::close(spare);
  make_state(spare);  // no longer open
  EXPECT_FALSE(gate());
}

TEST_F(Gate, TrustLockAndConsole) {
  EXPECT_TRUE(gate());
  permissions.accessibility = false;
  EXPECT_FALSE(gate());
  permissions.accessibility = true;
  session.state = std::nullopt;
  EXPECT_FALSE(gate());
  session.state = SessionState{true, true};
  EXPECT_FALSE(gate());
  session.state = SessionState{false, false};
  EXPECT_FALSE(gate());
}

TEST_F(Gate, HeldModifiersAndButtons) {
  session.modifiers = kFlagCapsLock;
  EXPECT_TRUE(gate());
  // Caps lock passed alone above, so each refusal comes from the modifier added to it.
  for (const auto held : {kFlagShift, kFlagControl, kFlagOption, kFlagCommand}) {
    session.modifiers = kFlagCapsLock | held;
    EXPECT_FALSE(gate()) << held;
  }
  session.modifiers = 0;
  for (int button : {0, 1, 2}) {
    session.buttons[0] = session.buttons[1] = session.buttons[2] = false;
    session.buttons[button] = true;
    EXPECT_EQ(gate(), button == 2) << button;
  }
}

}  // namespace
