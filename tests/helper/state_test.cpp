// Start-up state: the key table, the empty slots, and reading the cancel descriptor.
#include "helper/state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "helper_harness.h"
#include "tests/support/temp_dir.h"

namespace {

using helper_test::OutputCapture;
using helper_test::Pipe;

// Checks what the helper has at start-up: a table of key codes and names without duplicates, a
// state with no cast and no watch, and the cancel descriptor. The descriptor is tested in three
// stages: its text is parsed to a number, the number is kept only if it suits, and the pipe behind
// it is drained. In the first two stages -1 is the answer for a refusal.
TEST(HelperState, KeyTableNamesEachCodeOnce) {
  const auto& table = helper::key_table();
  std::set<std::uint16_t> codes;
  std::set<std::string> names;
  for (const auto& key : table) {
    // insert reports false in second when the value was already there, so a repeated code fails
    // here and names the later key.
    EXPECT_TRUE(codes.insert(key.code).second) << key.name;
    EXPECT_TRUE(names.insert(key.name).second) << key.name;
  }
  for (const std::uint16_t unused : {10, 127}) EXPECT_FALSE(codes.contains(unused)) << unused;
  // The result is optional because 0 is a real code (KeyA), so it cannot mean absent. The
  // comparison is exact: KeyA gives 0 and keya gives nothing.
  const auto code_of = [&](std::string_view name) -> std::optional<std::uint16_t> {
    for (const auto& key : table) {
      if (name == key.name) return key.code;
    }
    return std::nullopt;
  };
  const struct {
    const char* name;
    std::optional<std::uint16_t> code;
  } cases[] = {{"Enter", 36},         {"NumpadEnter", 76},
               {"MetaRight", 54},     {"ArrowUp", 126},
               {"Insert", 114},       {"ContextMenu", 110},
               {"KeyA", 0},           {"F17", std::nullopt},
               {"Fn", std::nullopt},  {"IntlBackslash", std::nullopt},
               {"keya", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(code_of(c.name), c.code) << c.name;
}

TEST(HelperState, StartsWithNoCastAndNoWatch) {
  OutputCapture capture;
  const auto& s = capture.state();
  EXPECT_EQ(s.g_activeCast.get(), nullptr);
  EXPECT_EQ(s.g_activeWatch.get(), nullptr);
}

TEST(CancelDescriptor, ParsesOnlyASignedDecimalInThe32BitRange) {
  // A result of -1 is ambiguous for the text "-1", which parses to the same number a refusal
  // gives. The lowest value is written as -2147483647 - 1 because 2147483648 alone does not fit in
  // an int.
  const struct {
    const char* text;
    std::int32_t fd;
  } cases[] = {
      {"", -1},
      {" 7", -1},
      {"7 ", -1},
      {"7", 7},
      {"+7", 7},
      {"007", 7},
      {"-3", -3},
      {"-1", -1},
      {"2147483647", 2147483647},
      {"2147483648", -1},
      {"-2147483648", -2147483647 - 1},
      {"-2147483649", -1},
      {"99999999999999999999", -1},
      {"+", -1},
      {"-", -1},
      {"+-7", -1},
      {"0x7", -1},
      {"7a", -1},
      {"\xD9\xA7", -1},  // an Arabic-Indic digit is not ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(helper::parse_cancel_fd(c.text), c.fd) << c.text;
}

// Only a pipe above the standard streams is used: descriptor 0 would make every cancel check
// swallow request bytes.
TEST(CancelDescriptor, KeepsOnlyPipesAboveTheStandardStreams) {
  Pipe pipe;
  test_support::TempDir dir;
  const int file = ::open((dir.path() / "f").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  // With the file's number at 3 or more, its row is refused for not being a pipe, not for being a
  // standard stream.
  ASSERT_GE(file, 3);
  // Duplicating and closing gives a number that refers to nothing. No descriptor may be opened
  // between here and the checks, or the number could be reused.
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
  ::close(file);
}

TEST(CancelDescriptor, DrainsWithoutBlockingAndSeesTheWriterClose) {
  Pipe pipe;  // left in blocking mode on purpose
  // The pipe is empty and its writer open, so a plain read would hang the test here.
  auto drained = helper::drain_cancel_pipe(pipe.read);
  EXPECT_EQ(drained.bytes, 0);
  EXPECT_TRUE(drained.open);
  helper_test::write_all(pipe.write, std::string(150, 'x'));
  drained = helper::drain_cancel_pipe(pipe.read);
  EXPECT_EQ(drained.bytes, 150);
  EXPECT_TRUE(drained.open);
  // The bytes are written before the close, so one drain has to return both of them and also
  // report the end.
  helper_test::write_all(pipe.write, "yy");
  pipe.close_write();
  drained = helper::drain_cancel_pipe(pipe.read);
  EXPECT_EQ(drained.bytes, 2);
  EXPECT_FALSE(drained.open);
  EXPECT_FALSE(helper::drain_cancel_pipe(-1).open);
}

}  // namespace
