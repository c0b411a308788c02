#include "app/shell/entry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

struct Ran {
  std::vector<std::string> steps;
};

TEST(Entry, TheFirstArgumentAloneChoosesTheModeAndItsExitStatus) {
  const struct {
    std::vector<const char*> args;
    std::optional<std::string> supervisor_error;  // what the supervisor answers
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
              return 7;
            },
    };
    testing::internal::CaptureStderr();
    const int status = quorl_host_app::main(static_cast<int>(c.args.size()), c.args.data(), modes);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string label = c.args.size() > 1 ? c.args[1] : "(none)";
    EXPECT_EQ(status, c.status) << label;
    EXPECT_EQ(ran.steps, c.steps) << label;
    EXPECT_EQ(err, c.err) << label;
  }
}

}  // namespace
