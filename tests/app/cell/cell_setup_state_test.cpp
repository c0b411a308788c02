/*
 * Tests how the setup record is kept in setup.json and how the hosting status is worked out from
 * it. Most cases start from one valid sample, change a single thing in the stored JSON and compare
 * what load_state returns, down to the exact error text. The status tests add a fake supervisor,
 * because current_status joins the saved record with what the supervisor reports. A save has to
 * come before a status check that expects a configured Cell, as the record on disk is what counts
 * as configured.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <limits>

#include "app/cell/cell_setup_internal.h"
#include "common/clock.h"
#include "common/json.h"
#include "tests/app/cell/cell_hosting_fixture.h"
#include "tests/app/cell/fake_supervisor.h"
#include "tests/support/fake_clock.h"
#include "tests/support/round_trip.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using cell_setup::CellSetupState;
using test_support::read_text;
using test_support::write_text;

// The valid baseline that the cases alter. Its nullable members are left unset, so a test that
// needs one sets it itself.
CellSetupState prepared_state() {
  CellSetupState s;
  s.phase = "prepared";
  s.hostId = "host_abc";
  s.sourceAssignment = cell_test::sample_assignment();
  s.sourceAssignment.signature = "ed25519:sig";
  s.cellPublicKey = std::string(43, 'A');
  s.migrationPublicKey = std::string(43, 'B');
  s.updatedAt = cell_test::kNow;
  return s;
}

class CellSetupStateTest : public test_support::TempHomeTest {
 protected:
  fs::path cells() const { return data_dir() / "cells"; }
  fs::path file() const { return cells() / "setup.json"; }
  // The stored form of the sample with one change made to the JSON.
  void write_changed(const std::function<void(nlohmann::ordered_json&)>& change, mode_t mode = 0600) {
    // Writes the file directly instead of through save_state, so that a test can store contents
    // and modes that a normal save would not produce.
    auto v = cell_setup::to_json(prepared_state());
    change(v);
    // The mode is set after the writing because chmod is not narrowed by the umask, and so gives
    // exactly the mode asked for. The default of 0600 lets the contents alone decide the result.
    write_text(file(), v.dump(2));
    ::chmod(file().c_str(), mode);
  }
  // An empty string means that loading succeeded, which is also the answer when there is no file.
  std::string load_error() {
    auto loaded = cell_setup::load_state();
    return loaded ? "" : loaded.error();
  }

  // Declared before `scoped`, which is built from it and puts it in place for the length of the
  // test.
  std::shared_ptr<cell_test::FakeSupervisor> supervisor = std::make_shared<cell_test::FakeSupervisor>();
  supervisor_port::Scoped scoped{supervisor};
};

TEST_F(CellSetupStateTest, SavesPrivatelyAndReadsBack) {
  auto s = prepared_state();
  // Sets one nullable member and leaves migrationId unset, so both forms are written and read
  // back.
  s.error = "last failure";
  ASSERT_TRUE(cell_setup::save_state(s));
  EXPECT_EQ(test_support::mode_of(file()), 0600u);
  EXPECT_EQ(test_support::mode_of(cells()), 0700u);
  const auto text = read_text(file());
  // Fixes the member order and the two-space indent, which a JSON type that sorts its keys would
  // not keep.
  EXPECT_TRUE(text.starts_with("{\n  \"schema\": 1,\n  \"phase\": \"prepared\",\n  \"hostId\""));
  EXPECT_TRUE(text.ends_with("}\n"));
  EXPECT_NE(text.find("\"migrationId\": null"), std::string::npos);
  auto loaded = cell_setup::load_state();
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(*loaded);
  EXPECT_EQ(**loaded, s);
  // Nothing but the file itself remains in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(cells()), fs::directory_iterator()), 1);
}

TEST_F(CellSetupStateTest, NoFileIsNothing) {
  // Two layers are checked: the call itself succeeds, and the optional inside it is empty. A
  // missing file is thus distinct from an unreadable one.
  auto loaded = cell_setup::load_state();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
}

TEST_F(CellSetupStateTest, RefusesFilesThatAreNotPrivate) {
  write_changed([](auto&) {}, 0644);
  EXPECT_EQ(load_error(), "Customer Cell setup state is not a private regular file");

  fs::remove(file());
  // The link's target is valid and private, so the link itself is the only reason left for a
  // refusal.
  write_text(cells() / "elsewhere.json", cell_setup::to_json(prepared_state()).dump());
  ::chmod((cells() / "elsewhere.json").c_str(), 0600);
  fs::create_symlink(cells() / "elsewhere.json", file());
  EXPECT_EQ(load_error(), "Customer Cell setup state is not a private regular file");

  fs::remove(file());
  // A folder fails with a read error and not with the message about private files, even at mode
  // 0700.
  fs::create_directory(file());
  ::chmod(file().c_str(), 0700);
  EXPECT_TRUE(load_error().starts_with("read Cell setup state: ")) << load_error();

  // A named pipe with nobody writing to it is refused at once: the status commands must answer.
  fs::remove(file());
  // A plain open of a pipe for reading blocks until a writer appears, so a reader that does not
  // guard against this would hang the test here.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_TRUE(load_error().starts_with("read Cell setup state: ")) << load_error();
  // The status fails as well; reporting not_configured would hide a record that exists but cannot
  // be read.
  EXPECT_FALSE(cell_setup::current_status());
}

TEST_F(CellSetupStateTest, ValidityNullsAndMembers) {
  // Two kinds of error are told apart. Text that does not fit the record's types gets the "parse"
  // prefix and a reason, while a record that parses but breaks a rule is just "invalid". So schema
  // 2 is invalid, but 4294967296, one more than a u32 can hold, is a parse error. The host id
  // needs its five-byte prefix and nothing after it: "host_" passes and "host" does not.
  const struct {
    const char* name;
    std::function<void(nlohmann::ordered_json&)> change;
    std::string error;
  } cases[] = {
      {"schema 2", [](auto& v) { v["schema"] = 2; }, "Customer Cell setup state is invalid"},
      {"host id of 4 bytes", [](auto& v) { v["hostId"] = "host"; }, "Customer Cell setup state is invalid"},
      {"host id exactly host_", [](auto& v) { v["hostId"] = "host_"; }, ""},
      {"cell id without cell_", [](auto& v) { v["sourceAssignment"]["cell_id"] = "cel_x"; },
       "Customer Cell setup state is invalid"},
      {"no updatedAt", [](auto& v) { v.erase("updatedAt"); }, "parse Cell setup state: missing field `updatedAt`"},
      {"no cellPublicKey", [](auto& v) { v.erase("cellPublicKey"); },
       "parse Cell setup state: missing field `cellPublicKey`"},
      {"nullables absent",
       [](auto& v) {
         // These four are the nullable members. A missing updatedAt or cellPublicKey is an error,
         // as the rows above show.
         for (auto key : {"migrationId", "readinessNonce", "supervisorConfigDigest", "error"}) v.erase(key);
       },
       ""},
      {"extra member", [](auto& v) { v["later"] = true; }, ""},
      {"phase a number", [](auto& v) { v["phase"] = 3; },
       "parse Cell setup state: invalid type: integer `3`, expected a string"},
      {"phase null", [](auto& v) { v["phase"] = nullptr; },
       "parse Cell setup state: invalid type: null, expected a string"},
      {"schema past u32", [](auto& v) { v["schema"] = 4294967296u; },
       "parse Cell setup state: invalid value: integer `4294967296`, expected u32"},
      {"updatedAt negative", [](auto& v) { v["updatedAt"] = -1; },
       "parse Cell setup state: invalid value: integer `-1`, expected u64"},
      {"migrationId a number", [](auto& v) { v["migrationId"] = 7; },
       "parse Cell setup state: invalid type: integer `7`, expected a string"},
      {"no assignment", [](auto& v) { v.erase("sourceAssignment"); },
       "parse Cell setup state: missing field `sourceAssignment`"},
      {"assignment a list", [](auto& v) { v["sourceAssignment"] = nlohmann::ordered_json::array(); },
       "parse Cell setup state: invalid type: sequence, expected struct CellAssignment"},
      {"assignment without its cell", [](auto& v) { v["sourceAssignment"].erase("cell_id"); },
       "parse Cell setup state: missing field `cell_id`"},
  };
  for (const auto& c : cases) {
    // Each case starts again from a fresh sample, so changes do not add up from one row to the
    // next.
    write_changed(c.change);
    EXPECT_EQ(load_error(), c.error) << c.name;
  }
  // The JSON library accepts repeated keys by default, so they have to be caught while the text is
  // being read. The repeat is reported although the other members are missing too.
  write_text(file(), R"({"schema":1,"schema":1})");
  EXPECT_EQ(load_error(), "parse Cell setup state: duplicate field `schema`");
  // A complete record followed by more text is refused instead of being read up to its closing
  // brace.
  write_text(file(), cell_setup::to_json(prepared_state()).dump() + " trailing");
  EXPECT_TRUE(load_error().starts_with("parse Cell setup state: "));

  // Absent nullables read as null, an extra member is dropped, and the next save writes them.
  write_changed([](auto& v) {
    v.erase("error");
    v["later"] = true;
  });
  auto loaded = cell_setup::load_state();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_FALSE((*loaded)->error);
  ASSERT_TRUE(cell_setup::save_state(**loaded));
  const auto text = read_text(file());
  EXPECT_NE(text.find("\"error\": null"), std::string::npos);
  EXPECT_EQ(text.find("later"), std::string::npos);
}

TEST_F(CellSetupStateTest, FailedSaveOfAFolderInTheWay) {
  // A folder where the file belongs: the rename fails, the temporary file goes.
  fs::create_directories(file() / "inside");
  // The folder created above is not empty, and a file cannot be renamed over a folder, so the save
  // gets as far as its last step and fails there.
  auto saved = cell_setup::save_state(prepared_state());
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("commit Cell setup state: ")) << saved.error();
  // The one entry left is the folder itself; a second would be a temporary file left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(cells()), fs::directory_iterator()), 1);
}

TEST_F(CellSetupStateTest, NowIsZeroBefore1970) {
  // Five seconds before the epoch is -5, which would wrap to 18446744073709551611 as an unsigned
  // 64-bit number.
  clocks::FakeClock clock(true, std::chrono::system_clock::time_point{} - std::chrono::seconds(5));
  clocks::ScopedClock scoped_clock(clock);
  EXPECT_EQ(cell_setup::now(), 0u);
}

// A report for the sample's own Cell, so the tests vary only the runtime, the readiness or the
// generation.
cell_supervisor::CellSupervisorStatus supervisor_status(std::string release, std::string revision, bool ready = true) {
  return {.cellId = "cell_alpha",
          .generation = 8,
          .runtimeRelease = std::move(release),
          .coordinatorRevision = std::move(revision),
          .ready = ready};
}

TEST_F(CellSetupStateTest, HostingStatus) {
  const std::string release(cell_setup::kRuntimeRelease), revision(cell_setup::kCoordinatorRevision);
  // Not configured, with and without a supervisor.
  auto status = cell_setup::current_status();
  ASSERT_TRUE(status);
  // The exact text fixes the member order and shows that unknown values are written as null and
  // not left out.
  EXPECT_EQ(json_text::to_compact(cell_setup::to_json(*status)),
            R"({"configured":false,"phase":"not_configured","cellId":null,"generation":null,"migrationId":null,)"
            R"("ready":false,"runtimeRelease":null,"runtimeUpdateAvailable":false,"detail":"","supervisor":null})");
  supervisor->status = supervisor_status(release, revision);
  status = cell_setup::current_status();
  ASSERT_TRUE(status);
  // A running supervisor does not make the Cell configured. Its report is passed on in full, but
  // its own ready flag does not make the status ready while no record is saved.
  EXPECT_FALSE(status->configured);
  EXPECT_FALSE(status->ready);
  EXPECT_EQ(status->supervisor, cell_supervisor::status_to_json(*supervisor->status));

  // Configured without a supervisor.
  supervisor->status.reset();
  auto s = prepared_state();
  s.migrationId = "mig_1";
  ASSERT_TRUE(cell_setup::save_state(s));
  status = cell_setup::current_status();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->configured);
  EXPECT_EQ(status->phase, "prepared");
  EXPECT_EQ(status->cellId, "cell_alpha");
  // With no supervisor to ask, the generation shown is one more than that of the stored
  // assignment.
  EXPECT_EQ(status->generation, 8u);
  EXPECT_EQ(status->migrationId, "mig_1");
  EXPECT_FALSE(status->ready);
  EXPECT_FALSE(status->runtimeRelease);
  // A configured Cell with no reported runtime counts as needing an update, whereas the
  // unconfigured status above says false.
  EXPECT_TRUE(status->runtimeUpdateAvailable);
  EXPECT_EQ(status->detail, "");

  // The largest stored generation has no next one: shown as unknown, never as 0.
  auto last = s;
  // 18446744073709551615 is the largest value the field can hold, and adding one would wrap to 0.
  last.sourceAssignment.generation = std::numeric_limits<std::uint64_t>::max();
  ASSERT_TRUE(cell_setup::save_state(last));
  status = cell_setup::current_status();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->generation, std::nullopt);
  // Puts the ordinary record back, since the runtime cases below read the saved state again.
  ASSERT_TRUE(cell_setup::save_state(s));

  // Release and revision must both match for the runtime to count as current. The second row
  // changes only the revision and the third only the release, and each is enough to offer an
  // update.
  const struct {
    std::string release, revision;
    bool update;
  } runtimes[] = {{release, revision, false},
                  {release, "6D338BFFA40FEDE699407F63FDDE140C264BAFAB", true},
                  {"cell-2026-09-21.1", revision, true}};
  for (const auto& r : runtimes) {
    supervisor->status = supervisor_status(r.release, r.revision);
    // 12 differs from the 8 worked out from the record, which shows that a supervisor's report
    // takes precedence.
    supervisor->status->generation = 12;
    status = cell_setup::current_status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->runtimeUpdateAvailable, r.update) << r.release << " " << r.revision;
    EXPECT_EQ(status->generation, 12u);
    EXPECT_TRUE(status->ready);
    EXPECT_EQ(status->runtimeRelease, r.release);
  }

  s.error = "it broke";
  ASSERT_TRUE(cell_setup::save_state(s));
  EXPECT_EQ(cell_setup::current_status()->detail, "it broke");

  ::chmod(file().c_str(), 0644);
  // An unreadable record makes the whole status fail, even though the supervisor could still
  // answer.
  status = cell_setup::current_status();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Customer Cell setup state is not a private regular file");
}

TEST(CellSetupStateRecord, EveryMemberRoundTrips) {
  auto s = prepared_state();
  // load_state refuses schema 2, but state_from_text only parses, so a value other than the usual
  // 1 can be used to show that the member is really read.
  s.schema = 2;
  // The nullable members are all set here, because one left null would look the same whether it
  // was carried over or dropped.
  s.migrationId = "mig_1";
  s.readinessNonce = "nonce";
  s.supervisorConfigDigest = "sha256:d";
  s.error = "failed";
  const auto write = [](const CellSetupState& state) { return cell_setup::to_json(state).dump(); };
  test_support::expect_every_member_round_trips(s, write, cell_setup::state_from_text);
  EXPECT_EQ(cell_setup::state_from_text(write(s)), s);
}

}  // namespace
