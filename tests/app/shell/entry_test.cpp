#include "app/shell/entry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

// Callbacks append here as main calls them, so comparing the whole vector checks order and also
// catches a call too many.
struct Ran {
  std::vector<std::string> steps;
};

// A HOME of its own: the program's start looks at the data folder.
class Entry : public test_support::TempHomeTest {};

TEST_F(Entry, TheFirstArgumentAloneChoosesTheModeAndItsExitStatus) {
  const struct {
    std::vector<const char*> args;
    // With nullopt the supervisor stub succeeds; rows that never reach it leave it so too.
    std::optional<std::string> supervisor_error;  // what the supervisor answers
    // 7 is the desktop stub's own result passed through; 64 is a missing path, 1 a supervisor that
    // failed, 0 one that succeeded.
    int status;
    std::vector<std::string> steps;
    std::string err;
  } cases[] = {
      {{"quorl-host-app"}, std::nullopt, 7, {"desktop"}, ""},
      {{"quorl-host-app", "--cell-supervisor"},
       std::nullopt,
       64,
       {"panic hook supervisor"},
       "--cell-supervisor requires an absolute config path\n"},
      {{"quorl-host-app", "--cell-supervisor", "/c/config.json"},
       std::nullopt,
       0,
       {"panic hook supervisor", "supervisor /c/config.json"},
       ""},
      {{"quorl-host-app", "--cell-supervisor", "/c/config.json", "extra", "more"},
       std::nullopt,
       0,
       {"panic hook supervisor", "supervisor /c/config.json"},
       ""},
      {{"quorl-host-app", "--cell-supervisor", "relative\xff"},
       "config path is not absolute",
       1,
       {"panic hook supervisor", "supervisor relative\xff"},
       "Customer Cell supervisor failed: config path is not absolute\n"},
      {{"quorl-host-app", "--cell-supervisor=/c/config.json"}, std::nullopt, 7, {"desktop"}, ""},
      {{"quorl-host-app", "--verbose", "--cell-supervisor", "/c/config.json"}, std::nullopt, 7, {"desktop"}, ""},
      {{"quorl-host-app", "--Cell-Supervisor", "/c/config.json"}, std::nullopt, 7, {"desktop"}, ""},
  };
  for (const auto& c : cases) {
    Ran ran;
    // Designated initializers must follow the order in which Modes declares its fields. The
    // lambdas capture the loop's locals by reference, so modes must not outlive this pass.
    const quorl_host_app::Modes modes{
        .install_panic_hook =
            [&](bool supervisor) { ran.steps.push_back(supervisor ? "panic hook supervisor" : "panic hook app"); },
        .cell_supervisor = [&](const std::string& path) -> Status {
          ran.steps.push_back("supervisor " + path);
          if (c.supervisor_error) return fail(*c.supervisor_error);
          return {};
        },
        .desktop =
            [&] {
              ran.steps.push_back("desktop");
              // Differs from main's own 0, 1 and 64, so a match proves the desktop's result was
              // returned.
              return 7;
            },
    };
    // Capture spans main alone and ends before the checks.
    testing::internal::CaptureStderr();
    const int status = quorl_host_app::main(static_cast<int>(c.args.size()), c.args.data(), modes);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string label = c.args.size() > 1 ? c.args[1] : "(none)";
    EXPECT_EQ(status, c.status) << label;
    EXPECT_EQ(ran.steps, c.steps) << label;
    EXPECT_EQ(err, c.err) << label;
  }
}

// A data folder an earlier release left open is closed to other users when the program starts,
// in either mode, before anything is written; a link in its place is not followed.
TEST_F(Entry, TheStartClosesAnOpenDataFolder) {
  const quorl_host_app::Modes modes{.install_panic_hook = [](bool) {},
                                    .cell_supervisor = [](const std::string&) -> Status { return {}; },
                                    .desktop = [] { return 0; }};
  // The first element spells out its type because the loop cannot deduce one from nested braces
  // alone.
  for (const std::vector<const char*>& args :
       {std::vector<const char*>{"quorl-host-app"}, {"quorl-host-app", "--cell-supervisor", "/c/config.json"}}) {
    std::filesystem::create_directories(data_dir() / "cells");
    // Opened again on each pass, since the previous run left the folder at 0700.
    std::filesystem::permissions(data_dir(), std::filesystem::perms(0755));
    std::filesystem::permissions(data_dir() / "cells", std::filesystem::perms(0755));
    EXPECT_EQ(quorl_host_app::main(static_cast<int>(args.size()), args.data(), modes), 0);
    EXPECT_EQ(test_support::mode_of(data_dir()), 0700u) << args.size();
  }
  // The real folder has to go before a link can take its name.
  std::filesystem::remove_all(data_dir());
  const auto elsewhere = home() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  std::filesystem::permissions(elsewhere, std::filesystem::perms(0755));
  std::filesystem::create_directory_symlink(elsewhere, data_dir());
  const char* args[] = {"quorl-host-app"};
  EXPECT_EQ(quorl_host_app::main(1, args, modes), 0);
  // Had main changed the mode through the link, this would read 0700.
  EXPECT_EQ(test_support::mode_of(elsewhere), 0755u);
  // Without a data folder, the start makes none.
  std::filesystem::remove(data_dir());
  EXPECT_EQ(quorl_host_app::main(1, args, modes), 0);
  EXPECT_FALSE(test_support::present(data_dir()));
}

}  // namespace
