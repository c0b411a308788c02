/*
 * Checks the exo runtime's life on disk: judging the signature text, installing from an archive,
 * validating what is installed, rebuilding its description, recording status and the sync step
 * that joins them. The fixture builds small archives with a matching description and answers
 * codesign from a script, so each test can spoil one thing and expect the error of the first rule
 * it breaks. The active runtime lives in a folder named after the pinned release, with a staging
 * folder, one rollback folder and a status record beside it. The last tests write each record and
 * read it back to show that no member gets lost.
 */
#include "app/runtimes/exo_runtime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/build_constants.h"
#include "common/env.h"
#include "common/json.h"
#include "tests/app/runtimes/pack_fixture.h"
#include "tests/fakes/tar_builder.h"
#include "tests/fakes/tool_scenario.h"
#include "tests/support/round_trip.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using runtimes_test::bytes_of;
using runtimes_test::sha256_of;
using test_support::read_text;
using test_support::write_text;

// A std::string copy of the constant, so that it can be joined to other strings and used in JSON
// and paths.
const std::string kPinnedExo(exo_runtime::kPinnedRelease);

// Text in the form of codesign's description, with the hardened-runtime flag set. The team is
// inserted as given, so a case can pass "not set" or a name with a quote in it.
std::string exo_signed_by(const std::string& team) {
  return "Executable=/x/exo\nIdentifier=ai.vantorhq.exo\nCodeDirectory v=20500 size=9 flags=0x10000(runtime) "
         "hashes=1+7\nAuthority=Developer ID Application\nTeamIdentifier=" +
         team + "\n";
}

// The cases fix which rule speaks first when several are broken: text that is ad hoc and also
// names another team reports the ad-hoc signature. The ad-hoc line is recognised with spaces
// around it, but a team line counts only from the start of its line, so an indented one reads as
// team "". The runtime flag must stand on the same line as flags=.
TEST(ExoCodesign, RulesInOrder) {
  const std::string team = "TEAM000001";
  const struct {
    const char* what;
    std::string text;
    // An empty team or "not set" is refused even when the signature text carries the very same
    // value.
    std::string expected_team;
    // No value means the text must be accepted; otherwise the whole error must match, including
    // the escaped quote in a team name.
    std::optional<std::string> error;
  } cases[] = {
      {"signed", exo_signed_by(team), team, std::nullopt},
      {"CR LF lines", "TeamIdentifier=TEAM000001\r\nCodeDirectory flags=0x10000(runtime)\r\n", team, std::nullopt},
      {"no team expected", exo_signed_by(team), "", "signed package does not name a Developer ID team"},
      {"team not set", exo_signed_by("not set"), "not set", "signed package does not name a Developer ID team"},
      {"ad hoc before a wrong team", "  Signature=adhoc \nTeamIdentifier=OTHER\n", team,
       "exo runtime carries only an ad-hoc signature"},
      {"no team line", "CodeDirectory flags=0x10000(runtime)\n", team,
       "exo runtime signing team \"\" does not match package team \"TEAM000001\""},
      {"other team", exo_signed_by("OTHER\"X"), team,
       "exo runtime signing team \"OTHER\\\"X\" does not match package team \"TEAM000001\""},
      {"team line indented", " TeamIdentifier=TEAM000001\nflags=(runtime)\n", team,
       "exo runtime signing team \"\" does not match package team \"TEAM000001\""},
      {"first team line counts", "TeamIdentifier=OTHER\nTeamIdentifier=TEAM000001\n", team,
       "exo runtime signing team \"OTHER\" does not match package team \"TEAM000001\""},
      {"no hardened runtime", "TeamIdentifier=TEAM000001\nCodeDirectory flags=0x0(none)\n", team,
       "exo runtime is not signed with hardened runtime"},
      {"flags and runtime on different lines", "TeamIdentifier=TEAM000001\nflags=0x0\n(runtime)\n", team,
       "exo runtime is not signed with hardened runtime"},
  };
  for (const auto& c : cases) {
    const auto result = exo_runtime::validate_codesign_metadata(c.text, c.expected_team);
    if (!c.error) {
      EXPECT_TRUE(result) << c.what << ": " << result.error();
    } else {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error(), *c.error) << c.what;
    }
  }
}

// Each test gets its own codesign script, which starts out naming the team that packages are
// expected to carry.
class Exo : public runtimes_test::PackTest {
 protected:
  Exo() { tools.answer("codesign", "", 0, exo_signed_by(build_constants::team_id())); }

  // Matches where the code itself looks: current_status() takes no path, yet the tests expect it
  // to find the record written here.
  fs::path root() const { return home() / ".quorl/llama/engines/exo"; }
  fs::path active() const { return root() / kPinnedExo; }

  struct Built {
    std::string archive;  // bytes of the .tar.gz
    json package;         // the description, without the archive digest and size
  };
  // A runtime pack: its manifest and executable, with what the description says about them.
  Built build(const std::string& executable = "#!/bin/sh\necho exo\n", std::optional<std::string> manifest_digest = {},
              unsigned mode = 0755, std::string release = kPinnedExo) {
    // The description always gets the real digest. `manifest_digest` changes only the manifest
    // inside the archive, which is how a case makes the two disagree.
    const std::string digest = sha256_of(executable);
    fakes::TarBuilder tar;
    tar.file("vantor-exo-runtime.json",
             json{{"release", release}, {"runtime_sha256", manifest_digest.value_or(digest)}}.dump())
        .file("exo", executable, mode);
    // The archive must be finished before its digest can be taken for the description below.
    std::string archive = tar.bytes();
    // The release here stays the pinned one even when `release` is another: build("#!/bin/sh\n",
    // {}, 0755, "v0") puts v0 only inside the archive.
    json package{
        {"release", kPinnedExo},    {"archive", "exo-runtime.tar.gz"}, {"archive_sha256", sha256_of(archive)},
        {"runtime_sha256", digest}, {"code_signing", "developer_id"},  {"team_id", build_constants::team_id()}};
    return {std::move(archive), std::move(package)};
  }
  // The path is fixed, so each call overwrites the archive of the one before.
  fs::path archive_file(const Built& b) {
    const auto path = home() / "pack.tar.gz";
    write_text(path, b.archive);
    return path;
  }
  // A description that does not parse marks the test as failed and gives an empty manifest, so the
  // caller goes on without reading a missing value.
  exo_runtime::PackageManifest package_of(const Built& b) {
    auto p = exo_runtime::package_from(b.package);
    EXPECT_TRUE(p) << p.error();
    return p.value_or(exo_runtime::PackageManifest{});
  }
  // Installs `b` directly (no download).
  void install(const Built& b) {
    auto done = exo_runtime::install_downloaded(root(), archive_file(b), package_of(b));
    ASSERT_TRUE(done) << done.error();
  }
  // Reads the file afresh on each call. The record must exist and parse, since the result is
  // dereferenced unchecked.
  json status_record() { return *json_text::parse(read_text(root() / "runtime-status.json")); }

  fakes::ToolScenario tools{home() / "tools"};
};

TEST_F(Exo, InstallsValidatesAndKeepsOneRollback) {
  const Built first = build("#!/bin/sh\necho one\n");
  auto done = exo_runtime::install_downloaded(root(), archive_file(first), package_of(first));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, "installed signed exo/MLX runtime v1.0.71-vantor.3");
  EXPECT_EQ(read_text(active() / "exo"), "#!/bin/sh\necho one\n");
  // The staging folder carries the process id in its name and must be gone after a success too.
  EXPECT_FALSE(fs::exists(root() / (".install-" + std::to_string(::getpid()))));
  const auto calls = tools.calls("codesign");
  // One install asks codesign once, for a description only (-d), with the executable's path as the
  // last argument.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0][0], "-d");
  EXPECT_EQ(calls[0][1], "--verbose=4");
  EXPECT_TRUE(calls[0][2].ends_with("/exo"));

  // A stale staging folder of this process id and an older rollback are replaced.
  write_text(root() / (".install-" + std::to_string(::getpid())) / "junk", "x");
  write_text(root() / (kPinnedExo + ".previous") / "old", "x");
  install(build("#!/bin/sh\necho two\n"));
  EXPECT_EQ(read_text(active() / "exo"), "#!/bin/sh\necho two\n");
  // The runtime that was active becomes the rollback: "one" moves here when "two" is activated.
  EXPECT_EQ(read_text(root() / (kPinnedExo + ".previous") / "exo"), "#!/bin/sh\necho one\n");
  // The old rollback folder is replaced as a whole, not merged with the new one.
  EXPECT_FALSE(fs::exists(root() / (kPinnedExo + ".previous") / "old"));
  EXPECT_FALSE(fs::exists(root() / (".install-" + std::to_string(::getpid()))));
}

TEST_F(Exo, FailedInstallsLeaveTheActiveRuntimeInPlace) {
  // Gives the failures below something to damage; its text is compared after each of them.
  install(build("#!/bin/sh\necho active\n"));
  const std::string staging = ".install-" + std::to_string(::getpid());
  const struct {
    const char* what;
    std::function<std::string()> archive;  // bytes
    // Only the beginning is compared, because for plain text the case fixes the failing step and
    // not the reader's own wording.
    std::string error_prefix;
  } cases[] = {
      {"member leaving the folder",
       [] { return fakes::TarBuilder().file("exo", "x").symlink("link", "../../../..").bytes(); },
       "extract exo runtime pack: refused archive member \"link\""},
      {"not an archive", [] { return std::string("plain text"); }, "extract exo runtime pack: "},
      {"wrong release inside", [&] { return build("#!/bin/sh\n", {}, 0755, "v0").archive; },
       "runtime release v0 is not v1.0.71-vantor.3"},
      {"manifest names another digest", [&] { return build("#!/bin/sh\n", std::string(64, 'b')).archive; },
       "runtime manifest digest does not match the signed package"},
      {"not executable", [&] { return build("#!/bin/sh\n", {}, 0644).archive; }, "exo runtime is not executable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A sound description serves every case while the bytes on disk differ from it. The expected
    // errors come from extraction or from the checks on the extracted files, not from the archive
    // digest in the description.
    const Built b = build("#!/bin/sh\n");
    write_text(home() / "pack.tar.gz", c.archive());
    const auto failed = exo_runtime::install_downloaded(root(), home() / "pack.tar.gz", package_of(b));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with(c.error_prefix)) << failed.error();
    // Checked after each case, so a failure that touched the active folder is pinned to the
    // archive that caused it.
    EXPECT_EQ(read_text(active() / "exo"), "#!/bin/sh\necho active\n");
    EXPECT_FALSE(fs::exists(root() / staging));
    EXPECT_FALSE(fs::exists(home() / "outside"));
  }

  // The activation rename fails after the active folder was moved aside: it is moved back.
  runtime_install::ScopedRename broken([](const fs::path& from, const fs::path& to) {
    // Only the rename out of the staging folder fails. Moving the active folder aside and back
    // goes through the real call, so the recovery itself is exercised on disk.
    if (from.filename().string().starts_with(".install-")) return EACCES;
    // The replacement reports 0 for success and otherwise the error number; EACCES is what turns
    // into "Permission denied" in the message below.
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  });
  // The two builds use the same executable text, so the runtime digest in the description fits the
  // archive.
  const auto failed = exo_runtime::install_downloaded(root(), archive_file(build("#!/bin/sh\necho new\n")),
                                                      package_of(build("#!/bin/sh\necho new\n")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "activate exo runtime: Permission denied");
  EXPECT_EQ(read_text(active() / "exo"), "#!/bin/sh\necho active\n");
  EXPECT_FALSE(fs::exists(root() / staging));
}

TEST_F(Exo, ValidationOrderAndTheInstalledCheck) {
  const Built b = build();
  const auto package = package_of(b);
  // Nothing is installed yet. The manifest is read before anything else, so its path appears in
  // the error; validate_installed_runtime() words the same failure without the path.
  const auto missing = exo_runtime::validate_runtime(active(), package.runtime_sha256, package.team_id);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "read " + (active() / "vantor-exo-runtime.json").string() + ": No such file or directory");
  EXPECT_EQ(exo_runtime::validate_installed_runtime(active(), package).error(),
            "read installed runtime manifest: No such file or directory");

  install(b);
  // A check that passes returns the digest of the runtime, here equal to the one in the package.
  EXPECT_EQ(exo_runtime::validate_installed_runtime(active(), package), package.runtime_sha256);

  // The signature test comes after both digests; a team the package does not name fails it.
  tools.answer("codesign", "", 1, exo_signed_by("OTHERTEAM1"));
  EXPECT_EQ(exo_runtime::validate_runtime(active(), package.runtime_sha256, package.team_id).error(),
            "exo runtime signing team \"OTHERTEAM1\" does not match package team \"" + package.team_id + "\"");
  tools.missing("codesign");
  EXPECT_TRUE(exo_runtime::validate_runtime(active(), package.runtime_sha256, package.team_id)
                  .error()
                  .starts_with("describe exo Developer-ID signature: "));

  // codesign is still missing at this point, so getting the parse error shows that the manifest is
  // read before the signature is asked for. The release is a number where text is required.
  write_text(active() / "vantor-exo-runtime.json", "{\"release\":1}");
  EXPECT_TRUE(exo_runtime::validate_runtime(active(), package.runtime_sha256, package.team_id)
                  .error()
                  .starts_with("parse " + (active() / "vantor-exo-runtime.json").string() + ": "));
}

TEST_F(Exo, ReconstructionTakesTheManifestAndTheRecordedArchiveDigest) {
  // No installed runtime is a successful answer without a package, not an error.
  EXPECT_EQ(exo_runtime::installed_package(root()).value(), std::nullopt);
  const Built b = build();
  install(b);
  auto rebuilt = exo_runtime::installed_package(root()).value();
  ASSERT_TRUE(rebuilt);
  // The installed manifest holds only the release and the runtime digest, so the archive's name
  // and digest come back empty; signing kind and team are the values a qualified package must
  // have.
  EXPECT_EQ(*rebuilt, (exo_runtime::PackageManifest{kPinnedExo, "", "", package_of(b).runtime_sha256, "developer_id",
                                                    build_constants::team_id()}));
  auto with_record = package_of(b);
  // A digest unlike the real one, so that the next check can only be met by the status record.
  with_record.archive_sha256 = std::string(64, 'c');
  exo_runtime::write_status(root(), "installed", &with_record, "");
  EXPECT_EQ(exo_runtime::installed_package(root()).value()->archive_sha256, std::string(64, 'c'));

  // Upper-case digests pass the form test here and fail the comparison in the validation.
  std::string upper = package_of(b).runtime_sha256;
  // The cast matters because toupper() is undefined for negative char values.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  write_text(active() / "vantor-exo-runtime.json", json{{"release", kPinnedExo}, {"runtime_sha256", upper}}.dump());
  rebuilt = exo_runtime::installed_package(root()).value();
  ASSERT_TRUE(rebuilt);
  // The executable has not changed; only the letter case of the digest differs, and the comparison
  // is exact.
  EXPECT_EQ(exo_runtime::validate_installed_runtime(active(), *rebuilt).error(),
            "exo executable checksum does not match the signed package");
  // Three characters are not the form of a digest, so no package is rebuilt at all, unlike the
  // upper-case one above.
  write_text(active() / "vantor-exo-runtime.json", json{{"release", kPinnedExo}, {"runtime_sha256", "abc"}}.dump());
  EXPECT_EQ(exo_runtime::installed_package(root()).value(), std::nullopt);
}

TEST_F(Exo, PackageQualification) {
  auto good = package_of(build());
  good.archive = "exo-runtime.tar.gz";
  EXPECT_TRUE(exo_runtime::qualifies(good));
  const struct {
    const char* what;
    // Each change breaks one rule. Two dots are refused anywhere in the archive's name, so
    // "exo..tar.gz" fails although it has no slash and leaves no folder.
    std::function<void(exo_runtime::PackageManifest&)> change;
  } cases[] = {
      {"other release", [](auto& p) { p.release = "v1.0.70"; }},
      {"ad hoc", [](auto& p) { p.code_signing = "adhoc"; }},
      {"other team", [](auto& p) { p.team_id = "OTHERTEAM1"; }},
      {"empty archive", [](auto& p) { p.archive = ""; }},
      {"slash", [](auto& p) { p.archive = "dir/exo.tar.gz"; }},
      {"two dots", [](auto& p) { p.archive = "..exo.tar.gz"; }},
      {"two dots inside", [](auto& p) { p.archive = "exo..tar.gz"; }},
  };
  for (const auto& c : cases) {
    // Works on a copy, so the changes do not add up from case to case.
    auto p = good;
    c.change(p);
    EXPECT_FALSE(exo_runtime::qualifies(p)) << c.what;
  }
  // A description with only a release is refused: the other members may not be left out.
  EXPECT_FALSE(exo_runtime::package_from(json{{"release", kPinnedExo}}));
  // Six strings in the order of the members are refused as well; the description has to be an
  // object with named members.
  EXPECT_FALSE(exo_runtime::package_from(json::array({kPinnedExo, "a", "b", "c", "d", "e"})));
}

TEST_F(Exo, StatusRecordBytesAndSummary) {
  // Without a record the summary still names the pinned release, with an empty detail and time 0.
  EXPECT_EQ(exo_runtime::current_status(),
            (RuntimePackSummary{"Exo private inference", "not_installed", kPinnedExo, "", 0}));
  // With no package the digests and signing kind are written empty, while release and team fall
  // back to the pinned values.
  exo_runtime::write_status(root(), "waiting_for_sign_in", nullptr, "Sign in first.");
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count());
  // Compared byte for byte: member order, two-space indent and no newline at the end.
  EXPECT_EQ(
      read_text(root() / "runtime-status.json"),
      "{\n  \"engine\": \"exo_mlx\",\n  \"state\": \"waiting_for_sign_in\",\n  \"release\": \"v1.0.71-vantor.3\",\n"
      "  \"archive_sha256\": \"\",\n  \"runtime_sha256\": \"\",\n  \"code_signing\": \"\",\n  \"team_id\": \"" +
          build_constants::team_id() +
          "\",\n  \"detail\": \"Sign in first.\",\n  \"updated_at\": " + std::to_string(now) + "\n}");
  EXPECT_EQ(exo_runtime::current_status(),
            (RuntimePackSummary{"Exo private inference", "waiting_for_sign_in", kPinnedExo, "Sign in first.", now}));
  // The form for the pages differs from the file: it has updatedAt instead of updated_at and
  // leaves out the digests, signing kind and team.
  EXPECT_EQ(
      to_json(exo_runtime::current_status()).dump(),
      R"({"name":"Exo private inference","state":"waiting_for_sign_in","release":"v1.0.71-vantor.3","detail":"Sign in first.","updatedAt":)" +
          std::to_string(now) + "}");

  // A package whose installed check fails keeps its own digest and signing kind; one that passes
  // records what the check found.
  const Built b = build();
  auto package = package_of(b);
  package.code_signing = "something";
  // Nothing is installed at this point, so the installed check fails and "something" is kept.
  exo_runtime::write_status(root(), "error", &package, "failed");
  EXPECT_EQ(status_record()["code_signing"], "something");
  install(b);
  exo_runtime::write_status(root(), "installed", &package, "");
  // The same package still says "something", but the installed check now passes and its finding is
  // recorded instead.
  EXPECT_EQ(status_record()["code_signing"], "developer_id");
  EXPECT_EQ(status_record()["runtime_sha256"], package.runtime_sha256);

  // Without team_id it still reads; without detail, or with a key twice, it does not.
  auto record = status_record();
  record.erase("team_id");
  // An unknown member does not stop the record from being read.
  record["extra"] = 1;
  write_text(root() / "runtime-status.json", record.dump());
  EXPECT_EQ(exo_runtime::current_status().state, "installed");
  record.erase("detail");
  write_text(root() / "runtime-status.json", record.dump());
  // A record that cannot be read counts as no record: the state falls back to not_installed and no
  // error is raised.
  EXPECT_EQ(exo_runtime::current_status().state, "not_installed");
  // A repeated key refuses the whole record; neither of the two states is picked.
  write_text(root() / "runtime-status.json", R"({"state":"installed","state":"error"})");
  EXPECT_EQ(exo_runtime::current_status().state, "not_installed");

  // A clock before 1970 writes 0.
  clocks::FakeClock early(true, std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
  // Takes the place of the fixture's clock until the end of the test, and must not outlive
  // `early`.
  clocks::ScopedClock use_early(early);
  exo_runtime::write_status(root(), "error", nullptr, "x");
  // The clock stands 5 seconds before the epoch. Cast to the unsigned type used above, -5 would
  // become 18446744073709551611, so the time has to be held at 0.
  EXPECT_EQ(status_record()["updated_at"], 0);
}

TEST_F(Exo, SyncStepFromWaitingToInstalledToCurrent) {
  // No token and nothing installed: the step succeeds with a waiting message and records the
  // state, but sends no request.
  auto waiting = exo_runtime::sync_runtime(base(), std::nullopt);
  ASSERT_TRUE(waiting) << waiting.error();
  EXPECT_EQ(*waiting, "exo/MLX runtime is waiting for sign-in");
  EXPECT_EQ(status_record()["state"], "waiting_for_sign_in");
  EXPECT_EQ(status_record()["detail"], "Sign in to download the qualified Exo runtime pack.");
  EXPECT_TRUE(server.requests().empty());

  const Built b = build();
  publish(std::string(exo_runtime::kPackageId), kPinnedExo, b.archive, b.package);
  auto installed = exo_runtime::sync_runtime(base(), std::string("tok"));
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, "installed signed exo/MLX runtime v1.0.71-vantor.3");
  EXPECT_EQ(status_record()["state"], "installed");
  // The sync records the archive's digest, which the installed files alone could not give back
  // later.
  EXPECT_EQ(status_record()["archive_sha256"], sha256_of(b.archive));
  EXPECT_EQ(status_record()["detail"], "");
  for (const auto& e : fs::directory_iterator(root()))
    EXPECT_EQ(e.path().filename().string().find("-download-"), std::string::npos) << "the staged archive is gone";

  server.clear_requests();
  // Again without a token: the installed runtime is checked before sign-in is asked for, so a
  // signed-out host stays "installed" and does not fall back to waiting.
  auto current = exo_runtime::sync_runtime(base(), std::nullopt);
  ASSERT_TRUE(current) << current.error();
  EXPECT_EQ(*current, "exo/MLX runtime already current (v1.0.71-vantor.3)");
  EXPECT_EQ(status_record()["state"], "installed");
  EXPECT_EQ(status_record()["archive_sha256"], sha256_of(b.archive)) << "kept from the earlier record";
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Exo, SyncFailuresRecordErrorAndKeepTheFolders) {
  Built b = build();
  // Refused on the description alone, which is why no active folder appears below.
  b.package["code_signing"] = "adhoc";
  publish(std::string(exo_runtime::kPackageId), kPinnedExo, b.archive, b.package);
  auto refused = exo_runtime::sync_runtime(base(), std::string("tok"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Exo runtime pack is not the qualified Developer-ID release");
  EXPECT_EQ(status_record()["state"], "error");
  // The record's detail is the returned error word for word.
  EXPECT_EQ(status_record()["detail"], refused.error());
  EXPECT_FALSE(fs::exists(active()));

  // As on Linux, where there is no codesign: every install ends in an error naming the start error.
  Built linux_pack = build();
  // Publishes a sound pack in place of the refused one, so the missing tool is the only thing left
  // to fail.
  publish(std::string(exo_runtime::kPackageId), kPinnedExo, linux_pack.archive, linux_pack.package);
  tools.missing("codesign");
  auto no_codesign = exo_runtime::sync_runtime(base(), std::string("tok"));
  ASSERT_FALSE(no_codesign);
  EXPECT_TRUE(no_codesign.error().starts_with("describe exo Developer-ID signature: ")) << no_codesign.error();
  EXPECT_EQ(status_record()["state"], "error");

  env::ScopedHome no_home(std::nullopt);
  // base() is still passed in, but the install folder is found through the home folder, so the
  // step fails before any download.
  EXPECT_EQ(exo_runtime::sync_runtime(base(), std::string("tok")).error(), "no $HOME");
  // The error recorded just before cannot be found without a home folder, and the summary reports
  // not_installed instead of failing.
  EXPECT_EQ(exo_runtime::current_status().state, "not_installed");
}

TEST(ExoRuntimeStatus, EveryMemberRoundTrips) {
  // Each member has a value of its own, so two members swapped or written under the wrong key
  // would show up.
  test_support::expect_every_member_round_trips(exo_runtime::RuntimeStatus{.engine = "exo",
                                                                           .state = "ready",
                                                                           .release = "r1",
                                                                           .archive_sha256 = "a1",
                                                                           .runtime_sha256 = "b2",
                                                                           .code_signing = "signed",
                                                                           .team_id = "T1",
                                                                           .detail = "d",
                                                                           .updated_at = 7},
                                                exo_runtime::status_text, exo_runtime::parse_runtime_status);
}

// The package description and the runtime manifest are only ever read: written here by the tables
// they are read by, each member set apart.
TEST(ExoRuntimeRecords, EveryMemberOfTheReadOnlyRecordsRoundTrips) {
  // package_from() takes parsed JSON where the helper works on text, so a small function parses
  // first; parse_runtime_manifest() below takes the text directly.
  test_support::expect_every_member_round_trips(
      exo_runtime::PackageManifest{.release = "r1",
                                   .archive = "a.tar",
                                   .archive_sha256 = "s1",
                                   .runtime_sha256 = "s2",
                                   .code_signing = "signed",
                                   .team_id = "T1"},
      [](const exo_runtime::PackageManifest& p) { return exo_runtime::to_json(p).dump(); },
      [](const std::string& text) { return exo_runtime::package_from(json::parse(text)); });
  test_support::expect_every_member_round_trips(
      exo_runtime::RuntimeManifest{.release = "r1", .runtime_sha256 = "s1"},
      [](const exo_runtime::RuntimeManifest& m) { return exo_runtime::to_json(m).dump(); },
      exo_runtime::parse_runtime_manifest);
}

}  // namespace
