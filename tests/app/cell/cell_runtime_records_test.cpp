/*
 * Checks the status record that the cell runtime keeps in `runtime-status.json`, and the manifest
 * and package records that are read from JSON. The fixture tests go through the real file:
 * `write_status` stores a record, and `current_status` or `status_from_json` reads it back. The
 * summary reader never reports an error, so these tests pin down its fallback to a fixed "not
 * installed" value, while the path functions and record parsers are held to exact error texts. The
 * round-trip tests at the end need no fixture, as they work on text in memory.
 */
#include <gtest/gtest.h>

#include "app/cell/cell_runtime.h"
#include "common/env.h"
#include "common/json.h"
#include "tests/app/cell/cell_runtime_fixture.h"
#include "tests/support/round_trip.h"

namespace {

namespace fs = std::filesystem;
using cell_runtime_test::Runtime;
using cell_runtime_test::RuntimeTest;
using nlohmann::json;
using test_support::read_text;
using test_support::write_text;

class CellRuntimeRecords : public RuntimeTest {};

// A complete record whose release is deliberately not the pinned one. A reader that put the pinned
// release in place of the stored one would fail the readable case below.
json full_status() {
  return {{"state", "installed"},
          {"release", "cell-other"},
          {"coordinator_revision", "r"},
          {"coordinator_schema_version", "s"},
          {"archive_sha256", "a"},
          {"manifest_sha256", "m"},
          {"python_sha256", "p"},
          {"code_signing", "developer_id"},
          {"team_id", "T"},
          {"detail", "d"},
          {"updated_at", 7}};
}

TEST_F(CellRuntimeRecords, SummaryReadsTheStoredRecordOrNotInstalled) {
  // Even with nothing stored the summary names the pinned release, next to an empty detail and a
  // time of 0.
  const RuntimePackSummary missing{"Customer Cell", "not_installed", "cell-2026-09-21.2", "", 0};
  // This has to run before the loop below writes a status file, as it covers the absent file.
  EXPECT_EQ(cell_runtime::current_status(), missing);

  json extra = full_status();
  extra["unknown"] = true;
  json no_time = full_status();
  no_time.erase("updated_at");
  json text_time = full_status();
  text_time["updated_at"] = "7";
  // Rows marked unreadable must give the same summary as an absent file, so a damaged record is
  // not told apart from none. Unknown keys are tolerated, but `updated_at` must be present and
  // must be a number: the text "7" is refused.
  const struct {
    const char* what;
    std::string text;
    bool readable;
  } cases[] = {
      {"a stored record of another release, extra keys", extra.dump(), true},
      {"no updated_at", no_time.dump(), false},
      {"updated_at as text", text_time.dump(), false},
      {"not JSON", "{", false},
  };
  for (const auto& c : cases) {
    // Each row overwrites the same file, so the order of the rows does not matter.
    write_text(cells() / "runtime-status.json", c.text);
    const auto summary = cell_runtime::current_status();
    if (c.readable) {
      EXPECT_EQ(summary, (RuntimePackSummary{"Customer Cell", "installed", "cell-other", "d", 7})) << c.what;
    } else {
      EXPECT_EQ(summary, missing) << c.what;
    }
  }

  // Without a home there is no place to look for a record. The summary hides this behind its
  // fallback, while the functions that return a path must report it.
  env::ScopedHome no_home(std::nullopt);
  EXPECT_EQ(cell_runtime::current_status(), missing);
  EXPECT_EQ(cell_runtime::installed_runtime_root().error(), "no $HOME");
  EXPECT_EQ(cell_runtime::cell_root().error(), "no $HOME");
  // The byte 0xff can't occur in valid UTF-8, so this home is set but is not text. It is treated
  // like an unset one.
  env::ScopedHome not_text(std::string("/tmp/\xff"));
  EXPECT_EQ(cell_runtime::cell_root().error(), "no $HOME");
}

TEST_F(CellRuntimeRecords, WritesPinnedIdentityAndPackageValues) {
  // A null package is the case where no package description is at hand, so the record can only
  // draw on built-in values and the given detail.
  cell_runtime::write_status(cells(), "error", nullptr, "it broke");
  const std::string text = read_text(cells() / "runtime-status.json");
  // The raw text is compared because parsing would lose the member order and the two-space indent.
  // The check for a final brace also rules out a trailing newline.
  EXPECT_TRUE(text.starts_with("{\n  \"state\": \"error\",\n  \"release\": \"cell-2026-09-21.2\",\n"));
  EXPECT_TRUE(text.ends_with("}"));
  auto status = cell_runtime::status_from_json(text);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->coordinator_revision, cell_runtime::kCoordinatorRevision);
  EXPECT_EQ(status->coordinator_schema_version, cell_runtime::kCoordinatorSchemaVersion);
  // These five values can only come from a package, so without one they are stored as empty
  // strings and the record still parses.
  for (const auto* empty : {&status->archive_sha256, &status->manifest_sha256, &status->python_sha256,
                            &status->code_signing, &status->team_id})
    EXPECT_EQ(*empty, "");
  EXPECT_EQ(status->detail, "it broke");
  // Zero is the time shown when nothing is stored, so a written record must carry a later one.
  EXPECT_GT(status->updated_at, 0u);

  auto package = Runtime{}.package_manifest();
  package.release = "cell-claimed";  // never stored: the record names the pinned release
  // The second write replaces the error record at the same path, which the reads below rely on.
  cell_runtime::write_status(cells(), "installed", &package, "");
  status = cell_runtime::status_from_json(read_text(cells() / "runtime-status.json"));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->release, cell_runtime::kRelease);
  EXPECT_EQ(status->manifest_sha256, package.manifest_sha256);
  EXPECT_EQ(status->team_id, package.team_id);
  EXPECT_EQ(cell_runtime::current_status().state, "installed");
}

TEST_F(CellRuntimeRecords, PackageMetadataPlatformIsOptional) {
  json package = Runtime{}.package();
  package.erase("platform");
  auto read = cell_runtime::package_from_json(package);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->platform, "");
  package.erase("team_id");
  // Both members are gone by now, yet the error names only `team_id`: a missing platform reads as
  // an empty string, a missing team is an error.
  EXPECT_EQ(cell_runtime::package_from_json(package).error(), "missing field `team_id`");
}

TEST(CellRuntimeStatus, EveryMemberRoundTrips) {
  // The values all differ, so two members swapped by the writer or the reader would change the
  // record.
  test_support::expect_every_member_round_trips(cell_runtime::RuntimeStatus{.state = "ready",
                                                                            .release = "r1",
                                                                            .coordinator_revision = "c1",
                                                                            .coordinator_schema_version = "s1",
                                                                            .archive_sha256 = "a1",
                                                                            .manifest_sha256 = "m1",
                                                                            .python_sha256 = "p1",
                                                                            .code_signing = "signed",
                                                                            .team_id = "T1",
                                                                            .detail = "d",
                                                                            .updated_at = 7},
                                                cell_runtime::status_to_json, cell_runtime::status_from_json);
}

// The runtime manifest and the package description are only ever read: written here by the tables
// they are read by, each member set apart.
TEST(CellRuntimeReadOnlyRecords, EveryMemberRoundTrips) {
  test_support::expect_every_member_round_trips(
      cell_runtime::RuntimeManifest{.schema_version = 2,
                                    .release = "r1",
                                    .coordinator_revision = "c1",
                                    .coordinator_schema_version = "s1",
                                    .python_version = "3.12",
                                    .requirements_lock_sha256 = "h1",
                                    .role = "cell",
                                    .conformance = {"c2"},
                                    .entrypoint = {"bin/cell"},
                                    .files = {{"bin/cell", "h2"}}},
      [](const cell_runtime::RuntimeManifest& m) { return cell_runtime::to_json(m).dump(); },
      cell_runtime::manifest_from_json);
  // `package_from_json` takes a parsed value where `manifest_from_json` takes text, so the reader
  // here parses first. The three digests differ, which would expose a mix-up among them.
  test_support::expect_every_member_round_trips(
      cell_runtime::PackageManifest{.release = "r1",
                                    .archive = "a.tar",
                                    .archive_sha256 = "h1",
                                    .manifest_sha256 = "h2",
                                    .python_sha256 = "h3",
                                    .coordinator_revision = "c1",
                                    .coordinator_schema_version = "s1",
                                    .code_signing = "signed",
                                    .team_id = "T1",
                                    .platform = "linux-x86_64"},
      [](const cell_runtime::PackageManifest& p) { return cell_runtime::to_json(p).dump(); },
      [](const std::string& text) { return cell_runtime::package_from_json(nlohmann::json::parse(text)); });
}

}  // namespace
