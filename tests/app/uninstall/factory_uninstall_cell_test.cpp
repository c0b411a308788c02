// Customer Cell protection against a Cell double: what each phase does, in which order, and that
// every refusal comes before any event.
#include <gtest/gtest.h>

#include <functional>

#include "app/platform/fake/recording_shell.h"
#include "app/uninstall/factory_uninstall_cell.h"
#include "tests/app/uninstall/cell_double.h"

namespace {

using namespace factory_uninstall_test;

std::vector<std::string> stages(const platform::shell::RecordingShell& app) {
  std::vector<std::string> out;
  for (const auto& [name, payload] : app.events()) {
    EXPECT_EQ(name, "factory-uninstall://progress");
    out.push_back(payload["stage"].get<std::string>() + ": " + payload["detail"].get<std::string>());
  }
  return out;
}

using Lines = std::vector<std::string>;
const std::string kBackingUp = "backing_up_cell: Creating and verifying an encrypted hosted Customer Cell backup\u2026";
const std::string kMoving = "moving_cell: Moving the active Customer Cell back to managed hosting\u2026";
const std::string kResuming = "moving_cell: Resuming the Customer Cell move to managed hosting\u2026";
const std::string kPurging = "purging_cell: Removing the drained local Customer Cell recovery copy\u2026";

TEST(CellProtection, EachPhaseRunsItsStepsWithEventsInOrder) {
  const struct {
    Result<CellStatus> status;
    Lines calls;
    Lines events;
  } cases[] = {
      {CellStatus{false, "recovery_hold"}, {"status"}, {}},
      {CellStatus{true, "managed"}, {"status"}, {}},
      {CellStatus{true, "not_configured"}, {"status"}, {}},
      {CellStatus{true, "recovery_hold"}, {"status", "backup", "move", "purge"}, {kBackingUp, kMoving, kPurging}},
      {CellStatus{true, "moving_to_managed"}, {"status", "backup_status", "move", "purge"}, {kResuming, kPurging}},
      {CellStatus{true, "managed_recovery_hold"}, {"status", "purge"}, {kPurging}},
  };
  for (const auto& c : cases) {
    CellDouble cell;
    cell.status = c.status;
    platform::shell::RecordingShell app;
    const auto result = factory_uninstall::protect_customer_cell(app, cell);
    EXPECT_TRUE(result) << result.error();
    EXPECT_EQ(cell.calls, c.calls) << c.status->phase;
    EXPECT_EQ(stages(app), c.events) << c.status->phase;
  }
}

TEST(CellProtection, RefusalsAndFailuresStopWhereTheyHappen) {
  const struct {
    std::string name;
    std::function<void(CellDouble&)> set_up;
    std::string error;
    Lines calls;
    Lines events;
  } cases[] = {
      {"status unreadable",
       [](CellDouble& c) { c.status = fail("cell status: unreadable"); },
       "cell status: unreadable",
       {"status"},
       {}},
      {"unknown phase",
       [](CellDouble& c) {
         c.status = CellStatus{true, "moving_to_host"};
       },
       "Customer Cell setup is in phase moving_to_host; finish or repair that operation before factory uninstall",
       {"status"},
       {}},
      {"move without verified backup",
       [](CellDouble& c) {
         c.status = CellStatus{true, "moving_to_managed"};
         c.backup = HostedBackupStatus{"verified", "bk_1", std::nullopt};
       },
       "The in-progress Cell move has no verified hosted backup; resume it before uninstalling",
       {"status", "backup_status"},
       {}},
      {"backup not verified",
       [](CellDouble& c) {
         c.created = HostedBackupStatus{"uploaded", "bk_1", 1};
       },
       "Customer Cell backup was not verified; nothing has been removed",
       {"status", "backup"},
       {kBackingUp}},
      {"backup failed",
       [](CellDouble& c) { c.created = fail("Sign in before creating a hosted Cell backup"); },
       "Sign in before creating a hosted Cell backup",
       {"status", "backup"},
       {kBackingUp}},
      {"move short of the hold",
       [](CellDouble& c) {
         c.moved = CellStatus{true, "moving_to_managed"};
       },
       "Customer Cell did not reach its managed recovery hold",
       {"status", "backup", "move"},
       {kBackingUp, kMoving}},
      {"purge left a copy",
       [](CellDouble& c) {
         c.purged = CellStatus{true, "managed_recovery_hold"};
       },
       "Customer Cell local recovery copy was not fully removed",
       {"status", "backup", "move", "purge"},
       {kBackingUp, kMoving, kPurging}},
      {"purge refused",
       [](CellDouble& c) { c.purged = fail("Managed Customer Cell recovery hold did not complete"); },
       "Managed Customer Cell recovery hold did not complete",
       {"status", "backup", "move", "purge"},
       {kBackingUp, kMoving, kPurging}},
  };
  for (const auto& c : cases) {
    CellDouble cell;
    c.set_up(cell);
    platform::shell::RecordingShell app;
    const auto result = factory_uninstall::protect_customer_cell(app, cell);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_EQ(cell.calls, c.calls) << c.name;
    EXPECT_EQ(stages(app), c.events) << c.name;
  }
}

}  // namespace
