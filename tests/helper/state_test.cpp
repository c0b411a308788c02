// Start-up state: the key tables, the limits, and the cancel descriptor from the environment.
#include "helper/state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>

#include "helper_harness.h"
#include "tests/support/temp_dir.h"

namespace {

using helper_test::OutputCapture;
using helper_test::Pipe;

TEST(HelperState, KeyTableAndItsInverse) {
  OutputCapture capture;
  const auto& s = capture.state();
  EXPECT_EQ(s.vkMap.size(), 106u);
  EXPECT_EQ(s.watchKeyNames.size(), 106u);
  std::set<std::uint16_t> codes;
  for (const auto& key : helper::key_table()) {
    EXPECT_TRUE(codes.insert(key.code).second) << key.name;
    EXPECT_EQ(s.vkMap.at(key.name), key.code);
    EXPECT_EQ(s.watchKeyNames.at(key.code), key.name);
  }
  const struct {
    std::uint16_t code;
    const char* name;
  } names[] = {{36, "Enter"}, {76, "NumpadEnter"}, {54, "MetaRight"}, {126, "ArrowUp"},
               {114, "Insert"}, {110, "ContextMenu"}, {0, "KeyA"}, {10, nullptr}, {127, nullptr}};
  for (const auto& n : names) {
    const auto it = s.watchKeyNames.find(n.code);
    if (n.name) {
      ASSERT_NE(it, s.watchKeyNames.end()) << n.code;
      EXPECT_EQ(it->second, n.name);
    } else {
      EXPECT_EQ(it, s.watchKeyNames.end()) << n.code;
    }
  }
  for (const char* unknown : {"F17", "Fn", "IntlBackslash", "keya"}) EXPECT_FALSE(s.vkMap.contains(unknown)) << unknown;
}

TEST(HelperState, StartsEmptyWithItsLimits) {
  OutputCapture capture;
  const auto& s = capture.state();
  EXPECT_EQ(s.g_activeCast.get(), nullptr);
  EXPECT_EQ(s.g_activeWatch.get(), nullptr);
  EXPECT_EQ(s.semanticMaxNodes, 512);
  EXPECT_EQ(s.semanticMaxDepth, 48);
  EXPECT_EQ(s.semanticMaxText, 256);
  EXPECT_EQ(s.semanticAllowedActions.size(), 7u);
  EXPECT_TRUE(s.semanticAllowedActions.contains("show menu"));
  EXPECT_EQ(s.watchModifierKeys, (std::set<std::uint16_t>{54, 55, 56, 57, 58, 59, 60, 61, 62, 63}));
  EXPECT_EQ(s.watchNavigationKeys.at(76), "Enter");
  EXPECT_EQ(s.watchNavigationKeys.size(), 12u);
  EXPECT_EQ(s.lastClickButton, -1);
  EXPECT_EQ(s.clickState, 1);
  EXPECT_EQ(s.controlCancelFD, -1);
  EXPECT_EQ(s.controlCancelEpoch, 0);
  EXPECT_EQ(s.dragPasteboardBaseline, -1);
}

TEST(CancelDescriptor, ParsesOnlyASignedDecimalInThe32BitRange) {
  const struct {
    const char* text;
    std::int32_t fd;
  } cases[] = {
      {"", -1},           {" 7", -1},          {"7 ", -1},         {"7", 7},
      {"+7", 7},          {"007", 7},          {"-3", -3},         {"-1", -1},
      {"2147483647", 2147483647},              {"2147483648", -1}, {"-2147483648", -2147483647 - 1},
      {"-2147483649", -1}, {"99999999999999999999", -1},          {"+", -1},
      {"-", -1},          {"+-7", -1},         {"0x7", -1},        {"7a", -1},
      {"\xD9\xA7", -1},   // an Arabic-Indic digit is not ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(helper::parse_cancel_fd(c.text), c.fd) << c.text;
}

// Only a pipe above the standard streams is used: descriptor 0 would make every cancel check
// swallow request bytes.
TEST(CancelDescriptor, KeepsOnlyPipesAboveTheStandardStreams) {
  Pipe pipe;
  test_support::TempDir dir;
  const int file = ::open((dir.path() / "f").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(file, 3);
  const int closed = ::dup(file);
  ::close(closed);
  const struct {
    std::optional<std::string> text;
    std::int32_t fd;
  } cases[] = {
      {std::nullopt, -1},
      {std::to_string(pipe.read), pipe.read},
      {"+" + std::to_string(pipe.read), pipe.read},
      {std::to_string(file), -1},
      {std::to_string(closed), -1},
      {"0", -1},
      {"1", -1},
      {"2", -1},
      {"-3", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(helper::control_cancel_fd(c.text), c.fd) << c.text.value_or("(absent)");
  OutputCapture capture(std::to_string(pipe.read));
  EXPECT_EQ(capture.state().controlCancelFD, pipe.read);
  ::close(file);
}

TEST(CancelDescriptor, DrainsWithoutBlockingAndSeesTheWriterClose) {
  Pipe pipe;  // left in blocking mode on purpose
  auto drained = helper::drain_cancel_pipe(pipe.read);
  EXPECT_EQ(drained.bytes, 0);
  EXPECT_TRUE(drained.open);
  helper_test::write_all(pipe.write, std::string(150, 'x'));
  drained = helper::drain_cancel_pipe(pipe.read);
  EXPECT_EQ(drained.bytes, 150);
  EXPECT_TRUE(drained.open);
  helper_test::write_all(pipe.write, "yy");
  pipe.close_write();
  drained = helper::drain_cancel_pipe(pipe.read);
  EXPECT_EQ(drained.bytes, 2);
  EXPECT_FALSE(drained.open);
  EXPECT_FALSE(helper::drain_cancel_pipe(-1).open);
}

}  // namespace
