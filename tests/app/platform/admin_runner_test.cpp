#include "app/platform/admin_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/platform/fake/fake_admin_runner.h"
#include "app/platform/linux/linux_admin_runner.h"
#include "tests/fakes/tool_scenario.h"
#include "tests/support/temp_dir.h"

namespace {

namespace ar = platform::admin_runner;
using test_support::TempDir;

// Both arguments are AppleScript literals with their quotes included, which lets a case pass an
// unterminated literal or a joined expression.
std::string script_for(std::string_view command_literal, std::string_view prompt_literal) {
  return "do shell script " + std::string(command_literal) + " with prompt " + std::string(prompt_literal) +
         " with administrator privileges";
}

TEST(AdminScriptReader, ReadsOnlyTheShapeTheApplicationWrites) {
  const struct {
    std::string source;
    // An empty step means the source was refused as a whole. One trailing space, a joined
    // expression or a missing prompt is enough for that, while empty literals are accepted. In the
    // first case the reader undoes the escapes but leaves $(id) as plain text.
    std::optional<ar::Step> step;
  } cases[] = {
      {script_for(R"("echo \"hi\" \\ \t\n $(id) é")", R"("Allow \"it\"")"),
       ar::Step{"echo \"hi\" \\ \t\n $(id) \xc3\xa9", "Allow \"it\""}},
      {script_for(R"("")", R"("")"), ar::Step{"", ""}},
      {script_for(R"("a")", R"("b")") + " ", std::nullopt},
      {script_for(R"("a" & "b")", R"("p")"), std::nullopt},
      {script_for(R"("unterminated)", R"("p")"), std::nullopt},
      {"do shell script \"a\" with administrator privileges", std::nullopt},
      {"display dialog \"x\"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ar::parse_script(c.source), c.step) << c.source;
}

// The real shell, run directly (never pkexec here) on harmless commands in a temp folder.
TEST(AdminShellCommand, ExitStatusAndErrorOutputBecomeTheFailure) {
  TempDir dir;
  const auto file = dir.path() / "made";
  const struct {
    std::string command;
    // A default Outcome is success. A failure carries the exit status and what went to standard
    // error, without its final newline; the word "out" goes to standard output and so does not
    // appear in the message.
    ar::Outcome outcome;
  } cases[] = {
      {"touch '" + file.string() + "'", {}},
      {"echo out; echo 'first line' >&2; echo 'second line' >&2; exit 3",
       std::unexpected(ar::Failure{3, "first line\nsecond line"})},
      {"exit 127", std::unexpected(ar::Failure{127, ""})},
      {"kill -TERM $$", std::unexpected(ar::Failure{128 + 15, ""})},
  };
  // The false argument runs the shell without pkexec. A command ended by signal 15 is reported as
  // 128 + 15 = 143.
  for (const auto& c : cases) EXPECT_EQ(ar::run_shell_command({c.command, "p"}, false), c.outcome) << c.command;
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST(AdminShellCommand, PromptDismissalMapsToCancelled) {
  TempDir dir;
  fakes::ToolScenario tools(dir.path());
  const struct {
    // What pkexec itself ends with decides the outcome: 126 with no output gets the stock message,
    // 127 with a "Not authorized" complaint keeps that complaint as the message, and both become
    // kCancelled. Another status, such as 4, is passed on as an ordinary failure.
    int pkexec_status;
    const char* err;
    ar::Outcome outcome;
  } cases[] = {
      {126, "", std::unexpected(ar::Failure{ar::kCancelled, "User canceled."})},
      {127, "Error executing command as another user: Not authorized\n",
       std::unexpected(ar::Failure{ar::kCancelled, "Error executing command as another user: Not authorized"})},
      {4, "", std::unexpected(ar::Failure{4, ""})},
  };
  for (const auto& c : cases) {
    tools.answer("pkexec", "", c.pkexec_status, c.err);
    EXPECT_EQ(ar::run_shell_command({"true", "p"}, true), c.outcome) << c.pkexec_status;
  }

  tools.pass_through("pkexec");
  const auto marker = dir.path() / "ran";
  EXPECT_TRUE(ar::run_shell_command({"touch '" + marker.string() + "'", "p"}, true));
  EXPECT_TRUE(std::filesystem::exists(marker));
  const auto call = tools.calls("pkexec").back();
  // Asserted before the elements are read, since indexing a shorter call would be out of bounds.
  ASSERT_EQ(call.size(), 5u);
  EXPECT_EQ(call[0], "/bin/sh");
  EXPECT_EQ(call.back(), "touch '" + marker.string() + "'") << "the command is passed as one argument, unchanged";

  // Once the approved command runs, its own exits 126 and 127 are failures, not a dismissed prompt.
  const struct {
    std::string command;
    ar::Failure failure;
  } ran[] = {
      {"exit 127", {127, ""}},
      {"echo 'cannot run' >&2; exit 126", {126, "cannot run"}},
      {"exit 3", {3, ""}},
  };
  for (const auto& c : ran) {
    auto outcome = ar::run_shell_command({c.command, "p"}, true);
    // Must stop the test here, because calling error() on a successful outcome is undefined.
    ASSERT_FALSE(outcome) << c.command;
    EXPECT_EQ(outcome.error(), c.failure) << c.command;
  }
  auto not_found = ar::run_shell_command({"vh-no-such-command-here", "p"}, true);
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error().number, 127);
  // Shells word this message differently, so only the command's name is looked for.
  EXPECT_NE(not_found.error().message.find("vh-no-such-command-here"), std::string::npos) << not_found.error().message;

  // When pkexec cannot be started there is no exit status to report, so the number is -1 and the
  // message names the tool.
  tools.missing("pkexec");
  auto unavailable = ar::run_shell_command({"true", "p"}, true);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().number, -1);
  EXPECT_TRUE(unavailable.error().message.starts_with("pkexec: ")) << unavailable.error().message;
}

TEST(AdminApprovalThread, RunsStepsOneAtATimeOnTheNamedThread) {
  ar::ScriptedExecutor scripted;
  // Declared after the scripted executor and so destroyed before it, which keeps the executor
  // alive for as long as it is installed.
  ar::ScopedExecutor scoped(scripted.executor());
  // Only the first step gets a prepared failure; the second has none and is expected to succeed.
  scripted.push(std::unexpected(ar::Failure{3, "complaint"}));
  scripted.hold();

  auto first = ar::start(script_for(R"("one")", R"("p1")"));
  ASSERT_TRUE(first) << first.error();
  // The first step must be inside the executor before the second is started, or the wait below
  // would not show that one blocks the other.
  scripted.wait_for_calls(1);
  auto second = ar::start(script_for(R"("two")", R"("p2")"));
  ASSERT_TRUE(second);
  // The second step must still be waiting behind the first one's prompt.
  EXPECT_EQ(second->wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(scripted.calls().size(), 1u);
  // Has to come before the get() calls, which would otherwise wait for a step that is still held.
  scripted.release();

  EXPECT_EQ(first->get(), ar::Outcome(std::unexpected(ar::Failure{3, "complaint"})));
  EXPECT_TRUE(second->get());
  EXPECT_EQ(scripted.max_concurrent(), 1);
  const auto calls = scripted.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].step, (ar::Step{"one", "p1"}));
  EXPECT_EQ(calls[1].step, (ar::Step{"two", "p2"}));
  // The name has 15 characters, the longest a Linux thread name can be.
  for (const auto& call : calls) EXPECT_EQ(call.thread_name, "vantor-admin-ap");
}

TEST(AdminApprovalThread, AnUnreadableScriptRunsNothing) {
  ar::ScriptedExecutor scripted;
  ar::ScopedExecutor scoped(scripted.executor());
  auto started = ar::start("tell application \"Finder\" to quit");
  // Starting succeeds even for a source that cannot be read; the failure arrives through the
  // future, with number 0, and the executor is never called.
  ASSERT_TRUE(started);
  EXPECT_EQ(started->get(),
            ar::Outcome(std::unexpected(ar::Failure{0, "the administrator AppleScript could not be created"})));
  EXPECT_TRUE(scripted.calls().empty());
}

}  // namespace
