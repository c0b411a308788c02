#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/cell/cell_runtime.h"
#include "tests/app/cell/cell_runtime_fixture.h"

namespace {

namespace fs = std::filesystem;
using cell_runtime_test::Runtime;
using cell_runtime_test::RuntimeTest;
using cell_runtime_test::sha256_of;
using cell_runtime_test::signed_by;
using nlohmann::json;
using test_support::write_text;

class CellRuntimeChecks : public RuntimeTest {
 protected:
  std::string preflight(const fakes::TarBuilder& tar) {
    const auto path = home() / "check.tar.gz";
    tar.write(path);
    auto checked = cell_runtime::preflight_archive(path);
    return checked ? "" : checked.error();
  }
  // The folder is removed first, because a file kept from the call before would not be in the new
  // inventory and would fail the comparison with the files on disk.
  std::string validate(const Runtime& runtime, const cell_runtime::PackageManifest& package) {
    fs::remove_all(home() / "rt");
    runtime.write(home() / "rt");
    auto valid = cell_runtime::validate_runtime(home() / "rt", package);
    return valid ? "" : valid.error();
  }
  // Derives the package from the runtime itself, so its manifest and Python checksums agree even
  // with a manifest the test has altered, and the check under test is the one that refuses.
  std::string validate(const Runtime& runtime) { return validate(runtime, runtime.package_manifest()); }
};

TEST(CellRuntimeSafeRelative, Rules) {
  const struct {
    const char* path;
    bool safe;
  } cases[] = {{"a/./b", true}, {"a/b/", true},    {"a//b", true}, {"a", true}, {"./a", false},
               {".", false},    {"a/../b", false}, {"/a", false},  {"", false}, {"a/..", false}};
  for (const auto& c : cases) EXPECT_EQ(cell_runtime::safe_relative(c.path), c.safe) << c.path;
}

TEST_F(CellRuntimeChecks, ArchiveNamesAndKinds) {
  // `safe_relative` refuses `./a`, yet the pack's own names start with `./`, so the preflight has
  // to accept that prefix, even repeated as in `././a`.
  EXPECT_EQ(preflight(fakes::TarBuilder().dir("./").dir("./python/").file("./python/x", "1")), "");
  EXPECT_EQ(preflight(fakes::TarBuilder().dir("./").file("././a", "1").dir("dir//")), "");
  const struct {
    const char* what;
    fakes::TarBuilder tar;
    std::string error;
  } cases[] = {
      {"absolute", fakes::TarBuilder().dir("./").file("/x", "1"),
       "Cell runtime archive contains an unsafe member path: \"/x\""},
      {"climbs", fakes::TarBuilder().file("a/../b", "1"),
       "Cell runtime archive contains an unsafe member path: \"a/../b\""},
      {"symbolic link", fakes::TarBuilder().file("a", "1").symlink("l", "a"),
       "Cell runtime archive contains a forbidden entry type"},
      {"hard link", fakes::TarBuilder().file("a", "1").hardlink("h", "a"),
       "Cell runtime archive contains a forbidden entry type"},
      {"fifo", fakes::TarBuilder().fifo("p"), "Cell runtime archive contains a forbidden entry type"},
      {"unsafe name before a link", fakes::TarBuilder().symlink("l", "a").file("../x", "1"),
       "Cell runtime archive contains an unsafe member path: \"../x\""},
  };
  // In the last row the link comes first in the archive, yet the name `../x` is what gets
  // reported: bad names take precedence over forbidden entry kinds, whatever their order.
  for (const auto& c : cases) EXPECT_EQ(preflight(c.tar), c.error) << c.what;

  write_text(home() / "not.tar.gz", "not an archive");
  EXPECT_TRUE(
      cell_runtime::preflight_archive(home() / "not.tar.gz").error().starts_with("inspect Cell runtime archive: "));
}

TEST_F(CellRuntimeChecks, ArchiveNameCountIsBounded) {
  fakes::TarBuilder tar;
  // One folder above the limit: folders use up names too. The refusal quotes no path, unlike the
  // one for an unsafe name.
  for (std::size_t i = 0; i < cell_runtime::kMaxNames + 1; ++i) tar.dir("d" + std::to_string(i) + "/");
  EXPECT_EQ(preflight(tar), "Cell runtime archive contains an unsafe member path");
}

TEST_F(CellRuntimeChecks, ValidRuntimePassesAndCodesignIsAsked) {
  const Runtime runtime;
  EXPECT_EQ(validate(runtime), "");
  const auto calls = tools.calls("codesign");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"-d", "--verbose=4", (home() / "rt/python/bin/python3.12").string()}));
}

TEST_F(CellRuntimeChecks, ManifestMustBeTheQualifiedRelease) {
  const struct {
    const char* what;
    const char* key;
    json value;
  } cases[] = {
      {"schema", "schema_version", 2},
      {"release", "release", "cell-other"},
      {"revision", "coordinator_revision", "abc"},
      {"python", "python_version", "3.12.10"},
      {"lock digest", "requirements_lock_sha256", std::string(63, 'b')},
      {"role", "role", "worker"},
      {"entrypoint", "entrypoint", json::array({"python/bin/python3", "-m"})},
      {"conformance lacks one", "conformance", json::array({"single_tenant_data_home"})},
  };
  for (const auto& c : cases) {
    Runtime runtime;
    // Filled in before the change, because assigning a key to a null manifest would make an object
    // with that key alone.
    runtime.manifest = runtime.proper_manifest();
    runtime.manifest[c.key] = c.value;
    EXPECT_EQ(validate(runtime), "Cell runtime manifest is not the qualified release") << c.what;
  }
  Runtime more;
  more.manifest = more.proper_manifest();
  // Conformance is a required set: more names and repeats pass, while the table row that leaves
  // names out fails.
  more.manifest["conformance"].push_back("extra_name");
  more.manifest["conformance"].push_back("cell_local_identity");
  more.manifest["requirements_lock_sha256"] = std::string(64, 'B');
  EXPECT_EQ(validate(more), "") << "extra and repeated names, upper-case lock digest";

  Runtime runtime;
  // From here the manifest stays proper and the package is altered, one field at a time from a
  // fresh copy, so each message belongs to one field.
  auto package = runtime.package_manifest();
  package.coordinator_schema_version = "2026-01-01.1";
  EXPECT_EQ(validate(runtime, package), "Cell runtime manifest is not the qualified release");
  package = runtime.package_manifest();
  package.manifest_sha256 = std::string(64, '0');
  EXPECT_EQ(validate(runtime, package), "Cell runtime manifest checksum mismatch");
  package = runtime.package_manifest();
  package.python_sha256 = std::string(64, '0');
  EXPECT_EQ(validate(runtime, package), "Cell Python checksum mismatch");
  runtime.manifest = runtime.proper_manifest();
  runtime.manifest.erase("role");
  EXPECT_EQ(validate(runtime), "parse Cell runtime manifest: missing field `role`");
}

TEST_F(CellRuntimeChecks, InventoryMustMatchTheFilesExactly) {
  {
    Runtime one_more;
    // Fixing the manifest before adding the file keeps `extra.py` out of it. Left null, the
    // manifest would be built from `files` on writing and would list the new file too.
    one_more.manifest = one_more.proper_manifest();
    one_more.files["extra.py"] = "x";
    EXPECT_EQ(validate(one_more), "Cell runtime file inventory is incomplete");
  }
  {
    Runtime one_less;
    one_less.manifest = one_less.proper_manifest();
    one_less.manifest["files"]["gone.py"] = sha256_of("x");
    EXPECT_EQ(validate(one_less), "Cell runtime file inventory is incomplete");
  }
  {
    // Only the top manifest stays out of the inventory; one of the same name further down counts.
    Runtime nested;
    nested.files["app/vantor-cell-runtime.json"] = "{}";
    EXPECT_EQ(validate(nested), "");
  }
  {
    Runtime upper;
    upper.manifest = upper.proper_manifest();
    auto& digest = upper.manifest["files"]["app/coordinator/__init__.py"];
    std::string text = digest;
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    digest = text;
    // The entry still has 64 hex digits and so is well formed, but file digests are compared with
    // their letter case, unlike the lock digest.
    EXPECT_EQ(validate(upper), "Cell runtime checksum mismatch: app/coordinator/__init__.py");
  }
  {
    Runtime unsafe;
    unsafe.manifest = unsafe.proper_manifest();
    unsafe.manifest["files"]["app/coordinator/__init__.py"] = "short";
    EXPECT_EQ(validate(unsafe), "unsafe Cell runtime manifest entry \"app/coordinator/__init__.py\"");
  }
  {
    Runtime empty;
    empty.manifest = empty.proper_manifest();
    empty.manifest["files"] = json::object();
    // An empty inventory is refused for its size; a plain comparison with the three files on disk
    // would have given the incomplete message.
    EXPECT_EQ(validate(empty), "Cell runtime file inventory has an invalid size");
  }
  const Runtime runtime;
  runtime.write(home() / "linked");
  // The link points at a listed file beside it and is refused all the same, with its own message
  // and not as one file too many.
  fs::create_symlink("python3.12", home() / "linked/python/bin/link");
  auto manifest = cell_runtime::manifest_from_json(runtime.manifest_text());
  ASSERT_TRUE(manifest);
  EXPECT_EQ(cell_runtime::validate_file_inventory(home() / "linked", *manifest).error(),
            "Cell runtime contains a symbolic link: " + (home() / "linked/python/bin/link").string());
  // Pipes are neither counted nor refused.
  fs::remove(home() / "linked/python/bin/link");
  // Asserted, since without the pipe in place the next check would pass and prove nothing.
  ASSERT_EQ(::mkfifo((home() / "linked/app/pipe").c_str(), 0600), 0);
  EXPECT_TRUE(cell_runtime::validate_file_inventory(home() / "linked", *manifest));
}

TEST_F(CellRuntimeChecks, CodesignTexts) {
  const std::string team = "TEAM000001";
  const struct {
    const char* what;
    std::string text;
    std::string expected_team;
    std::string error;
  } cases[] = {
      {"signed", signed_by(team), team, ""},
      {"no team expected", signed_by(team), "", "Cell package has no Developer ID team"},
      {"ad hoc with a team line", "Signature=adhoc\n" + signed_by(team), team,
       "Cell Python carries only an ad-hoc signature"},
      {"team not set", signed_by("not set"), team, "Cell Python team \"not set\" does not match \"TEAM000001\""},
      {"first team line counts", "TeamIdentifier=OTHER\n" + signed_by(team), team,
       "Cell Python team \"OTHER\" does not match \"TEAM000001\""},
      {"not hardened", "TeamIdentifier=TEAM000001\nflags=0x0(none)\n", team,
       "Cell Python lacks hardened-runtime signing"},
  };
  // These texts go straight to the check, with no tool run. An ad-hoc mark outweighs a matching
  // team, and of two team lines the first decides: `OTHER` followed by the right team is refused.
  for (const auto& c : cases) {
    auto checked = cell_runtime::validate_codesign_metadata(c.text, c.expected_team);
    EXPECT_EQ(checked ? "" : checked.error(), c.error) << c.what;
  }
  // The tool's own texts on both streams are read together; a missing tool names the start error.
  tools.answer("codesign", "TeamIdentifier=" + build_constants::team_id() + "\n", 1, "flags=0x10000(runtime)\n");
  // Accepted although the tool exits with 1 and the team and the flags come on different streams:
  // the text decides, not the exit status.
  EXPECT_EQ(validate(Runtime{}), "");
  tools.missing("codesign");
  EXPECT_TRUE(validate(Runtime{}).starts_with("describe Cell Python signature: ")) << validate(Runtime{});
}

}  // namespace
