/*
 * Runs the process runner against real shell children and checks two things: the result handed
 * back to the caller and the lines written to the setup log. Plain runs are judged by the error
 * text built from standard error. Streaming runs are also judged by what a Recorder captured, so
 * the recorder has to exist before the child starts. The uv runs add a replaced xcode-select
 * probe, whose exit code decides which search path the child receives. The children are small
 * scripts, passed inline or written to a temporary folder, so no outside installer is needed.
 */
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/host_service/process_runner.h"
#include "common/env.h"
#include "common/text.h"
#include "common/tools.h"
#include "tests/support/setup_log_recorder.h"
#include "tests/support/temp_dir.h"

namespace {

using process_runner::run_cmd;
using process_runner::run_streaming;
using process_runner::run_streaming_env;
using process_runner::run_uv;

// The whole script travels as one argument after -c, so its quotes, spaces and semicolons reach
// the shell unchanged.
std::vector<std::string> sh(const std::string& script) { return {"-c", script}; }

std::vector<std::string> texts(const std::vector<setup_log::Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.line);
  return out;
}

// A shell script of our own standing in for an outside tool.
std::filesystem::path script(const std::filesystem::path& dir, const std::string& name, const std::string& body) {
  const auto path = dir / name;
  // The interpreter line must come first, and the execute bit is set afterwards; without both, the
  // file could not be started by its path.
  test_support::write_text(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

std::string fmt_line(int i) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "line %03d of the installer output", i);
  return buffer;
}

TEST(RunCmd, OutcomesAndErrorTails) {
  // Text on standard error does not make a run fail; the exit code does.
  EXPECT_TRUE(run_cmd("/bin/sh", sh("echo fine; echo noise >&2"), "copy"));

  struct Case {
    std::string script, expected;
  };
  std::string long_err, kept;
  for (int i = 0; i < 500; ++i) long_err += "\u00e9a";  // 1000 characters, 1500 bytes
  // The tail kept is 400 characters, here 200 pairs and 600 bytes. A cut counted in bytes would
  // give a shorter tail and could split the two-byte letter.
  for (int i = 0; i < 200; ++i) kept += "\u00e9a";
  // The byte written as octal 377 cannot occur in UTF-8 and comes back as U+FFFD, the bytes EF BF
  // BD. The last script kills its own shell, so the run ends by a signal, and what it had already
  // written still forms the message.
  const std::vector<Case> cases = {
      // Standard output never reaches the message; the tail is not trimmed.
      {"echo 'complaint on stdout'; exit 1", "launchctl bootout failed: "},
      {"echo out; printf ' why \\n' >&2; exit 3", "launchctl bootout failed:  why \n"},
      {"printf '" + long_err + "' >&2; exit 1", "launchctl bootout failed: " + kept},
      {"printf 'bad \\377 byte' >&2; exit 1", "launchctl bootout failed: bad \xEF\xBF\xBD byte"},
      {"echo dying >&2; kill -9 $$", "launchctl bootout failed: dying\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = run_cmd("/bin/sh", sh(c.script), "launchctl bootout");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
  }

  // A tool that cannot be started has a message of its own: label, path and the system's reason,
  // with no output tail.
  auto missing = run_cmd("/nonexistent/tool", {"x"}, "copy helper");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "copy helper: failed to spawn /nonexistent/tool: No such file or directory");
}

TEST(RunStreaming, ShowsEveryLineAndExplainsFailuresWithTheLastForty) {
  setup_log::Recorder log;
  auto r = run_streaming("lume", "/bin/sh",
                         sh("i=1; while [ $i -le 100 ]; do printf 'line %03d of the installer output\\n' $i; "
                            "i=$((i+1)); done; exit 1"),
                         "virtual-machine runtime install");
  ASSERT_FALSE(r);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_EQ(lines.front(), (setup_log::Line{"lume", "line 001 of the installer output"}));
  std::string joined;
  for (int i = 61; i <= 100; ++i) joined += (i > 61 ? "\n" : "") + fmt_line(i);
  EXPECT_EQ(r.error(), "virtual-machine runtime install failed: " + text::last_chars(joined, 600));
  EXPECT_EQ(r.error().find("line 060"), std::string::npos);
  EXPECT_NE(r.error().find("line 100 of the installer output"), std::string::npos);

  // Short lines show the forty-line limit itself, before any cut by characters: the message holds
  // exactly the last forty lines the setup log saw, across both streams.
  setup_log::Recorder short_log;
  auto short_lines =
      run_streaming("lume", "/bin/sh",
                    sh("i=1; while [ $i -le 100 ]; do echo n$i; echo e$i >&2; i=$((i+1)); done; exit 1"), "install");
  ASSERT_FALSE(short_lines);
  const auto shown = texts(short_log.lines());
  ASSERT_EQ(shown.size(), 200u);
  std::string last_forty;
  // How the two streams interleave differs between runs, so the expected tail is taken from what
  // the log saw. At most 4 characters a line gives no more than 199 in all, well under the
  // 600-character cut.
  for (std::size_t i = shown.size() - 40; i < shown.size(); ++i)
    last_forty += (last_forty.empty() ? "" : "\n") + shown[i];
  EXPECT_EQ(short_lines.error(), "install failed: " + last_forty);
}

TEST(RunStreaming, CleansLinesAndKeepsReadingPastBadBytes) {
  setup_log::Recorder log;
  auto r = run_streaming("daemon", "/bin/sh",
                         sh("printf 'first\\r\\n   \\n\\t\\n  indented  \\n'; "
                            "echo 'ld: Failed to patch the install name of the dynamic library x'; "
                            "printf 'bad \\377\\376 bytes\\n' >&2; echo 'after the bad bytes' >&2; "
                            "printf 'no newline at end'; exit 0"),
                         "host service install");
  ASSERT_TRUE(r) << r.error();
  auto got = texts(log.lines());
  std::sort(got.begin(), got.end());  // the two streams interleave freely
  // Five of the eight printed lines remain. The two blank ones and the ld complaint are dropped,
  // carriage returns and trailing spaces go, and leading spaces stay. Each bad byte becomes one
  // U+FFFD, and the last line counts without its newline.
  std::vector<std::string> expected = {"first", "  indented", "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes",
                                       "after the bad bytes", "no newline at end"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
  for (const auto& l : log.lines()) EXPECT_EQ(l.step, "daemon");

  // The only line is blank, so the tail is empty too and the message stops after the colon.
  auto quiet = run_streaming("daemon", "/bin/sh", sh("printf '  \\n'; exit 4"), "uv sync");
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error(), "uv sync failed: ");
}

TEST(RunStreaming, EnvironmentAndStartFailure) {
  setup_log::Recorder log;
  ASSERT_TRUE(run_streaming("s", "/bin/sh", sh("echo \"term=$TERM\"; read x || echo stdin-empty"), "t"));
  ASSERT_TRUE(run_streaming_env("s", "/bin/sh", sh("echo \"term=$TERM extra=$EXTRA\""), "t",
                                {{"TERM", "dumb"}, {"EXTRA", "1"}, {"EXTRA", "2"}}));
  // TERM has a default that the caller's list can replace, and of two entries with one name the
  // later wins. The read finds end of input at once instead of waiting.
  EXPECT_EQ(texts(log.lines()), (std::vector<std::string>{"term=xterm-256color", "stdin-empty", "term=dumb extra=2"}));

  auto missing = run_streaming("s", "/nonexistent/installer", {}, "installer");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "installer: failed to start /nonexistent/installer: No such file or directory");
}

// True once `pid` has ended: gone, or a zombie waiting for whoever adopted it to reap it.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The program name stands in parentheses and may contain one itself, so the search runs from the
  // right. In "123 (sleep) Z 1" the last one is at index 10 and the state letter at 12.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(RunStreaming, TimeLimitKillsTheChildAndItsChildren) {
  setup_log::Recorder log;
  // The background sleep keeps the output pipes open: only killing the whole group ends the run.
  auto r = run_streaming("daemon", "/bin/sh", sh("sleep 60 & echo \"started $!\"; sleep 60"), "host service start",
                         std::chrono::seconds(2));
  ASSERT_FALSE(r);
  const auto lines = texts(log.lines());
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_TRUE(lines[0].starts_with("started ")) << lines[0];
  EXPECT_EQ(r.error(), "host service start failed: timed out after 2 s; " + lines[0]);
  // "started " is eight characters long; the rest is the process id the shell printed from $!.
  const pid_t background = static_cast<pid_t>(std::stol(lines[0].substr(8)));
  // The 20 s allowance ends long before the 60 s sleep would finish by itself, so a natural end
  // cannot pass for a kill.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ended(background) && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(ended(background)) << "the background child outlived the time limit";

  // A limit given in milliseconds is reported in milliseconds, and the tail of a plain run keeps
  // its newline where the streaming one has none.
  auto cmd = run_cmd("/bin/sh", sh("echo waiting >&2; sleep 60"), "launchctl print", std::chrono::milliseconds(1500));
  ASSERT_FALSE(cmd);
  EXPECT_EQ(cmd.error(), "launchctl print failed: timed out after 1500 ms; waiting\n");
}

TEST(RunUv, ReducedSearchPathWithoutDeveloperTools) {
  test_support::TempDir dir;
  const auto uv = script(dir.path(), "uv", "echo \"PATH=$PATH TERM=$TERM args=$*\"\n");
  setup_log::Recorder log;
  {
    // Exit code 2 from the probe means no developer tools, and the child's search path then comes
    // without /usr/bin.
    tools::ScopedOverride probe("xcode-select", script(dir.path(), "xcode-select-missing", "exit 2\n"));
    ASSERT_TRUE(run_uv("daemon", uv.string(), {"sync", "--frozen"}, "uv sync"));
  }
  const std::string inherited = env::var("PATH").value_or("");
  {
    // A probe that succeeds leaves the inherited search path as it is, which is why the test reads
    // its own PATH for the expected line.
    tools::ScopedOverride probe("xcode-select", script(dir.path(), "xcode-select-present", "echo /Library/Dev\n"));
    ASSERT_TRUE(run_uv("daemon", uv.string(), {"sync"}, "uv sync"));
  }
  EXPECT_EQ(texts(log.lines()),
            (std::vector<std::string>{"PATH=/bin:/usr/sbin:/sbin TERM=xterm-256color args=sync --frozen",
                                      "PATH=" + inherited + " TERM=xterm-256color args=sync"}));

  auto failed = run_uv("daemon", script(dir.path(), "uv-bad", "echo 'resolution failed' >&2; exit 2\n").string(),
                       {"sync"}, "uv sync");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "uv sync failed: resolution failed");
}

}  // namespace
