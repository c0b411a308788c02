// The status the interface sees, derived from the record and the status file.
#include <gtest/gtest.h>

#include "app/voice/voice_runtime.h"
#include "common/clock.h"
#include "tests/app/voice/voice_fixture.h"
#include "tests/support/fake_clock.h"

namespace {

using namespace voice_test;
namespace vr = voice_runtime;

// A fake clock is in force for the whole test, so ages written into the status file stay exact at
// their limits. `clock_` must be declared before `scoped_clock_`, which refers to it and is
// destroyed first.
class VoiceStatusTest : public VoiceTest {
 protected:
  clocks::FakeClock clock_;
  clocks::ScopedClock scoped_clock_{clock_};

  void status_file(json value) { write_file(vr::status_path(config()), value.dump()); }
  // An empty `age` leaves `updated_at` out altogether. An empty `revision` means the revision of
  // `record()`, so a test that needs a truly empty one has to overwrite the field afterwards.
  json file(std::string state, std::optional<std::uint64_t> age = 0, std::string revision = "") {
    json f = {{"cell_id", "cell_alpha"},
              {"download_percent", nullptr},
              {"generation", 3},
              {"runtime_revision", revision.empty() ? record().revision : revision},
              {"state", state}};
    if (age) f["updated_at"] = vr::now() - *age;
    return f;
  }
};

TEST_F(VoiceStatusTest, ReadyOnlyWhileFresh) {
  ASSERT_TRUE(vr::save_installation(record()));
  // Freshness ends at exactly 30: an age of 29 is still ready, 30 is not, and a file without a
  // time stamp never is.
  const struct {
    std::optional<std::uint64_t> age;
    bool ready;
  } cases[] = {{0, true}, {29, true}, {30, false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    status_file(file("ready", c.age));
    auto s = vr::current_status();
    // 999 only labels the case without an age in a failure message.
    EXPECT_EQ(s.ready, c.ready) << (c.age ? *c.age : 999);
    EXPECT_EQ(s.state, c.ready ? "ready" : "needs_attention");
    EXPECT_TRUE(s.installed);
  }
  json future = file("ready");
  // The stamp lies 100 ahead of the clock. An unsigned age computed as now minus stamp would wrap
  // to a huge number and look stale.
  future["updated_at"] = vr::now() + 100;
  status_file(future);
  EXPECT_TRUE(vr::current_status().ready) << "a time stamp ahead of the clock counts as fresh";

  // The record outranks the file: a fresh "ready" cannot make a disabled installation ready, and
  // it does not count as installed either.
  auto disabled = record();
  disabled.enabled = false;
  ASSERT_TRUE(vr::save_installation(disabled));
  status_file(file("ready"));
  auto s = vr::current_status();
  EXPECT_EQ(s.state, "needs_attention");
  EXPECT_FALSE(s.ready);
  EXPECT_FALSE(s.installed);
}

TEST_F(VoiceStatusTest, FileOfAnotherCellOrRevisionIsIgnored) {
  EXPECT_EQ(vr::current_status().state, "not_installed");
  json downloading = file("downloading", 0, "x");
  // During a first download there is no record and so no revision to match. A file with an empty
  // revision is accepted in that situation.
  downloading["runtime_revision"] = "";
  downloading["download_percent"] = 40;
  status_file(downloading);
  auto s = vr::current_status();
  EXPECT_EQ(s.state, "downloading");
  EXPECT_EQ(s.download_percent, 40u);
  EXPECT_FALSE(s.installed);
  EXPECT_EQ(s.detail, "Downloading the supported English voice bundle\u2026");
  // Comparing the dumped text pins the key names and their order as well as the values. The host
  // name differs by machine, so it is spliced in.
  EXPECT_EQ(vr::to_json(s).dump(),
            R"({"state":"downloading","detail":"Downloading the supported English voice bundle…",)"
            R"("release":"","hostName":")" +
                s.host_name +
                R"(","supported":true,"installed":false,"ready":false,)"
                R"("updateAutomatically":false,"downloadPercent":40})");

  ASSERT_TRUE(vr::save_installation(record()));
  // Each edit breaks just one of the three fields that tie a file to this installation. The file
  // says "stopped", so "starting" shows that it was ignored and the record alone decided.
  for (auto edit : std::vector<std::function<void(json&)>>{[](json& f) { f["cell_id"] = "cell_other"; },
                                                           [](json& f) { f["generation"] = 4; },
                                                           [](json& f) { f["runtime_revision"] = "other"; }}) {
    json f = file("stopped");
    edit(f);
    status_file(f);
    EXPECT_EQ(vr::current_status().state, "starting");
  }
  json numeric = file("stopped");
  // A state of the wrong type must end in a status and not in an exception, even though the other
  // fields match.
  numeric["state"] = 5;
  status_file(numeric);
  EXPECT_EQ(vr::current_status().state, "needs_attention");
}

// A supervisor configuration that is there but cannot be loaded (over the record cap, say) is no
// Mac without a Cell: voice needs attention. Without one, voice is simply not installed.
TEST_F(VoiceStatusTest, RefusedCellConfigurationNeedsAttention) {
  ASSERT_TRUE(vr::save_installation(record()));
  // The saved record alone does not make voice installed. At this point the load fails and no
  // supervisor.json exists.
  load_error_ = "inspect Customer Cell config: No such file or directory";
  EXPECT_EQ(vr::current_status().state, "not_installed");

  load_error_ = "read Customer Cell config: too large: more than 4194304 bytes";
  // Now the file exists while loading still fails, which turns the same record from
  // "not_installed" into "needs_attention".
  write_file(cells() / "supervisor.json", "{}");
  const auto s = vr::current_status();
  EXPECT_EQ(s.state, "needs_attention");
  EXPECT_EQ(s.detail, vr::detail_for("needs_attention"));
  EXPECT_FALSE(s.installed);
  EXPECT_FALSE(s.ready);
}

// A record that is there but refused is no computer without voice: voice needs attention and says
// why, and counts as installed so that its removal is offered. An install under way still shows.
TEST_F(VoiceStatusTest, RefusedInstallationRecordNeedsAttentionAndSaysWhy) {
  const fs::path path = voice() / "installation.json";
  // The content is a valid record; mode 0640, which lets the group read it, is what gets it
  // refused.
  write_file(path, vr::to_text(record()), 0640);
  const auto refusal = vr::load_installation();
  ASSERT_FALSE(refusal);
  auto s = vr::current_status();
  EXPECT_EQ(s.state, "needs_attention");
  // The detail is compared with the loader's own error, so the user sees the actual reason and not
  // the general text for this state.
  EXPECT_EQ(s.detail, refusal.error());
  EXPECT_TRUE(s.installed);
  EXPECT_FALSE(s.ready);
  EXPECT_FALSE(s.update_automatically);

  // A download status with an empty revision wins over the refused record, so the progress of a
  // repairing install stays visible.
  json downloading = file("downloading");
  downloading["runtime_revision"] = "";
  downloading["download_percent"] = 40;
  status_file(downloading);
  s = vr::current_status();
  EXPECT_EQ(s.state, "downloading");
  EXPECT_EQ(s.detail, vr::detail_for("downloading"));
}

}  // namespace
