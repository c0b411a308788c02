/*
 * Exercises the training runtime from record to installed copy: strict reading of its records,
 * path and signature rules, file and notice inventories, installing with one rollback, the status
 * record and the sync step that ties them together. The rule tests start from a TrainingRuntime
 * that passes, change one thing through a hook and compare the error text, which also pins which
 * check speaks first. Tests on the Training fixture share a home folder, a fake codesign, a clock
 * and a pack server; the plain ones work on text and records alone. Within a test the cases often
 * build on the state left by the step before, so their order matters.
 */
#include "app/runtimes/training_runtime.h"

#include <fmt/format.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/env.h"
#include "common/files.h"
#include "common/json.h"
#include "tests/app/runtimes/training_fixture.h"
#include "tests/fakes/tool_scenario.h"
#include "tests/support/round_trip.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using runtimes_test::sha256_of;
using runtimes_test::TrainingRuntime;
using test_support::read_text;
using test_support::write_text;

const std::string kPinnedTraining(training_runtime::kPinnedRelease);

// The shape in which codesign describes a signed program. The runtime flag and the TeamIdentifier
// line are what the validator looks for; the refused texts below lack or alter one of them. The
// same text serves as the fake tool's answer in the Training fixture.
std::string python_signed_by(const std::string& team) {
  return "Executable=/x/python3.12\nCodeDirectory v=20500 size=9 flags=0x10000(runtime) hashes=1+7\n"
         "Authority=Developer ID Application\nTeamIdentifier=" +
         team + "\n";
}

// A path is refused when it is empty, absolute, starts with a "." component or has a ".."
// component anywhere, even where it would stay inside, as in "a/../b". Inner "." components,
// doubled slashes and a trailing slash pass. Names that merely contain dots, such as ".hidden" or
// "...", are ordinary names.
TEST(TrainingPaths, SafeRelative) {
  const struct {
    const char* path;
    bool safe;
  } cases[] = {
      {"a", true},   {"a/b/c.txt", true}, {"a/./b", true},   {"a//b", true},    {"a/b/", true}, {"", false},
      {"/a", false}, {"../a", false},     {"a/../b", false}, {"a/..", false},   {"./a", false}, {".", false},
      {"..", false}, {"/", false},        {".hidden", true}, {"a/.../b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(training_runtime::safe_relative(c.path), c.safe) << c.path;
}

TEST(TrainingCodesign, RulesWithTheTrainingTexts) {
  const std::string team = "TEAM000001";
  // An absent error means the text is accepted. The two cases without a usable expected team carry
  // a good text, so the fault lies with the package. The ad-hoc case also has the wrong team, yet
  // the ad-hoc error is the one reported: that check comes before the team comparison. Its leading
  // tab shows that the line is found despite indentation.
  const struct {
    std::string text;
    std::string expected_team;
    std::optional<std::string> error;
  } cases[] = {
      {python_signed_by(team), team, std::nullopt},
      {python_signed_by(team), "", "training package has no Developer ID team"},
      {python_signed_by(team), "not set", "training package has no Developer ID team"},
      {"TeamIdentifier=WRONG\n\tSignature=adhoc\n", team, "training Python carries only an ad-hoc signature"},
      {"flags=0x10000(runtime)\n", team, "training Python team \"\" does not match \"TEAM000001\""},
      {"TeamIdentifier=TEAM000001\nflags=0x0(none)\n", team, "training Python lacks hardened-runtime signing"},
  };
  for (const auto& c : cases) {
    const auto result = training_runtime::validate_codesign_metadata(c.text, c.expected_team);
    if (!c.error) {
      EXPECT_TRUE(result) << c.text;
    } else {
      // ASSERT, because error() on the next line may be asked for only when the result is a
      // failure.
      ASSERT_FALSE(result) << c.text;
      EXPECT_EQ(result.error(), *c.error);
    }
  }
}

TEST(TrainingRecords, StrictReading) {
  TrainingRuntime runtime;
  TrainingRuntime::Written w;
  const auto members = runtime.members(&w);
  // The accepted manifest is the yardstick for the variants below, which are all derived from the
  // same text.
  auto manifest = training_runtime::parse_runtime_manifest(w.manifest_text);
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->dependencies.size(), 2u);

  // An array of the values in key order stands for the object.
  const json object = json::parse(w.manifest_text);
  // The order has to be spelled out: a json object keeps its keys sorted by name, so walking it
  // would give "dependencies" first instead of "schema_version".
  json as_array = json::array();
  for (const char* key :
       {"schema_version", "release", "python_version", "mlx_lm_version", "mlx_vlm_version", "requirements_lock_sha256",
        "license_inventory_path", "license_inventory_sha256", "license_component_count", "dependencies", "files"})
    as_array.push_back(object[key]);
  auto from_array = training_runtime::parse_runtime_manifest(as_array.dump());
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(from_array->files, manifest->files);

  // A path twice in `files` keeps the later digest; a key twice elsewhere is an error.
  std::string twice = w.manifest_text;
  // Edited as text, because a json object cannot hold a key twice. The offset 10 is the length of
  // `"files": {` as dump(2) writes it, so the two entries land just inside the brace; the closing
  // comma joins them to the entries already there.
  twice.replace(twice.find("\"files\": {") + 10, 0,
                "\"x\": \"" + std::string(64, '1') + "\", \"x\": \"" + std::string(64, '2') + "\",");
  auto repeated = training_runtime::parse_runtime_manifest(twice);
  ASSERT_TRUE(repeated) << repeated.error();
  EXPECT_EQ(repeated->files.at("x"), std::string(64, '2'));
  EXPECT_FALSE(training_runtime::parse_runtime_manifest(R"({"release":"a","release":"b"})"));

  // Each change breaks one field's type or range. 4294967296 is 2^32, one more than an unsigned
  // 32-bit number can hold. 2.0 is written out with its decimal point, so it is refused as a float
  // even though its value is whole. {1} becomes an array holding a number where a text belongs.
  const struct {
    const char* what;
    std::function<void(json&)> change;
  } refused[] = {
      {"missing key", [](json& m) { m.erase("files"); }},
      {"null text", [](json& m) { m["release"] = nullptr; }},
      {"float count", [](json& m) { m["license_component_count"] = 2.0; }},
      {"schema over 32 bits", [](json& m) { m["schema_version"] = 4294967296ull; }},
      {"negative count", [](json& m) { m["dependencies"][0]["license_file_count"] = -1; }},
      {"classifier not text", [](json& m) { m["dependencies"][0]["license_classifiers"] = {1}; }},
      {"digest not text", [](json& m) { m["files"]["x"] = 1; }},
  };
  for (const auto& c : refused) {
    // A fresh copy for each case, so that no change carries over into the next.
    json m = object;
    c.change(m);
    EXPECT_FALSE(training_runtime::parse_runtime_manifest(m.dump())) << c.what;
  }

  EXPECT_TRUE(training_runtime::parse_license_inventory(w.inventory_text));
  EXPECT_TRUE(training_runtime::package_from(w.package));
  // One absent key is enough for the description to be refused; the unchanged one on the line
  // above shows that nothing else is wrong with it.
  json no_team = w.package;
  no_team.erase("team_id");
  EXPECT_FALSE(training_runtime::package_from(no_team));
}

class Training : public runtimes_test::PackTest {
 protected:
  // Signed by the team that the fixture's package also names, so the signature check passes unless
  // a test changes the answer or the team. `tools` can be used here because members are built
  // before the constructor's body runs.
  Training() { tools.answer("codesign", "", 0, python_signed_by(build_constants::team_id())); }

  fs::path root() const { return home() / ".quorl/training"; }
  // Where an install puts the pinned release. The copy it replaces goes beside it, under the same
  // name with ".previous" added.
  fs::path active() const { return root() / "runtimes" / kPinnedTraining; }
  // A loose runtime for calling the checks directly. It lies outside root(), so it does not count
  // as installed.
  fs::path dir() const { return home() / "runtime"; }
  // Reads the file anew at each call, so a test sees what the latest step wrote. The file must
  // exist and parse: the result is dereferenced unchecked.
  json status_record() { return *json_text::parse(read_text(root() / "runtime-status.json")); }

  // Writes `runtime` into dir() and runs the inventory checks on it (the file inventory first
  // unless told not to).
  Status check(const TrainingRuntime& runtime, bool file_inventory = true) {
    // write() adds and overwrites but removes nothing, so leftovers of the previous case, such as
    // a link, are cleared first.
    fs::remove_all(dir());
    auto package = training_runtime::package_from(runtime.write(dir()));
    // The prefixes tell a record that could not be read from a rule that refused it; a test
    // expecting a rule's message would otherwise be hard to diagnose.
    if (!package) return fail("package: " + package.error());
    auto text = test_support::read_text(dir() / training_runtime::kManifestFile);
    auto manifest = training_runtime::parse_runtime_manifest(text);
    if (!manifest) return fail("manifest: " + manifest.error());
    if (file_inventory) {
      if (auto files = training_runtime::validate_file_inventory(dir(), *manifest); !files) return files;
    }
    // Takes the package as well, since the inventory's digest must agree with the description and
    // not just with the manifest.
    return training_runtime::validate_license_inventory(dir(), *manifest, *package);
  }

  fakes::ToolScenario tools{home() / "tools"};
};

TEST_F(Training, FileInventoryRules) {
  // The unchanged runtime passes, which ties each failure below to its one change.
  EXPECT_TRUE(check(TrainingRuntime{}));
  // Well-formed, but not the digest of any file here. Entries using it are expected to fail on
  // their path or on resolving the file, before any content is compared.
  const std::string good = std::string(64, 'a');
  const struct {
    const char* what;
    std::function<void(json&)> change;
    std::string error;
  } cases[] = {
      {"empty", [](json& m) { m["files"] = json::object(); }, "training runtime file inventory has an invalid size"},
      {"empty key", [&](json& m) { m["files"][""] = good; }, "unsafe runtime manifest entry \"\""},
      {"absolute", [&](json& m) { m["files"]["/etc/passwd"] = good; }, "unsafe runtime manifest entry \"/etc/passwd\""},
      {"parent", [&](json& m) { m["files"]["lib/../x"] = good; }, "unsafe runtime manifest entry \"lib/../x\""},
      {"current first", [&](json& m) { m["files"]["./lib"] = good; }, "unsafe runtime manifest entry \"./lib\""},
      {"63 characters", [](json& m) { m["files"]["lib/mlx_lm/__init__.py"] = std::string(63, 'a'); },
       "unsafe runtime manifest entry \"lib/mlx_lm/__init__.py\""},
      {"beyond f", [](json& m) { m["files"]["lib/mlx_lm/__init__.py"] = std::string(63, 'a') + "g"; },
       "unsafe runtime manifest entry \"lib/mlx_lm/__init__.py\""},
      {"missing file", [&](json& m) { m["files"]["lib/gone.py"] = good; }, "resolve runtime file lib/gone.py: "},
      {"a folder", [&](json& m) { m["files"]["lib"] = good; }, "runtime file escapes its root: lib"},
      {"upper case",
       [](json& m) {
         // The same digest in capitals is well-formed, so it is not called an unsafe entry, but it
         // is compared letter by letter and so counts as a mismatch. toupper needs the unsigned
         // char cast because a negative argument is undefined.
         std::string d = m["files"]["lib/mlx_lm/__init__.py"];
         for (auto& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         m["files"]["lib/mlx_lm/__init__.py"] = d;
       },
       "training runtime checksum mismatch: lib/mlx_lm/__init__.py"},
  };
  for (const auto& c : cases) {
    TrainingRuntime runtime;
    runtime.change_manifest = c.change;
    // The file inventory runs first in check(), so its errors come out before any notice rule
    // could speak.
    const auto result = check(runtime);
    ASSERT_FALSE(result) << c.what;
    // Only the start is compared, as the message for an unresolved file goes on with the reason
    // from the system. A folder gives the same message as a file outside the root.
    EXPECT_TRUE(result.error().starts_with(c.error)) << c.what << ": " << result.error();
  }

  // Links: one to a file inside passes, one to a file outside does not.
  TrainingRuntime runtime;
  // Same digest as lib/mlx_lm/__init__.py, the file the link will point to: the content behind a
  // link is what gets hashed.
  runtime.change_manifest = [&](json& m) { m["files"]["lib/link"] = sha256_of("VERSION = '0.31.3'\n"); };
  fs::remove_all(dir());
  runtime.write(dir());
  // The target is relative to the link's own folder, so lib/link leads to lib/mlx_lm/__init__.py.
  fs::create_symlink("mlx_lm/__init__.py", dir() / "lib/link");
  auto manifest = training_runtime::parse_runtime_manifest(read_text(dir() / training_runtime::kManifestFile));
  EXPECT_TRUE(training_runtime::validate_file_inventory(dir(), *manifest));
  // The same bytes as the file inside, so the digest would match and location alone can be the
  // reason for refusal.
  write_text(home() / "outside.py", "VERSION = '0.31.3'\n");
  fs::remove(dir() / "lib/link");
  fs::create_symlink(home() / "outside.py", dir() / "lib/link");
  EXPECT_EQ(training_runtime::validate_file_inventory(dir(), *manifest).error(),
            "runtime file escapes its root: lib/link");

  // 100000 entries pass the size rule (the first missing file fails later); 100001 do not.
  for (const std::size_t n : {std::size_t(100000), std::size_t(100001)}) {
    // Only `files` is filled; the other members keep their defaults, which this check does not
    // object to.
    training_runtime::RuntimeManifest big;
    // Zero-padding makes text order equal to number order, so f000000 is the first entry the check
    // meets.
    for (std::size_t i = 0; i < n; ++i) big.files[fmt::format("f{:06}", i)] = good;
    const auto result = training_runtime::validate_file_inventory(dir(), big);
    // One line for both sizes: with 100000 the error must be the unresolved first file, with
    // 100001 it must be something else.
    EXPECT_EQ(result.error().starts_with("resolve runtime file f000000: "), n == 100000) << result.error();
  }
}

// Each case breaks the agreement between the package, the manifest and the notice inventory at one
// point. A hook on one record leaves the others as they were, while a change to `dependencies`
// reaches both the manifest and the inventory.
TEST_F(Training, NoticeInventoryRules) {
  const struct {
    const char* what;
    std::function<void(TrainingRuntime&)> change;
    std::string error;
  } cases[] = {
      {"path with a leading current folder",
       [](auto& r) {
         // Leads to the same file, but the path is compared as text and not resolved, so this
         // spelling is refused.
         r.change_manifest = [](json& m) { m["license_inventory_path"] = "./third-party-licenses.json"; };
       },
       "training runtime has an unauthenticated license inventory"},
      {"package digest in another case",
       [](auto& r) {
         // Runs after the digests are taken, so the package's copy alone is in capitals. The
         // comparison is exact, as for file digests.
         r.change_package = [](json& p) {
           std::string d = p["license_inventory_sha256"];
           for (auto& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
           p["license_inventory_sha256"] = d;
         };
       },
       "training runtime has an unauthenticated license inventory"},
      {"not in the file inventory",
       [](auto& r) { r.change_manifest = [](json& m) { m["files"].erase("third-party-licenses.json"); }; },
       "training license inventory checksum mismatch"},
      {"another digest in the file inventory",
       [](auto& r) {
         // The manifest holds the inventory's digest twice, as license_inventory_sha256 and as an
         // entry in `files`. This alters only the second, and both have to match.
         r.change_manifest = [](json& m) { m["files"]["third-party-licenses.json"] = std::string(64, 'e'); };
       },
       "training license inventory checksum mismatch"},
      {"python line without a patch",
       [](auto& r) { r.change_inventory = [](json& i) { i["python_version"] = "3.12"; }; },
       "training license inventory has an unqualified release"},
      {"no components",
       [](auto& r) {
         // The count is lowered along with the list, so the two agree and it is the emptiness that
         // is refused.
         r.change_inventory = [](json& i) {
           i["components"] = json::array();
           i["component_count"] = 0;
         };
       },
       "training license inventory has an unqualified release"},
      {"dependencies share a name",
       [](auto& r) { r.change_manifest = [](json& m) { m["dependencies"][1]["normalized_name"] = "mlx-lm"; }; },
       "training runtime dependency inventory has duplicates"},
      {"components share a name",
       [](auto& r) { r.change_inventory = [](json& i) { i["components"][1]["normalized_name"] = "mlx-lm"; }; },
       "invalid training license component \"mlx-lm\""},
      {"no evidence",
       [](auto& r) { r.change_inventory = [](json& i) { i["components"][1]["license_files"] = json::array(); }; },
       "training dependency mlx_vlm has no license evidence"},
      {"not a dependency",
       [](auto& r) { r.change_inventory = [](json& i) { i["components"][1]["normalized_name"] = "other"; }; },
       "training dependency mlx_vlm is absent from runtime manifest"},
      {"classifiers in another order",
       [](auto& r) {
         // Set on the dependency, so manifest and inventory both start with A, B; the hook then
         // turns the order round in the inventory only. Classifiers are compared as a sequence and
         // not as a set.
         r.dependencies[0]["license_classifiers"] = {"A", "B"};
         r.change_inventory = [](json& i) { i["components"][0]["license_classifiers"] = {"B", "A"}; };
       },
       "training dependency MLX-LM license summary mismatch"},
      {"a notice file twice in one component",
       [](auto& r) {
         // Raised to 2 so that the count agrees with the doubled list. What remains to refuse is
         // the repeated path within one component.
         r.dependencies[0]["license_file_count"] = 2;
         r.change_inventory = [](json& i) {
           i["components"][0]["license_files"].push_back(i["components"][0]["license_files"][0]);
         };
       },
       "unsafe training license file \"licenses/mlx-lm/LICENSE\""},
      {"a notice file one byte longer",
       [](auto& r) { r.change_inventory = [](json& i) { i["components"][0]["license_files"][0]["size_bytes"] = 11; }; },
       "training license file checksum mismatch: licenses/mlx-lm/LICENSE"},
      {"a notice file outside the inventory",
       [](auto& r) { r.change_manifest = [](json& m) { m["files"].erase("licenses/mlx-lm/LICENSE"); }; },
       "training license file checksum mismatch: licenses/mlx-lm/LICENSE"},
  };
  // In the size case the notice is "MIT License" and a newline, 12 bytes, while the record says
  // 11; its digest is still right, so the size is checked as well. In the case of a component that
  // is no dependency, the lookup goes by normalized_name while the message shows the name.
  for (const auto& c : cases) {
    TrainingRuntime runtime;
    c.change(runtime);
    // The file inventory is skipped because some cases also break it: a false digest for
    // third-party-licenses.json would be stopped there, and the notice rule under test would not
    // be reached.
    const auto result = check(runtime, /*file_inventory=*/false);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
  }

  // Only a classifier is evidence enough; the same notice file in two components is fine.
  TrainingRuntime classifier_only;
  // mlx_vlm has no license expression, so this classifier becomes its whole evidence. The file
  // count drops to 0 to match the emptied list in the inventory.
  classifier_only.dependencies[1]["license_classifiers"] = {"License :: Other"};
  classifier_only.dependencies[1]["license_file_count"] = 0;
  classifier_only.change_inventory = [](json& i) { i["components"][1]["license_files"] = json::array(); };
  EXPECT_TRUE(check(classifier_only));
  TrainingRuntime shared;
  shared.files["licenses/mlx-vlm/LICENSE"] = shared.files["licenses/mlx-lm/LICENSE"];
  // Both components now name licenses/mlx-lm/LICENSE. A repeated path is refused within one
  // component, not across two.
  shared.change_inventory = [](json& i) { i["components"][1]["license_files"] = i["components"][0]["license_files"]; };
  // The full check, file inventory included, since nothing here disturbs it.
  EXPECT_TRUE(check(shared));
}

TEST_F(Training, ValidationOfAWholeRuntime) {
  TrainingRuntime runtime;
  auto package = training_runtime::package_from(runtime.write(dir()));
  ASSERT_TRUE(package);
  auto valid = training_runtime::validate_runtime(dir(), *package);
  ASSERT_TRUE(valid) << valid.error();
  // The last argument of the last codesign call: the signature asked about is that of the
  // interpreter inside the runtime being checked.
  EXPECT_EQ(tools.calls("codesign").back().back(), (dir() / "python/bin/python3.12").string());

  // These cases alter the parsed description and leave the files on disk alone, so one written
  // runtime serves them all. `damage` is for what lies outside the description.
  const struct {
    const char* what;
    std::function<void(training_runtime::PackageManifest&)> change;
    std::function<void()> damage;
    std::string error;
  } cases[] = {
      {"manifest digest", [](auto& p) { p.manifest_sha256 = std::string(64, '0'); }, [] {},
       "training runtime manifest checksum mismatch"},
      {"python digest", [](auto& p) { p.python_sha256 = std::string(64, '0'); }, [] {},
       "training Python checksum mismatch"},
      {"other team", [](auto& p) { p.team_id = "OTHERTEAM1"; }, [] {},
       "training Python team \"" + build_constants::team_id() + "\" does not match \"OTHERTEAM1\""},
      {"no codesign", [](auto&) {}, [this] { tools.missing("codesign"); }, "describe training Python signature: "},
  };
  // The case without codesign has to stay last, because the tool remains absent from then on and
  // would hide the errors of any case after it.
  for (const auto& c : cases) {
    auto p = *package;
    c.change(p);
    c.damage();
    const auto result = training_runtime::validate_runtime(dir(), p);
    ASSERT_FALSE(result) << c.what;
    EXPECT_TRUE(result.error().starts_with(c.error)) << c.what << ": " << result.error();
  }
  TrainingRuntime old;
  // Changed in the manifest, whose digest in the package follows, so the digest check passes and
  // the version rule is reached. codesign is still absent here, yet the release error comes out:
  // the release is checked before the signature.
  old.change_manifest = [](json& m) { m["mlx_vlm_version"] = "0.7.1"; };
  auto old_package = training_runtime::package_from(old.write(dir()));
  EXPECT_EQ(training_runtime::validate_runtime(dir(), *old_package).error(),
            "training runtime manifest has an unqualified release");
}

TEST_F(Training, QualificationOfADownloadedPackage) {
  TrainingRuntime runtime;
  // archive_sha256 is still empty in this description, and it qualifies all the same: the digest
  // is not part of this question.
  auto good = *training_runtime::package_from(runtime.write(dir()));
  EXPECT_TRUE(training_runtime::qualifies(good));
  // qualifies() gets the description alone, no folder, so each case is a single wrong field: an
  // exact version, the kind of signing, this build's own team, the pinned release, or an archive
  // path that is empty, absolute or climbs out with "..".
  const struct {
    const char* what;
    std::function<void(training_runtime::PackageManifest&)> change;
  } cases[] = {
      {"mlx_lm", [](auto& p) { p.mlx_lm_version = "0.31.2"; }},
      {"mlx_vlm", [](auto& p) { p.mlx_vlm_version = "0.7.1"; }},
      {"ad hoc", [](auto& p) { p.code_signing = "adhoc"; }},
      {"team", [](auto& p) { p.team_id = "OTHERTEAM1"; }},
      {"release", [](auto& p) { p.release = "mlx-training-0.31.3-0.7.1-vantor.3"; }},
      {"parent folder", [](auto& p) { p.archive = "../x.tar.gz"; }},
      {"absolute", [](auto& p) { p.archive = "/x.tar.gz"; }},
      {"empty", [](auto& p) { p.archive = ""; }},
  };
  for (const auto& c : cases) {
    // Copied from the good description each time, so exactly one field is wrong.
    auto p = good;
    c.change(p);
    EXPECT_FALSE(training_runtime::qualifies(p)) << c.what;
  }
}

TEST_F(Training, InstallKeepsOneRollbackAndRefusesBadArchives) {
  auto [archive, description] = TrainingRuntime{}.archive();
  // Filled in by hand, because install_downloaded is called directly here and no catalog adds it.
  description["archive_sha256"] = sha256_of(archive);
  const auto package = *training_runtime::package_from(description);
  write_text(home() / "pack.tar.gz", archive);
  auto done = training_runtime::install_downloaded(root(), home() / "pack.tar.gz", package);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, "installed signed MLX Training Runner " + kPinnedTraining);
  EXPECT_TRUE(fs::exists(active() / "python/bin/python3.12"));
  // Installing the same release again does not end early: the copy in place is moved aside and the
  // new one takes its folder.
  done = training_runtime::install_downloaded(root(), home() / "pack.tar.gz", package);
  ASSERT_TRUE(done) << done.error();
  // A file inside is looked for, which shows that the old copy was kept whole enough to hold its
  // notices and is not an empty folder.
  EXPECT_TRUE(fs::exists(root() / "runtimes" / (kPinnedTraining + ".previous") / "third-party-licenses.json"));

  // Each archive has one bad member. For links the target is what offends, while the error names
  // the member: "python" is a harmless name, but its target climbs three folders up. A fifo is
  // refused for its kind whatever its name. The damaged one fails before any member is read, with
  // a reason that is not pinned.
  const struct {
    const char* what;
    std::string archive;
    std::string error;
  } refused[] = {
      {"parent folder", fakes::TarBuilder().file("../x", "x").bytes(),
       "extract training runtime pack: refused archive member \"../x\""},
      {"absolute", fakes::TarBuilder().file("/x", "x").bytes(),
       "extract training runtime pack: refused archive member \"/x\""},
      {"link out", fakes::TarBuilder().symlink("python", "../../..").bytes(),
       "extract training runtime pack: refused archive member \"python\""},
      {"hard link out", fakes::TarBuilder().hardlink("x", "/etc/passwd").bytes(),
       "extract training runtime pack: refused archive member \"x\""},
      {"fifo", fakes::TarBuilder().fifo("p").bytes(), "extract training runtime pack: refused archive member \"p\""},
      {"damaged", "not gzip", "extract training runtime pack: "},
  };
  for (const auto& c : refused) {
    // The same file is overwritten for each case, while the installed runtime from above stays in
    // place for the last check.
    write_text(home() / "bad.tar.gz", c.archive);
    const auto failed = training_runtime::install_downloaded(root(), home() / "bad.tar.gz", package);
    ASSERT_FALSE(failed) << c.what;
    EXPECT_TRUE(failed.error().starts_with(c.error)) << c.what << ": " << failed.error();
    // The staging folder carries the process id, and the install runs in the test's own process,
    // so getpid() gives its name. A failed install must remove it.
    EXPECT_FALSE(fs::exists(root() / "runtimes" / (".install-" + std::to_string(::getpid())))) << c.what;
    // The active copy survives, so a bad archive must be refused before anything in place is
    // touched.
    EXPECT_TRUE(fs::exists(active() / "python/bin/python3.12")) << c.what;
  }
}

TEST_F(Training, StatusRecordBytesSummaryAndRetaining) {
  // Without a record the summary still names the pinned release, with an empty detail and time 0.
  EXPECT_EQ(training_runtime::current_status(),
            (RuntimePackSummary{"MLX training", "not_installed", kPinnedTraining, "", 0}));
  // Nothing to retain without a record.
  EXPECT_TRUE(training_runtime::preserve_previous_status(root()));

  // nullptr stands for no known package: the release falls back to the pinned one and the
  // package's other fields are written as empty strings.
  training_runtime::write_status(root(), "waiting_for_sign_in", nullptr, "Sign in.");
  // Taken from the fake clock, so the expected time is exact and the test does not race the real
  // one.
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count());
  // Pins the bytes and not just the values: key order, two-space indent, no newline at the end,
  // and updated_at as a bare number.
  EXPECT_EQ(read_text(root() / "runtime-status.json"),
            "{\n  \"engine\": \"mlx_training\",\n  \"state\": \"waiting_for_sign_in\",\n  \"release\": \"" +
                kPinnedTraining +
                "\",\n  \"mlx_lm_version\": \"\",\n  \"mlx_vlm_version\": \"\",\n  \"archive_sha256\": \"\",\n"
                "  \"manifest_sha256\": \"\",\n  \"python_sha256\": \"\",\n  \"code_signing\": \"\",\n"
                "  \"team_id\": \"\",\n  \"detail\": \"Sign in.\",\n  \"updated_at\": " +
                std::to_string(now) + "\n}");
  EXPECT_EQ(training_runtime::current_status(),
            (RuntimePackSummary{"MLX training", "waiting_for_sign_in", kPinnedTraining, "Sign in.", now}));

  // An installed earlier release is copied byte for byte; an "error" one is not.
  const std::string earlier = "mlx-training-0.31.3-0.6.5-vantor.2";
  json record = status_record();
  record["state"] = "installed";
  record["release"] = earlier;
  // Four spaces and a final newline differ from what write_status produces, so a record that was
  // parsed and written again, not copied, would show up here.
  const std::string bytes = record.dump(4) + "\n";
  write_text(root() / "runtime-status.json", bytes);
  ASSERT_TRUE(training_runtime::preserve_previous_status(root()));
  EXPECT_EQ(read_text(root() / ("runtime-status-" + earlier + ".json")), bytes);
  // Removed so that the check after the "error" record cannot be satisfied or spoiled by the copy
  // just made.
  fs::remove(root() / ("runtime-status-" + earlier + ".json"));
  record["state"] = "error";
  write_text(root() / "runtime-status.json", record.dump());
  ASSERT_TRUE(training_runtime::preserve_previous_status(root()));
  EXPECT_FALSE(fs::exists(root() / ("runtime-status-" + earlier + ".json")));

  // A record that cannot be parsed (here: no mlx_vlm_version) is nothing to retain, and the
  // summary shows "not_installed".
  record.erase("mlx_vlm_version");
  // Back to "installed", so the absent key is the one reason why nothing is retained.
  record["state"] = "installed";
  write_text(root() / "runtime-status.json", record.dump());
  EXPECT_TRUE(training_runtime::preserve_previous_status(root()));
  EXPECT_EQ(training_runtime::current_status().state, "not_installed");
  // A failed copy of a readable record still ends the step.
  record["mlx_vlm_version"] = "0.6.5";
  write_text(root() / "runtime-status.json", record.dump());
  // A folder with something in it sits where the copy should go, so it can be neither overwritten
  // by a file nor replaced.
  fs::create_directories(root() / ("runtime-status-" + earlier + ".json") / "in-the-way");
  // The difference to the case before: a record that cannot be read is passed over as success, but
  // one that can be read and not saved is an error, or its information would be lost when the next
  // status is written.
  const auto blocked = training_runtime::preserve_previous_status(root());
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("preserve prior training runtime: ")) << blocked.error();

  // A clock before 1970 writes 0.
  clocks::FakeClock early(true, std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
  clocks::ScopedClock use_early(early);
  training_runtime::write_status(root(), "error", nullptr, "x");
  EXPECT_EQ(status_record()["updated_at"], 0);
}

TEST_F(Training, SyncStepFromWaitingToInstalledToCurrent) {
  // An earlier release's record that lost a key no longer stops the step.
  write_text(root() / "runtime-status.json", R"({"state":"installed"})");
  // No token means not signed in. That counts as a successful step with a message, not as a
  // failure, and the state is left in the record for the user to see.
  auto waiting = training_runtime::sync_runtime(base(), std::nullopt);
  ASSERT_TRUE(waiting) << waiting.error();
  EXPECT_EQ(*waiting, "MLX training runtime is waiting for sign-in");
  EXPECT_EQ(status_record()["detail"], "Sign in to download the qualified MLX training runtime pack.");

  auto [archive, description] = TrainingRuntime{}.archive();
  // Must come before the next sync, which looks for the pack on this server.
  publish(std::string(training_runtime::kPackageId), kPinnedTraining, archive, description);
  auto installed = training_runtime::sync_runtime(base(), std::string("tok"));
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, "installed signed MLX Training Runner " + kPinnedTraining);
  EXPECT_EQ(status_record()["state"], "installed");
  // The fixture leaves this digest empty, so the value recorded here was supplied with the
  // published pack, and it equals the digest of the bytes sent.
  EXPECT_EQ(status_record()["archive_sha256"], sha256_of(archive));
  EXPECT_EQ(status_record()["mlx_vlm_version"], "0.7.3");
  for (const auto& e : fs::directory_iterator(root()))
    EXPECT_EQ(e.path().filename().string().find("-download-"), std::string::npos) << "the staged archive is gone";

  server.clear_requests();
  // Without a token, on purpose: a runtime that is already current is recognised from the disk, so
  // neither a sign-in nor a single request is needed.
  auto current = training_runtime::sync_runtime(base(), std::nullopt);
  ASSERT_TRUE(current) << current.error();
  EXPECT_EQ(*current, "MLX Training Runner already current (" + kPinnedTraining + ")");
  EXPECT_TRUE(server.requests().empty());

  // Recorded digests hold the runtime to what was installed: an upper-case one fails the
  // comparison, and the pack is downloaded again.
  json record = status_record();
  // The value is the same and only its case differs, which is enough because digests are compared
  // as text. The runtime on disk is untouched, so the record alone brings about the new download.
  std::string upper = record["python_sha256"];
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  record["python_sha256"] = upper;
  write_text(root() / "runtime-status.json", record.dump());
  // Needs the token this time, since the installed copy no longer counts as current.
  ASSERT_TRUE(training_runtime::sync_runtime(base(), std::string("tok")));
  EXPECT_FALSE(server.requests().empty());
  // The reinstall set the existing copy aside, the same way a new release would.
  EXPECT_TRUE(fs::exists(root() / "runtimes" / (kPinnedTraining + ".previous")));
}

TEST_F(Training, SyncFailuresRecordErrorWithAnEmptyPackage) {
  TrainingRuntime runtime;
  // Changed in the description only; the runtime inside the archive keeps the right version. The
  // refusal therefore comes from the description.
  runtime.change_package = [](json& p) { p["mlx_lm_version"] = "0.31.2"; };
  auto [archive, description] = runtime.archive();
  publish(std::string(training_runtime::kPackageId), kPinnedTraining, archive, description);
  auto refused = training_runtime::sync_runtime(base(), std::string("tok"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "training runtime pack is not the qualified Developer-ID release");
  EXPECT_EQ(status_record()["state"], "error");
  // The returned error and the recorded detail are the same text, so the reason outlives the call.
  EXPECT_EQ(status_record()["detail"], refused.error());
  // The refused description did name a team. The error record takes nothing from a package that
  // was turned down.
  EXPECT_EQ(status_record()["team_id"], "");

  // Replaces the first hook and does not add to it, so mlx_lm_version is right again and the
  // absent key is the only fault.
  runtime.change_package = [](json& p) { p.erase("python_sha256"); };
  std::tie(archive, description) = runtime.archive();
  publish(std::string(training_runtime::kPackageId), kPinnedTraining, archive, description);
  refused = training_runtime::sync_runtime(base(), std::string("tok"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "parse training runtime package metadata: missing field `python_sha256`");

  // Without codesign (as on Linux) every install ends in an error naming its start error.
  std::tie(archive, description) = TrainingRuntime{}.archive();
  // A faultless pack, so the download and unpacking go well and the signature is where it stops.
  publish(std::string(training_runtime::kPackageId), kPinnedTraining, archive, description);
  tools.missing("codesign");
  refused = training_runtime::sync_runtime(base(), std::string("tok"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("describe training Python signature: ")) << refused.error();
  // The signature is checked before the runtime is moved to its final place, so a failure there
  // leaves no active copy.
  EXPECT_FALSE(fs::exists(active()));

  // Holds until the end of the scope, so it comes last. The pack and the token are still there,
  // which leaves the absent home as the reason.
  env::ScopedHome no_home(std::nullopt);
  EXPECT_EQ(training_runtime::sync_runtime(base(), std::string("tok")).error(), "no $HOME");
}

// A manifest whose inventory lists as many files as it may is read as the installed copy, and its
// checks go on to the files themselves; a file larger than any manifest could be is said to be so,
// and is neither taken for a missing runtime nor downloaded over.
TEST_F(Training, TheLargestInventoryIsReadAndALargerManifestIsReported) {
  auto [archive, description] = TrainingRuntime{}.archive();
  publish(std::string(training_runtime::kPackageId), kPinnedTraining, archive, description);
  // A real install first: it supplies the status record and the folder that the steps below alter.
  ASSERT_TRUE(training_runtime::sync_runtime(base(), std::string("tok")));

  const fs::path manifest_file = active() / training_runtime::kManifestFile;
  json manifest = *json_text::parse(read_text(manifest_file));
  // The fixture's four files and the notice inventory, so 5. The made-up entries therefore begin
  // at number 5, in package_000/module_000005.py.
  const std::size_t listed = manifest["files"].size();
  const auto name = [](std::size_t i) {
    // As deep as a runtime's modules are.
    return fmt::format("lib/python3.12/site-packages/package_{:03}/module_{:06}.py", i / 1000, i);
  };
  for (std::size_t i = listed; i < training_runtime::kMaxInventoryFiles; ++i)
    manifest["files"][name(i)] = std::string(64, 'e');
  const std::string text = manifest.dump(2);
  // Guards the test's own premise: unless the text is over the ordinary record limit, reading it
  // would not show that manifests have a larger one.
  ASSERT_GT(text.size(), files::kRecordLimit);
  write_text(manifest_file, text);
  json record = status_record();
  // The record has to follow the rewritten manifest, or the digest check would end the matter
  // before the files are looked at.
  record["manifest_sha256"] = sha256_of(text);
  write_text(root() / "runtime-status.json", record.dump());

  // The result can be an error, no package, or a package, hence two assertions here and two stars
  // below.
  auto installed = training_runtime::installed_package(root());
  ASSERT_TRUE(installed) << installed.error();
  ASSERT_TRUE(*installed);
  // The sorted order puts lib/mlx_lm/__init__.py first, which exists and matches, and then
  // name(listed), the first made-up entry. Reaching it shows that the manifest was read whole and
  // accepted.
  EXPECT_EQ(training_runtime::validate_runtime(active(), **installed).error(),
            fmt::format("resolve runtime file {}: No such file or directory", name(listed)));

  // One byte more than the largest manifest that inventory allows.
  server.clear_requests();
  // Only the length counts here: a shorter file is filled up with zero bytes and need not be valid
  // json, since it is refused for its size.
  fs::resize_file(manifest_file, training_runtime::kManifestLimit + 1);
  // The token is valid and the pack still published, so a download would succeed if it were tried.
  // The empty request list below thus shows a decision and not a lack of means.
  auto refused = training_runtime::sync_runtime(base(), std::string("tok"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), fmt::format("read training runtime manifest: too large: more than {} bytes",
                                         training_runtime::kManifestLimit));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(status_record()["state"], "error");
  EXPECT_EQ(status_record()["detail"], refused.error());
  // The oversized file is left where it is, so whoever looks into the error can still find its
  // cause.
  EXPECT_TRUE(fs::exists(manifest_file));
}

TEST(TrainingRuntimeStatus, EveryMemberRoundTrips) {
  // Each member has a value of its own, so one that is left out or swapped on writing or reading
  // comes back different. The values need not make sense: reading a status does not judge whether
  // "ready" is a known state. A new member of the struct should get a distinct value here too.
  test_support::expect_every_member_round_trips(training_runtime::RuntimeStatus{.engine = "mlx",
                                                                                .state = "ready",
                                                                                .release = "r1",
                                                                                .mlx_lm_version = "0.1",
                                                                                .mlx_vlm_version = "0.2",
                                                                                .archive_sha256 = "a1",
                                                                                .manifest_sha256 = "m1",
                                                                                .python_sha256 = "p1",
                                                                                .code_signing = "signed",
                                                                                .team_id = "T1",
                                                                                .detail = "d",
                                                                                .updated_at = 7},
                                                training_runtime::status_text, training_runtime::parse_runtime_status);
}

// The package description, the runtime manifest and the notice inventory are only ever read:
// written here by the tables they are read by, each member (nested ones too) set apart.
TEST(TrainingRuntimeRecords, EveryMemberOfTheReadOnlyRecordsRoundTrips) {
  namespace tr = training_runtime;
  // package_from takes parsed json and not text, unlike the two readers below, hence the extra
  // parse in the last lambda.
  test_support::expect_every_member_round_trips(
      tr::PackageManifest{.release = "r1",
                          .archive = "a.tar",
                          .archive_sha256 = "s1",
                          .manifest_sha256 = "s2",
                          .license_inventory_sha256 = "s3",
                          .license_component_count = 4,
                          .python_sha256 = "s5",
                          .mlx_lm_version = "0.6",
                          .mlx_vlm_version = "0.7",
                          .code_signing = "signed",
                          .team_id = "T1"},
      [](const tr::PackageManifest& p) { return tr::to_json(p).dump(); },
      [](const std::string& text) { return tr::package_from(json::parse(text)); });
  // schema_version 2 and release "r1" would not pass as a qualified runtime, but reading alone
  // accepts them; such rules belong to validation. The one dependency and the one file take the
  // nested tables through the same trip.
  test_support::expect_every_member_round_trips(
      tr::RuntimeManifest{.schema_version = 2,
                          .release = "r1",
                          .python_version = "3.12",
                          .mlx_lm_version = "0.6",
                          .mlx_vlm_version = "0.7",
                          .requirements_lock_sha256 = "s1",
                          .license_inventory_path = "licenses.json",
                          .license_inventory_sha256 = "s2",
                          .license_component_count = 3,
                          .dependencies = {{.name = "Dep",
                                            .normalized_name = "dep",
                                            .version = "1.0",
                                            .declared_license_expression = "MIT",
                                            .license_classifiers = {"OSI"},
                                            .license_file_count = 4}},
                          .files = {{"bin/python3", "s5"}}},
      [](const tr::RuntimeManifest& m) { return tr::to_json(m).dump(); }, tr::parse_runtime_manifest);
  // Nested two levels deep: a component within the inventory and a license file within the
  // component, each with its members filled in.
  test_support::expect_every_member_round_trips(
      tr::LicenseInventory{.schema_version = 2,
                           .runtime_release = "r1",
                           .python_version = "3.12",
                           .requirements_lock_sha256 = "s1",
                           .component_count = 1,
                           .components = {{.kind = "python",
                                           .name = "Dep",
                                           .normalized_name = "dep",
                                           .version = "1.0",
                                           .declared_license_expression = "MIT",
                                           .license_metadata_value = "MIT License",
                                           .license_metadata_sha256 = "s2",
                                           .license_classifiers = {"OSI"},
                                           .license_files = {{.path = "LICENSE", .sha256 = "s3", .size_bytes = 4}},
                                           .metadata_sha256 = "s5"}}},
      [](const tr::LicenseInventory& i) { return tr::to_json(i).dump(); }, tr::parse_license_inventory);
}

}  // namespace
