/*
 * Checks how a step that needs administrator rights is built, run and reported. A script is quoted
 * for the shell, wrapped in an AppleScript prompt and, in the tests, taken apart again with
 * parse_script to show that nothing changed on the way. Scripted executors stand in for the real
 * prompt, while the quoting and chaining tests do pass their commands to real shells. Failures
 * travel back as text ending in a number in parentheses, and both second_step_failure and
 * describe_failure read that form. The staged tests look into the temporary folder from inside the
 * executor, the only time it exists.
 */
#include "app/foundation/admin_script.h"

#include <gtest/gtest.h>

#include "app/platform/fake/fake_admin_runner.h"
#include "app/platform/linux/linux_admin_runner.h"
#include "common/env.h"
#include "common/process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace ar = platform::admin_runner;
namespace fs = std::filesystem;
using namespace admin_script;

// Text that quoting tends to break: quotes, the quoting's own escape sequence, expansions, line
// breaks, UTF-8, an empty script and a final backslash. Tab and line feed are the only control
// characters here, since the prompt builder refuses the others.
const char* const kHostile[] = {
    "it's",
    "''",
    "'\"'\"'",
    "echo \"$HOME\" `id` $(id) ${PATH} \\$ \\\\ \\' ;rm -rf x; &&|| > < * ? [a] ~",
    "line one\nline two\n",
    "tab\there",
    "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x94\x91",
    "",
    "trailing backslash \\",
};

TEST(AdminQuoting, ShellQuotingDeliversEveryScriptUnchanged) {
  // A single quote cannot be escaped inside single quotes. The word is closed, the quote is added
  // in double quotes, and the word is opened again.
  EXPECT_EQ(zsh_command("it's"), "/bin/zsh -f -c 'it'\"'\"'s'");
  for (const char* script : kHostile) {
    const std::string command = zsh_command(script);
    // Cutting this off leaves the quoted word alone, which printf then gets as one argument and
    // prints without adding a line feed.
    const std::string prefix = "/bin/zsh -f -c ";
    ASSERT_TRUE(command.starts_with(prefix)) << command;
    // The quoted word, given to a real shell, must arrive as the exact script.
    auto out = process::run({"/bin/sh", "-c", "printf %s " + command.substr(prefix.size())});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->out, script) << command;
  }
}

TEST(AdminQuoting, PromptScriptCarriesCommandAndPromptExactly) {
  auto source = admin_applescript_for_command("a\t\"b\"\\c\nd", "Allow \"Vantor\"");
  ASSERT_TRUE(source) << source.error();
  // Tab and line feed turn into the escapes \t and \n, so the AppleScript literal stays on one
  // line; quotes and backslashes get a backslash in front.
  EXPECT_EQ(*source,
            R"(do shell script "a\t\"b\"\\c\nd" with prompt "Allow \"Vantor\"" with administrator privileges)");
  for (const char* text : kHostile) {
    auto built = admin_applescript_for_command(text, text);
    ASSERT_TRUE(built) << text;
    // The same text serves as command and prompt, so a mistake in quoting either one shows up when
    // the script is read back.
    EXPECT_EQ(ar::parse_script(*built), (ar::Step{text, text})) << *built;
  }
}

TEST(AdminQuoting, ControlCharactersAreRefusedBeforeAnythingRuns) {
  const struct {
    // The NUL case needs its length spelled out, because a plain literal would end at the NUL and
    // hold just "p".
    std::string command, prompt;
  } refused[] = {
      {"a\rb", "p"},    {"a", std::string("p\0q", 3)}, {"\x1b[31m", "p"},
      {"a", "del\x7f"}, {"a", "next line \xc2\x85"},   {"c1 \xc2\x9f", "p"},
  };
  for (const auto& c : refused) {
    auto source = admin_applescript_for_command(c.command, c.prompt);
    ASSERT_FALSE(source) << c.command;
    EXPECT_EQ(source.error(), "the administrator script contains an unsupported control character");
    // The builder that takes a script goes through the same check, so a bad character is refused
    // there as well.
    auto run = macos_admin_applescript(c.command, c.prompt);
    EXPECT_FALSE(run);
  }
  // The range refused ends at U+009F. The bytes c2 a0 are U+00A0, the first character after it,
  // and must pass.
  EXPECT_TRUE(admin_applescript_for_command("a\xc2\xa0 \xc2\xa9", "p")) << "U+00A0 and later are ordinary text";
}

// The chained command, run for real (shell and zsh, no prompt) in a temp folder.
class ChainedSteps : public ::testing::Test {
 protected:
  ar::Outcome run_chain(const std::string& first, const std::string& second) {
    // Builds the full AppleScript and parses it back, so the command that runs has been through
    // both layers of quoting.
    auto source = macos_admin_applescript_then(first, second, "Allow two steps");
    EXPECT_TRUE(source);
    auto step = ar::parse_script(*source);
    EXPECT_TRUE(step);
    return ar::run_shell_command(*step, false);
  }
  // Puts an outcome into the form "execution error: message (number)", which is what
  // second_step_failure searches.
  std::string failure_text(const ar::Outcome& outcome) {
    return "execution error: " + outcome.error().message + " (" + std::to_string(outcome.error().number) + ")";
  }
  test_support::TempDir dir;
  // The path stands in single quotes, so it may contain spaces but not a single quote.
  std::string touch(const char* name) { return "touch '" + (dir.path() / name).string() + "'"; }
};

TEST_F(ChainedSteps, SecondStepFailureIsMarkedAndFoundAgain) {
  auto outcome = run_chain(touch("first"), "echo 'it'\"'\"'s broken' >&2; exit 2");
  ASSERT_FALSE(outcome);
  // The chain ends with the second step's own exit status, not a general one.
  EXPECT_EQ(outcome.error().number, 2);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "first"));
  const auto text = failure_text(outcome);
  // The marker is taken out and the message and number around it are kept, so the text reads as if
  // the second step had run alone.
  EXPECT_EQ(second_step_failure(text), "execution error: it's broken (2)") << text;
}

TEST_F(ChainedSteps, FirstStepFailureStopsTheChainWithoutMarker) {
  auto outcome = run_chain("echo nope >&2; exit 5", touch("second"));
  ASSERT_FALSE(outcome);
  // The first step's status and message come through untouched, and with no marker the failure is
  // not blamed on the second step.
  EXPECT_EQ(outcome.error(), (ar::Failure{5, "nope"}));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "second"));
  EXPECT_EQ(second_step_failure(failure_text(outcome)), std::nullopt);

  // When the first step succeeds the second runs too, and the chain as a whole reports success.
  EXPECT_TRUE(run_chain(touch("a"), touch("b")));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "a") && std::filesystem::exists(dir.path() / "b"));
}

TEST(SecondStep, FindsTheMarkerOnlyWhereAStepPrintedIt) {
  const std::string m(kSecondStepMarker);
  // The marker counts at the start of a line or directly after "execution error: ". Behind it only
  // spaces, line ends and one number in parentheses may follow. The number may have one sign and
  // must fit 64 bits: -9223372036854775808 is accepted, twenty nines are not. The line breaks
  // before the marker are dropped, so "bad thing", marker and (2) become "bad thing (2)".
  const struct {
    std::string text;
    // nullopt means that no valid marker was found; an empty string means it was found with
    // nothing else around it.
    std::optional<std::string> found;
  } cases[] = {
      {"execution error: bad thing\n" + m + " (2)", "execution error: bad thing (2)"},
      {"execution error: bad thing\r\n\r\n" + m + " (2)  \n", "execution error: bad thing (2)"},
      {"execution error: " + m + " (-9)", "execution error:  (-9)"},
      {m, ""},
      {m + " (+7)", " (+7)"},
      {"execution error: x\n" + m, "execution error: x"},
      {"execution error: x" + m + " (2)", std::nullopt},
      {"execution error: x\n" + m + " (two)", std::nullopt},
      {"execution error: x\n" + m + " (99999999999999999999)", std::nullopt},
      {"execution error: x\n" + m + " (+-2)", std::nullopt},
      {"execution error: x\n" + m + " (-9223372036854775808)", "execution error: x (-9223372036854775808)"},
      {"execution error: x\n" + m + ".", std::nullopt},
      {"execution error: x (2)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(second_step_failure(c.text), c.found) << c.text;
}

TEST(DescribeFailure, ChoosesTheSentenceByErrorNumber) {
  // A number in parentheses at the very end decides. -128 gives the fixed sentence about
  // cancelling, which quotes none of the output, and -1743 is named as a macOS error. In "a (b)
  // (0)" only the last pair is read, and "(abc)" is no number, so it stays in the text.
  const struct {
    std::string output;
    // Used only when the output does not end in a number, and then named as the status of
    // osascript instead of the script's. Without either, the status is "unknown".
    std::optional<int> exit_status;
    std::string sentence;
  } cases[] = {
      {"execution error: User canceled. (-128)", std::nullopt,
       "Private network setup needs administrator approval, and the approval was cancelled."},
      {"execution error: token=abcdefgh1234 leaked (-128)", 1,
       "Private network setup needs administrator approval, and the approval was cancelled."},
      {"execution error: Not authorized to send Apple events. (-1743)", std::nullopt,
       "Private network setup could not get administrator approval (macOS error -1743): Not authorized to send "
       "Apple events."},
      {"execution error: disk is full (3)", std::nullopt,
       "Private network setup failed (protection script exit status 3): disk is full"},
      {"prefix noise execution error: a (b) (0)", std::nullopt,
       "Private network setup failed (protection script exit status 0): a (b)"},
      {"", std::nullopt, "Private network setup failed (osascript exit status unknown): no error output"},
      {"  \r\n ", 1, "Private network setup failed (osascript exit status 1): no error output"},
      {"plain complaint\r\nsecond line", 2,
       // Every line ending becomes a line feed, and the lines are joined with single spaces.
       "Private network setup failed (osascript exit status 2): plain complaint  second line"},
      {"ends (abc)", std::nullopt, "Private network setup failed (osascript exit status unknown): ends (abc)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe_failure("Private network setup", "protection script", c.exit_status, c.output, {}), c.sentence)
        << c.output;
}

TEST(DescribeFailure, RemovesSecretsFromTheQuotedOutput) {
  // A value after a known key is replaced up to the next space, whatever the case of the key and
  // even when the key ends a longer word. In "xsecret=1token=2" the whole rest goes at once. A
  // byte that is not UTF-8 becomes U+FFFD.
  const struct {
    std::string output;
    // Values the caller wants hidden. They are trimmed before the search and replaced wherever
    // they occur, but the seven characters of "abc1234" are too short to be replaced.
    std::vector<std::string> sensitive;
    std::string detail;
  } cases[] = {
      {"PASSWORD=hunter22 used", {}, "PASSWORD=[redacted] used"},
      {"api_key=visible apikey=hidden", {}, "api_key=visible apikey=[redacted]"},
      {"Authorization: Bearer abc.def next", {}, "Authorization: Bearer [redacted] next"},
      {"bearer  x", {}, "bearer  x"},
      {"BEARER", {}, "BEARER"},
      {"ends with token=", {}, "ends with token="},
      {"xsecret=1token=2", {}, "xsecret=[redacted]"},
      {"credential=a/b?c", {}, "credential=[redacted]"},
      {"grant g-12345678 and g-12345678 again", {"  g-12345678  "}, "grant [redacted] and [redacted] again"},
      {"short abc1234 stays", {"abc1234"}, "short abc1234 stays"},
      {"value \xff bytes", {}, "value \xef\xbf\xbd bytes"},
  };
  for (const auto& c : cases) {
    // The added " (4)" takes precedence over the exit status 1 passed in, and is itself removed
    // from the quoted detail.
    EXPECT_EQ(describe_failure("Home network protection setup", "protection script", 1, c.output + " (4)", c.sensitive),
              "Home network protection setup failed (protection script exit status 4): " + c.detail)
        << c.output;
  }
}

TEST(DescribeFailure, KeepsTheLastPartOfLongOutput) {
  std::string long_output;
  // The repeating alphabet shows where the text was cut: a start that is off by one begins with
  // another letter.
  for (int i = 0; i < 2000; ++i) long_output += static_cast<char>('a' + i % 26);
  const std::string sentence = describe_failure("System service removal", "removal script", 9, long_output, {});
  const std::string prefix = "System service removal failed (osascript exit status 9): \u2026";
  ASSERT_TRUE(sentence.starts_with(prefix)) << sentence.substr(0, 80);
  // Of 2000 characters the last 1500 are kept, so the first 500 go and the ellipsis stands for
  // them.
  EXPECT_EQ(sentence.substr(prefix.size()), long_output.substr(500));

  std::string wide;
  // 1600 characters of two bytes each. Keeping 1500 drops 100 characters, which is 200 bytes; a
  // limit in bytes would keep only half as much.
  for (int i = 0; i < 1600; ++i) wide += "\xc3\xa9";
  const std::string cut = describe_failure("S", "t", 1, wide, {});
  EXPECT_EQ(cut, "S failed (osascript exit status 1): \u2026" + wide.substr(200)) << "counts characters, not bytes";
}

TEST(RunAdminScript, FailureTextHasTheMessageAndNumber) {
  ar::ScriptedExecutor scripted;
  ar::ScopedExecutor scoped(scripted.executor());
  // Replies are handed out in the order they are pushed: the first run is cancelled, the second
  // succeeds.
  scripted.push(std::unexpected(ar::Failure{ar::kCancelled, "User canceled."}));
  scripted.push({});
  auto source = macos_admin_applescript("launchctl bootout system/x", "Vantor Host wants to make changes.");
  ASSERT_TRUE(source);
  EXPECT_EQ(run_admin_applescript(*source).get(), Status(fail("execution error: User canceled. (-128)")));
  EXPECT_EQ(run_admin_applescript(*source).get(), Status());
  ASSERT_EQ(scripted.calls().size(), 2u);
  // The executor gets the command parsed out of the AppleScript, with the shell quoting still in
  // place.
  EXPECT_EQ(scripted.calls()[0].step.command, "/bin/zsh -f -c 'launchctl bootout system/x'");
  // The text the cancelled run returned above is the input here, which ties the two functions
  // together.
  EXPECT_EQ(describe_failure("System service removal", "removal script", std::nullopt,
                             "execution error: User canceled. (-128)", {}),
            "System service removal needs administrator approval, and the approval was cancelled.");
}

// ---- The staged step ---------------------------------------------------------------------------

class StagedStep : public test_support::TempHomeTest {
 protected:
  fs::path tmp() const { return home() / "tmp"; }
  // Points temporary files into the test's own home. The folder is not created here, so each test
  // decides whether it exists.
  env::ScopedVar tmpdir{"TMPDIR", (home() / "tmp").string()};
};

TEST_F(StagedStep, StagesPrivateFilesRunsTheScriptAndAlwaysRemovesTheFolder) {
  fs::create_directories(tmp());
  struct Seen {
    unsigned folder_mode = 0, file_mode = 0;
    std::string bytes, script;
  } seen;
  fs::path staged;
  // The folder is looked at from inside the step, because it is gone by the time
  // run_staged_admin_script returns.
  ar::ScopedExecutor executor([&](const ar::Step& step) -> ar::Outcome {
    seen.folder_mode = test_support::mode_of(staged);
    seen.file_mode = test_support::mode_of(staged / "apply.sh");
    seen.bytes = test_support::read_text(staged / "apply.sh");
    seen.script = step.command;
    return {};
  });
  auto ran = run_staged_admin_script("vantor-guest-network", {{"apply.sh", "#!/bin/sh\n"}}, "Prompt.",
                                     [&](const fs::path& folder) {
                                       // The script is built after the folder exists and before
                                       // the step runs, so the path is known when the executor
                                       // above needs it.
                                       staged = folder;
                                       return "ls " + folder.string();
                                     });
  ASSERT_TRUE(ran);
  EXPECT_EQ(staged.parent_path(), tmp());
  EXPECT_TRUE(staged.filename().string().starts_with("vantor-guest-network-")) << staged;
  EXPECT_EQ(staged.filename().string().size(), std::string("vantor-guest-network-").size() + 36);
  // Owner-only rights on folder and file. The staged script has no execute bit, so a command must
  // hand it to a shell rather than run it directly.
  EXPECT_EQ(seen.folder_mode, 0700u);
  EXPECT_EQ(seen.file_mode, 0600u);
  EXPECT_EQ(seen.bytes, "#!/bin/sh\n");
  EXPECT_EQ(seen.script, "/bin/zsh -f -c 'ls " + staged.string() + "'");
  EXPECT_FALSE(fs::exists(staged));
}

TEST_F(StagedStep, EveryFailureIsReportedAndLeavesNoFolder) {
  fs::create_directories(tmp());
  ar::ScriptedExecutor scripted;
  ar::ScopedExecutor executor(scripted.executor());
  // The only reply queued. The later attempts must fail before they reach the executor, which the
  // count of calls confirms.
  scripted.push(std::unexpected(ar::Failure{ar::kCancelled, "User canceled."}));
  const auto script = [](const fs::path&) { return std::string("true"); };
  auto cancelled = run_staged_admin_script("vantor-x", {{"a", "1"}}, "Prompt.", script);
  ASSERT_FALSE(cancelled);
  // The error has two forms: a failure of the step itself with its number, or a plain message when
  // the step never ran.
  EXPECT_EQ(std::get<AdminScriptFailure>(cancelled.error()), (ar::Failure{ar::kCancelled, "User canceled."}));
  EXPECT_EQ(describe_failure("Home network protection setup", "protection script", std::nullopt,
                             "execution error: User canceled. (-128)", {}),
            "Home network protection setup needs administrator approval, and the approval was cancelled.");

  // A name that cannot be staged, and a script the prompt cannot carry: plain messages, nothing run.
  auto bad_name = run_staged_admin_script("vantor-x", {{"a", "1"}, {"a", "2"}}, "Prompt.", script);
  ASSERT_FALSE(bad_name);
  // The second file named "a" is not written over the first; creating it fails, and the message
  // names the file.
  EXPECT_EQ(std::get<std::string>(bad_name.error()), "stage a: File exists");
  auto refused =
      run_staged_admin_script("vantor-x", {}, "Prompt.", [](const fs::path&) { return std::string("\x1b"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(std::get<std::string>(refused.error()),
            "the administrator script contains an unsupported control character");
  EXPECT_EQ(scripted.calls().size(), 1u);
  // Covers the cancelled step, the repeated name and the refused script together.
  EXPECT_TRUE(fs::is_empty(tmp())) << "every staging folder is gone";

  // No temporary folder to stage in.
  fs::remove(tmp());
  auto unstaged = run_staged_admin_script("vantor-x", {}, "Prompt.", script);
  ASSERT_FALSE(unstaged);
  // A missing temporary folder is reported with the system's reason; it is not created on the way.
  EXPECT_EQ(std::get<std::string>(unstaged.error()), "stage administrator step: No such file or directory");
}

}  // namespace
